#include "graph/planar_graph.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "error.hpp"
#include "geom/orient2d.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark::graph {

ScratchVector NEXT_POINTERS;

ScratchVector::Borrow::Borrow(Slot& slot) : slot_(slot) {
  invariant(!slot.borrowed, "face-tracing scratch vector borrowed twice on one thread");
  slot.borrowed = true;
}

ScratchVector::Borrow::~Borrow() { slot_.borrowed = false; }

namespace {

// -0.0 and +0.0 are one point: both become +0.0 so that the two forms sort
// together, merge into one node and resolve to it.
inline double unsigned_zero(double v) { return v == 0.0 ? 0.0 : v; }

inline bool same_bits(double a, double b) { return total_order_image(a) == total_order_image(b); }

// Stars up to this size are handled with quadratic loops (no allocation);
// most stars are far smaller.
constexpr size_t kSmallStar = 16;

// Marks every edge that joins the same two nodes as an edge of lower index:
// repeat[k] for edge base_dir / 2 + k. Looks at the nodes from `first_node`
// on, whose outgoing lists hold new edges only, from entry `base_entry` of
// the flat list on; other_end[i - base_entry] is the far node of the
// directed edge out_edges.ids[i]. Returns whether any was marked.
bool mark_repeated_edges(const OutEdgeLists& out_edges, std::span<const uint64_t> other_end, size_t first_node,
                         uint64_t base_entry, uint64_t base_dir, std::vector<uint8_t>& repeat) {
  // Each pair of nodes is looked at from the smaller of the two (a loop from
  // its one node), so every mark is written by one task. Of the edges to the
  // same node the one with the lowest index stays (the lists are in index
  // order); the two halves of a loop are one edge.
  std::atomic<bool> any{false};
  auto mark = [&](uint64_t d) {
    repeat[PlanarGraph::edge_of(d - base_dir)] = 1;
    any.store(true, std::memory_order_relaxed);
  };
  parallel::for_range(out_edges.size() - first_node, [&](size_t begin, size_t end) {
    std::vector<std::pair<uint64_t, uint64_t>> ahead;  // (far node, directed edge)
    for (uint64_t v = first_node + begin; v < first_node + end; ++v) {
      const uint64_t lo = out_edges.offsets[v], n = out_edges.offsets[v + 1] - lo;
      if (n < 2) continue;
      const uint64_t* ids = out_edges.ids.data() + lo;
      const uint64_t* far = other_end.data() + (lo - base_entry);
      if (n <= kSmallStar) {
        for (size_t i = 1; i < n; ++i) {
          if (far[i] < v) continue;
          for (size_t k = 0; k < i; ++k)
            if (far[k] == far[i] && PlanarGraph::edge_of(ids[k]) != PlanarGraph::edge_of(ids[i])) {
              mark(ids[i]);
              break;
            }
        }
        continue;
      }
      ahead.clear();
      for (size_t i = 0; i < n; ++i)
        if (far[i] >= v) ahead.emplace_back(far[i], ids[i]);
      std::sort(ahead.begin(), ahead.end());
      for (size_t i = 1, first = 0; i < ahead.size(); ++i) {
        if (ahead[i].first != ahead[first].first) {
          first = i;
        } else if (PlanarGraph::edge_of(ahead[i].second) != PlanarGraph::edge_of(ahead[first].second)) {
          mark(ahead[i].second);
        }
      }
    }
  }, 4096);
  return any.load(std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------- bulk load

void PlanarGraph::bulk_load(std::span<const Line3D> lines) {
  const size_t m = lines.size();
  if (m == 0) return;

  // Two entries per segment, start then end, in segment order.
  std::vector<NodeEntry> entries = parallel::map_index<NodeEntry>(2 * m, [&](size_t i) {
    const Coord3D& c = (i & 1) ? lines[i >> 1].end : lines[i >> 1].start;
    const double x = unsigned_zero(c.x), y = unsigned_zero(c.y);
    return NodeEntry{zorder_key(x, y), x, y, c.z, i};
  });
  parallel::sort(entries.begin(), entries.end(),
                 [](const NodeEntry& a, const NodeEntry& b) { return node_entry_less(a, b); });

  // Distinct points become nodes. Entries with a NaN x or y are never equal
  // to another and each becomes a node; every endpoint resolves to the first
  // node whose x and y are the same bits, which is where a binary search of
  // the distinct entries would land.
  std::vector<uint64_t> node_of(2 * m);
  xs.reserve(xs.size() + 2 * m);
  ys.reserve(ys.size() + 2 * m);
  zs.reserve(zs.size() + 2 * m);
  uint64_t run_node = kNone;  // first node of the current run of identical bits
  for (size_t i = 0; i < entries.size(); ++i) {
    const NodeEntry& e = entries[i];
    const NodeEntry* prev = i == 0 ? nullptr : &entries[i - 1];
    const bool merges = prev && e.x == prev->x && e.y == prev->y;
    if (!merges) {
      const uint64_t node = xs.size();
      xs.push_back(e.x);
      ys.push_back(e.y);
      zs.push_back(e.z);
      if (!(prev && same_bits(e.x, prev->x) && same_bits(e.y, prev->y))) run_node = node;
    }
    node_of[e.source] = run_node;
  }
  const size_t nodes = xs.size();
  degree.resize(nodes, 0);
  node_removed.resize(nodes, 0);

  // Segments that become edges, in list order.
  struct Kept {
    uint64_t s, t, segment;
  };
  std::vector<Kept> kept;
  kept.reserve(m);
  std::vector<uint64_t> expected(nodes, 0);  // new directed edges per node
  for (size_t k = 0; k < m; ++k) {
    const Line3D& l = lines[k];
    // Shorter than 1e-12 in both x and y: no edge (a NaN difference is not short).
    if (std::abs(l.start.x - l.end.x) < 1e-12 && std::abs(l.start.y - l.end.y) < 1e-12) continue;
    const uint64_t s = node_of[2 * k], t = node_of[2 * k + 1];
    invariant(s != kNone && t != kNone && s < nodes && t < nodes, "segment endpoint without a node");
    kept.push_back({s, t, k});
    ++expected[s];
    ++expected[t];
  }

  // Each new node's list gets its final size as a slice of the flat list;
  // `expected` becomes the fill position of each node. Earlier nodes get no
  // new edge (new points never merge with them), so their slices stay as
  // they are.
  const size_t first_new = out_edges.size();
  const uint64_t base_edge = edges.size();
  const uint64_t base_dir = dir_edges.size();
  invariant(base_dir == forward_of(base_edge), "directed edges out of step with edges");
  // The far node of each entry of the new outgoing lists (entry i at
  // other_end[i - base_entry]), for finding repeated segments below; it
  // takes over the storage of node_of, which is done with and never shorter.
  const uint64_t base_entry = out_edges.ids.size();
  std::vector<uint64_t> other_end = std::move(node_of);
  auto load_kept = [&] {
    // A new node's degree is the length of its slice.
    out_edges.offsets.resize(first_new + 1);
    out_edges.offsets.reserve(nodes + 1);
    for (size_t v = first_new; v < nodes; ++v) {
      const uint64_t start = out_edges.offsets.back();
      out_edges.offsets.push_back(start + expected[v]);
      degree[v] = expected[v];
      expected[v] = start;
    }
    out_edges.ids.resize(out_edges.offsets.back());
    invariant(other_end.size() >= out_edges.ids.size() - base_entry, "outgoing lists longer than the segments");
    // The two record lists are sized while the outgoing lists are filled:
    // three independent sequential jobs.
    parallel::invoke([&] { edges.resize(base_edge + kept.size()); },
                     [&] { dir_edges.resize(base_dir + 2 * kept.size()); },
                     [&] {
                       for (size_t j = 0; j < kept.size(); ++j) {
                         const uint64_t f = base_dir + 2 * j, s = kept[j].s, t = kept[j].t;
                         const uint64_t at_s = expected[s]++, at_t = expected[t]++;
                         out_edges.ids[at_s] = f;
                         other_end[at_s - base_entry] = t;
                         out_edges.ids[at_t] = f + 1;
                         other_end[at_t - base_entry] = s;
                       }
                     });
    parallel::for_each_index(kept.size(), [&](size_t j) {
      const Kept& kp = kept[j];
      const uint64_t k = base_edge + j, f = base_dir + 2 * j;
      const uint32_t id = lines[kp.segment].line_id;
      dir_edges[f] = DirectedEdge{kp.t, id};
      dir_edges[f + 1] = DirectedEdge{kp.s, id};
      edges[k] = Edge{lines[kp.segment]};
    });
  };
  load_kept();

  // A segment that joins the same two nodes as an earlier one, in either
  // direction, is a repeat: only the first is kept, with its line id. Two
  // edges between the same nodes would tie in the star order and twist the
  // faces beside them into one walk. Repeats are rare: the graph is loaded
  // again only when there are some.
  std::vector<uint8_t> repeat(kept.size(), 0);
  if (mark_repeated_edges(out_edges, other_end, first_new, base_entry, base_dir, repeat)) {
    size_t count = 0;
    for (size_t j = 0; j < kept.size(); ++j)
      if (!repeat[j]) kept[count++] = kept[j];
    kept.resize(count);
    std::fill(expected.begin() + first_new, expected.end(), 0);
    for (const Kept& kp : kept) {
      ++expected[kp.s];
      ++expected[kp.t];
    }
    load_kept();
  }
}

// --------------------------------------------------------------- star order

namespace {

// 0: dx > 0, dy >= 0; 1: dx <= 0, dy > 0; 2: dx < 0, dy <= 0; 3: the rest
// (dx >= 0, dy < 0 and the zero direction).
inline int quadrant(double dx, double dy) {
  if (dx > 0 && dy >= 0) return 0;
  if (dx <= 0 && dy > 0) return 1;
  if (dx < 0 && dy <= 0) return 2;
  return 3;
}

// Most stars are small: a stable insertion sort gives the same order as
// std::stable_sort without its per-call temporary buffer (a million nodes
// would mean a million allocations).

template <class Less>
void insertion_sort(std::span<uint64_t> list, Less&& less) {
  for (size_t i = 1; i < list.size(); ++i) {
    const uint64_t v = list[i];
    size_t j = i;
    for (; j > 0 && less(v, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = v;
  }
}

}  // namespace

void PlanarGraph::sort_edges() {
  auto finite_at = [&](uint64_t node) { return std::isfinite(xs[node]) && std::isfinite(ys[node]); };
  // Non-finite points are rare: one pass tells whether any star has one.
  const bool all_finite =
      parallel::reduce_chunks(node_count(), size_t{1} << 14, size_t{0},
                              [&](size_t& bad, size_t v) { bad += !finite_at(v); },
                              [](size_t a, size_t b) { return a + b; }) == 0;
  parallel::for_each_index(node_count(), [&](size_t v) {
    const std::span<uint64_t> star = out_edges[v];
    if (star.size() < 2) return;
    const double px = xs[v], py = ys[v];
    for (uint64_t d : star) invariant(dir_edge(d).dest < xs.size(), "node index out of range");
    // A direction to or from a non-finite point has no angle: such edges
    // come after the finite ones, in index order (the list's load order),
    // and never meet the orientation test, whose NaN answer would make the
    // order inconsistent.
    size_t finite = star.size();
    if (!all_finite) {
      if (!finite_at(v)) return;
      std::vector<uint64_t> rest;
      size_t k = 0;
      for (uint64_t d : star) {
        if (finite_at(dir_edges[d].dest))
          star[k++] = d;
        else
          rest.push_back(d);
      }
      std::copy(rest.begin(), rest.end(), star.begin() + k);
      finite = k;
    }
    const std::span<uint64_t> angled = star.first(finite);
    auto precedes = [&](uint64_t a, uint64_t b) {
      const uint64_t na = dir_edges[a].dest, nb = dir_edges[b].dest;
      const double ax = xs[na], ay = ys[na], bx = xs[nb], by = ys[nb];
      if (ax == bx && ay == by) return false;
      const int qa = quadrant(ax - px, ay - py), qb = quadrant(bx - px, by - py);
      if (qa != qb) return qa < qb;
      const int det = geom::orient2d(px, py, ax, ay, bx, by);
      if (det != 0) return det > 0;
      const double la = (ax - px) * (ax - px) + (ay - py) * (ay - py);
      const double lb = (bx - px) * (bx - px) + (by - py) * (by - py);
      return la < lb;
    };
    if (angled.size() <= kSmallStar) {
      insertion_sort(angled, precedes);
    } else {
      std::stable_sort(angled.begin(), angled.end(), precedes);
    }
  }, 64);
}

// ----------------------------------------------------------- dangle pruning

std::vector<Line2> PlanarGraph::prune_dangles() {
  std::vector<Line2> dangles;
  std::vector<uint64_t> stack;
  for (uint64_t v = 0; v < node_count(); ++v)
    if (degree[v] == 1 && !node_removed[v]) stack.push_back(v);
  while (!stack.empty()) {
    const uint64_t v = stack.back();
    stack.pop_back();
    if (degree[v] != 1) continue;
    node_removed[v] = 1;
    degree[v] = 0;
    uint64_t live = kNone;
    for (uint64_t d : out_edges[v]) {
      if (!dir_edge(d).removed) {
        live = d;
        break;
      }
    }
    if (live == kNone) continue;
    DirectedEdge& de = dir_edges[live];
    de.removed = true;
    dir_edges[twin_of(live)].removed = true;
    const Line3D& line = edges[edge_of(live)].line;
    dangles.push_back({line.start, line.end});
    const uint64_t w = de.dest;
    invariant(w < node_count(), "node index out of range");
    if (degree[w] == 0) continue;
    if (--degree[w] == 1 && !node_removed[w]) stack.push_back(w);
  }
  return dangles;
}

// ------------------------------------------------------------- face tracing

std::vector<ExtractedRing> PlanarGraph::extract_rings(bool record_identity) {
  const size_t nd = dir_edges.size();
  ScratchVector::Borrow borrow = NEXT_POINTERS.borrow();
  std::vector<uint64_t>& next = borrow.get();
  next.assign(nd, kNone);

  // Successor links: an edge's link is the live edge just clockwise of it
  // around its origin, so a walk turns as far left as it can.
  // Pruning lowers a node's degree below its list length, so a node whose
  // degree still equals its list length has only live edges.
  auto link_node = [&](uint64_t v, std::vector<uint64_t>& live) {
    const std::span<const uint64_t> all = std::as_const(out_edges)[v];
    if (degree[v] != all.size()) {
      live.clear();
      for (uint64_t d : all) {
        if (!dir_edge(d).removed)
          live.push_back(d);
        else
          next[d] = kNone;
      }
    }
    const std::span<const uint64_t> star = degree[v] == all.size() ? all : std::span<const uint64_t>(live);
    for (size_t k = 0; k < star.size(); ++k) {
      invariant(star[k] < nd, "directed edge index out of range");
      next[star[k]] = star[k == 0 ? star.size() - 1 : k - 1];
    }
  };
  // Every directed edge is in exactly one list, so the nodes can be linked
  // in parallel; each thread keeps its own list of live edges.
  parallel::for_range(node_count(), [&](size_t begin, size_t end) {
    std::vector<uint64_t> live;
    for (uint64_t v = begin; v < end; ++v) link_node(v, live);
  }, 4096);

  // The successor of every live directed edge, looked up once in a pass
  // whose loads are independent: a walk then costs one dependent load per
  // step instead of two (twin, then link). Only live edges are walked.
  // The links turn each node's live edges around in a cycle, so the
  // successor is a permutation of the live directed edges: every walk
  // closes, and the walks are the faces.
  std::vector<uint64_t> succ_of(nd, kNone);
  parallel::for_each_index(nd, [&](size_t e) {
    if (!dir_edges[e].removed) succ_of[e] = next[twin_of(e)];
  }, 4096);

  // Face labels: walk w is the w-th walk, started at the lowest directed
  // edge not yet walked (so every walk starts at its lowest edge, and walks
  // come in the order of it). The walks are recorded one after the other in
  // `path`: walk w is path[ring_ends[w - 1] .. ring_ends[w]). A walk that
  // passes both halves of an edge has a bridge: the same face on both sides.
  // At most every directed edge is walked: reserved once, no regrowth copies.
  std::vector<uint64_t> label(nd, kNone);
  std::vector<uint64_t> path;
  path.reserve(nd);
  std::vector<size_t> ring_ends;
  std::vector<uint64_t> bridged;  // walks with a bridge
  auto walk_from = [&](uint64_t s) {
    const uint64_t w = ring_ends.size();
    bool bridge = false;
    for (uint64_t x = s, steps = 0;; ++steps) {
      invariant(steps < nd && x < nd && label[x] == kNone, "face walk does not close");
      label[x] = w;
      bridge |= label[twin_of(x)] == w;
      path.push_back(x);
      x = succ_of[x];
      if (x == s) break;
    }
    ring_ends.push_back(path.size());
    if (bridge) bridged.push_back(w);
  };
  for (uint64_t s = 0; s < nd; ++s)
    if (!dir_edges[s].removed && label[s] == kNone) walk_from(s);

  // Bridges become cut edges: both halves are removed, the nodes at their
  // ends are linked again without them, and the walks that passed them are
  // walked again; no other link changes, so every other walk stays. All
  // bridges go at once and leave no node with a single live edge: around a
  // node, an edge has the same face on both sides exactly when the corners
  // before and after it have, so a lone edge with two faces cannot remain.
  if (!bridged.empty()) {
    auto walk_of = [&](uint64_t w) {
      return std::span<const uint64_t>(path.data() + (w == 0 ? 0 : ring_ends[w - 1]), path.data() + ring_ends[w]);
    };
    const size_t old_walks = ring_ends.size();
    std::vector<uint8_t> redo(old_walks, 0);
    std::vector<uint64_t> ends, again;  // nodes to link again; directed edges to walk again
    for (uint64_t w : bridged) {
      redo[w] = 1;
      for (uint64_t d : walk_of(w)) {
        const uint64_t t = twin_of(d);
        if (label[t] != w || t < d) continue;  // each bridge once
        for (uint64_t h : {d, t}) {
          dir_edges[h].removed = true;
          dir_edges[h].cut = true;
          succ_of[h] = kNone;
          --degree[dir_edges[h].dest];
          ends.push_back(dir_edges[h].dest);
        }
      }
    }
    for (uint64_t w : bridged)
      for (uint64_t d : walk_of(w)) {
        label[d] = kNone;
        if (!dir_edges[d].removed) again.push_back(d);
      }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<uint64_t> live;
    for (uint64_t v : ends) link_node(v, live);
    for (uint64_t v : ends)
      for (uint64_t d : std::as_const(out_edges)[v])
        if (!dir_edges[d].removed) succ_of[twin_of(d)] = next[d];

    std::sort(again.begin(), again.end());
    for (uint64_t d : again)
      if (label[d] == kNone) walk_from(d);

    // The walks kept and the new ones, each already in the order of their
    // first (lowest) directed edge, merged into one list in that order.
    std::vector<uint64_t> order;
    for (uint64_t w = 0; w < old_walks; ++w)
      if (!redo[w]) order.push_back(w);
    const size_t kept_walks = order.size();
    for (uint64_t w = old_walks; w < ring_ends.size(); ++w) order.push_back(w);
    std::inplace_merge(order.begin(), order.begin() + kept_walks, order.end(),
                       [&](uint64_t a, uint64_t b) { return walk_of(a)[0] < walk_of(b)[0]; });
    std::vector<uint64_t> merged;
    std::vector<size_t> merged_ends;
    merged.reserve(path.size());
    merged_ends.reserve(order.size());
    for (uint64_t w : order) {
      const std::span<const uint64_t> walk = walk_of(w);
      merged.insert(merged.end(), walk.begin(), walk.end());
      merged_ends.push_back(merged.size());
    }
    path = std::move(merged);
    ring_ends = std::move(merged_ends);
  }

  // Every live directed edge is walked (a walk starts at each one not yet
  // visited), so exactly the live ones end visited.
  parallel::for_each_index(nd, [&](size_t d) { dir_edges[d].visited = !dir_edges[d].removed; }, 4096);

  // The rings are built from their walks on the worker pool, each into its
  // own slot.
  std::vector<ExtractedRing> rings(ring_ends.size());
  parallel::for_each_index(ring_ends.size(), [&](size_t r) {
    const std::span<const uint64_t> walk(path.data() + (r == 0 ? 0 : ring_ends[r - 1]), path.data() + ring_ends[r]);
    ExtractedRing& ring = rings[r];
    ring.coords.reserve(walk.size() + 1);
    ring.line_ids.reserve(walk.size());
    ring.coords.push_back(node_coord(origin_of(walk[0])));
    for (uint64_t d : walk) {
      const DirectedEdge& de = dir_edges[d];
      ring.coords.push_back(node_coord(de.dest));
      ring.line_ids.push_back(de.line_id);
    }
    if (record_identity) {
      ring.edge_keys.reserve(walk.size());
      ring.vertex_ids.reserve(walk.size());
      for (uint64_t d : walk) {
        const uint64_t o = origin_of(d), t = dir_edges[d].dest;
        ring.edge_keys.emplace_back(std::min(o, t), std::max(o, t));
        ring.vertex_ids.push_back(o);
      }
    }
  }, 256);
  return rings;
}

std::vector<Line2> PlanarGraph::collect_cut_edges() const {
  std::vector<Line2> cut;
  for (uint64_t k = 0; k < edges.size(); ++k)
    if (dir_edge(forward_of(k)).cut) cut.push_back({edges[k].line.start, edges[k].line.end});
  return cut;
}

}  // namespace tessark::graph

#include "graph/planar_graph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.hpp"
#include "geom/orient2d.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark::graph {

thread_local ScratchVector NEXT_POINTERS;

ScratchVector::Borrow::Borrow(ScratchVector& owner) : owner_(owner) {
  invariant(!owner.borrowed_, "face-tracing scratch vector borrowed twice on one thread");
  owner.borrowed_ = true;
}

ScratchVector::Borrow::~Borrow() { owner_.borrowed_ = false; }

namespace {

// -0.0 and +0.0 are one point: both become +0.0 so that the two forms sort
// together, merge into one node and resolve to it.
inline double unsigned_zero(double v) { return v == 0.0 ? 0.0 : v; }

inline bool same_bits(double a, double b) { return total_order_image(a) == total_order_image(b); }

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
  out_edges.offsets.reserve(nodes + 1);
  for (size_t v = first_new; v < nodes; ++v) {
    const uint64_t start = out_edges.offsets.back();
    out_edges.offsets.push_back(start + expected[v]);
    expected[v] = start;
  }
  out_edges.ids.resize(out_edges.offsets.back());

  // The two record lists are sized while the outgoing lists are filled:
  // three independent sequential jobs.
  const uint64_t base_edge = edges.size();
  const uint64_t base_dir = dir_edges.size();
  parallel::invoke([&] { edges.resize(base_edge + kept.size()); },
                   [&] { dir_edges.resize(base_dir + 2 * kept.size()); },
                   [&] {
                     for (size_t j = 0; j < kept.size(); ++j) {
                       const uint64_t f = base_dir + 2 * j;
                       out_edges.ids[expected[kept[j].s]++] = f;
                       ++degree[kept[j].s];
                       out_edges.ids[expected[kept[j].t]++] = f + 1;
                       ++degree[kept[j].t];
                     }
                   });
  parallel::for_each_index(kept.size(), [&](size_t j) {
    const Kept& kp = kept[j];
    const uint64_t k = base_edge + j, f = base_dir + 2 * j;
    const uint32_t id = lines[kp.segment].line_id;
    dir_edges[f] = DirectedEdge{kp.s, kp.t, k, f + 1, false, false, id};
    dir_edges[f + 1] = DirectedEdge{kp.t, kp.s, k, f, false, false, id};
    edges[k] = Edge{{f, f + 1}, lines[kp.segment]};
  });
}

// --------------------------------------------------------------- star order

namespace {

// 0: dx > 0, dy >= 0; 1: dx <= 0, dy > 0; 2: dx < 0, dy <= 0; 3: the rest
// (dx >= 0, dy < 0, the zero direction and NaN).
inline int quadrant(double dx, double dy) {
  if (dx > 0 && dy >= 0) return 0;
  if (dx <= 0 && dy > 0) return 1;
  if (dx < 0 && dy <= 0) return 2;
  return 3;
}

// Most stars are small: a stable insertion sort gives the same order as
// std::stable_sort without its per-call temporary buffer (a million nodes
// would mean a million allocations).
constexpr size_t kSmallStar = 16;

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
  parallel::for_each_index(node_count(), [&](size_t v) {
    const std::span<uint64_t> star = out_edges[v];
    if (star.size() < 2) return;
    const double px = xs[v], py = ys[v];
    auto precedes = [&](uint64_t a, uint64_t b) {
      const uint64_t na = dir_edges[a].dest, nb = dir_edges[b].dest;
      const double ax = xs[na], ay = ys[na], bx = xs[nb], by = ys[nb];
      if (ax == bx && ay == by) return false;
      const int qa = quadrant(ax - px, ay - py), qb = quadrant(bx - px, by - py);
      if (qa != qb) return qa < qb;
      const int det = geom::orient2d(px, py, ax, ay, bx, by);  // NaN gives 0
      if (det != 0) return det > 0;
      const double la = (ax - px) * (ax - px) + (ay - py) * (ay - py);
      const double lb = (bx - px) * (bx - px) + (by - py) * (by - py);
      return la < lb;
    };
    for (uint64_t d : star) invariant(dir_edge(d).dest < xs.size(), "node index out of range");
    if (star.size() <= kSmallStar) {
      insertion_sort(star, precedes);
    } else {
      std::stable_sort(star.begin(), star.end(), precedes);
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
    dir_edges[de.sym].removed = true;
    invariant(de.edge < edges.size(), "edge index out of range");
    const Line3D& line = edges[de.edge].line;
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
  auto twin = [&](uint64_t e) {
    const uint64_t t = dir_edge(e).sym;
    invariant(t < nd, "twin index out of range");
    return t;
  };
  auto succ = [&](uint64_t e) { return next[twin(e)]; };

  // Successor links: an edge's link is the live edge just clockwise of it
  // around its origin, so a walk turns as far left as it can.
  // Pruning lowers a node's degree below its list length, so a node whose
  // degree still equals its list length has only live edges.
  // Every directed edge is in exactly one list, so the nodes can be linked
  // in parallel; each thread keeps its own list of live edges.
  parallel::for_range(node_count(), [&](size_t begin, size_t end) {
    std::vector<uint64_t> live;
    for (uint64_t v = begin; v < end; ++v) {
      const std::span<const uint64_t> all = std::as_const(out_edges)[v];
      if (degree[v] != all.size()) {
        live.clear();
        for (uint64_t d : all)
          if (!dir_edge(d).removed) live.push_back(d);
      }
      const std::span<const uint64_t> star = degree[v] == all.size() ? all : std::span<const uint64_t>(live);
      for (size_t k = 0; k < star.size(); ++k) {
        invariant(star[k] < nd, "directed edge index out of range");
        next[star[k]] = star[k == 0 ? star.size() - 1 : k - 1];
      }
    }
  }, 4096);

  // The successor of every live directed edge, looked up once in a pass
  // whose loads are independent: a walk then costs one dependent load per
  // step instead of two (twin, then link). Only live edges are walked.
  std::vector<uint64_t> succ_of(nd, kNone);
  auto fill_successors = [&] {
    parallel::for_each_index(nd, [&](size_t e) {
      if (!dir_edges[e].removed) succ_of[e] = succ(e);
    }, 4096);
  };
  fill_successors();

  // Face labels: one per walk, numbered by its lowest directed edge. A walk
  // that leaves some node more than once is remembered for relinking.
  std::vector<uint64_t> label(nd, kNone);
  // Per node: (stamp << 2) | visits, the visits counted up to 3 and only
  // for the walk with that stamp (labels, then labels + nd + 1 when recounting).
  invariant(nd < (uint64_t{1} << 60), "too many directed edges");
  std::vector<uint64_t> visits(node_count(), 0);
  auto count_visit = [&](uint64_t o, uint64_t stamp) {
    uint64_t w = visits[o];
    if ((w >> 2) != stamp) w = stamp << 2;
    if ((w & 3) < 3) ++w;
    visits[o] = w;
    return w & 3;
  };
  // The walks are also recorded, one after the other in `path`; walk r is
  // path[ring_ends[r - 1] .. ring_ends[r]). When every walk closes and none
  // is pinched, the links stay as they are and these walks are exactly the
  // rings that extraction would trace again, in the same order.
  std::vector<uint64_t> path;
  std::vector<size_t> ring_ends;
  bool all_closed = true;
  std::vector<uint64_t> pinched_starts;
  uint64_t counter = 1;
  for (uint64_t s = 0; s < nd; ++s) {
    if (dir_edges[s].removed || label[s] != kNone) continue;
    bool pinched = false, closed = false;
    for (uint64_t x = s, steps = 0;; ++steps) {
      invariant(steps <= nd, "face walk longer than the graph");
      if (label[x] != kNone) break;
      label[x] = counter;
      path.push_back(x);
      if (count_visit(dir_edges[x].origin, counter) == 2) pinched = true;
      x = succ_of[x];
      closed = x == s;
      if (x == kNone || x == s) break;
    }
    if (closed)
      ring_ends.push_back(path.size());
    else
      all_closed = false;
    if (pinched) pinched_starts.push_back(s);
    ++counter;
  }
  const bool walks_are_rings = all_closed && pinched_starts.empty();

  // Pinch relinking: where a walk passes a node more than once, an edge
  // whose twin lies on the same walk (a bridge inside the face) is linked
  // back to itself, so it becomes a closed two-edge walk and the face walk
  // around it no longer closes. Walks without such a node are left as they
  // are.
  std::vector<uint8_t> pinch_mark(node_count(), 0);
  std::vector<uint64_t> pinch_nodes;
  for (uint64_t s : pinched_starts) {
    const uint64_t lab = label[s];
    // Every directed edge of this label lies on the walk from s, so a node
    // has several outgoing edges of the label exactly when the walk leaves
    // it more than once. Counted again: later walks reused the stamps.
    auto walk = [&](auto&& visit) {
      for (uint64_t x = s, steps = 0;; ++steps) {
        invariant(steps <= nd, "face walk longer than the graph");
        visit(dir_edges[x].origin);
        x = succ(x);
        if (x == kNone || x == s) break;
      }
    };
    const uint64_t stamp = lab + nd + 1;
    walk([&](uint64_t o) { count_visit(o, stamp); });
    pinch_nodes.clear();
    walk([&](uint64_t o) {
      if ((visits[o] >> 2) == stamp && (visits[o] & 3) > 1 && !pinch_mark[o]) {
        pinch_mark[o] = 1;
        pinch_nodes.push_back(o);
      }
    });
    for (uint64_t v : pinch_nodes) {
      uint64_t pending = kNone, first = kNone;
      const std::span<const uint64_t> star = std::as_const(out_edges)[v];
      for (size_t i = star.size(); i-- > 0;) {
        const uint64_t d = star[i];
        if (label[twin(d)] == lab) pending = twin(d);
        if (label[d] == lab) {
          if (pending != kNone) {
            next[twin(pending)] = d;
            pending = kNone;
          }
          if (first == kNone) first = d;
        }
      }
      if (pending != kNone && first != kNone) next[twin(pending)] = first;
      pinch_mark[v] = 0;
    }
  }
  if (!pinched_starts.empty()) fill_successors();

  // Ring extraction, unless the recorded walks already are the rings: every
  // walk that closes becomes a ring; a walk that runs into a dead end or into
  // an earlier walk gives nothing. The visited marks are kept in a byte per
  // directed edge while walking (a small array the walks hit in cache).
  if (!walks_are_rings) {
    std::vector<uint8_t> visited(nd, 0);
    path.clear();
    ring_ends.clear();
    for (uint64_t i = 0; i < nd; ++i) {
      if (visited[i] || dir_edges[i].removed) continue;
      const size_t begin = path.size();
      bool closed = false;
      for (uint64_t x = i;;) {
        visited[x] = 1;
        path.push_back(x);
        const uint64_t y = succ_of[x];
        if (y == kNone) break;
        if (y == i) {
          closed = true;
          break;
        }
        invariant(y < nd, "directed edge index out of range");
        if (visited[y]) break;
        x = y;
      }
      if (closed)
        ring_ends.push_back(path.size());
      else
        path.resize(begin);
    }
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
    ring.coords.push_back(node_coord(dir_edges[walk[0]].origin));
    for (uint64_t d : walk) {
      const DirectedEdge& de = dir_edges[d];
      ring.coords.push_back(node_coord(de.dest));
      ring.line_ids.push_back(de.line_id);
    }
    if (record_identity) {
      ring.edge_keys.reserve(walk.size());
      ring.vertex_ids.reserve(walk.size());
      for (uint64_t d : walk) {
        const DirectedEdge& de = dir_edges[d];
        ring.edge_keys.emplace_back(std::min(de.origin, de.dest), std::max(de.origin, de.dest));
        ring.vertex_ids.push_back(de.origin);
      }
    }
  }, 256);
  return rings;
}

std::vector<Line2> PlanarGraph::collect_cut_edges() const {
  std::vector<Line2> cut;
  for (const Edge& e : edges) {
    const DirectedEdge& f = dir_edge(e.dir_edges[0]);
    const DirectedEdge& b = dir_edge(e.dir_edges[1]);
    if (!f.removed && !b.removed && !f.visited && !b.visited) cut.push_back({e.line.start, e.line.end});
  }
  return cut;
}

}  // namespace tessark::graph

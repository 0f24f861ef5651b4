#include "graph/planar_graph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.hpp"
#include "geom/orient2d.hpp"
#include "graph/bulk_load.hpp"
#include "graph/face_tracing.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark::graph {

ScratchVector NEXT_POINTERS;

ScratchVector::Borrow::Borrow(Slot& slot) : slot_(slot) {
  invariant(!slot.borrowed, "face-tracing scratch vector borrowed twice on one thread");
  slot.borrowed = true;
}

ScratchVector::Borrow::~Borrow() { slot_.borrowed = false; }

// ---------------------------------------------------------------- bulk load

std::unique_ptr<uint64_t[]> PlanarGraph::take_spare(size_t words) {
  std::unique_ptr<uint64_t[]> taken = std::move(spare.words);
  if (std::exchange(spare.count, 0) >= words && taken) return taken;
  taken.reset();  // too small: released before the new storage is made
  return parallel::make_for_overwrite<uint64_t>(words);
}

namespace {

// Keeps of the edge list, from `base` on, the segments that became edges,
// in order: each moves up to base + rank[k] (never past another kept one),
// and the list ends after the last edge.
void keep_loaded_edges(std::vector<Line3D>& edges, size_t base, std::span<const uint64_t> rank, size_t edge_count) {
  if (rank.empty()) return;
  for (size_t k = 0; k < rank.size(); ++k)
    if (rank[k] != kNone && rank[k] != k) edges[base + rank[k]] = edges[base + k];
  edges.resize(edge_count);
}

}  // namespace

void PlanarGraph::bulk_load(std::span<const Line3D> lines) {
  if (lines.empty()) return;
  // The segments are copied while the nodes are built.
  const size_t base = edges.size();
  std::vector<uint64_t> rank;
  parallel::invoke([&] {
                     parallel::reserve_to_fill(edges, base + lines.size());
                     edges.insert(edges.end(), lines.begin(), lines.end());
                   },
                   [&] { rank = load_nodes_and_directed_edges(*this, lines, base); });
  keep_loaded_edges(edges, base, rank, dir_edges.size() / 2);
}

void PlanarGraph::bulk_load(std::vector<Line3D> lines) {
  if (lines.empty()) return;
  if (!edges.empty()) {
    bulk_load(std::span<const Line3D>(lines));
    return;
  }
  // An empty graph takes the segments over as its edge list.
  edges = std::move(lines);
  const std::vector<uint64_t> rank = load_nodes_and_directed_edges(*this, edges, 0);
  keep_loaded_edges(edges, 0, rank, dir_edges.size() / 2);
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

// Stars up to this size are sorted by insertion.
constexpr size_t kSmallStar = 16;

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
  // The free ends, found on the pool; most graphs have few, and the
  // removal itself only visits them and what they expose.
  std::vector<uint64_t> stack;
  parallel::concat_chunks(node_count(), size_t{1} << 15, stack, [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
    for (uint64_t v = begin; v < end; ++v)
      if (degree[v] == 1 && !node_removed[v]) out.push_back(v);
  });
  std::vector<uint64_t> removed;  // edges, in removal order
  // The loop is a chain of cache misses per free end (its degree, its
  // list, its edges): the ends next in line are fetched ahead in three
  // steps, each once the step before has brought its address.
  constexpr size_t kAhead = 4;
  auto ahead = [&](size_t k) { return stack[stack.size() - 1 - k * kAhead]; };
  while (!stack.empty()) {
    if (stack.size() > 3 * kAhead) {
      __builtin_prefetch(&degree[ahead(3)]);
      __builtin_prefetch(&out_edges.offsets[ahead(3)]);
    }
    if (stack.size() > 2 * kAhead) __builtin_prefetch(out_edges.ids.data() + out_edges.offsets[ahead(2)]);
    if (stack.size() > kAhead) {
      // A free end's list is never empty (it has held an edge).
      const uint64_t d = out_edges.ids[out_edges.offsets[ahead(1)]];
      if (d < dir_edges.size()) __builtin_prefetch(&dir_edges[d]);
    }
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
    removed.push_back(edge_of(live));
    const uint64_t w = de.dest;
    invariant(w < node_count(), "node index out of range");
    if (degree[w] == 0) continue;
    if (--degree[w] == 1 && !node_removed[w]) stack.push_back(w);
  }
  // Each dangle's two points are a small block of their own: they are
  // made on the pool.
  std::vector<Line2> dangles(removed.size());
  parallel::for_each_index(removed.size(), [&](size_t i) {
    const Line3D& line = edges[removed[i]];
    dangles[i] = {line.start, line.end};
  }, 1024);
  return dangles;
}

// ------------------------------------------------------------- face tracing

namespace {

// Up to this many workers faces are traced in one pass.
constexpr size_t kOnePassWorkers = 2;

// Storage for `count` rings, its pages mapped on the pool: sizing the list
// is then a serial pass of plain writes, without page faults.
std::vector<ExtractedRing> room_for_rings(size_t count) {
  std::vector<ExtractedRing> rings;
  parallel::reserve_to_fill(rings, count);
  return rings;
}

// Ring r, in `rings` (sized to one per walk), from its walk's edges i in
// [offsets[r], offsets[r + 1]), whose destination nodes and line ids are
// dests[i] and line_ids[i]. A walk ends where it starts: its last
// destination is its first vertex.
std::vector<ExtractedRing> make_rings(std::vector<ExtractedRing> rings, const PlanarGraph& g,
                                      std::span<const uint64_t> offsets, const uint64_t* dests,
                                      const uint64_t* line_ids, bool record_identity) {
  invariant(rings.size() + 1 == offsets.size(), "ring list out of step with the walks");
  // The nodes' coordinates are read in walk order, which jumps about the
  // node lists: they are fetched a few vertices ahead.
  constexpr uint64_t kAhead = 12;
  const uint64_t total = offsets.back();
  auto node_at = [&](uint64_t i) {
    if (i + kAhead < total) {
      const uint64_t ahead = dests[i + kAhead];
      __builtin_prefetch(g.xs.data() + ahead);
      __builtin_prefetch(g.ys.data() + ahead);
      __builtin_prefetch(g.zs.data() + ahead);
    }
    return g.node_coord(dests[i]);
  };
  // Each list is written once, in order: sized by resize, it would be
  // zeroed first.
  parallel::for_each_index(rings.size(), [&](size_t r) {
    const uint64_t begin = offsets[r], end = offsets[r + 1];
    ExtractedRing& ring = rings[r];
    ring.coords.reserve(end - begin + 1);
    ring.coords.push_back(g.node_coord(dests[end - 1]));
    for (uint64_t i = begin; i < end; ++i) ring.coords.push_back(node_at(i));
    ring.line_ids.reserve(end - begin);
    for (uint64_t i = begin; i < end; ++i) ring.line_ids.push_back(static_cast<uint32_t>(line_ids[i]));
    if (record_identity) {
      ring.edge_keys.reserve(end - begin);
      ring.vertex_ids.reserve(end - begin);
      for (uint64_t i = begin; i < end; ++i) {
        const uint64_t origin = dests[i == begin ? end - 1 : i - 1], to = dests[i];
        ring.edge_keys.emplace_back(std::min(origin, to), std::max(origin, to));
        ring.vertex_ids.push_back(origin);
      }
    }
  }, 256);
  return rings;
}

}  // namespace

std::vector<ExtractedRing> PlanarGraph::extract_rings(bool record_identity) {
  const size_t nd = dir_edges.size();
  ScratchVector::Borrow borrow = NEXT_POINTERS.borrow();
  std::vector<uint64_t>& successors = borrow.get();
  parallel::resize_for_overwrite(successors, nd);  // every entry is written by the links
  // Tracing by blocks costs about three times the work of the one-pass
  // trace (the blocks' entries, the pieces, their joining, the staging of
  // the walks); it pays from three workers on.
  if (parallel::worker_count() <= kOnePassWorkers) {
    const std::unique_ptr<uint64_t[]> room = take_spare(2 * nd);
    const OnePassWalks walks = trace_walks_in_one_pass(*this, successors, {room.get(), 2 * nd});
    // Each walk's destination nodes and line ids, gathered in one pass of
    // independent loads into the room the links are done with; every live
    // directed edge ends on a walk that becomes a ring, so it is marked
    // visited in the same pass.
    const size_t edges_walked = walks.path.size();
    uint64_t* const dests = room.get();
    uint64_t* const line_ids = room.get() + nd;
    parallel::for_each_index(nd, [&](size_t d) {
      DirectedEdge& de = dir_edges[d];
      de.visited = !de.removed;
      if (d < edges_walked) {
        const DirectedEdge& on = dir_edges[walks.path[d]];
        dests[d] = on.dest;
        line_ids[d] = on.line_id;
      }
    }, 4096);
    std::vector<ExtractedRing> rings = room_for_rings(walks.ends.size() - 1);
    rings.resize(walks.ends.size() - 1);
    return make_rings(std::move(rings), *this, walks.ends, dests, line_ids, record_identity);
  }
  FaceWalks faces = trace_walks(*this, successors, take_spare(3 * nd));
  const std::vector<uint64_t> bridges = find_bridges(faces);
  if (!bridges.empty()) remove_bridges(*this, bridges, faces);

  // Each ring is its walk from its lowest directed edge; the rings come in
  // the order of that edge. They are made in two parallel passes. First
  // every walk's destination nodes and line ids are staged at its ring's
  // place in flat lists: the whole walks recorded in a block block by block,
  // reading the record in order, then the other walks. Then the rings are
  // allocated and filled in their order, so that their storage lies in the
  // order the later steps read it.
  const WalkRanks ranks(faces);
  const size_t count = ranks.count();
  std::vector<ExtractedRing> rings;
  std::vector<uint64_t> staged_at(count + 1);  // ring r's edges: [staged_at[r], staged_at[r + 1])
  // The staging lists take the storage of the walks' tags and twin
  // positions, which are done with: at most one entry per directed edge.
  uint64_t* const dests = faces.table.tags.data();
  uint64_t* const line_ids = faces.table.twin_at.data();
  // The ring list's records can only be made one after the other: a task
  // makes them while the pool maps their pages and stages the walks.
  parallel::grow_beside(rings, count, [&](ExtractedRing* first, const std::atomic<size_t>&) {
    parallel::prefault(first, count * sizeof(ExtractedRing));
    parallel::for_each_index(faces.blocks.size(), [&](size_t b) {
      for (const WalkPiece& p : faces.blocks[b].pieces)
        if (p.open == kNone && p.walk != kNone) staged_at[ranks.rank(p.walk)] = p.length;
    }, 1);
    parallel::for_each_index(faces.walks.size(), [&](size_t w) {
      staged_at[ranks.rank(faces.walks[w].first)] = faces.walks[w].length;
    }, 1024);
    const uint64_t staged = parallel::exclusive_scan(count, staged_at.data(), [&](size_t r) { return staged_at[r]; });
    invariant(staged <= faces.table.size(), "more walk edges than directed edges");
    // Every live directed edge ends on a walk that becomes a ring, so it is
    // marked visited as it is staged; a removed one was never marked.
    auto stage = [&](uint64_t at, uint64_t x) {
      DirectedEdge& de = dir_edges[x];
      dests[at] = de.dest;
      line_ids[at] = de.line_id;
      de.visited = true;
    };
    parallel::for_each_index(faces.blocks.size(), [&](size_t b) {
      const std::span<const WalkPiece> pieces = faces.blocks[b].pieces;
      // The edge records lie far apart, and the rings' places in the
      // staging lists too (a block's rings are spread over the ring order):
      // both are fetched a few pieces ahead, the places further.
      constexpr size_t kAhead = 4, kPlaceAhead = 8;
      auto is_ring = [&](size_t i) { return pieces[i].open == kNone && pieces[i].walk != kNone; };
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + kPlaceAhead < pieces.size() && is_ring(i + kPlaceAhead))
          __builtin_prefetch(&staged_at[ranks.rank(pieces[i + kPlaceAhead].walk)]);
        if (i + kAhead < pieces.size() && is_ring(i + kAhead)) {
          const WalkPiece& ahead = pieces[i + kAhead];
          for (uint64_t k = 0; k < ahead.length; ++k)
            __builtin_prefetch(&dir_edges[faces.table.edge_at[faces.order[ahead.begin + k]]], 1);
        }
        if (!is_ring(i)) continue;
        const WalkPiece& p = pieces[i];
        uint64_t at = staged_at[ranks.rank(p.walk)];
        faces.for_each_edge({p.walk, p.length, (uint64_t{b} << WalkTable::kLocalBits) | i, kNone},
                            [&](uint64_t x) { stage(at++, x); });
      }
    }, 1);
    parallel::for_each_index(faces.walks.size(), [&](size_t w) {
      uint64_t at = staged_at[ranks.rank(faces.walks[w].first)];
      faces.for_each_edge(faces.walks[w], [&](uint64_t x) { stage(at++, x); });
    }, 64);
  });

  return make_rings(std::move(rings), *this, staged_at, dests, line_ids, record_identity);
}

std::vector<Line2> PlanarGraph::collect_cut_edges() const {
  std::vector<Line2> cut;
  parallel::concat_chunks(edges.size(), size_t{1} << 14, cut, [&](size_t begin, size_t end, std::vector<Line2>& out) {
    for (uint64_t k = begin; k < end; ++k)
      if (dir_edge(forward_of(k)).cut) out.push_back({edges[k].start, edges[k].end});
  });
  return cut;
}

}  // namespace tessark::graph

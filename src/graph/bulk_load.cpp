#include "graph/bulk_load.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark::graph {

namespace {

// -0.0 and +0.0 are one point: both become +0.0 so that the two forms sort
// together, merge into one node and resolve to it.
inline double unsigned_zero(double v) { return v == 0.0 ? 0.0 : v; }

// Stars up to this size are checked for repeats with quadratic loops (no
// allocation); most stars are far smaller.
constexpr size_t kSmallStar = 16;

// The largest double in the IEEE total order (a NaN): the start value of a
// node's z, which its endpoints then lower.
const double kTopZ = from_total_order_image(~uint64_t{0});

// Lowers `slot` to z when z comes first in the IEEE total order. Several
// tasks may lower one node; the smallest wins whatever the order.
inline void lower_z(double& slot, double z) {
  std::atomic_ref<double> ref(slot);
  double current = ref.load(std::memory_order_relaxed);
  while (total_less(z, current) && !ref.compare_exchange_weak(current, z, std::memory_order_relaxed)) {
  }
}

// Shorter than 1e-12 in both x and y: no edge (a NaN difference is not short).
inline bool too_short(const Line3D& l) {
  return std::abs(l.start.x - l.end.x) < 1e-12 && std::abs(l.start.y - l.end.y) < 1e-12;
}

// Marks in `dropped` every segment that joins the same two nodes as one of
// lower index. Looks at the nodes from `first_node` on, whose outgoing lists
// hold the new segments' entries only, each still numbered base_dir +
// 2 * segment + end; node_of gives the node of every endpoint. Returns
// whether any was marked.
bool mark_repeated_segments(const OutEdgeLists& out_edges, std::span<const uint64_t> node_of, size_t first_node,
                            uint64_t base_dir, uint8_t* dropped) {
  // Each pair of nodes is looked at from the smaller of the two (a loop from
  // its one node), so every mark is written by one task. Of the segments to
  // the same node the one with the lowest index stays (the lists are in
  // index order); the two ends of a loop are one segment.
  std::atomic<bool> any{false};
  auto mark = [&](uint64_t d) {
    dropped[(d - base_dir) >> 1] = 1;
    any.store(true, std::memory_order_relaxed);
  };
  parallel::for_range(out_edges.size() - first_node, [&](size_t begin, size_t end) {
    std::vector<std::pair<uint64_t, uint64_t>> ahead;  // (far node, directed edge)
    std::array<uint64_t, kSmallStar> small;
    for (uint64_t v = first_node + begin; v < first_node + end; ++v) {
      const std::span<const uint64_t> ids = out_edges[v];
      const size_t n = ids.size();
      if (n < 2) continue;
      auto far_of = [&](uint64_t d) { return node_of[(d - base_dir) ^ 1]; };
      if (n <= kSmallStar) {
        for (size_t i = 0; i < n; ++i) small[i] = far_of(ids[i]);
        for (size_t i = 1; i < n; ++i) {
          if (small[i] < v) continue;
          for (size_t k = 0; k < i; ++k)
            if (small[k] == small[i] && PlanarGraph::edge_of(ids[k]) != PlanarGraph::edge_of(ids[i])) {
              mark(ids[i]);
              break;
            }
        }
        continue;
      }
      ahead.clear();
      for (uint64_t d : ids)
        if (far_of(d) >= v) ahead.emplace_back(far_of(d), d);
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

// The endpoints' nodes, in sorted-entry order: a node per point (x and y
// with the same bits), numbered from `first_node` in entry order, and its
// outgoing list, which holds every entry of the point, in entry order (that
// is segment order), each as the directed edge base_dir + source, as if
// every segment became an edge. An entry with a NaN x or y is a node of its
// own (NaN equals nothing), but all entries with the same bits belong to the
// first of them, so the later ones keep no entry. Fills node_of[source] for
// every entry and the node coordinates but z, which is set to kTopZ for the
// nodes that hold entries. The outgoing-list entries go from base_entry on,
// in room the caller has made.
void number_nodes(PlanarGraph& g, std::span<const NodeEntry> entries, std::span<const Line3D> lines,
                  uint64_t base_dir, uint64_t base_entry, uint64_t* node_of) {
  const size_t n = entries.size(), first_new = g.node_count();
  auto same_point = [&](size_t i) {
    return i > 0 && entries[i].key == entries[i - 1].key && entries[i].low == entries[i - 1].low;
  };
  auto nan_point = [](const NodeEntry& e) { return std::isnan(e.x()) || std::isnan(e.y()); };

  // Fixed chunks of entries: count the nodes each starts and note the last
  // point it starts, add them up in order, then number each chunk from its
  // start. Points never span a chunk's first entry unnoticed: the entry
  // before it is compared too.
  constexpr size_t kChunk = size_t{1} << 14;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  struct ChunkNodes {
    uint64_t count = 0;
    uint64_t last_point = kNone;  // chunk-local number of the last node that starts a point
  };
  std::vector<ChunkNodes> counted(chunks);
  parallel::for_each_index(chunks, [&](size_t c) {
    ChunkNodes& cn = counted[c];
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) {
      const bool starts_point = !same_point(i);
      if (!starts_point && !nan_point(entries[i])) continue;
      if (starts_point) cn.last_point = cn.count;
      ++cn.count;
    }
  }, 1);
  std::vector<uint64_t> first_node(chunks), point_before(chunks);
  uint64_t nodes = first_new, point = kNone;
  for (size_t c = 0; c < chunks; ++c) {
    first_node[c] = nodes;
    point_before[c] = point;
    if (counted[c].last_point != kNone) point = nodes + counted[c].last_point;
    nodes += counted[c].count;
  }

  using parallel::resize_filled;
  parallel::invoke([&] { resize_filled(g.xs, nodes); }, [&] { resize_filled(g.ys, nodes); },
                   [&] { resize_filled(g.zs, nodes); },
                   [&] {
                     resize_filled(g.degree, nodes);
                     resize_filled(g.node_removed, nodes);
                   },
                   [&] { resize_filled(g.out_edges.offsets, nodes + 1); });
  uint64_t* offsets = g.out_edges.offsets.data();
  parallel::for_each_index(chunks, [&](size_t c) {
    uint64_t next = first_node[c], at = point_before[c];
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) {
      const NodeEntry& entry = entries[i];
      const bool starts_point = !same_point(i);
      if (starts_point || nan_point(entry)) {
        const uint64_t v = next++;
        g.xs[v] = entry.x();
        g.ys[v] = entry.y();
        if (starts_point) {
          g.zs[v] = kTopZ;
          // The lists of the nodes since the last point (the later NaN
          // nodes, which hold nothing) end here, and v's starts.
          for (uint64_t w = at == kNone ? first_new : at + 1; w <= v; ++w) offsets[w] = base_entry + i;
          at = v;
        } else {
          const Line3D& l = lines[entry.source >> 1];
          g.zs[v] = (entry.source & 1) ? l.end.z : l.start.z;
        }
      }
      node_of[entry.source] = at;
      g.out_edges.ids[base_entry + i] = base_dir + entry.source;
    }
  }, 1);
  for (uint64_t w = point == kNone ? first_new : point + 1; w <= nodes; ++w) offsets[w] = base_entry + n;
}

// Keeps only the segments whose `dropped` mark is clear in the new outgoing
// lists (nodes from `first_node` on) and numbers their directed edges by
// `rank`, the segment's position among those kept.
void drop_segments(OutEdgeLists& out_edges, size_t first_node, uint64_t base_dir, const uint8_t* dropped,
                   const std::vector<uint64_t>& rank) {
  const size_t count = out_edges.size() - first_node;
  const uint64_t base_entry = out_edges.offsets[first_node];
  auto kept_in = [&](uint64_t v) {
    uint64_t k = 0;
    for (uint64_t d : std::as_const(out_edges)[v]) k += !dropped[(d - base_dir) >> 1];
    return k;
  };
  std::vector<uint64_t> offsets;
  parallel::resize_for_overwrite(offsets, count + 1);
  parallel::exclusive_scan(count, offsets.data(), [&](size_t i) { return kept_in(first_node + i); });
  std::vector<uint64_t> ids;
  parallel::resize_for_overwrite(ids, base_entry + offsets[count]);
  std::copy(out_edges.ids.begin(), out_edges.ids.begin() + base_entry, ids.begin());
  parallel::for_each_index(count, [&](size_t i) {
    uint64_t at = base_entry + offsets[i];
    for (uint64_t d : std::as_const(out_edges)[first_node + i]) {
      const uint64_t source = d - base_dir;
      if (!dropped[source >> 1]) ids[at++] = base_dir + 2 * rank[source >> 1] + (source & 1);
    }
  }, 1024);
  for (size_t i = 0; i <= count; ++i) out_edges.offsets[first_node + i] = base_entry + offsets[i];
  out_edges.ids = std::move(ids);
}

}  // namespace

std::vector<uint64_t> load_nodes_and_directed_edges(PlanarGraph& g, std::span<const Line3D> lines, uint64_t base_edge) {
  const size_t m = lines.size();
  // Two entries per segment, start then end, in segment order, sorted.
  const size_t n = 2 * m;
  // The sort's two lists lie in plain words: once the nodes are numbered,
  // one becomes the graph's spare storage (see PlanarGraph::take_spare).
  static_assert(sizeof(NodeEntry) == 3 * sizeof(uint64_t) && std::is_trivially_copyable_v<NodeEntry>);
  std::unique_ptr<uint64_t[]> words[2] = {parallel::make_for_overwrite<uint64_t>(3 * n),
                                          parallel::make_for_overwrite<uint64_t>(3 * n)};
  NodeEntry* const buffers[2] = {reinterpret_cast<NodeEntry*>(words[0].get()),
                                 reinterpret_cast<NodeEntry*>(words[1].get())};
  const size_t first_new = g.node_count();
  const uint64_t base_dir = g.dir_edges.size();
  invariant(base_dir == PlanarGraph::forward_of(base_edge), "directed edges out of step with edges");
  // Room for a directed-edge pair per segment (cut back below to those
  // that become edges) and an outgoing-list entry per endpoint: the lists'
  // serial initializations run on two workers while the others make and
  // sort the entries.
  const uint64_t base_entry = g.out_edges.ids.size();
  parallel::reserve_to_fill(g.dir_edges, base_dir + n);
  parallel::reserve_to_fill(g.out_edges.ids, base_entry + n);
  parallel::invoke([&] { g.dir_edges.resize(base_dir + n); }, [&] { g.out_edges.ids.resize(base_entry + n); },
                   [&] {
                     parallel::for_each_index(m, [&](size_t k) {
                       const Line3D& l = lines[k];
                       buffers[0][2 * k] = node_entry(unsigned_zero(l.start.x), unsigned_zero(l.start.y), 2 * k);
                       buffers[0][2 * k + 1] = node_entry(unsigned_zero(l.end.x), unsigned_zero(l.end.y), 2 * k + 1);
                     }, 1024);
                     parallel::sort_by_key(buffers[0], buffers[1], n,
                                           [](const NodeEntry& e) { return e.key; },
                                           [](const NodeEntry& a, const NodeEntry& b) { return node_entry_less(a, b); });
                   });
  std::span<const NodeEntry> entries(buffers[0], n);
  const std::unique_ptr<uint64_t[]> node_of = parallel::make_for_overwrite<uint64_t>(n);
  number_nodes(g, entries, lines, base_dir, base_entry, node_of.get());
  words[0].reset();
  g.give_spare(std::move(words[1]), 3 * n);
  const size_t nodes = g.node_count();

  // Each node's z is the smallest of its endpoints'; segments too short to
  // be edges are dropped.
  const std::unique_ptr<uint8_t[]> dropped = parallel::make_for_overwrite<uint8_t>(m);
  std::atomic<bool> any_short{false};
  parallel::for_range(m, [&](size_t begin, size_t end) {
    bool found = false;
    for (size_t k = begin; k < end; ++k) {
      const Line3D& l = lines[k];
      const uint64_t s = node_of[2 * k], t = node_of[2 * k + 1];
      invariant(s < nodes && t < nodes, "segment endpoint without a node");
      lower_z(g.zs[s], l.start.z);
      lower_z(g.zs[t], l.end.z);
      dropped[k] = too_short(l);
      found |= dropped[k];
    }
    if (found) any_short.store(true, std::memory_order_relaxed);
  }, 4096);

  // A segment that joins the same two nodes as an earlier one, in either
  // direction, is a repeat: only the first is kept, with its line id. Two
  // edges between the same nodes would tie in the star order and twist the
  // faces beside them into one walk. A too-short segment is never a repeat
  // of an edge (its nodes are as close as its ends), so both kinds are
  // found in one pass.
  const bool any_repeat =
      mark_repeated_segments(g.out_edges, {node_of.get(), n}, first_new, base_dir, dropped.get());
  std::vector<uint64_t> rank;
  uint64_t kept = m;
  if (any_short.load() || any_repeat) {
    parallel::resize_for_overwrite(rank, m + 1);
    kept = parallel::exclusive_scan(m, rank.data(), [&](size_t k) -> uint64_t { return !dropped[k]; });
    drop_segments(g.out_edges, first_new, base_dir, dropped.get(), rank);
    parallel::for_each_index(m, [&](size_t k) {
      if (dropped[k]) rank[k] = kNone;
    }, 4096);
    rank.pop_back();
  }

  // A new node's degree is the length of its list.
  parallel::for_each_index(nodes - first_new, [&](size_t i) {
    g.degree[first_new + i] = g.out_edges.offsets[first_new + i + 1] - g.out_edges.offsets[first_new + i];
  }, 4096);
  g.dir_edges.resize(base_dir + 2 * kept);
  parallel::for_each_index(m, [&](size_t k) {
    const uint64_t j = rank.empty() ? k : rank[k];
    if (j == kNone) return;
    const uint64_t f = base_dir + 2 * j;
    const uint32_t id = lines[k].line_id;
    g.dir_edges[f] = DirectedEdge{node_of[2 * k + 1], id};
    g.dir_edges[f + 1] = DirectedEdge{node_of[2 * k], id};
  }, 4096);
  return rank;
}

}  // namespace tessark::graph

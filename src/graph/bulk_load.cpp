#include "graph/bulk_load.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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
  auto far_of = [&](uint64_t d) { return node_of[(d - base_dir) ^ 1]; };
  parallel::for_range(out_edges.size() - first_node, [&](size_t begin, size_t end) {
    // The far nodes lie anywhere in node_of: those of the nodes a few
    // ahead are fetched while this one is looked at.
    constexpr size_t kFetchAhead = 8;
    std::vector<std::pair<uint64_t, uint64_t>> ahead;  // (far node, directed edge)
    std::array<uint64_t, kSmallStar> small;
    for (uint64_t v = first_node + begin; v < first_node + end; ++v) {
      if (v + kFetchAhead < first_node + end)
        for (uint64_t d : out_edges[v + kFetchAhead]) __builtin_prefetch(&node_of[(d - base_dir) ^ 1]);
      const std::span<const uint64_t> ids = out_edges[v];
      const size_t n = ids.size();
      if (n < 2) continue;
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

// A piece of the sorted entries that is numbered on its own: a whole
// bucket of the sort, or a fixed piece of a large one. Its first entry
// starts a point when it starts a bucket (buckets hold distinct keys);
// otherwise it is compared with the entry before it.
struct EntryRun {
  size_t begin = 0;
  bool starts_bucket = false;
  uint64_t nodes = 0;           // nodes the run starts
  uint64_t last_point = kNone;  // run-local number of the last node that starts a point
};

inline bool same_point(const NodeEntry& a, const NodeEntry& b) { return a.key == b.key && a.low == b.low; }
inline bool nan_point(const NodeEntry& e) { return std::isnan(e.x()) || std::isnan(e.y()); }

// Counts the nodes run [begin, end) starts: one per point, plus one per
// later entry of a point with a NaN x or y (see number_nodes).
void count_nodes(std::span<const NodeEntry> entries, size_t end, EntryRun& run) {
  for (size_t i = run.begin; i < end; ++i) {
    const bool starts_point =
        (i == run.begin && run.starts_bucket) || i == 0 || !same_point(entries[i], entries[i - 1]);
    if (!starts_point && !nan_point(entries[i])) continue;
    if (starts_point) run.last_point = run.nodes;
    ++run.nodes;
  }
}

// Sorts the 2m node entries of `lines` (start then end of every segment)
// into data by node_entry_less, with scratch as room, and counts the nodes
// of every run of the result; returns the runs in order, the last ending
// at 2m. Writes the bits of every entry's z to z_bits[source], where
// numbering reads them. Marks in `dropped` the segments too short to be
// edges and returns whether there is any through `any_short`.
//
// A radix sort on the pool in one bucket pass: the buckets are ranges of
// the 16 highest bits in which the keys differ, cut to hold about as many
// entries each by a sample, so that skewed keys (a float's exponent bits
// lead its image) need no second pass over most of the entries. Each
// bucket is then sorted and its nodes counted while it is in cache; a
// bucket that stays large is sorted by the whole pool and counted in
// pieces. The order is total, so the result is the one sorted list at any
// worker count.
std::vector<EntryRun> sort_node_entries(std::span<const Line3D> lines, NodeEntry* data, NodeEntry* scratch,
                                        uint64_t* z_bits, uint8_t* dropped, bool& any_short) {
  const size_t m = lines.size(), n = 2 * m;
  if (m == 0) return {};
  constexpr size_t kInCache = size_t{1} << 14;
  constexpr int kPrefixBits = 16, kBelowBits = 12;
  constexpr size_t kPrefixes = size_t{1} << kPrefixBits, kBelow = size_t{1} << kBelowBits;
  constexpr size_t kBuckets = size_t{1} << 11, kSamples = size_t{1} << 15, kSegmentsPerTask = size_t{1} << 13;
  auto key = [](const NodeEntry& e) { return e.key; };
  auto less = [](const NodeEntry& a, const NodeEntry& b) { return node_entry_less(a, b); };

  // The entries, with the bits in which the keys differ from the first
  // key, the short segments, per fixed chunk, and the keys of a fixed
  // sample of the entries.
  const uint64_t first_key = node_entry(unsigned_zero(lines[0].start.x), unsigned_zero(lines[0].start.y), 0).key;
  const size_t tasks = (m + kSegmentsPerTask - 1) / kSegmentsPerTask;
  const size_t step = std::bit_ceil(std::max<size_t>(1, n / kSamples)), samples = (n + step - 1) / step;
  std::vector<uint64_t> differ_in(tasks), sampled(samples);
  std::vector<uint8_t> short_in(tasks);
  parallel::for_each_index(tasks, [&](size_t c) {
    uint64_t differ = 0;
    bool found = false;
    for (size_t k = c * kSegmentsPerTask, e = std::min(m, k + kSegmentsPerTask); k < e; ++k) {
      const Line3D& l = lines[k];
      const NodeEntry from = node_entry(unsigned_zero(l.start.x), unsigned_zero(l.start.y), 2 * k);
      const NodeEntry to = node_entry(unsigned_zero(l.end.x), unsigned_zero(l.end.y), 2 * k + 1);
      data[2 * k] = from;
      data[2 * k + 1] = to;
      z_bits[2 * k] = std::bit_cast<uint64_t>(l.start.z);
      z_bits[2 * k + 1] = std::bit_cast<uint64_t>(l.end.z);
      differ |= (from.key ^ first_key) | (to.key ^ first_key);
      if ((2 * k & (step - 1)) == 0) sampled[2 * k / step] = from.key;
      if (((2 * k + 1) & (step - 1)) == 0) sampled[(2 * k + 1) / step] = to.key;
      dropped[k] = too_short(l);
      found |= dropped[k];
    }
    differ_in[c] = differ;
    short_in[c] = found;
  }, 1);
  uint64_t differ = 0;
  for (size_t c = 0; c < tasks; ++c) {
    differ |= differ_in[c];
    any_short |= short_in[c] != 0;
  }

  // Buckets larger than this are sorted by the whole pool afterwards.
  const size_t large = std::clamp(n / (4 * parallel::worker_count()), kInCache, size_t{1} << 31);
  const int shift = parallel::detail::top_digit_shift(differ, kPrefixBits);
  if (n <= kInCache || shift < 0) {
    // One bucket: few entries, or a single key.
    parallel::sort_by_key(data, scratch, n, key, less);
    std::vector<EntryRun> runs(1);
    runs[0].starts_bucket = true;
    count_nodes({data, n}, n, runs[0]);
    return runs;
  }
  // The 16 highest bits in which keys differ, and the 12 bits below them.
  auto prefix = [&](uint64_t k) { return static_cast<size_t>((k >> shift) & (kPrefixes - 1)); };
  auto below = [&](uint64_t k) {
    return static_cast<size_t>(((k << kPrefixBits) >> (shift + kPrefixBits - kBelowBits)) & (kBelow - 1));
  };

  // Every prefix goes to the bucket in which the share of the sampled keys
  // before it falls, so that the buckets follow the key order. A prefix
  // that holds several buckets' share of the sample (the top bits of a
  // float's image are mostly its exponent, often nearly the same for all)
  // is cut by the bits below it in the same way, for a few such prefixes.
  constexpr uint16_t kCut = 0x8000;  // in `bucket_of`: kCut + t refers to table t of `cut_by`
  constexpr size_t kMaxCuts = 8;
  std::vector<uint16_t> bucket_of(kPrefixes), cut_by;
  {
    std::vector<uint16_t> seen(kPrefixes);  // at most kSamples each
    for (uint64_t k : sampled) ++seen[prefix(k)];
    const size_t heavy = 4 * samples / kBuckets;
    size_t cuts = 0;
    for (size_t p = 0; p < kPrefixes; ++p)
      if (seen[p] > heavy && cuts < kMaxCuts && shift > 0) bucket_of[p] = static_cast<uint16_t>(kCut + cuts++);
    std::vector<uint16_t> seen_below(cuts * kBelow);
    for (uint64_t k : sampled)
      if (const uint16_t t = bucket_of[prefix(k)]; t >= kCut) ++seen_below[(t - kCut) * kBelow + below(k)];
    cut_by.resize(cuts * kBelow);
    // Keys after the last sampled one share the last bucket.
    auto share_of = [&](size_t before) {
      return static_cast<uint16_t>(std::min(kBuckets - 1, before * kBuckets / samples));
    };
    size_t before = 0;
    for (size_t p = 0; p < kPrefixes; ++p) {
      if (bucket_of[p] < kCut) {
        bucket_of[p] = share_of(before);
        before += seen[p];
        continue;
      }
      const size_t t = bucket_of[p] - kCut;
      for (size_t q = 0; q < kBelow; ++q) {
        cut_by[t * kBelow + q] = share_of(before);
        before += seen_below[t * kBelow + q];
      }
    }
  }
  auto bucket = [&](const NodeEntry& e) -> size_t {
    const uint16_t b = bucket_of[prefix(e.key)];
    return b < kCut ? b : cut_by[(b - kCut) * kBelow + below(e.key)];
  };

  const std::vector<size_t> start = parallel::scatter_by_bucket<kBuckets>(data, scratch, n, bucket);

  // The runs: a bucket each, a large bucket cut into pieces.
  std::vector<EntryRun> runs;
  std::vector<size_t> run_of(kBuckets, kNone), pieces;
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t lo = start[b], count = start[b + 1] - lo;
    if (count == 0) continue;
    run_of[b] = runs.size();
    if (count <= large) {
      runs.push_back({lo, true});
      continue;
    }
    for (size_t at_piece = lo; at_piece < lo + count; at_piece += kInCache) {
      pieces.push_back(runs.size());
      runs.push_back({at_piece, at_piece == lo});
    }
  }
  auto run_end = [&](size_t r) { return r + 1 < runs.size() ? runs[r + 1].begin : n; };
  parallel::for_each_index(kBuckets, [&](size_t b) {
    const size_t lo = start[b], count = start[b + 1] - lo;
    std::copy(scratch + lo, scratch + lo + count, data + lo);
    if (count == 0 || count > large) return;
    parallel::detail::sort_by_key_in_cache(data + lo, scratch + lo, count, key, less);
    count_nodes({data, n}, lo + count, runs[run_of[b]]);
  }, 1);
  // From this thread: a task that started parallel work of its own would
  // make tasks on a worker.
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t lo = start[b], count = start[b + 1] - lo;
    if (count > large) parallel::sort_by_key(data + lo, scratch + lo, count, key, less);
  }
  parallel::for_each_index(pieces.size(), [&](size_t p) {
    count_nodes({data, n}, run_end(pieces[p]), runs[pieces[p]]);
  }, 1);
  return runs;
}

// The endpoints' nodes, in sorted-entry order: a node per point (x and y
// with the same bits), numbered from the graph's node count in entry order,
// and its outgoing list, which holds every entry of the point, in entry
// order (that is segment order), each as the directed edge base_dir +
// source, as if every segment became an edge. An entry with a NaN x or y is
// a node of its own (NaN equals nothing), but all entries with the same
// bits belong to the first of them, so the later ones keep no entry.
// node_of[source] holds the bits of the entry's z on the way in and the
// entry's node on the way out. Sets the nodes' coordinates: a point's z is
// the smallest of its entries' z in the IEEE total order (dropped segments'
// included), a later NaN node's the z of its entry. The outgoing-list
// entries go from base_entry on, in room the caller has made. `runs` are
// the entries' runs with their node counts.
void number_nodes(PlanarGraph& g, std::span<const NodeEntry> entries, std::span<const EntryRun> runs,
                  uint64_t base_dir, uint64_t base_entry, uint64_t* node_of) {
  const size_t n = entries.size(), first_new = g.node_count();
  // The runs' node counts added up in order: each run is numbered from its
  // first node, after the last point started before it.
  const size_t count = runs.size();
  std::vector<uint64_t> first_node(count), point_before(count);
  uint64_t nodes = first_new, point = kNone;
  for (size_t r = 0; r < count; ++r) {
    first_node[r] = nodes;
    point_before[r] = point;
    if (runs[r].last_point != kNone) point = nodes + runs[r].last_point;
    nodes += runs[r].nodes;
  }

  using parallel::resize_filled;
  parallel::invoke([&] { resize_filled(g.xs, nodes); }, [&] { resize_filled(g.ys, nodes); },
                   [&] { resize_filled(g.zs, nodes, kTopZ); },
                   [&] {
                     resize_filled(g.degree, nodes);
                     resize_filled(g.node_removed, nodes);
                   },
                   [&] { resize_filled(g.out_edges.offsets, nodes + 1); });
  uint64_t* offsets = g.out_edges.offsets.data();
  parallel::for_each_index(count, [&](size_t r) {
    constexpr size_t kAhead = 16;  // entries: node_of is read and written at random
    const EntryRun& run = runs[r];
    uint64_t next = first_node[r], at = point_before[r];
    // The smallest z of point `at` so far. Only the points a run starts and
    // ends are its own; the one it may continue and the one it may leave
    // open are lowered with the other runs'.
    double low = kTopZ;
    bool own = run.starts_bucket || run.begin == 0;
    const size_t e = r + 1 < count ? runs[r + 1].begin : n;
    for (size_t i = run.begin; i < e; ++i) {
      if (i + kAhead < e) {
        const uint64_t ahead = entries[i + kAhead].source;
        __builtin_prefetch(node_of + ahead, 1);
      }
      const NodeEntry& entry = entries[i];
      const double z = std::bit_cast<double>(node_of[entry.source]);
      const bool starts_point =
          (i == run.begin && run.starts_bucket) || i == 0 || !same_point(entry, entries[i - 1]);
      if (starts_point || nan_point(entry)) {
        const uint64_t v = next++;
        g.xs[v] = entry.x();
        g.ys[v] = entry.y();
        if (starts_point) {
          if (at != kNone && i != run.begin) {
            if (own)
              g.zs[at] = low;
            else
              lower_z(g.zs[at], low);
          }
          own = true;
          low = kTopZ;
          // The lists of the nodes since the last point (the later NaN
          // nodes, which hold nothing) end here, and v's starts.
          for (uint64_t w = at == kNone ? first_new : at + 1; w <= v; ++w) offsets[w] = base_entry + i;
          at = v;
        } else {
          g.zs[v] = z;
        }
      }
      if (total_less(z, low)) low = z;
      node_of[entry.source] = at;
      g.out_edges.ids[base_entry + i] = base_dir + entry.source;
    }
    if (at != kNone) lower_z(g.zs[at], low);
  }, 1);
  for (uint64_t w = point == kNone ? first_new : point + 1; w <= nodes; ++w) offsets[w] = base_entry + n;
}

// Makes room in v for n elements, growing at least twofold, its new storage
// advised as huge pages but not mapped: the one thread that then fills it
// maps it as it goes.
template <class T>
void reserve_unmapped(std::vector<T>& v, size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(std::max(n, 2 * v.size()));
  parallel::advise_huge_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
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
  // The storage the entries are made in is mapped now; the sort's room and
  // the lists below are mapped beside the first passes of the sort, which
  // do not touch them.
  std::unique_ptr<uint64_t[]> words[2] = {parallel::make_for_overwrite<uint64_t>(3 * n),
                                          std::make_unique_for_overwrite<uint64_t[]>(3 * n)};
  NodeEntry* const buffers[2] = {reinterpret_cast<NodeEntry*>(words[0].get()),
                                 reinterpret_cast<NodeEntry*>(words[1].get())};
  const size_t first_new = g.node_count();
  const uint64_t base_dir = g.dir_edges.size();
  invariant(base_dir == PlanarGraph::forward_of(base_edge), "directed edges out of step with edges");
  // Room for a directed-edge pair per segment (cut back below to those
  // that become edges) and an outgoing-list entry per endpoint: the lists'
  // serial initializations run on two workers, each mapping its own pages,
  // while the others make and sort the entries.
  const uint64_t base_entry = g.out_edges.ids.size();
  reserve_unmapped(g.dir_edges, base_dir + n);
  reserve_unmapped(g.out_edges.ids, base_entry + n);
  const std::unique_ptr<uint8_t[]> dropped = parallel::make_for_overwrite<uint8_t>(m);
  // Each endpoint's z, then its node (see number_nodes).
  const std::unique_ptr<uint64_t[]> node_of = parallel::make_for_overwrite<uint64_t>(n);
  bool any_short = false;
  std::vector<EntryRun> runs;
  parallel::invoke([&] { parallel::map_beside(buffers[1], n * sizeof(NodeEntry)); },
                   [&] { g.dir_edges.resize(base_dir + n); }, [&] { g.out_edges.ids.resize(base_entry + n); },
                   [&] {
                     runs = sort_node_entries(lines, buffers[0], buffers[1], node_of.get(), dropped.get(), any_short);
                   });
  std::span<const NodeEntry> entries(buffers[0], n);
  number_nodes(g, entries, runs, base_dir, base_entry, node_of.get());
  words[0].reset();
  g.give_spare(std::move(words[1]), 3 * n);
  const size_t nodes = g.node_count();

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
  if (any_short || any_repeat) {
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
    const Line3D& l = lines[k];
    const uint64_t s = node_of[2 * k], t = node_of[2 * k + 1];
    invariant(s < nodes && t < nodes, "segment endpoint without a node");
    const uint64_t j = rank.empty() ? k : rank[k];
    if (j == kNone) return;
    const uint64_t f = base_dir + 2 * j;
    g.dir_edges[f] = DirectedEdge{t, l.line_id};
    g.dir_edges[f + 1] = DirectedEdge{s, l.line_id};
  }, 4096);
  return rank;
}

}  // namespace tessark::graph

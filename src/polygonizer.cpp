#include "polygonizer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include "containment.hpp"
#include "noding/snap.hpp"
#include "utils/parallel.hpp"

namespace tessark {

namespace {

using Clock = std::chrono::steady_clock;

// Ends a phase: with diagnostics, stores its duration. The next phase starts
// where this one ends.
Clock::time_point end_phase(Clock::time_point start, Duration* out) {
  const Clock::time_point now = Clock::now();
  if (out) *out = Duration::from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start));
  return now;
}

SnapNoder main_noder(const PolygonizerOptions& options) {
  SnapNoder noder;
  noder.max_iterations = 10;
  noder.pair_search = PairSearch::Auto;
  if (options.noding.backend == NodingBackend::Snap) {
    noder.grid_size = options.snap_grid_size;
    noder.snap_strategy = options.snap_strategy;
  } else {  // Advanced: nodes without snapping
    noder.grid_size = 0.0;
    noder.snap_strategy = SnapStrategy::Grid;
  }
  return noder;
}

}  // namespace

void free_result(PolygonizerResult& result) noexcept {
  // Emptying a polygon writes into each block it frees.
  const auto ahead = [](const Polygon3D& polygon) {
    __builtin_prefetch(polygon.exterior.data(), 1);
    __builtin_prefetch(polygon.exterior_line_ids.data(), 1);
    __builtin_prefetch(polygon.interiors.data(), 1);
    __builtin_prefetch(polygon.interior_line_ids.data(), 1);
  };
  parallel::clear(result.polygons, 1024, ahead);
  parallel::clear(result.dangles, 4096);
  parallel::clear(result.cut_edges, 4096);
  parallel::clear(result.invalid_rings, 4096);
  result.diagnostics.reset();
}

Polygonizer::Polygonizer(PolygonizerOptions options) : options_(std::move(options)) {}

void Polygonizer::add_lines(std::span<const Line3D> lines) {
  // The earlier segments now live in the graph only: appending to an empty
  // list would silently polygonize the new ones alone.
  invariant(!lines_handed_over_, "segments added after the pipeline took the earlier ones");
  // A million segments are 56 MB: their pages are mapped and the copy made
  // on the pool.
  parallel::append_copy(lines_, lines);
  graph_dirty_ = true;
}

void Polygonizer::add_lines(std::vector<Line3D>&& lines) {
  if (!lines_.empty() || lines_handed_over_) return add_lines(std::span<const Line3D>(lines));
  lines_ = std::move(lines);
  graph_dirty_ = true;
}

std::variant<PolygonizerResult, PolygonizeError> Polygonizer::polygonize() {
  std::optional<PolygonizerDiagnostics> diag;
  if (options_.diagnostics.enabled) {
    diag.emplace();
    diag->input_segment_count = lines_.size();
  }
  PolygonizerDiagnostics* d = diag ? &*diag : nullptr;
  PhaseTimes* times = d ? &d->phase_times : nullptr;

  Clock::time_point t = Clock::now();
  if (graph_dirty_) ingest_and_node(d);
  t = end_phase(t, times ? &times->ingest_and_node : nullptr);
  if (d) d->noded_segment_count = graph_.edge_count();

  GraphBuild built = build_graph_faces();
  t = end_phase(t, times ? &times->graph_build : nullptr);
  if (d) {
    d->dangle_count = built.dangles.size();
    d->cut_edge_count = built.cut_edges.size();
    d->ring_count = built.rings.size();
  }

  ClassifiedRings classified = classify_rings(built.rings, options_.node_input);
  t = end_phase(t, times ? &times->ring_extraction : nullptr);
  if (d) {
    d->shell_count = classified.shells.size();
    d->hole_count = classified.holes.size();
    d->invalid_ring_count = classified.degenerate.size();
  }

  // The emptied ring records (tens of megabytes at a million rings) are
  // dropped on a worker while the containment phase runs.
  ContainmentPhaseResult contained;
  parallel::invoke([&] { std::vector<graph::ExtractedRing>().swap(built.rings); },
                   [&] {
                     contained = run_containment_phase(std::move(classified), built.dangles, built.cut_edges,
                                                       options_, d);
                   });
  end_phase(t, times ? &times->containment : nullptr);

  PolygonizerResult result;
  result.polygons = std::move(contained.polygons);
  result.dangles = std::move(built.dangles);
  result.cut_edges = std::move(built.cut_edges);
  result.invalid_rings = std::move(contained.invalid_rings);
  result.diagnostics = std::move(diag);
  return result;
}

// Hands the added segments over, noded when asked, to the graph: without
// noding they become the graph's edge records as they are, with noding the
// noder works on them in place. Either way they are held once.
void Polygonizer::ingest_and_node(PolygonizerDiagnostics* diagnostics) {
  std::vector<Line3D> working = std::exchange(lines_, {});
  lines_handed_over_ = true;
  if (options_.node_input) working = node_segments(std::move(working), diagnostics);
  if (!working.empty()) graph_.bulk_load(std::move(working));
  graph_dirty_ = false;
}

std::vector<Line3D> Polygonizer::node_segments(std::vector<Line3D> working,
                                               PolygonizerDiagnostics* diagnostics) const {
  // A NaN tolerance is not greater than 0: no pre-snap.
  if (!working.empty() && options_.pre_snap_tolerance > 0.0)
    working = SnapNoder::pre_snap_to_reference_vertices(working, options_.pre_snap_tolerance);
  if (!working.empty()) working = order_segments_for_noding(std::move(working));

  // The noder counts its work only when handed the records, so they are
  // handed over only with diagnostics.
  const SnapNoder noder = main_noder(options_);
  if (!diagnostics) return noder.node_impl(std::move(working), nullptr, nullptr);
  working = noder.node_impl(std::move(working), &diagnostics->noding_iterations, &diagnostics->noding_work_stats);
  uint64_t found = 0;
  for (const NodingIteration& it : diagnostics->noding_iterations) found += it.intersections_found;
  diagnostics->intersection_stats.exact_intersections = diagnostics->noding_work_stats.exact_intersection_calls;
  diagnostics->intersection_stats.interpolated_intersections = found;
  return working;
}

// Star order, dangle pruning, face tracing and cut edges, in this order.
Polygonizer::GraphBuild Polygonizer::build_graph_faces() {
  GraphBuild out;
  graph_.sort_edges();
  out.dangles = graph_.prune_dangles();
  out.rings = graph_.extract_rings(options_.node_input);
  out.cut_edges = graph_.collect_cut_edges();
  return out;
}

ClassifiedRings Polygonizer::classify_rings(std::vector<graph::ExtractedRing>& rings, bool node_input) {
  // The rings go by fixed chunks. One pass over their points finds each
  // ring's area, so its kind (0 shell, 1 hole, 2 degenerate), and counts
  // the kinds per chunk; the counts added up in chunk order give each
  // chunk's first slot in every list, and a chunk's rings then take the
  // next slots of their lists in ring order. Only the sums run on one
  // thread.
  const size_t n = rings.size();
  constexpr size_t kChunk = size_t{1} << 12;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  parallel::Buffer<double> area(n);
  parallel::Buffer<uint8_t> kinds(n);
  std::vector<std::array<size_t, 3>> starts(chunks + 1, {0, 0, 0});
  parallel::for_each_index(chunks, [&](size_t c) {
    std::array<size_t, 3> count{0, 0, 0};
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) {
      area[i] = ring_area(rings[i].coords);
      // |area| of exactly 1e-9 is still a ring.
      kinds[i] = !std::isfinite(area[i]) || std::abs(area[i]) < 1e-9 ? 2 : area[i] > 0.0 ? 0 : 1;
      ++count[kinds[i]];
    }
    starts[c + 1] = count;
  }, 1);
  for (size_t c = 0; c < chunks; ++c)
    for (size_t k = 0; k < 3; ++k) starts[c + 1][k] += starts[c][k];
  const std::array<size_t, 3> counts = starts[chunks];

  // Calls f(i, slot) for every ring of chunk c, in ring order.
  const auto each_ring = [&](size_t c, const auto& f) {
    std::array<size_t, 3> next = starts[c];
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) f(i, next[kinds[i]]++);
  };
  const auto move_rings = [](Polygon3D& polygon, graph::ExtractedRing& ring) {
    polygon.exterior = std::move(ring.coords);
    polygon.exterior_line_ids = std::move(ring.line_ids);
  };

  // A list's records can only be made one after the other, on one thread,
  // and only once its storage is mapped (on the pool, from this thread).
  // The shell list is the largest: one task makes its records while this
  // thread maps the storage of the other lists (the holes, the degenerate
  // rings, the identities, and the shells' envelopes and areas, which the
  // containment forest would otherwise measure again), has their records
  // made on tasks of their own while the pool maps the shells' pages ahead
  // of the task making them (a page it has not reached is mapped by the
  // task's first write), then fills every list on the pool.
  ClassifiedRings out;
  ShellSet& shells = out.shells;
  // Makes every list but the shell records, while `beside` runs here.
  const auto make_other_lists = [&](const auto& beside) {
    parallel::reserve_to_fill(out.holes, counts[1]);
    if (node_input) parallel::reserve_to_fill(shells.identities, counts[0]);
    parallel::reserve_to_fill(shells.envelopes, counts[0]);
    parallel::reserve_to_fill(shells.areas, counts[0]);
    out.degenerate.reserve(counts[2]);
    parallel::invoke([&] { out.holes.resize(counts[1]); },
                     [&] {
                       if (node_input) shells.identities.resize(counts[0]);
                       shells.envelopes.resize(counts[0]);
                     },
                     [&] {
                       out.degenerate.resize(counts[2]);
                       shells.areas.resize(counts[0]);
                     },
                     beside);
  };
  // The shell records are made on a task (grow_beside) while the rest is
  // done here: a chunk's shells are moved in during the fill when their
  // records exist by then, the others afterwards.
  std::vector<uint8_t> shells_moved(chunks, 0);
  Polygon3D* shell_records = nullptr;
  parallel::grow_beside(shells.polygons, counts[0], [&](Polygon3D* first, const std::atomic<size_t>& made) {
    shell_records = first;
    make_other_lists([&] { parallel::prefault(first, counts[0] * sizeof(Polygon3D)); });
    parallel::for_each_index(chunks, [&](size_t c) {
      const bool move_shells = starts[c + 1][0] <= made.load(std::memory_order_acquire);
      shells_moved[c] = move_shells;
      each_ring(c, [&](size_t i, size_t slot) {
        graph::ExtractedRing& ring = rings[i];
        if (kinds[i] == 2) return move_rings(out.degenerate[slot], ring);
        std::optional<RingGraphIdentity> identity;
        if (node_input) identity = RingGraphIdentity::build(std::move(ring.edge_keys), std::move(ring.vertex_ids));
        if (kinds[i] == 1) {
          move_rings(out.holes[slot].polygon, ring);
          out.holes[slot].identity = std::move(identity);
          return;
        }
        shells.envelopes[slot] = ring_envelope(ring.coords);
        shells.areas[slot] = area[i];
        if (node_input) shells.identities[slot] = std::move(identity);
        if (move_shells) move_rings(first[slot], ring);
      });
    }, 1);
  });
  parallel::for_each_index(chunks, [&](size_t c) {
    if (shells_moved[c]) return;
    each_ring(c, [&](size_t i, size_t slot) {
      if (kinds[i] == 0) move_rings(shell_records[slot], rings[i]);
    });
  }, 1);
  return out;
}

}  // namespace tessark

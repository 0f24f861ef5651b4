// The snap noder: splits segments where they cross, touch or overlap,
// snapping to a grid, in up to max_iterations iterations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diagnostics.hpp"
#include "geom/intersect.hpp"
#include "noding/order.hpp"
#include "options.hpp"
#include "types.hpp"
#include "utils/soa.hpp"

namespace tessark {

enum class PairSearch : uint8_t { Auto = 0 };

// Below this many segments an iteration tests all pairs; from it on it uses
// the uniform grid.
inline constexpr size_t kAllPairsLimit = 256;

// One point at which segment `segment` of an iteration's list is cut.
struct SplitEvent {
  uint64_t segment = 0;
  Coord3D point;
};

struct SnapNoder {
  double grid_size = 0.0;  // exactly 0.0: no snapping
  uint64_t max_iterations = 10;
  PairSearch pair_search = PairSearch::Auto;
  SnapStrategy snap_strategy = SnapStrategy::Grid;

  // Nodes `lines`. With `iterations` given, appends one record per iteration
  // that searched; with `stats` given, adds this call's counts.
  std::vector<Line3D> node_impl(std::vector<Line3D> lines, std::vector<NodingIteration>* iterations,
                                NodingWorkStats* stats) const;

  // Snaps the segments' ends to the grid and drops those left without a
  // finite length, in list order; `scratch` is working storage.
  void snap_segments(std::vector<Line3D>& lines, std::vector<Line3D>& scratch) const;

  // Keeps finite segments, orients them (left to right, bottom to top when x
  // differs by less than 1e-12), sorts them stably by their endpoints and
  // drops exact repeats of the previous segment (line id not compared).
  static void normalize_and_dedup(std::vector<Line3D>& lines);
  // The same, with `scratch` as working storage (contents discarded).
  static void normalize_and_dedup(std::vector<Line3D>& lines, std::vector<Line3D>& scratch);

  // The all-pairs search: events of every pair i < j whose boxes overlap, in
  // ascending i, then j.
  std::vector<SplitEvent> find_splits_simd(std::span<const Line3D> lines) const;

  // Events of the pairs (i, j), i < j < n, in ascending j.
  void check_intersection_simd(size_t i, std::span<const Line3D> lines, const SoALines& boxes,
                               std::vector<SplitEvent>& out) const;

  // Records the events of one candidate pair (A = segment ia, B = segment ib)
  // whose intersection is `hit`: the point or both overlap ends, snapped,
  // on A then B, skipping a segment's own endpoints.
  void record_splits(const geom::SegmentIntersection& hit, uint64_t ia, const Line3D& a, uint64_t ib,
                     const Line3D& b, std::vector<SplitEvent>& out) const;

  // Snaps one coordinate value to the grid (identity for grid size 0.0).
  double snap(double v) const;

  // Moves segment ends onto nearby reference vertices (the endpoints of a
  // noded copy of the input) and cuts segments at reference vertices within
  // `tolerance` of them.
  static std::vector<Line3D> pre_snap_to_reference_vertices(const std::vector<Line3D>& lines,
                                                            double tolerance);
};

// Sorts events by (segment, x, y) in the IEEE total order and drops
// repeats of (segment, x, y).
void sort_and_dedup_events(std::vector<SplitEvent>& events);
void sort_and_dedup_events(std::vector<SplitEvent>& events, std::vector<SplitEvent>& scratch);

// Replaces the segments with events by their pieces, in list order, into
// `out` (refilled, its storage reused): a segment is cut at its events'
// finite points, ordered along it, repeats of a point dropped. Chunks of
// segments are cut in parallel. REQUIRES: events sorted by segment, every
// index below lines.size().
void apply_splits(const std::vector<Line3D>& lines, std::span<const SplitEvent> events, std::vector<Line3D>& out);

// Grid snap of v: round(v / grid_size) * grid_size under `strategy`.
double snap_to_grid(double v, double grid_size, SnapStrategy strategy);

// 2-D intersection of two segments, a first.
inline geom::SegmentIntersection intersect_lines(const Line3D& a, const Line3D& b) {
  return geom::intersect_segments({a.start.x, a.start.y}, {a.end.x, a.end.y}, {b.start.x, b.start.y},
                                  {b.end.x, b.end.y});
}

}  // namespace tessark

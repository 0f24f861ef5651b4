// The snap noder: splits segments where they cross, touch or overlap,
// snapping to a grid, in up to max_iterations iterations.
#pragma once

#include <cstdint>
#include <vector>

#include "diagnostics.hpp"
#include "options.hpp"
#include "types.hpp"

namespace tessark {

enum class PairSearch : uint8_t { Auto = 0 };

struct SnapNoder {
  double grid_size = 0.0;  // exactly 0.0: no snapping
  uint64_t max_iterations = 10;
  PairSearch pair_search = PairSearch::Auto;
  SnapStrategy snap_strategy = SnapStrategy::Grid;

  // Nodes `lines`. With `iterations` given, appends one record per iteration
  // that searched; with `stats` given, adds this call's counts.
  std::vector<Line3D> node_impl(std::vector<Line3D> lines, std::vector<NodingIteration>* iterations,
                                NodingWorkStats* stats) const;

  // Moves segment ends onto nearby reference vertices (the endpoints of a
  // noded copy of the input) and cuts segments at reference vertices within
  // `tolerance` of them.
  static std::vector<Line3D> pre_snap_to_reference_vertices(const std::vector<Line3D>& lines,
                                                            double tolerance);
};

// Orders the working list before noding: start sort, removal of exact
// repeats of the previous segment, then Z-order of the start points.
std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines);

}  // namespace tessark

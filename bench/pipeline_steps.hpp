// The pipeline of Polygonizer::polygonize with the default options, driven
// stage by stage so that each stage can be timed: the graph's own methods,
// ring classification and the containment phase's steps, in the order
// polygonize and run_containment_phase call them, then the teardown of the
// result, the graph and the segment copy. Keep it in step with those two.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "assembly.hpp"
#include "canonical.hpp"
#include "containment.hpp"
#include "graph/planar_graph.hpp"
#include "polygonizer.hpp"
#include "step_table.hpp"
#include "utils/parallel.hpp"

namespace bench {

inline constexpr const char* kStepNames[] = {
    "segment copy",   "bulk load",          "star order",      "dangle pruning", "face tracing",
    "classification", "containment forest", "hole assignment", "forest release", "invalid rings",
    "final polygons", "line, ring order",   "result teardown", "graph teardown",
};
inline constexpr size_t kStepCount = std::size(kStepNames);
using StepTimes = std::array<double, kStepCount>;  // seconds

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point& start) {
  const Clock::time_point now = Clock::now();
  const double s = std::chrono::duration<double>(now - start).count();
  start = now;
  return s;
}

// One run of the pipeline on `input`, stage by stage. Returns the polygon
// count through `polygons`.
inline StepTimes run_steps(const std::vector<tessark::Line3D>& input, size_t* polygons = nullptr) {
  using namespace tessark;
  const PolygonizerOptions options;
  StepTimes t{};
  size_t step = 0;
  Clock::time_point clock = Clock::now();
  auto lap = [&] { t[step++] = seconds_since(clock); };

  auto lines = std::make_unique<std::vector<Line3D>>();  // as Polygonizer::add_lines copies them
  parallel::append_copy(*lines, std::span<const Line3D>(input));
  lap();
  auto graph = std::make_unique<graph::PlanarGraph>();
  graph->bulk_load(std::move(*lines));  // as polygonize does: the list becomes the edge records
  lap();
  graph->sort_edges();
  lap();
  auto result = std::make_unique<PolygonizerResult>();
  result->dangles = graph->prune_dangles();
  lap();
  std::vector<graph::ExtractedRing> rings = graph->extract_rings(options.node_input);
  result->cut_edges = graph->collect_cut_edges();
  lap();
  ClassifiedRings classified = Polygonizer::classify_rings(rings, options.node_input);
  lap();

  // As polygonize does: the emptied ring records are dropped alongside.
  ShellSet& shells = classified.shells;
  std::optional<ContainmentForest> forest;
  parallel::invoke([&] { std::vector<graph::ExtractedRing>().swap(rings); },
                   [&] { forest.emplace(build_containment_forest(shells, classified.holes, options, nullptr)); });
  lap();
  Topology topology = establish_topology(*forest, shells.polygons, classified.holes,
                                         options.containment.touch_policy, nullptr);
  lap();
  forest.reset();
  shells.identities.clear();
  std::vector<ClassifiedRing>().swap(classified.holes);
  lap();
  result->invalid_rings = process_invalid_rings(std::move(classified.degenerate), shells.polygons);
  lap();
  result->polygons = construct_final_polygons(std::move(shells.polygons), std::move(topology), options);
  lap();
  order_lines_and_rings(result->dangles, result->cut_edges, result->invalid_rings, options.determinism);
  lap();
  if (polygons) *polygons = result->polygons.size();

  tessark::free_result(*result);
  result.reset();
  lap();
  graph.reset();
  lines.reset();
  lap();
  return t;
}

// One whole call as a front end makes it: a Polygonizer, the segments added,
// polygonize, and both dropped. Seconds.
inline double run_whole(const std::vector<tessark::Line3D>& input) {
  Clock::time_point clock = Clock::now();
  {
    tessark::Polygonizer p(tessark::PolygonizerOptions{});
    p.add_lines(input);
    auto out = p.polygonize();
    if (auto* result = std::get_if<tessark::PolygonizerResult>(&out)) tessark::free_result(*result);
  }
  return seconds_since(clock);
}

// Prints the median time of every stage at 1, 2, 4 and 8 workers, the whole
// call at each, and its speed-up over one worker. `peer` (seconds, 0 for
// none) is a single-threaded peer's time on the same input.
inline void print_step_table(const char* title, const std::vector<tessark::Line3D>& input, int repeats,
                             double peer) {
  size_t polygons = 0;
  const StepTable<kStepCount> table = measure_steps<kStepCount>(
      repeats, [&] { return std::pair{run_steps(input, &polygons), run_whole(input)}; });
  std::printf("\n%s: %zu segments, %zu polygons (medians of %d runs, ms)\n", title, input.size(), polygons, repeats);
  print_step_rows(kStepNames, table, 22);
  std::printf("%-22s", "sum of steps");
  for (size_t c = 0; c < kColumns; ++c) {
    double sum = 0.0;
    for (double v : table.steps[c]) sum += v;
    std::printf(" %9.1f", sum * 1e3);
  }
  std::printf("\n");
  print_whole_rows("whole call", table.whole, 22);
  if (peer > 0) {
    std::printf("\n%-22s", "vs GEOS (1T peer)");
    for (size_t c = 0; c < kColumns; ++c) std::printf(" %8.2fx", peer / table.whole[c]);
    std::printf("\n%-22s %9.1f", "GEOS", peer * 1e3);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace bench

// Statistics record of one pipeline run and its compact JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessark {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999,999,999

  // Whole seconds and nanoseconds of a clock difference; zero when negative.
  static Duration from_nanos(std::chrono::nanoseconds d);
};

struct PhaseTimes {
  Duration ingest_and_node;
  Duration graph_build;
  Duration ring_extraction;
  Duration containment;
  Duration output_flatten;  // never measured
};

struct NodingIteration {
  uint64_t iteration_index = 0;
  uint64_t intersections_found = 0;
  uint64_t nodes_added = 0;
};

struct SnapStats {
  uint64_t total_snapped_vertices = 0;
  std::string snap_strategy;
};

struct IntersectionStats {
  uint64_t exact_intersections = 0;
  uint64_t interpolated_intersections = 0;
};

// Also the per-task counter record of the containment stage.
struct ContainmentStats {
  uint64_t prepared_shells = 0;
  uint64_t envelope_candidates = 0;
  uint64_t area_rejections = 0;
  uint64_t point_in_ring_calls = 0;
  uint64_t max_point_in_ring_calls_per_shell = 0;
  uint64_t shells_with_64_plus_point_in_ring_calls = 0;
  uint64_t shared_edge_checks = 0;
  uint64_t shared_edge_pair_checks = 0;
  uint64_t graph_edge_key_checks = 0;
  uint64_t shared_vertex_checks = 0;
  uint64_t shared_vertex_pair_checks = 0;
  uint64_t graph_vertex_id_checks = 0;
};

struct NodingWorkStats {
  uint64_t grid_cells = 0;
  uint64_t grid_cell_entries = 0;
  uint64_t global_lines = 0;
  uint64_t candidate_pairs = 0;
  uint64_t aabb_rejections = 0;
  uint64_t exact_intersection_calls = 0;
  uint64_t split_events = 0;
};

struct PolygonizerDiagnostics {
  uint64_t input_segment_count = 0;
  uint64_t noded_segment_count = 0;
  uint64_t dangle_count = 0;
  uint64_t cut_edge_count = 0;
  uint64_t ring_count = 0;
  uint64_t shell_count = 0;
  uint64_t hole_count = 0;
  uint64_t unassigned_hole_count = 0;
  double unassigned_hole_area = 0.0;
  uint64_t invalid_ring_count = 0;
  uint64_t flat_line_count = 0;  // no stage sets it
  PhaseTimes phase_times;
  std::vector<NodingIteration> noding_iterations;
  SnapStats snap_stats;  // no stage fills it
  IntersectionStats intersection_stats;
  ContainmentStats containment_stats;
  NodingWorkStats noding_work_stats;

  // Compact JSON, every key in declaration order; non-finite area is null.
  // Cannot fail short of an exhausted heap.
  std::string to_json() const;
};

// Appends a finite double in the system's float format: shortest round-trip
// digits, "0.0"/"-0.0" for zeros, plain notation for decimal exponents -5..15
// (always with a point), otherwise d[.ddd]e(+|-)k. Shared by the JSON writer
// and the options reader's messages.
void append_float(std::string& out, double value);

// Appends text as a JSON string literal (quotes included) with the writer's
// escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessark

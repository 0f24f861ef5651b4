/*
 * Checks that PolygonizerDiagnostics::to_json writes every field in a fixed order with exact
 * spelling and number format. A default record is compared byte for byte against a stored text.
 * Single fields are then set to extreme values (largest uint64, NaN, infinity, control characters)
 * and found by substring search. The float formatting of append_float and the splitting done by
 * Duration::from_nanos are also checked on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics.hpp"

using namespace tessark;

namespace {

// append_float appends to an existing string, so each call starts from an empty buffer and the
// result holds only the one value's text.
std::string fmt(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

// Any change to key order, key spelling or spacing in to_json must be repeated here.
// unassigned_hole_area is written as 0.0 because it is a double, while the counters are written as
// integers.
const char* kAllZero =
    R"({"input_segment_count":0,"noded_segment_count":0,"dangle_count":0,"cut_edge_count":0,"ring_count":0,"shell_count":0,"hole_count":0,"unassigned_hole_count":0,"unassigned_hole_area":0.0,"invalid_ring_count":0,"flat_line_count":0,"phase_times":{"ingest_and_node":{"secs":0,"nanos":0},"graph_build":{"secs":0,"nanos":0},"ring_extraction":{"secs":0,"nanos":0},"containment":{"secs":0,"nanos":0},"output_flatten":{"secs":0,"nanos":0}},"noding_iterations":[],"snap_stats":{"total_snapped_vertices":0,"snap_strategy":""},"intersection_stats":{"exact_intersections":0,"interpolated_intersections":0},"containment_stats":{"prepared_shells":0,"envelope_candidates":0,"area_rejections":0,"point_in_ring_calls":0,"max_point_in_ring_calls_per_shell":0,"shells_with_64_plus_point_in_ring_calls":0,"shared_edge_checks":0,"shared_edge_pair_checks":0,"graph_edge_key_checks":0,"shared_vertex_checks":0,"shared_vertex_pair_checks":0,"graph_vertex_id_checks":0},"noding_work_stats":{"grid_cells":0,"grid_cell_entries":0,"global_lines":0,"candidate_pairs":0,"aabb_rejections":0,"exact_intersection_calls":0,"split_events":0}})";

}  // namespace

TEST(DiagnosticsJson, AllZeroRecordIsByteExact) {
  const std::string text = PolygonizerDiagnostics{}.to_json();
  // The length is checked first so that a mismatch shows up as a size difference before the long
  // string comparison.
  EXPECT_EQ(text.size(), 1104u);
  EXPECT_EQ(text, kAllZero);
}

// Integral values keep a trailing ".0". Exponent forms drop it and write "e+" or "e-" with no
// padding. 0.00001 and 1e15 stay in decimal form, while 1.25e-6 and 1e16 switch to exponent form.
// 1234567890123456.7 comes back ending in .8, the digits of the double actually stored.
TEST(DiagnosticsJson, FloatFormat) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {100.0, "100.0"},
      {123456.5, "123456.5"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1e-5, "0.00001"},
      {1.25e-6, "1.25e-6"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  // The value is streamed after the check so that a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(fmt(c.v), c.text) << c.v;
}

TEST(DiagnosticsJson, ValuesFieldsAndEscapes) {
  PolygonizerDiagnostics d;
  // The largest uint64 must print in full, so counters cannot be formatted through a double.
  d.input_segment_count = std::numeric_limits<uint64_t>::max();
  // NaN has no JSON form and is expected as null; negative infinity is checked the same way
  // further down.
  d.unassigned_hole_area = std::numeric_limits<double>::quiet_NaN();
  // 1'500'000'000 ns splits into secs 1 and nanos 500000000.
  d.phase_times.graph_build = Duration::from_nanos(std::chrono::nanoseconds(1'500'000'000));
  d.noding_iterations = {{0, 4, 4}, {1, 0, 0}};
  d.snap_stats.snap_strategy = std::string("a\"b\\c\x01\x7f\n\t\b\f\r", 12) + "\xc3\xa9";
  const std::string text = d.to_json();
  EXPECT_NE(text.find(R"("input_segment_count":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("unassigned_hole_area":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("graph_build":{"secs":1,"nanos":500000000})"), std::string::npos);
  EXPECT_NE(text.find(R"("noding_iterations":[{"iteration_index":0,"intersections_found":4,"nodes_added":4},{"iteration_index":1,"intersections_found":0,"nodes_added":0}])"),
            std::string::npos);
  EXPECT_NE(text.find("\"snap_strategy\":\"a\\\"b\\\\c\\u0001\x7f\\n\\t\\b\\f\\r\xc3\xa9\""), std::string::npos)
      << text;

  d.unassigned_hole_area = -std::numeric_limits<double>::infinity();
  EXPECT_NE(d.to_json().find(R"("unassigned_hole_area":null,)"), std::string::npos);
  d.unassigned_hole_area = 2.5;
  EXPECT_NE(d.to_json().find(R"("unassigned_hole_area":2.5,)"), std::string::npos);
}

TEST(DiagnosticsJson, DurationFromNanos) {
  // A negative duration clamps to zero in both fields.
  EXPECT_EQ(Duration::from_nanos(std::chrono::nanoseconds(-5)).secs, 0u);
  EXPECT_EQ(Duration::from_nanos(std::chrono::nanoseconds(-5)).nanos, 0u);
  // 3'000'000'007 ns gives 3 whole seconds and 7 left-over nanos.
  const Duration d = Duration::from_nanos(std::chrono::nanoseconds(3'000'000'007));
  EXPECT_EQ(d.secs, 3u);
  EXPECT_EQ(d.nanos, 7u);
}

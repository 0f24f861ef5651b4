/*
 * Checks the C entry points polygonize_ffi and polygonize_with_options_ffi. The tests cover the
 * layout of the config record, how config bytes and option text become PolygonizerOptions, and
 * which status each error gives. They also check who owns the Arrow input and output structures on
 * every path. Inputs come from fixture Holders that count releases, while Output frees whatever a
 * call exported. A successful call is compared against Polygonizer run directly on the same
 * segments. Observed statuses: 0 success, 1 rejected pointers or options, 2 unreadable input, 99
 * internal failure, and per-variant codes for adapter errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <tessark/tessark.h>

#include "arrow_fixtures.hpp"
#include "ffi.hpp"
#include "polygonizer.hpp"

using namespace tessark;
using namespace fixtures;

extern "C" {
// These functions have C linkage; the layout test expects them to report the config record's size
// and field offsets, and the sizes of the two Arrow structures.
size_t tessark_c_config_size(void);
size_t tessark_c_snap_offset(void);
size_t tessark_c_report_mode_offset(void);
size_t tessark_c_array_size(void);
size_t tessark_c_schema_size(void);
}

namespace {

// All flag bytes are zero and the snap grid is 1e-10, the same grid size the options text below
// uses.
constexpr PolygonizeFfiConfig kDefaultConfig{0, 1e-10, 0, 0};

// A complete options document that is accepted. Later tests change one piece of it at a time, so a
// rejection can only come from that piece.
constexpr std::string_view kValidOptionsJson =
    R"({"node_input": false, "snap_grid_size": 1e-10, "extract_only_polygonal": false,)"
    R"( "snap_strategy": "Grid", "noding": {"backend": "Snap"},)"
    R"( "containment": {"touch_policy": "AllowPointTouchDisallowEdgeShare"},)"
    R"( "determinism": {"canonical_sort": true, "canonical_ring_rotation": true, "stable_tie_breaks": true},)"
    R"( "diagnostics": {"enabled": true, "report_mode": true},)"
    R"( "provenance": {"enabled": true, "include_boundary_line_ids": true}, "input_profile_id": "p"})";

// The output structures of one call; released at the end of the test.
struct Output {
  // Both structures start zeroed, so release stays null unless a call exports something, and the
  // destructor frees only what was exported.
  ArrowArray array{};
  ArrowSchema schema{};
  ~Output() {
    if (array.release) array.release(&array);
    if (schema.release) schema.release(&schema);
  }
};

// Passing nullptr as config reaches the entry point unchanged; this is how the null-config case is
// tested.
int32_t run(Holder& in, Output& out, const PolygonizeFfiConfig* config = &kDefaultConfig) {
  return polygonize_ffi(&in.array, &in.schema, &out.array, &out.schema, config);
}

// The text is passed as a pointer and length, not NUL-terminated, so embedded NULs and non-UTF-8
// bytes reach the parser.
int32_t run_json(Holder& in, Output& out, std::string_view json) {
  return polygonize_with_options_ffi(&in.array, &in.schema, &out.array, &out.schema,
                                     reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

// The closed unit square drawn as one line string, plus a tail.
Input square_lines() { return list_of_xy({{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {{1, 1}, {2, 2}}}); }

// Builds the same shape as square_lines as two-point segments: four square edges plus the tail,
// all with line id 0 and z 0, for use with Polygonizer directly.
std::vector<Line3D> square_segments() {
  const double pts[][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
  std::vector<Line3D> out;
  for (int i = 0; i + 1 < 5; ++i)
    out.push_back(Line3D{{pts[i][0], pts[i][1], 0}, {pts[i + 1][0], pts[i + 1][1], 0}, 0});
  out.push_back(Line3D{{1, 1, 0}, {2, 2, 0}, 0});
  return out;
}

}  // namespace

TEST(FfiRecord, LayoutIsTheSameInCAndCxx) {
  // These expect a 64-bit layout: a 24-byte record with the double at offset 8 and the report_mode
  // byte at 17. The Arrow C data interface structures should be 80 and 72 bytes.
  EXPECT_EQ(tessark_c_config_size(), 24u);
  EXPECT_EQ(tessark_c_snap_offset(), 8u);
  EXPECT_EQ(tessark_c_report_mode_offset(), 17u);
  EXPECT_EQ(tessark_c_array_size(), 80u);
  EXPECT_EQ(tessark_c_schema_size(), 72u);
}

TEST(FfiRecord, AnyNonZeroByteIsTrue) {
  // The bytes 2, 255 and 7 all read as true, not just 1.
  PolygonizeFfiConfig config{2, 0.5, 255, 7};
  PolygonizerOptions o = options_from_config(config);
  EXPECT_TRUE(o.node_input);
  EXPECT_EQ(o.snap_grid_size, 0.5);
  EXPECT_TRUE(o.extract_only_polygonal);
  EXPECT_TRUE(o.diagnostics.enabled);
  EXPECT_TRUE(o.diagnostics.report_mode);

  // With every byte zero, the options equal the defaults except snap_grid_size, which is copied
  // even when negative.
  PolygonizerOptions plain = options_from_config(PolygonizeFfiConfig{0, -1.0, 0, 0});
  PolygonizerOptions expected = PolygonizerOptions::defaults();
  expected.snap_grid_size = -1.0;  // taken unchanged
  EXPECT_EQ(plain, expected);
}

TEST(FfiStatus, VariantTable) {
  // null_pointer and panic share status 12; each other variant has its own code.
  const std::pair<PolygonizeError, int32_t> cases[] = {
      {PolygonizeError::invalid_argument_type("x", "Float64", "Float32"), 6},
      {PolygonizeError::invalid_geometry(""), 7},
      {PolygonizeError::invalid_buffer_shape(""), 5},
      {PolygonizeError::unsupported_option_combination(""), 9},
      {PolygonizeError::topology_failure(""), 8},
      {PolygonizeError::internal_invariant_violation(""), 10},
      {PolygonizeError::arrow_error(""), 11},
      {PolygonizeError::null_pointer(""), 12},
      {PolygonizeError::panic(""), 12},
  };
  for (const auto& [error, status] : cases) EXPECT_EQ(status_for(error), status) << error.debug_string();
}

// Every call here must return 1 before touching the input. The checks at the end confirm that the
// array bytes are unchanged, nothing was released, and no output was exported.
TEST(FfiEntry, NullPointersAndBadOptionsLeaveTheInputAlone) {
  Holder in(square_lines());
  Output out;
  const ArrowArray before = in.array;
  EXPECT_EQ(run(in, out, nullptr), 1);
  EXPECT_EQ(polygonize_ffi(nullptr, &in.schema, &out.array, &out.schema, &kDefaultConfig), 1);
  EXPECT_EQ(polygonize_ffi(&in.array, nullptr, &out.array, &out.schema, &kDefaultConfig), 1);
  EXPECT_EQ(polygonize_ffi(&in.array, &in.schema, nullptr, &out.schema, &kDefaultConfig), 1);
  EXPECT_EQ(polygonize_ffi(&in.array, &in.schema, &out.array, nullptr, &kDefaultConfig), 1);

  // A null options pointer is rejected even when the length is 0.
  EXPECT_EQ(polygonize_with_options_ffi(&in.array, &in.schema, &out.array, &out.schema, nullptr, 0), 1);
  EXPECT_EQ(polygonize_with_options_ffi(&in.array, &in.schema, &out.array, &out.schema, nullptr, 10), 1);
  EXPECT_EQ(run_json(in, out, ""), 1);
  // The NUL lies inside the passed length, so the parser sees "{}" followed by a NUL byte and
  // rejects it.
  EXPECT_EQ(run_json(in, out, std::string_view("{}\0", 3)), 1);
  EXPECT_EQ(run_json(in, out, "{\"node_input\": \"\xff\"}"), 1);
  // Valid options apart from one byte that is not UTF-8.
  std::string bad_profile(kValidOptionsJson);
  // Only the profile id changes, so the rest of the document is the one accepted in
  // OptionsJsonRoadRunsWhenTheTextIsValid.
  bad_profile.replace(bad_profile.find("\"p\""), 3, "\"\xff\"");
  EXPECT_EQ(run_json(in, out, bad_profile), 1);
  EXPECT_EQ(run_json(in, out, "not json"), 1);

  // memcmp over the whole structure shows the call neither moved, zeroed nor changed the input
  // array.
  EXPECT_EQ(std::memcmp(&before, &in.array, sizeof before), 0);
  EXPECT_EQ(in.releases, 0);
  EXPECT_EQ(out.array.release, nullptr);
  EXPECT_EQ(out.schema.release, nullptr);
}

TEST(FfiEntry, UnreadableSchemaLeavesTheInputWithTheCaller) {
  Input input = square_lines();
  // When the schema cannot be read, the call returns 2 and the input array stays with the caller,
  // unreleased. Compare the import failure in ArrayThatDoesNotImportIsTakenAndReleased, where the
  // array is taken.
  input.schema.format = "+q";
  Holder in(input);
  Output out;
  EXPECT_EQ(run(in, out), 2);
  EXPECT_NE(in.array.release, nullptr);
  EXPECT_EQ(in.releases, 0);
  EXPECT_EQ(out.array.release, nullptr);
}

TEST(FfiEntry, InternalFailureOutsideThePipelineIs99AndReported) {
  // A child count too large to hold: reading the schema fails internally
  // before the input array is taken.
  Holder in(square_lines());
  Output out;
  const ArrowArray before = in.array;
  const int64_t n_children = in.schema.n_children;
  // The child count is restored afterwards so the Holder's cleanup sees the original schema.
  in.schema.n_children = std::numeric_limits<int64_t>::max();
  // stderr is captured because a 99 status is expected to print a message containing "internal
  // failure".
  testing::internal::CaptureStderr();
  const int32_t status = run(in, out);
  const int32_t json_status = run_json(in, out, kValidOptionsJson);
  const std::string err = testing::internal::GetCapturedStderr();
  in.schema.n_children = n_children;
  EXPECT_EQ(status, 99);
  EXPECT_EQ(json_status, 99);
  EXPECT_NE(err.find("internal failure"), std::string::npos) << err;
  EXPECT_EQ(std::memcmp(&before, &in.array, sizeof before), 0);
  EXPECT_EQ(in.releases, 0);
  EXPECT_EQ(out.array.release, nullptr);
  EXPECT_EQ(out.schema.release, nullptr);
}

TEST(FfiEntry, ArrayThatDoesNotImportIsTakenAndReleased) {
  Input input = square_lines();
  // The offsets 0, 5, 4 decrease, so the schema reads but the array fails on import. By then the
  // array has been taken: it is zeroed and released exactly once.
  input.array.buffers[1] = i32({0, 5, 4});  // decreasing offsets
  Holder in(input);
  Output out;
  EXPECT_EQ(run(in, out), 2);
  EXPECT_TRUE(in.array_zeroed());
  EXPECT_EQ(in.releases, 1);
  EXPECT_EQ(out.array.release, nullptr);
  EXPECT_EQ(out.schema.release, nullptr);
}

TEST(FfiEntry, AdapterErrorsMapToStatusesAndReleaseTheInput) {
  // Expected statuses: a flat float64 column instead of a list gives 11; x stored as float32 gives
  // 6; a list of bare doubles gives 5; a NaN coordinate gives 7.
  Input plain{SchemaSpec{"g", "v"}, ArraySpec{2, 0, 0, {none(), f64({1, 2})}, {}}};
  Input float_x = list_of_xy({{{0, 0}, {1, 1}}});
  float_x.schema.children[0].children[0].format = "f";
  float_x.array.children[0].children[0].buffers[1] = f32({0, 1});
  Input float_values = list_of_xy({});
  float_values.schema.children[0] = float64_field("item");
  float_values.array.children[0] = ArraySpec{0, 0, 0, {none(), f64({})}, {}};
  Input nan = list_of_xy({{{0, 0}, {std::nan(""), 1}}});

  const std::pair<Input, int32_t> cases[] = {{plain, 11}, {float_x, 6}, {float_values, 5}, {nan, 7}};
  // On each of these paths the input is taken and released once, and no output is exported.
  for (const auto& [input, status] : cases) {
    Holder in(input);
    Output out;
    EXPECT_EQ(run(in, out), status);
    EXPECT_TRUE(in.array_zeroed());
    EXPECT_EQ(in.releases, 1);
    EXPECT_EQ(out.array.release, nullptr);
    EXPECT_EQ(out.schema.release, nullptr);
  }
}

TEST(FfiEntry, SuccessExportsThePipelinePolygons) {
  // The expected polygons come from the pipeline itself on the same segments.
  Polygonizer reference(options_from_config(kDefaultConfig));
  const std::vector<Line3D> segments = square_segments();
  reference.add_lines(segments);
  // The options come from the same config that run passes, so both sides polygonize with identical
  // settings.
  const auto expected = std::get<PolygonizerResult>(reference.polygonize());

  Holder in(square_lines());
  Output out;
  ASSERT_EQ(run(in, out), 0);
  EXPECT_TRUE(in.array_zeroed());
  EXPECT_EQ(in.releases, 1);

  ASSERT_NE(out.array.release, nullptr);
  ASSERT_NE(out.schema.release, nullptr);
  // The output is a list of polygons, each a list named rings of lists named vertices, with x and
  // y children holding doubles. Polygon offsets index rings, and ring offsets index vertices.
  EXPECT_STREQ(out.schema.format, "+l");
  EXPECT_EQ(out.schema.name, nullptr);
  EXPECT_STREQ(out.schema.children[0]->name, "rings");
  EXPECT_STREQ(out.schema.children[0]->children[0]->name, "vertices");

  ASSERT_EQ(out.array.length, static_cast<int64_t>(expected.polygons.size()));
  const auto* polygon_offsets = static_cast<const int32_t*>(out.array.buffers[1]);
  const ArrowArray& rings = *out.array.children[0];
  const auto* ring_offsets = static_cast<const int32_t*>(rings.buffers[1]);
  const ArrowArray& vertices = *rings.children[0];
  const auto* xs = static_cast<const double*>(vertices.children[0]->buffers[1]);
  const auto* ys = static_cast<const double*>(vertices.children[1]->buffers[1]);
  EXPECT_EQ(polygon_offsets[0], 0);
  for (size_t p = 0; p < expected.polygons.size(); ++p) {
    const geom::Polygon2D polygon = expected.polygons[p].to_polygon_2d();
    const int32_t first_ring = polygon_offsets[p];
    // Each polygon spans 1 + interiors ring entries, with the exterior written first.
    ASSERT_EQ(polygon_offsets[p + 1] - first_ring, static_cast<int32_t>(1 + polygon.interiors.size()));
    for (size_t r = 0; r <= polygon.interiors.size(); ++r) {
      const geom::Ring2D& ring = r == 0 ? polygon.exterior : polygon.interiors[r - 1];
      const int32_t begin = ring_offsets[first_ring + r];
      ASSERT_EQ(ring_offsets[first_ring + r + 1] - begin, static_cast<int32_t>(ring.size()));
      for (size_t k = 0; k < ring.size(); ++k) {
        EXPECT_EQ(xs[begin + k], ring[k].x);
        EXPECT_EQ(ys[begin + k], ring[k].y);
      }
    }
  }
  // The structures stay owned by Output, whose destructor releases them; a null call is also
  // accepted as a no-op.
  polygonize_result_free(&out.array, &out.schema);  // does nothing
  polygonize_result_free(nullptr, nullptr);
  ASSERT_NE(out.array.release, nullptr);
}

TEST(FfiEntry, OptionsJsonRoadRunsWhenTheTextIsValid) {
  Holder in(square_lines());
  Output out;
  // The same square through the options-text path gives one polygon and takes the input.
  EXPECT_EQ(run_json(in, out, kValidOptionsJson), 0);
  EXPECT_EQ(in.releases, 1);
  EXPECT_NE(out.schema.release, nullptr);
  EXPECT_EQ(out.array.length, 1);
}

TEST(FfiEntry, UnitSquareIsOnePolygon) {
  Holder in(square_lines());
  Output out;
  ASSERT_EQ(run(in, out), 0);
  ASSERT_EQ(out.array.length, 1);
  const ArrowArray& rings = *out.array.children[0];
  EXPECT_EQ(rings.length, 1);
  const ArrowArray& vertices = *rings.children[0];
  ASSERT_EQ(vertices.length, 5);
  const auto* xs = static_cast<const double*>(vertices.children[0]->buffers[1]);
  const auto* ys = static_cast<const double*>(vertices.children[1]->buffers[1]);
  // The ring is closed, so its fifth vertex repeats the first; the tail from (1,1) to (2,2) adds
  // no polygon.
  EXPECT_EQ(xs[0], xs[4]);
  EXPECT_EQ(ys[0], ys[4]);
  double twice_area = 0;
  // Shoelace sum over the four edges: for the unit square, 2.0 means counter-clockwise order.
  for (int k = 0; k < 4; ++k) twice_area += xs[k] * ys[k + 1] - xs[k + 1] * ys[k];
  EXPECT_EQ(twice_area, 2.0);  // counter-clockwise unit square
}

TEST(FfiEntry, ConcurrentCallsShareNothing) {
  std::vector<int> polygons(4, -1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < polygons.size(); ++t) {
    // Each thread writes only its own slot, and only after all 10 calls succeed, so a failure
    // leaves -1 behind.
    threads.emplace_back([&polygons, t] {
      int total = 0;
      for (int i = 0; i < 10; ++i) {
        Holder in(square_lines());
        Output out;
        if (run(in, out) != 0 || in.releases != 1) return;
        total += static_cast<int>(out.array.length);
      }
      polygons[t] = total;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every slot equals 10 only if all 40 calls each returned exactly one polygon and released their
  // input once.
  EXPECT_EQ(polygons, std::vector<int>(4, 10));
}

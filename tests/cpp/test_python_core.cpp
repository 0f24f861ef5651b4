/*
 * Tests the layer between flat buffers and the core. build_segments turns a coordinate array and
 * per-line start offsets into segments, or reports a shape error. flatten_polygons lays polygon
 * results out as coordinates, ring and polygon offsets and per-vertex line ids. tear_down,
 * hand_over and wait_for_teardown release results, and the error map gives each error kind a
 * Python exception class and message. guard_pipeline turns internal failures into one fixed panic
 * error, and run_pipeline runs the polygonizer on segments.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "python/error_map.hpp"
#include "python/flatten.hpp"
#include "python/run.hpp"
#include "python/teardown.hpp"
#include "python/validate.hpp"
#include "utils/parallel.hpp"

using namespace tessark;
using namespace tessark::python;

namespace {

// A null pointer passes no ids at all, while a pointer to an empty vector passes an empty list,
// which build_segments still checks against the line count.
std::variant<std::vector<Line3D>, PolygonizeError> build(const std::vector<double>& coords,
                                                         const std::vector<uint32_t>& offsets, unsigned stride,
                                                         const std::vector<uint32_t>* ids = nullptr) {
  std::optional<std::span<const uint32_t>> id_span;
  if (ids) id_span = std::span<const uint32_t>(*ids);
  return build_segments(coords, offsets, stride, id_span);
}

// An empty string on success makes a wrongly accepted case fail the comparison; every failure here
// must also be of kind InvalidBufferShape.
std::string error_text(const std::variant<std::vector<Line3D>, PolygonizeError>& r) {
  const auto* e = std::get_if<PolygonizeError>(&r);
  if (!e) return "";
  EXPECT_EQ(e->kind, ErrorKind::InvalidBufferShape);
  return e->reason;
}

}  // namespace

TEST(BuildSegments, ShapeErrors) {
  // Holds two ids, one fewer than the three lines of its case.
  const std::vector<uint32_t> three_ids = {1, 2};
  const std::vector<uint32_t> no_ids;
  const struct {
    std::vector<double> coords;
    std::vector<uint32_t> offsets;
    unsigned stride;
    const std::vector<uint32_t>* ids;
    const char* message;
  } cases[] = {
      {{0, 0, 1, 1}, {0}, 4, nullptr, "stride must be 2 or 3"},
      {{0, 0, 1, 1}, {0}, 1, nullptr, "stride must be 2 or 3"},
      {{}, {}, 0, nullptr, "stride must be 2 or 3"},
      {{0, 0, 1, 1, 2, 2, 3}, {0}, 2, nullptr, "Coordinates array length 7 is not a multiple of stride 2"},
      {{0, 0, 1, 1, 2, 2}, {0, 1, 2}, 2, &three_ids, "line_ids length 2 does not match line count 3"},
      {{0, 0, 1, 1, 2, 2}, {0, 1, 2}, 2, &no_ids, "line_ids length 0 does not match line count 3"},
      {{0, 0, 1, 1, 2, 2, 3, 3}, {3, 1}, 2, nullptr,
       "Invalid offsets: start offset (3) is greater than end offset (1) at index 0"},
      {{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, {0, 7}, 2, nullptr,
       "Invalid offsets: calculated end offset 14 exceeds coordinate capacity 10 for stride 2"},
      {{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, {6}, 2, nullptr,
       "Invalid offsets: start offset (6) is greater than end offset (5) at index 0"},
      // The first failing line wins, even when a later line is worse.
      {{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, {0, 2, 1, 9}, 2, nullptr,
       "Invalid offsets: start offset (2) is greater than end offset (1) at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_text(build(c.coords, c.offsets, c.stride, c.ids)), c.message);
  }
}

TEST(BuildSegments, LinesFromOffsets) {
  // Five vertices along the x axis at x = 0 to 4; only each segment's start and end x are checked.
  const std::vector<double> five = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  // {0, 3} splits the vertices into 0..2 and 3..4, so no segment joins vertex 2 to 3; {0, 0, 3}
  // adds an empty line that yields nothing; {5} starts at the vertex count and yields nothing.
  const struct {
    std::vector<uint32_t> offsets;
    std::vector<std::pair<double, double>> segments;  // start x, end x
  } cases[] = {
      {{0}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{0, 3}, {{0, 1}, {1, 2}, {3, 4}}},
      {{2}, {{2, 3}, {3, 4}}},
      {{0, 0, 3}, {{0, 1}, {1, 2}, {3, 4}}},
      {{5}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto r = build(five, c.offsets, 2);
    ASSERT_TRUE(std::holds_alternative<std::vector<Line3D>>(r));
    const auto& segs = std::get<std::vector<Line3D>>(r);
    ASSERT_EQ(segs.size(), c.segments.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].start.x, c.segments[i].first);
      EXPECT_EQ(segs[i].end.x, c.segments[i].second);
      // Stride 2 carries no z, so it comes out as 0.
      EXPECT_EQ(segs[i].start.z, 0.0);
      // Without ids every segment gets line id 0, whatever line it belongs to.
      EXPECT_EQ(segs[i].line_id, 0u);
    }
  }
}

TEST(BuildSegments, StrideThreeCarriesZAndLineIds) {
  const std::vector<double> coords = {0, 0, 5, 1, 0, 6, 1, 1, 7, 9, 9, 9};
  const std::vector<uint32_t> ids = {7, 8};
  auto r = build(coords, {0, 3}, 3, &ids);
  const auto& segs = std::get<std::vector<Line3D>>(r);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].start.z, 5.0);
  EXPECT_EQ(segs[1].end.z, 7.0);
  EXPECT_EQ(segs[1].line_id, 7u);
  // Any line-id count is accepted when there are no lines.
  const std::vector<uint32_t> many = {1, 2, 3};
  EXPECT_TRUE(std::holds_alternative<std::vector<Line3D>>(build(coords, {}, 3, &many)));
}

TEST(FlattenPolygons, RingsOffsetsAndPerVertexLineIds) {
  Polygon3D a;
  a.exterior = {{0, 0, 1}, {4, 0, 1}, {4, 4, 1}, {0, 4, 1}, {0, 0, 1}};
  a.exterior_line_ids = {7, 7, 7, 7};
  a.interiors = {{{1, 1, 0}, {1, 2, 0}, {2, 2, 0}, {1, 1, 0}}};
  a.interior_line_ids = {{3, 4}};  // shorter than the ring: the rest get 0
  Polygon3D b;
  b.exterior = {{5, 5, 0}, {6, 5, 0}, {6, 6, 0}, {5, 5, 0}};
  b.exterior_line_ids = {1, 2, 3};
  const std::vector<Polygon3D> polys = {a, b};

  // ring_offsets hold the first vertex index of each ring (0, 5, 9) and polygon_offsets the first
  // ring index of each polygon (0, 2), with no closing total. Each vertex takes one line id, so
  // a's four-entry exterior list over five vertices ends in 0.
  auto flat = flatten_polygons(polys, 2);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->ring_offsets, (std::vector<uint32_t>{0, 5, 9}));
  EXPECT_EQ(flat->polygon_offsets, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(flat->line_ids, (std::vector<uint32_t>{7, 7, 7, 7, 0, 3, 4, 0, 0, 1, 2, 3, 0}));
  // 13 vertices times stride 2; entry 18 is the x of vertex 9, the first of b.
  EXPECT_EQ(flat->coords.size(), 26u);
  EXPECT_EQ(flat->coords[18], 5.0);

  auto flat3 = flatten_polygons(polys, 3);
  ASSERT_TRUE(flat3);
  // Stride 3 adds z: 13 × 3 = 39 values, and entry 2 is the z of a's first vertex.
  EXPECT_EQ(flat3->coords.size(), 39u);
  EXPECT_EQ(flat3->coords[2], 1.0);
  EXPECT_EQ(flat3->ring_offsets, flat->ring_offsets);

  // No polygons still gives a value, with every array empty.
  auto empty = flatten_polygons({}, 2);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->coords.empty() && empty->ring_offsets.empty() && empty->polygon_offsets.empty());
}

// Enough polygons of varied shape for the copy to be split between
// workers: every value must land where the offsets say, on any number of
// them.
TEST(FlattenPolygons, ManyPolygonsOnOneWorkerAndOnMany) {
  // Polygon i has 3 + i % 5 distinct vertices closed by a copy of the first, so each id list falls
  // short of its ring, plus i % 3 holes of three vertices.
  std::vector<Polygon3D> polys(20000);
  for (uint32_t i = 0; i < polys.size(); ++i) {
    Polygon3D& p = polys[i];
    const size_t n = 3 + i % 5;
    for (size_t k = 0; k < n; ++k) p.exterior.push_back({i + 0.5 * k, k * 0.25, -1.0 * i});
    p.exterior.push_back(p.exterior.front());
    p.exterior_line_ids.assign(n - i % 2, i);  // every other list is one short
    for (uint32_t h = 0; h < i % 3; ++h) p.interiors.push_back({{1.0 * i, 1.0 * h, 0}, {0, 1, 2}, {1.0 * i, 1.0 * h, 0}});
    if (i % 3 == 2) p.interior_line_ids = {{i, i + 1}};  // the second hole has no list
  }
  for (unsigned stride : {2u, 3u}) {
    SCOPED_TRACE(stride);
    // The expected layout is built serially by the same rules: each offset counts the rings or
    // vertices placed so far, and a vertex past the end of its id list, or in a ring with no list,
    // gets 0.
    FlatPolygons want;
    for (const Polygon3D& p : polys) {
      want.polygon_offsets.push_back(static_cast<uint32_t>(want.ring_offsets.size()));
      for (size_t r = 0; r <= p.interiors.size(); ++r) {
        const Ring3D& ring = r == 0 ? p.exterior : p.interiors[r - 1];
        const LineIds none;
        const auto& ids = r == 0 ? p.exterior_line_ids : r - 1 < p.interior_line_ids.size() ? p.interior_line_ids[r - 1] : none;
        want.ring_offsets.push_back(static_cast<uint32_t>(want.line_ids.size()));
        for (size_t k = 0; k < ring.size(); ++k) {
          want.coords.insert(want.coords.end(), {ring[k].x, ring[k].y});
          if (stride == 3) want.coords.push_back(ring[k].z);
          want.line_ids.push_back(k < ids.size() ? ids[k] : 0);
        }
      }
    }
    for (size_t workers : {1, 4}) {
      std::optional<FlatPolygons> got;
      parallel::with_workers(workers, [&] { got = flatten_polygons(polys, stride); });
      ASSERT_TRUE(got);
      EXPECT_EQ(got->polygon_offsets, want.polygon_offsets);
      EXPECT_EQ(got->ring_offsets, want.ring_offsets);
      EXPECT_EQ(got->line_ids, want.line_ids);
      EXPECT_EQ(got->coords, want.coords);
    }
  }
}

// Large results go to a thread of their own, one at a time, from however
// many callers; waiting returns once the last is gone. (The sanitizer build
// checks that everything handed over is freed.)
TEST(Teardown, ResultsLargeAndSmallFromSeveralCallers) {
  // Each result holds the given number of copies of one triangle plus a single dangle; 20000
  // copies make the large case, 10 the small.
  auto result = [](size_t polygons) {
    PolygonizerResult r;
    Polygon3D p;
    p.exterior = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
    p.exterior_line_ids = {1, 2, 3};
    r.polygons.assign(polygons, p);
    r.dangles = {{{0, 0, 0}, {2, 2, 0}}};
    return r;
  };
  std::vector<std::thread> callers;
  // Four threads, three rounds each; even callers give large results, odd callers small ones.
  for (size_t c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (size_t round = 0; round < 3; ++round) {
        PolygonizerResult r = result(c % 2 ? 10 : 20000);
        tear_down(std::move(r));
        // For both sizes tear_down must leave the moved-from result empty.
        EXPECT_TRUE(r.polygons.empty() && r.dangles.empty());
      }
    });
  for (std::thread& t : callers) t.join();
  // Called after every caller is joined, so all hand-overs have already been made.
  wait_for_teardown();
}

// One hand-over runs at a time; a forked child does not wait for the
// parent's thread, which it does not have.
TEST(Teardown, OneAtATimeAndNotInAForkedChild) {
  std::atomic<bool> go{false};
  std::atomic<int> running{0}, most{0};
  // Counts itself as running, records the highest count seen and spins until go is set; a most
  // above 1 would mean two hand-overs overlapped.
  auto blocking = [&] {
    most = std::max(most.load(), ++running);
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
  };
  // The first hand-over stays blocked, so the fork below happens while it runs.
  hand_over(blocking);
  const pid_t child = fork();
  if (child == 0) {
    // Must return in the child although the parent's hand-over is still blocked; _exit then ends
    // the child without running atexit handlers or static destructors copied from the parent.
    wait_for_teardown();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t done = 0;
  // Polls for up to 2000 × 5 ms, about ten seconds, then kills a hung child so the test reports a
  // failure instead of blocking.
  for (int i = 0; i < 2000 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) kill(child, SIGKILL), waitpid(child, &status, 0);
  EXPECT_EQ(done, child) << "the child waited for its parent's thread";

  std::thread second([&] { hand_over(blocking); });  // waits for the first
  // The pause gives the second hand-over time to start waiting before the first is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  go = true;
  second.join();
  wait_for_teardown();
  EXPECT_EQ(running, 0);
  // A most of 1 shows the two hand-overs never ran at the same time.
  EXPECT_EQ(most, 1);
}

TEST(PythonErrorMap, EveryVariant) {
  // Argument-type and buffer-shape errors both map to the type-error class, arrow and null-pointer
  // errors to ValueError, invariant violations and panics to RuntimeError. Only the argument-type
  // message is composed from its parts; every other case passes its reason through.
  const struct {
    PolygonizeError error;
    PyErrorClass cls;
    const char* message;
  } cases[] = {
      {PolygonizeError::invalid_argument_type("x", "Float64", "Utf8"), PyErrorClass::PolygonizeTypeError,
       "Invalid argument type for x: expected Float64, got Utf8"},
      {PolygonizeError::invalid_geometry("g"), PyErrorClass::PolygonizeGeometryError, "g"},
      {PolygonizeError::invalid_buffer_shape("b"), PyErrorClass::PolygonizeTypeError, "b"},
      {PolygonizeError::unsupported_option_combination("u"), PyErrorClass::PolygonizeOptionsError, "u"},
      {PolygonizeError::topology_failure("t"), PyErrorClass::PolygonizeTopologyError, "t"},
      {PolygonizeError::internal_invariant_violation("i"), PyErrorClass::RuntimeError, "i"},
      {PolygonizeError::arrow_error("a"), PyErrorClass::ValueError, "a"},
      {PolygonizeError::null_pointer("n"), PyErrorClass::ValueError, "n"},
      {PolygonizeError::panic(std::string(kPanicMessage)), PyErrorClass::RuntimeError, "A panic occurred in the tessark core."},
  };
  for (const auto& c : cases) {
    // kind_name labels each case in failure output.
    SCOPED_TRACE(kind_name(c.error.kind));
    EXPECT_EQ(python_class_of(c.error.kind), c.cls);
    EXPECT_EQ(python_message(c.error), c.message);
  }
}

TEST(PipelineGuard, InternalFailuresBecomeTheFixedPanic) {
  // True only for a Panic carrying the fixed message, so the text of the original failure must not
  // reach the caller.
  const auto panics = [](auto body) {
    auto outcome = guard_pipeline(body);
    const auto* e = std::get_if<PolygonizeError>(&outcome);
    return e && e->kind == ErrorKind::Panic && e->reason == "A panic occurred in the tessark core.";
  };
  EXPECT_TRUE(panics([]() -> std::variant<PolygonizerResult, PolygonizeError> {
    // A failed invariant, a standard exception and a thrown non-exception value (42) must each
    // become that same panic.
    invariant(false, "edge index out of range");
    return PolygonizerResult{};
  }));
  EXPECT_TRUE(panics([]() -> std::variant<PolygonizerResult, PolygonizeError> { throw std::length_error("vector"); }));
  EXPECT_TRUE(panics([]() -> std::variant<PolygonizerResult, PolygonizeError> { throw 42; }));
  // An exhausted heap is not swallowed: the caller raises MemoryError.
  EXPECT_THROW(guard_pipeline([]() -> std::variant<PolygonizerResult, PolygonizeError> { throw std::bad_alloc(); }),
               std::bad_alloc);
}

TEST(PipelineGuard, RunsThePipelineOnTheSegments) {
  PolygonizerOptions options;
  // Diagnostics are enabled so the result carries the input segment count checked below.
  options.diagnostics.enabled = true;
  std::vector<Line3D> square = {{{0, 0, 0}, {1, 0, 0}, 1},
                                {{1, 0, 0}, {1, 1, 0}, 1},
                                {{1, 1, 0}, {0, 1, 0}, 1},
                                {{0, 1, 0}, {0, 0, 0}, 1}};
  auto outcome = run_pipeline(options, square);
  // std::get throws if the pipeline returned an error, and that fails the test.
  const auto& result = std::get<PolygonizerResult>(outcome);
  ASSERT_TRUE(result.diagnostics);
  EXPECT_EQ(result.diagnostics->input_segment_count, 4u);
  EXPECT_EQ(result.polygons.size(), 1u);
}

/*
 * Tests the Polygonizer pipeline at two levels: classify_rings, which splits extracted rings by
 * signed area into shells, holes and degenerate rings, and the driver, which takes added lines
 * through optional noding and pre-snapping to polygons, dangles, cut edges, invalid rings and
 * diagnostics. Small helpers build rings and segments from coordinate text, run a polygonizer
 * while requiring the result alternative of its variant, and turn a result into a bit-exact
 * fingerprint string. Determinism is checked by comparing fingerprints across worker counts.
 * Correctness is checked against GEOS's polygonizer by polygon count and area, and stability
 * against recorded hashes of whole results under five option variants.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "geos_polygonize_peer.hpp"
#include "line_fixtures.hpp"
#include "noded_fixtures.hpp"
#include "polygonizer.hpp"
#include "utils/parallel.hpp"

using fixtures::segments;
using tessark::ClassifiedRings;
using tessark::Coord3D;
using tessark::Line3D;
using tessark::Polygon3D;
using tessark::Polygonizer;
using tessark::PolygonizerOptions;
using tessark::PolygonizerResult;
using tessark::graph::ExtractedRing;

namespace {

// Used as a pre-snap tolerance that must behave like no tolerance at all.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds every line in one call and polygonizes; when polygonize returns its other alternative the
// EXPECT records a failure, and std::get then throws bad_variant_access, which fails the test
// instead of yielding a made-up result.
PolygonizerResult run(const std::vector<Line3D>& lines, PolygonizerOptions options) {
  Polygonizer p(std::move(options));
  p.add_lines(lines);
  auto out = p.polygonize();
  EXPECT_TRUE(std::holds_alternative<PolygonizerResult>(out));
  return std::get<PolygonizerResult>(std::move(out));
}

// Diagnostics on, noding only when asked, so callers that pass nothing get a run that trusts the
// input to be noded.
PolygonizerOptions with_diagnostics(bool node_input = false) {
  PolygonizerOptions o;
  o.node_input = node_input;
  o.diagnostics.enabled = true;
  return o;
}

// Segment i of the ring gets line id i, counting from 1, so a ring of n points carries n - 1 ids;
// edge keys and vertex ids default to empty, which is all the non-noded path reads.
ExtractedRing ring(const std::string& pts, std::vector<tessark::EdgeKey> keys = {}, std::vector<uint64_t> ids = {}) {
  ExtractedRing r;
  r.coords = fixtures::points(pts);
  for (size_t i = 1; i < r.coords.size(); ++i) r.line_ids.push_back(static_cast<uint32_t>(i));
  r.edge_keys = std::move(keys);
  r.vertex_ids = std::move(ids);
  return r;
}

// Uses absolute areas, so the stored orientation of exterior and holes does not matter: a 10 by 10
// square with a 2 by 2 hole gives 100 - 4 = 96.
double net_area(const Polygon3D& p) {
  double a = std::abs(tessark::ring_area(p.exterior));
  for (const auto& hole : p.interiors) a -= std::abs(tessark::ring_area(hole));
  return a;
}

// Every bit of a result except the phase timings.
std::string fingerprint(const PolygonizerResult& r) {
  std::string out;
  // Every number ends with a comma, so neighbouring values can never run together into one.
  auto num = [&](uint64_t v) { out += std::to_string(v) + ","; };
  // The point count comes first and each coordinate is written as its raw bit pattern, so a change
  // of sign of zero, a NaN payload or a last-bit rounding difference all alter the string.
  auto coords = [&](std::span<const Coord3D> pts) {
    num(pts.size());
    for (const Coord3D& c : pts) {
      num(std::bit_cast<uint64_t>(c.x));
      num(std::bit_cast<uint64_t>(c.y));
      num(std::bit_cast<uint64_t>(c.z));
    }
  };
  for (const Polygon3D& p : r.polygons) {
    out += "P";
    coords(p.exterior);
    for (uint32_t id : p.exterior_line_ids) num(id);
    for (size_t h = 0; h < p.interiors.size(); ++h) {
      out += "H";
      coords(p.interiors[h]);
      for (uint32_t id : p.interior_line_ids[h]) num(id);
    }
  }
  for (const auto& l : r.dangles) out += "D", coords(l);
  for (const auto& l : r.cut_edges) out += "C", coords(l);
  for (const auto& l : r.invalid_rings) out += "I", coords(l);
  // The diagnostics are copied, so the phase timings, which differ from run to run, can be cleared
  // without touching the result being fingerprinted.
  if (r.diagnostics) {
    auto d = *r.diagnostics;
    d.phase_times = {};
    out += d.to_json();
  }
  return out;
}

}  // namespace

// -------------------------------------------------------- ring classification

TEST(ClassifyRings, SortsBySignedArea) {
  // The cases pin the area threshold: a signed area of exactly 1e-9 or -1e-9 still makes a shell
  // or a hole, while -5e-10 is degenerate, as are rings with a non-finite coordinate, an edge
  // walked there and back, and fewer than three points.
  const struct {
    const char* name;
    std::string ring;
    char kind;  // 's' shell, 'h' hole, 'd' degenerate
  } cases[] = {
      {"counter-clockwise unit square", "0 0, 1 0, 1 1, 0 1, 0 0", 's'},
      {"clockwise unit square", "0 0, 0 1, 1 1, 1 0, 0 0", 'h'},
      {"edge walked there and back", "0 0, 1 0, 0 0", 'd'},
      {"NaN coordinate", "0 0, 1 0, nan 1, 0 0", 'd'},
      {"infinite coordinate", "0 0, 1 0, inf 1, 0 0", 'd'},
      {"area exactly 1e-9", "0 0, 1 0, 1 1e-9, 0 1e-9, 0 0", 's'},
      {"area exactly -1e-9", "0 0, 0 1e-9, 1 1e-9, 1 0, 0 0", 'h'},
      {"area -5e-10", "0 0, 0 1e-9, 0.5 1e-9, 0.5 0, 0 0", 'd'},
      {"fewer than three points", "0 0, 1 1", 'd'},
  };
  for (const auto& c : cases) {
    std::vector<ExtractedRing> rings;
    rings.push_back(ring(c.ring));
    // The rings vector is passed by non-const reference because classify_rings moves the ring
    // contents out; false asks for no graph identity.
    const ClassifiedRings out = Polygonizer::classify_rings(rings, false);
    const size_t s = out.shells.size(), h = out.holes.size(), d = out.degenerate.size();
    EXPECT_EQ(s + h + d, 1u) << c.name;
    // Exactly one list holds the ring, so the first non-empty one names its kind.
    const char kind = s ? 's' : h ? 'h' : 'd';
    EXPECT_EQ(kind, c.kind) << c.name;
    // Shells keep their polygons in a parallel array of the shell set, holes wrap the polygon next
    // to an optional identity, and degenerate rings are plain polygons.
    const Polygon3D& p = s ? out.shells.polygons[0] : h ? out.holes[0].polygon : out.degenerate[0];
    // Never reversed, never copied into another shape.
    EXPECT_EQ(fixtures::text(p.exterior), fixtures::text(fixtures::points(c.ring))) << c.name;
    // One line id per segment: n points, the last repeating the first, make n - 1 segments.
    EXPECT_EQ(p.exterior_line_ids.size(), p.exterior.size() - 1) << c.name;
    EXPECT_TRUE(p.interiors.empty() && !p.provenance) << c.name;
  }
}

TEST(ClassifyRings, KeepsRingOrderAndBuildsIdentityOnlyWhenNoded) {
  auto make = [] {
    std::vector<ExtractedRing> rings;
    // Counter-clockwise unit square with its four edge keys in walk order and its four vertex ids.
    rings.push_back(ring("0 0, 1 0, 1 1, 0 1, 0 0", {{0, 1}, {1, 2}, {2, 3}, {0, 3}}, {0, 1, 2, 3}));
    // Walked there and back, so zero area: the degenerate ring.
    rings.push_back(ring("5 5, 6 5, 5 5", {{4, 5}, {4, 5}}, {4, 5}));
    // Counter-clockwise triangle of area 2, the second shell, which is why shell 1 has x = 2 at
    // its second point.
    rings.push_back(ring("0 0, 2 0, 2 2, 0 0", {{0, 4}, {4, 5}, {0, 5}}, {0, 4, 5}));
    // Passes node 1 twice, as the outer walk of two squares sharing a corner.
    rings.push_back(ring("1 0, 0 0, 0 1, 1 1, 1 2, 2 2, 2 1, 1 1, 1 0",
                         {{0, 3}, {0, 2}, {2, 1}, {1, 6}, {6, 7}, {5, 7}, {1, 5}, {1, 3}},
                         {3, 0, 2, 1, 6, 7, 5, 1}));
    return rings;
  };
  std::vector<ExtractedRing> rings = make();
  const ClassifiedRings plain = Polygonizer::classify_rings(rings, false);
  ASSERT_EQ(plain.shells.size(), 2u);
  ASSERT_EQ(plain.holes.size(), 1u);
  ASSERT_EQ(plain.degenerate.size(), 1u);
  // Without noding the identity list stays empty rather than holding one empty entry per shell.
  EXPECT_TRUE(plain.shells.identities.empty());  // none at all without noding
  EXPECT_EQ(plain.shells.polygons[1].exterior[1].x, 2.0);
  EXPECT_FALSE(plain.holes[0].identity);

  rings = make();
  const ClassifiedRings noded = Polygonizer::classify_rings(rings, true);
  ASSERT_EQ(noded.shells.identities.size(), 2u);
  ASSERT_TRUE(noded.shells.identities[0] && noded.holes[0].identity);
  // Identity edge keys come out sorted: walk order {0,1}, {1,2}, {2,3}, {0,3} becomes {0,1},
  // {0,3}, {1,2}, {2,3}.
  EXPECT_EQ(*noded.shells.identities[0]->edge_keys, (std::vector<tessark::EdgeKey>{{0, 1}, {0, 3}, {1, 2}, {2, 3}}));
  const auto& outer = noded.holes[0].identity;
  // Vertex ids are sorted and the repeated node 1 is kept once: the walk 3, 0, 2, 1, 6, 7, 5, 1
  // gives seven ids, while all eight edge keys remain.
  EXPECT_EQ(*outer->vertex_ids, (std::vector<uint64_t>{0, 1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(outer->edge_keys->size(), 8u);
}

// Enough rings for many chunks, so that the shells' records are made while
// other workers already fill them: every ring reaches its list in ring
// order, with its envelope, area and identity, at every worker count.
TEST(ClassifyRings, ManyRingsGoToTheirListsInOrderAtEveryWorkerCount) {
  // Forty thousand rings split into many chunks, so records are built while other workers are
  // still writing theirs.
  constexpr uint32_t kRings = 40000;
  // Ring i: a square at (i, 0), counter-clockwise, clockwise or flat by a
  // pattern with runs of every kind; its line ids are all i.
  const auto make = [] {
    std::vector<ExtractedRing> rings(kRings);
    for (uint32_t i = 0; i < kRings; ++i) {
      // Every eleventh ring has zero height, so its area is exactly 0 and it must land in the
      // degenerate list.
      const double x = i, h = i % 11 == 0 ? 0.0 : 0.5;
      rings[i].coords = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, h, 0}, {x, h, 0}, {x, 0, 0}};
      // Reversal makes a hole; besides every ring with i % 5 == 1, the rings 9000 to 11999, 21000
      // to 23999 and 33000 to 35999 are all reversed, giving long runs of holes next to runs of
      // mixed kinds.
      if (i % 5 == 1 || i / 3000 % 4 == 3) std::reverse(rings[i].coords.begin(), rings[i].coords.end());
      // All four line ids equal the ring index, so id_of recovers where any output polygon came
      // from.
      rings[i].line_ids.assign(4, i);
      // The two vertex ids are given in descending order, so the identity check below proves they
      // are sorted to {i, i + 1}.
      rings[i].edge_keys = {{i, i + 1}};
      rings[i].vertex_ids = {i + 1, i};
    }
    return rings;
  };
  const auto id_of = [](const Polygon3D& p) { return p.exterior_line_ids.at(0); };
  for (bool node_input : {false, true}) {
    // Expected indices per list, 0 shells, 1 holes, 2 degenerate, split with the same ring_area
    // the classifier is compared against; the non-flat squares have area +0.5 or -0.5, far from
    // the threshold.
    std::vector<uint32_t> expected[3];
    {
      std::vector<ExtractedRing> rings = make();
      for (uint32_t i = 0; i < kRings; ++i) {
        const double a = tessark::ring_area(rings[i].coords);
        expected[a == 0.0 ? 2 : a > 0.0 ? 0 : 1].push_back(i);
      }
    }
    // with_workers runs the body on a pool of exactly that many workers, so one and many workers
    // must give identical lists.
    for (size_t workers : {1, 2, 4, 8}) {
      tessark::parallel::with_workers(workers, [&] {
        std::vector<ExtractedRing> rings = make();
        const ClassifiedRings out = Polygonizer::classify_rings(rings, node_input);
        const auto& shells = out.shells;
        ASSERT_EQ(shells.size(), expected[0].size()) << workers;
        ASSERT_EQ(out.holes.size(), expected[1].size()) << workers;
        ASSERT_EQ(out.degenerate.size(), expected[2].size()) << workers;
        // The shell set must carry measurements, which the loop below reads as areas and
        // envelopes.
        ASSERT_TRUE(shells.measured());
        ASSERT_EQ(shells.identities.size(), node_input ? shells.size() : 0u);
        for (size_t k = 0; k < shells.size(); ++k) {
          const Polygon3D& p = shells.polygons[k];
          ASSERT_EQ(id_of(p), expected[0][k]) << workers << " shell " << k;
          // The stored area must equal the area of the stored exterior exactly, which also shows
          // the ring was not reversed.
          EXPECT_EQ(shells.areas[k], tessark::ring_area(p.exterior));
          // Square i starts at x = i, so its envelope's min x equals its index; every non-flat
          // square reaches y = 0.5.
          EXPECT_EQ(shells.envelopes[k]->min_x, expected[0][k]);
          EXPECT_EQ(shells.envelopes[k]->max_y, 0.5);
          if (node_input) {
            EXPECT_EQ(*shells.identities[k]->vertex_ids, (std::vector<uint64_t>{id_of(p), id_of(p) + 1}));
          }
        }
        for (size_t k = 0; k < out.holes.size(); ++k) {
          ASSERT_EQ(id_of(out.holes[k].polygon), expected[1][k]) << workers << " hole " << k;
          EXPECT_EQ(out.holes[k].identity.has_value(), node_input);
        }
        for (size_t k = 0; k < out.degenerate.size(); ++k)
          ASSERT_EQ(id_of(out.degenerate[k]), expected[2][k]) << workers << " degenerate " << k;
        // Classification leaves every input ring with empty coordinates and line ids, proving they
        // were moved rather than copied.
        for (const ExtractedRing& r : rings) ASSERT_TRUE(r.coords.empty() && r.line_ids.empty());
      });
    }
  }
}

// Checks the shell set's identity list: it stays empty while no identity has been added, and the
// first identity fills nullopt entries for the earlier shells, so indices keep matching the
// polygons.
TEST(ClassifyRings, ShellIdentitiesOnePerShellOrNone) {
  tessark::ShellSet shells;
  Polygon3D square;
  square.exterior = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
  shells.add({square, std::nullopt});
  shells.add({square, std::nullopt});
  EXPECT_TRUE(shells.identities.empty());
  shells.add({square, tessark::RingGraphIdentity::build({{0, 1}}, {0, 1})});
  shells.add({square, std::nullopt});
  ASSERT_EQ(shells.identities.size(), 4u);
  EXPECT_FALSE(shells.identities[0] || shells.identities[1] || shells.identities[3]);
  EXPECT_TRUE(shells.identities[2]);
}

// ------------------------------------------------------------------- driver

TEST(Polygonize, DiagnosticsOnlyWhenEnabled) {
  // The square's text becomes four segments, one per side.
  const auto square = segments({"0 0, 1 0, 1 1, 0 1, 0 0"});
  PolygonizerOptions plain;
  EXPECT_FALSE(run(square, plain).diagnostics);
  // report_mode without enabled still yields no diagnostics and leaves the polygon output as it
  // was.
  plain.diagnostics.report_mode = true;  // changes nothing on its own
  const PolygonizerResult r = run(square, plain);
  EXPECT_FALSE(r.diagnostics);
  EXPECT_EQ(r.polygons.size(), 1u);
}

TEST(Polygonize, EmptyInput) {
  for (bool node_input : {false, true}) {
    // An empty vector, both with and without noding.
    const PolygonizerResult r = run({}, with_diagnostics(node_input));
    EXPECT_TRUE(r.polygons.empty() && r.dangles.empty() && r.cut_edges.empty() && r.invalid_rings.empty());
    ASSERT_TRUE(r.diagnostics);
    const auto& d = *r.diagnostics;
    // All counters are unsigned and small here, so their sum is zero only if every one is zero.
    EXPECT_EQ(d.input_segment_count + d.noded_segment_count + d.ring_count + d.shell_count + d.hole_count +
                  d.dangle_count + d.cut_edge_count + d.invalid_ring_count + d.unassigned_hole_count,
              0u);
    EXPECT_EQ(d.containment_stats.prepared_shells, 0u);
  }
}

TEST(Polygonize, CountsEveryAddedSegmentButOnlyGraphEdges) {
  // A zero-length segment and a segment shorter than 1e-12 make no edge; a
  // NaN segment passes the length test and becomes an edge that closes no
  // finite ring.
  const std::vector<Line3D> lines = segments({"0 0, 1 0, 1 1, 0 1, 0 0", "5 5, 5 5", "7 7, 7 7.0000000000001",
                                              "nan 0, 3 3"});
  const PolygonizerResult r = run(lines, with_diagnostics());
  ASSERT_TRUE(r.diagnostics);
  EXPECT_EQ(r.diagnostics->input_segment_count, 7u);
  EXPECT_EQ(r.diagnostics->noded_segment_count, 5u);
  EXPECT_EQ(r.diagnostics->dangle_count, 1u);
  EXPECT_EQ(r.polygons.size(), 1u);
}

TEST(Polygonize, NoNodingFiguresWithoutNodeInput) {
  // Two crossing segments, not noded: two dangles each.
  const PolygonizerResult r = run(segments({"0 0, 2 2", "0 2, 2 0"}), with_diagnostics());
  const auto& d = *r.diagnostics;
  EXPECT_TRUE(d.noding_iterations.empty());
  EXPECT_EQ(d.noding_work_stats.candidate_pairs + d.noding_work_stats.exact_intersection_calls, 0u);
  EXPECT_EQ(d.intersection_stats.exact_intersections + d.intersection_stats.interpolated_intersections, 0u);
  EXPECT_EQ(d.dangle_count, 2u);
  EXPECT_EQ(d.flat_line_count, 0u);
  EXPECT_EQ(d.snap_stats.total_snapped_vertices, 0u);
  EXPECT_TRUE(d.snap_stats.snap_strategy.empty());
  // Without noding the output flatten phase records no time at all.
  EXPECT_EQ(d.phase_times.output_flatten.secs + d.phase_times.output_flatten.nanos, 0u);
}

TEST(Polygonize, NodesInputAndReportsTheNoderFigures) {
  // Two overlapping squares: noded, three faces.
  const auto lines = segments({"0 0, 2 0, 2 2, 0 2, 0 0", "1 1, 3 1, 3 3, 1 3, 1 1"});
  const PolygonizerResult r = run(lines, with_diagnostics(true));
  EXPECT_EQ(r.polygons.size(), 3u);
  const auto& d = *r.diagnostics;
  EXPECT_EQ(d.input_segment_count, 8u);
  EXPECT_EQ(d.noded_segment_count, 12u);
  ASSERT_FALSE(d.noding_iterations.empty());
  uint64_t found = 0;
  for (const auto& it : d.noding_iterations) found += it.intersections_found;
  EXPECT_GT(found, 0u);
  // Every intersection found counts as interpolated, while the exact count must match the number
  // of exact intersection calls made.
  EXPECT_EQ(d.intersection_stats.interpolated_intersections, found);
  EXPECT_EQ(d.intersection_stats.exact_intersections, d.noding_work_stats.exact_intersection_calls);
  EXPECT_GT(d.noding_work_stats.exact_intersection_calls, 0u);
  // The same polygons without diagnostics.
  PolygonizerOptions quiet;
  quiet.node_input = true;
  const PolygonizerResult q = run(lines, quiet);
  // The diagnostics-on result minus its diagnostics must fingerprint the same as a quiet run, so
  // collecting diagnostics never changes the output.
  PolygonizerResult stripped = r;
  stripped.diagnostics.reset();
  EXPECT_EQ(fingerprint(q), fingerprint(stripped));
}

TEST(Polygonize, PreSnapRunsOnlyForAPositiveToleranceWithNodeInput) {
  // The square's corner at (1, 0) is missed by 1e-7: only the pre-snap closes it.
  const auto lines = segments({"0 0, 1 0", "1.0000001 0, 1 1, 0 1, 0 0"});
  const struct {
    double tolerance;
    bool node_input;
    size_t polygons;
  } cases[] = {
      {1e-6, true, 1}, {0.0, true, 0}, {-1e-6, true, 0}, {kNaN, true, 0}, {1e-6, false, 0},
  };
  for (const auto& c : cases) {
    PolygonizerOptions o;
    o.node_input = c.node_input;
    o.pre_snap_tolerance = c.tolerance;
    EXPECT_EQ(run(lines, o).polygons.size(), c.polygons) << c.tolerance << " node_input " << c.node_input;
  }
}

TEST(Polygonize, AdvancedBackendDoesNotSnap) {
  // The crossing point (1, 1/3) is off the 1e-10 grid.
  const auto lines = segments({"0 0, 3 1", "1 0, 1 1"});
  auto crossing_y = [&](tessark::NodingBackend backend) {
    PolygonizerOptions o;
    o.node_input = true;
    o.noding.backend = backend;
    const PolygonizerResult r = run(lines, o);
    // Noding splits each of the two segments at the crossing, giving four dangles.
    EXPECT_EQ(r.dangles.size(), 4u);
    for (const auto& l : r.dangles)
      for (const Coord3D& c : l)
        if (c.x == 1.0 && c.y > 0.0 && c.y < 1.0) return c.y;
    ADD_FAILURE() << "no split point";
    return 0.0;
  };
  const double snapped = crossing_y(tessark::NodingBackend::Snap);
  const double exact = crossing_y(tessark::NodingBackend::Advanced);
  // The Snap backend's point lies on the 1e-10 grid; the Advanced backend's point differs from it
  // and stays within 1e-15 of 1/3.
  EXPECT_EQ(snapped, std::round(snapped / 1e-10) * 1e-10);
  EXPECT_NE(snapped, exact);
  EXPECT_NEAR(exact, 1.0 / 3.0, 1e-15);
}

TEST(Polygonize, HandsTheAddedLinesToTheGraphAndReportsDangles) {
  // Five segments: four sides and a tail from (1, 1) to (2, 2).
  const auto lines = segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 1, 2 2"});
  for (bool node : {false, true}) {
    PolygonizerOptions options;
    options.node_input = node;
    Polygonizer p(options);
    // The first two segments are added from a span, the other three from a moved vector.
    p.add_lines(std::span<const Line3D>(lines).first(2));
    p.add_lines(std::vector<Line3D>(lines.begin() + 2, lines.end()));  // appended after the first
    EXPECT_EQ(p.lines().size(), lines.size());
    auto out = std::get<PolygonizerResult>(p.polygonize());
    // Once polygonized, the lines belong to the graph and the polygonizer's own list is empty.
    EXPECT_TRUE(p.lines().empty());  // held once, by the graph
    EXPECT_EQ(fixtures::texts(out.dangles), (std::vector<std::string>{"1 1, 2 2"}));
    // Edges keep add order, so the tail starting at (1, 1) is edge 4 in both modes.
    EXPECT_EQ(p.graph().edge_count(), 5u);
    EXPECT_EQ(p.graph().edges[4].start.x, 1.0);
    // The first segments live in the graph only: more cannot be added to them.
    EXPECT_THROW(p.add_lines(std::vector<Line3D>(lines)), tessark::InternalFailure);
    EXPECT_THROW(p.add_lines(std::span<const Line3D>(lines)), tessark::InternalFailure);
  }
}

TEST(Polygonize, MovedLinesAreAddedLikeCopiedOnes) {
  // Two open paths that together close a unit square.
  const auto first = segments({"0 0, 1 0, 1 1"});
  const auto second = segments({"1 1, 0 1, 0 0"});
  Polygonizer moved(PolygonizerOptions{});
  moved.add_lines(std::vector<Line3D>(first));
  moved.add_lines(std::vector<Line3D>(second));
  Polygonizer copied(PolygonizerOptions{});
  copied.add_lines(first);
  copied.add_lines(second);
  ASSERT_EQ(moved.lines().size(), 4u);
  // Moved and copied adds must give the same records in the same order.
  for (size_t i = 0; i < 4; ++i) {
    const Line3D &a = moved.lines()[i], &b = copied.lines()[i];
    EXPECT_EQ(std::tie(a.start.x, a.start.y, a.end.x, a.end.y), std::tie(b.start.x, b.start.y, b.end.x, b.end.y));
  }
  EXPECT_EQ(std::get<PolygonizerResult>(moved.polygonize()).polygons.size(), 1u);
}

TEST(Polygonize, LongCopiedListsKeepEveryRecord) {
  // Lists this long are copied on the pool, each after the ones before.
  std::vector<Line3D> lines = fixtures::jittered_grid(140, 3);
  ASSERT_GT(lines.size(), 70000u);
  // Each line id is set to its index, so a dropped, duplicated or reordered record shows up.
  for (size_t k = 0; k < lines.size(); ++k) lines[k].line_id = static_cast<uint32_t>(k);
  tessark::parallel::with_workers(4, [&] {
    Polygonizer p(PolygonizerOptions{});
    p.add_lines(lines);
    p.add_lines(lines);
    ASSERT_EQ(p.lines().size(), 2 * lines.size());
    for (size_t i = 0; i < p.lines().size(); ++i) {
      // After two appends, record i must equal input i modulo the input length: the second copy
      // follows the first whole.
      const Line3D &a = p.lines()[i], &b = lines[i % lines.size()];
      ASSERT_EQ(std::tie(a.start.x, a.start.y, a.start.z, a.end.x, a.end.y, a.end.z, a.line_id),
                std::tie(b.start.x, b.start.y, b.start.z, b.end.x, b.end.y, b.end.z, b.line_id)) << i;
    }
  });
}

TEST(Polygonize, UnitSquareWithDiagnostics) {
  // One unit square gives two rings: the counter-clockwise face and the clockwise walk around its
  // outside.
  const PolygonizerResult r = run(segments({"0 0, 1 0, 1 1, 0 1, 0 0"}), with_diagnostics());
  ASSERT_EQ(r.polygons.size(), 1u);
  EXPECT_EQ(std::abs(tessark::ring_area(r.polygons[0].exterior)), 1.0);
  EXPECT_TRUE(r.polygons[0].interiors.empty());
  EXPECT_TRUE(r.dangles.empty() && r.cut_edges.empty() && r.invalid_rings.empty());
  ASSERT_TRUE(r.diagnostics);
  const auto& d = *r.diagnostics;
  EXPECT_EQ(d.input_segment_count, 4u);
  EXPECT_EQ(d.noded_segment_count, 4u);
  EXPECT_EQ(d.ring_count, 2u);
  EXPECT_EQ(d.shell_count, 1u);
  EXPECT_EQ(d.hole_count, 1u);
  // The clockwise ring is a hole that no shell holds, counted with its area of 1.
  EXPECT_EQ(d.unassigned_hole_count, 1u);
  EXPECT_EQ(d.unassigned_hole_area, 1.0);
  EXPECT_EQ(d.dangle_count + d.cut_edge_count + d.invalid_ring_count + d.flat_line_count, 0u);
  // One shell was prepared, one envelope candidate was found, and that one candidate was rejected
  // by the area test.
  tessark::ContainmentStats expected;
  expected.prepared_shells = 1;
  expected.envelope_candidates = 1;
  expected.area_rejections = 1;
  // Only the containment stats are compared, through to_json on otherwise default diagnostics, so
  // every stats field must match, not just the three set above.
  tessark::PolygonizerDiagnostics only_stats;
  only_stats.containment_stats = d.containment_stats;
  tessark::PolygonizerDiagnostics expected_stats;
  expected_stats.containment_stats = expected;
  EXPECT_EQ(only_stats.to_json(), expected_stats.to_json());
}

// ------------------------------------------------------------- no face lost

namespace {

// The segments of closed rings, every segment of ring i with line id i + 1.
std::vector<Line3D> rings_with_ids(std::initializer_list<std::string> rings) {
  std::vector<Line3D> out;
  // Ids start at 1, so every segment here has a non-zero id.
  uint32_t id = 1;
  for (const std::string& r : rings) {
    // Keeps the segment's ends and replaces its line id with the ring's.
    for (Line3D l : segments({r})) out.push_back({l.start, l.end, id});
    ++id;
  }
  return out;
}

// A counter-clockwise square, every digit of its coordinates written out.
std::string square_text(double x, double y, double side) {
  auto pt = [](double a, double b) {
    char buf[64];
    // %.17g prints enough digits for any double to parse back to the same value, so 4 + 2.5e-8
    // survives the trip through text.
    std::snprintf(buf, sizeof buf, "%.17g %.17g", a, b);
    return std::string(buf);
  };
  return pt(x, y) + ", " + pt(x + side, y) + ", " + pt(x + side, y + side) + ", " + pt(x, y + side) + ", " + pt(x, y);
}

// An n x n block of unit squares, each given as its own closed ring.
std::vector<std::string> block_of_squares(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) out.push_back(square_text(i, j, 1));
  return out;
}

}  // namespace

// Inputs on which a face used to be lost: sides given once per neighbour
// (parallel edges), bridges, a NaN segment at a shared corner, and a hole
// thinner than the old fixed area margin. Each polygon is given as
// "exterior / hole / ...", with its net area.
TEST(Polygonize, NoFaceIsLost) {
  // The gap between the middle square and the inner one on every side.
  const double e = 2.5e-8;
  std::vector<Line3D> block;
  for (const std::string& cell : block_of_squares(3)) {
    const auto cell_lines = segments({cell});
    block.insert(block.end(), cell_lines.begin(), cell_lines.end());
  }
  std::vector<std::string> block_polygons;
  for (const std::string& cell : block_of_squares(3)) block_polygons.push_back(cell);
  // The canonical order: by area (all 1), then min x, then min y.
  std::sort(block_polygons.begin(), block_polygons.end());
  // Per case: the input segments, the expected polygon texts in output order, their net areas, and
  // the expected cut edges.
  const struct {
    const char* name;
    std::vector<Line3D> lines;
    std::vector<std::string> polygons;
    std::vector<double> areas;
    std::vector<std::string> cut_edges;
  } cases[] = {
      {"two squares sharing a side, each given as a ring",
       rings_with_ids({"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0, 2 1, 1 1, 1 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0, 2 1, 1 1, 1 0"},
       {1, 1},
       {}},
      {"3x3 block of squares, each given as a ring", block, block_polygons, std::vector<double>(9, 1.0), {}},
      {"square and island joined by a segment",
       segments({"0 0, 10 0, 10 10, 0 10, 0 0", "4 4, 6 4, 6 6, 4 6, 4 4", "0 0, 4 4"}),
       {"0 0, 10 0, 10 10, 0 10, 0 0 / 4 4, 4 6, 6 6, 6 4, 4 4", "4 4, 6 4, 6 6, 4 6, 4 4"},
       {96, 4},
       {"0 0, 4 4"}},
      {"two islands joined inside a face",
       segments({"0 0, 10 0, 10 10, 0 10, 0 0", "2 2, 4 2, 4 4, 2 4, 2 2", "6 6, 8 6, 8 8, 6 8, 6 6", "4 4, 6 6"}),
       {"0 0, 10 0, 10 10, 0 10, 0 0 / 2 2, 2 4, 4 4, 4 2, 2 2 / 6 6, 6 8, 8 8, 8 6, 6 6",
        "2 2, 4 2, 4 4, 2 4, 2 2", "6 6, 8 6, 8 8, 6 8, 6 6"},
       {92, 4, 4},
       {"4 4, 6 6"}},
      {"two squares joined corner to corner",
       segments({"0 0, 1 0, 1 1, 0 1, 0 0", "2 2, 3 2, 3 3, 2 3, 2 2", "1 1, 2 2"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "2 2, 3 2, 3 3, 2 3, 2 2"},
       {1, 1},
       {"1 1, 2 2"}},
      {"a NaN segment at the corner of a triangle and a square",
       segments({"4 4, 5 0, 6 4, 4 4", "4 4, nan 9", "0 0, 4 0, 4 4, 0 4, 0 0"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 4, 5 0, 6 4, 4 4"},
       {16, 4},
       {}},
      // The ring between the middle and the inner square has a net area
      // below 1e-6 and is dropped. The inner square prints to 6 digits.
      {"nested squares 2.5e-8 apart",
       segments({"0 0, 10 0, 10 10, 0 10, 0 0", "4 4, 6 4, 6 6, 4 6, 4 4",
                 square_text(4 + e, 4 + e, 2 - 2 * e)}),
       {"0 0, 10 0, 10 10, 0 10, 0 0 / 4 4, 4 6, 6 6, 6 4, 4 4", "4 4, 6 4, 6 6, 4 6, 4 4"},
       {96, (2 - 2 * e) * (2 - 2 * e)},
       {}},
  };
  // Every case must give the same polygons with and without noding.
  for (const auto& c : cases) {
    for (bool node_input : {false, true}) {
      PolygonizerOptions options;
      options.node_input = node_input;
      const PolygonizerResult r = run(c.lines, options);
      std::vector<std::string> polygons;
      std::vector<double> areas;
      for (const Polygon3D& p : r.polygons) {
        polygons.push_back(fixtures::polygon_text(p));
        areas.push_back(net_area(p));
      }
      EXPECT_EQ(polygons, c.polygons) << c.name << " node_input " << node_input;
      EXPECT_EQ(areas.size(), c.areas.size()) << c.name << " node_input " << node_input;
      for (size_t i = 0; i < std::min(areas.size(), c.areas.size()); ++i)
        EXPECT_NEAR(areas[i], c.areas[i], 1e-9 * c.areas[i]) << c.name << " node_input " << node_input;
      EXPECT_EQ(fixtures::texts(r.cut_edges), c.cut_edges) << c.name << " node_input " << node_input;
      // No case may leave an invalid ring.
      EXPECT_TRUE(r.invalid_rings.empty()) << c.name << " node_input " << node_input;
    }
  }
}

TEST(Polygonize, RepeatedSideKeepsTheIdOfTheFirstRing) {
  // The side from (1, 0) to (1, 1) comes once in each ring, with ids 1 and 2.
  const PolygonizerResult r =
      run(rings_with_ids({"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0, 2 1, 1 1, 1 0"}), with_diagnostics());
  ASSERT_EQ(r.polygons.size(), 2u);
  EXPECT_EQ(r.polygons[0].exterior_line_ids, (tessark::LineIds{1, 1, 1, 1}));
  // The repeated side keeps id 1 from the first ring, and in the second square it is the last
  // segment.
  EXPECT_EQ(r.polygons[1].exterior_line_ids, (tessark::LineIds{2, 2, 2, 1}));  // from (1 1) down to (1 0)
  const auto& d = *r.diagnostics;
  EXPECT_EQ(d.input_segment_count, 8u);
  // Eight segments load seven edges, since the repeated side is loaded once.
  EXPECT_EQ(d.noded_segment_count, 7u);  // the edges loaded
  // Three rings: the two faces and the walk around the pair.
  EXPECT_EQ(d.ring_count, 3u);
  EXPECT_EQ(d.invalid_ring_count, 0u);
}

TEST(Polygonize, CutEdgesAreCountedAndKeepTheirSegments) {
  // Without canonical order, cut edges come in edge order as given.
  PolygonizerOptions options = with_diagnostics();
  // With canonical_sort off, cut edges come out in the order the input gave them.
  options.determinism.canonical_sort = false;
  const PolygonizerResult r = run(segments({"2 2, 1 1", "0 0, 1 0, 1 1, 0 1, 0 0", "2 2, 3 2, 3 3, 2 3, 2 2",
                                            "5 5, 6 5, 6 6, 5 6, 5 5", "5 5, 3 3"}),
                                  options);
  // The segments from (2, 2) to (1, 1) and from (5, 5) to (3, 3) bridge the three squares, so they
  // are cut edges and not dangles.
  EXPECT_EQ(fixtures::texts(r.cut_edges), (std::vector<std::string>{"2 2, 1 1", "5 5, 3 3"}));
  EXPECT_EQ(r.diagnostics->cut_edge_count, 2u);
  EXPECT_EQ(r.diagnostics->dangle_count, 0u);
  EXPECT_EQ(r.polygons.size(), 3u);
}

// ----------------------------------------------------- determinism and peers

TEST(Polygonize, SameResultWithOneWorkerAndWithAll) {
  // Two seeds, each grid with over 2000 lines.
  for (uint64_t seed : {1u, 2u}) {
    const std::vector<Line3D> lines = fixtures::jittered_grid(30, seed);
    ASSERT_GT(lines.size(), 2000u);
    for (bool node_input : {false, true}) {
      PolygonizerResult one, all;
      tessark::parallel::with_workers(1, [&] { one = run(lines, with_diagnostics(node_input)); });
      // At least four workers even on a small machine, so the parallel paths run.
      tessark::parallel::with_workers(std::max<size_t>(4, tessark::parallel::worker_count()),
                                      [&] { all = run(lines, with_diagnostics(node_input)); });
      EXPECT_GT(one.polygons.size(), 900u);
      // The fingerprint holds the diagnostics less their times, so the counters must match across
      // worker counts too.
      EXPECT_EQ(fingerprint(one), fingerprint(all)) << "seed " << seed << " node_input " << node_input;
    }
  }
}

TEST(Polygonize, FreeResultEmptiesEveryList) {
  const std::vector<Line3D> lines = fixtures::jittered_grid(30, 1);
  for (size_t workers : {size_t{1}, size_t{4}}) {
    tessark::parallel::with_workers(workers, [&] {
      PolygonizerResult r = run(lines, with_diagnostics(false));
      ASSERT_GT(r.polygons.size(), 900u);
      ASSERT_FALSE(r.dangles.empty());
      // free_result clears every list, releases the polygon storage and drops the diagnostics.
      tessark::free_result(r);
      EXPECT_TRUE(r.polygons.empty() && r.dangles.empty() && r.cut_edges.empty() && r.invalid_rings.empty());
      EXPECT_EQ(r.polygons.capacity(), 0u);
      EXPECT_FALSE(r.diagnostics);
    });
  }
}

namespace {

// Polygon count and total area (exteriors less holes) against GEOS's
// polygonizer, with and without noding.
void expect_matches_geos(const std::vector<Line3D>& lines, size_t expected_polygons, const std::string& name) {
  // The same lines are turned into GEOS geometries and polygonized by GEOS; the expected area is
  // the sum of its polygon areas.
  auto factory = geos::geom::GeometryFactory::create();
  const auto geos_lines = fixtures::geos_lines(*factory, lines);
  const auto expected = fixtures::geos_polygonize(geos_lines);
  double expected_area = 0.0;
  for (const auto& p : expected) expected_area += p->getArea();
  // GEOS's count must also match the count the fixture reports, so a fixture change shows up here
  // and not as a polygonizer mismatch.
  EXPECT_EQ(expected.size(), expected_polygons) << name;
  // Noding already-noded linework must not change the outcome either.
  for (bool node_input : {false, true}) {
    PolygonizerOptions options;
    options.node_input = node_input;
    const PolygonizerResult r = run(lines, options);
    double area = 0.0;
    for (const Polygon3D& p : r.polygons) area += net_area(p);
    EXPECT_EQ(r.polygons.size(), expected.size()) << name << " node_input " << node_input;
    // A relative margin of 1e-9, since summed areas of many faces differ in the last bits.
    EXPECT_NEAR(area, expected_area, 1e-9 * expected_area) << name << " node_input " << node_input;
  }
}

}  // namespace

TEST(Polygonize, MatchesGeosPolygonizerOnNodedData) {
  for (uint64_t seed : {3u, 4u, 5u}) {
    fixtures::GridStats stats;
    const std::vector<Line3D> grid = fixtures::jittered_grid(25, seed, &stats);
    // The fixture's own counts, with each nested entry counted twice.
    expect_matches_geos(grid, stats.cells + stats.diagonals + stats.squares + 2 * stats.nested,
                        "grid " + std::to_string(seed));
    size_t rings = 0;
    const std::vector<Line3D> nested = fixtures::nested_rings(12, seed, &rings);
    expect_matches_geos(nested, rings, "nested rings " + std::to_string(seed));
  }
}

// ------------------------------------------------------------ stored results

namespace {

// FNV-1a of the fingerprint plus the provenance, which the fingerprint leaves
// out.
uint64_t result_hash(const PolygonizerResult& r) {
  // Provenance is appended as a V, the profile id or a dash, then the boundary line ids.
  std::string text = fingerprint(r);
  for (const Polygon3D& p : r.polygons) {
    if (!p.provenance) continue;
    text += "V" + p.provenance->input_profile_id.value_or("-");
    for (uint64_t id : p.provenance->boundary_line_ids) text += "," + std::to_string(id);
  }
  // The 64-bit FNV-1a offset basis and prime: each byte is xored in and then multiplied, wrapping
  // modulo 2^64.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A grid with dangles and nested squares, plus a diamond that touches its
// square at one point (a pinched face), a sliver of area below 1e-9 (an
// invalid ring) and a square that no other ring surrounds.
std::vector<Line3D> golden_grid(uint64_t seed) {
  // A 20 by 20 jittered grid, then the extra rings described above.
  std::vector<Line3D> lines = fixtures::jittered_grid(20, seed);
  const auto extra =
      segments({"100 100, 104 100, 104 104, 100 104, 100 102, 100 100", "100 102, 101 101, 102 102, 101 103, 100 102",
                "200 200, 200.00001 200, 200 200.00001, 200 200", "300 300, 301 300, 301 301, 300 301, 300 300"},
               90000);
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

}  // namespace

// Every bit of the result (polygons, their order and rotation, dangles,
// invalid rings, provenance and the diagnostics counters) as the pipeline
// produced it when these values were recorded. A change here is a change of
// output, not of speed.
TEST(Polygonize, ResultsMatchTheRecordedOnes) {
  // Variant 0 is plain; 1 adds provenance with boundary ids; 2 nodes and keeps only polygonal
  // output; 3 turns off canonical sort and rotation and treats any touch as disjoint; 4 nodes with
  // provenance, unstable tie breaks, edge sharing allowed and a profile id. Every variant but 0
  // has diagnostics on.
  auto options = [](int variant) {
    PolygonizerOptions o;
    o.diagnostics.enabled = variant != 0;
    o.node_input = variant == 2 || variant == 4;
    o.extract_only_polygonal = variant == 2;
    o.provenance.enabled = variant == 1 || variant == 4;
    o.provenance.include_boundary_line_ids = variant == 1;
    if (variant == 3) {
      o.determinism.canonical_sort = false;
      o.determinism.canonical_ring_rotation = false;
      o.containment.touch_policy = tessark::TouchPolicy::TreatAnyTouchAsDisjoint;
    }
    if (variant == 4) {
      o.determinism.stable_tie_breaks = false;
      o.containment.touch_policy = tessark::TouchPolicy::AllowEdgeShare;
      o.input_profile_id = "profile";
    }
    return o;
  };
  // Two golden grids from different seeds and a set of nested rings.
  const std::vector<Line3D> inputs[] = {golden_grid(11), golden_grid(12), fixtures::nested_rings(6, 3)};
  // Recorded hashes indexed by input, then variant; any mismatch means some bit of the output
  // changed.
  const uint64_t expected[3][5] = {
      {10730654121005768456ull, 8706203926485161823ull, 1565230199046956854ull,
       7464415272054563006ull, 9057151334451562082ull},
      {5478041018020160184ull, 14931477763592947692ull, 12945050128369369897ull,
       8614857794234416399ull, 6611795512125154265ull},
      {13689084983296381514ull, 7192863384015076410ull, 3959966699508982452ull,
       7770244367312102069ull, 4763551463776273806ull},
  };
  for (size_t i = 0; i < 3; ++i)
    for (int v = 0; v < 5; ++v)
      EXPECT_EQ(result_hash(run(inputs[i], options(v))), expected[i][v]) << "input " << i << " variant " << v;
}

/*
 * Tests for the snapping noder and the helpers it runs on: rounding under both snap strategies,
 * the iteration loop and its per-iteration records, normalisation and ordering of segments, the
 * candidate searches, splitting, and identical output at any worker count. Most tests go through
 * `node`, which builds a SnapNoder from a grid size, iteration limit and strategy and collects the
 * output lines, iteration records and work counters from node_impl. Results are compared bit for
 * bit through same_bits, so a signed zero or a last-place difference fails a test. Several tests
 * run the same work under parallel::with_workers at one worker and at many and require equal
 * results, and the fingerprint test pins every output bit to stored hashes.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crossing_fixtures.hpp"

#include "noding/all_pairs.hpp"
#include "noding/grid.hpp"
#include "noding/order.hpp"
#include "noding/snap.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

using namespace tessark;

namespace {

// The id and both z values default to 0, so cases that do not look at them stay short.
Line3D seg(double x0, double y0, double x1, double y1, uint32_t id = 0, double z0 = 0, double z1 = 0) {
  return {{x0, y0, z0}, {x1, y1, z1}, id};
}

// Compares raw bit patterns: unlike ==, this tells -0.0 from 0.0 and treats two NaNs with the same
// bits as equal.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Every coordinate, z included, and the line id must match bitwise for two segments to count as
// the same.
bool same_bits(const Line3D& a, const Line3D& b) {
  return same_bits(a.start.x, b.start.x) && same_bits(a.start.y, b.start.y) && same_bits(a.start.z, b.start.z) &&
         same_bits(a.end.x, b.end.x) && same_bits(a.end.y, b.end.y) && same_bits(a.end.z, b.end.z) &&
         a.line_id == b.line_id;
}

void expect_lines(const std::vector<Line3D>& got, const std::vector<Line3D>& want) {
  // Sizes are checked with ASSERT first so the loop never indexes past the shorter vector; the
  // trace names the failing index.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same_bits(got[i], want[i])) << got[i].start.x << "," << got[i].start.y << " -> " << got[i].end.x
                                            << "," << got[i].end.y << " id " << got[i].line_id;
  }
}

// Everything one noding run reports, gathered so tests can check the lines, the iteration records
// and the counters together.
struct NodeRun {
  std::vector<Line3D> lines;
  std::vector<NodingIteration> iterations;
  NodingWorkStats stats;
};

// A grid of 0.0 leaves coordinates unsnapped (1.23 stays 1.23 in the rounding test);
// PairSearch::Auto leaves the choice of candidate search to the noder.
NodeRun node(std::vector<Line3D> in, double grid = 0.0, SnapStrategy strategy = SnapStrategy::Grid,
         uint64_t max_iterations = 10) {
  NodeRun r;
  const SnapNoder noder{grid, max_iterations, PairSearch::Auto, strategy};
  // The input is moved in; node_impl fills the iteration records and counters through the two
  // pointers.
  r.lines = noder.node_impl(std::move(in), &r.iterations, &r.stats);
  return r;
}

// Each wanted triple reads {iteration_index, intersections_found, nodes_added}.
void expect_iterations(const std::vector<NodingIteration>& got,
                       const std::vector<std::array<uint64_t, 3>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].iteration_index, want[i][0]);
    EXPECT_EQ(got[i].intersections_found, want[i][1]);
    EXPECT_EQ(got[i].nodes_added, want[i][2]);
  }
}

TEST(GridSnap, BothRoundingRules) {
  struct Case {
    // Each row gives a value, a grid size, and the result wanted under SnapStrategy::Grid and
    // under GeosCompat.
    double v, grid;
    double grid_rule, geos_rule;
  };
  // Doubles here are spaced one apart, so an exact integer still rounds differently under the two
  // rules: Grid keeps it, GeosCompat moves it up by one.
  const double big = 4503599627370497.0;  // 2^52 + 1
  // The rules differ only on the largest double below 0.5 and on 2^52 + 1; ties like 2.5 go away
  // from zero under both, and -0.3 keeps its sign as -0.0.
  const Case cases[] = {
      {2.5, 1.0, 3.0, 3.0},
      {-2.5, 1.0, -3.0, -3.0},
      {-0.3, 1.0, -0.0, -0.0},
      {0.49999999999999994, 1.0, 0.0, 1.0},
      {big, 1.0, big, big + 1.0},
      {7.4, 2.0, 8.0, 8.0},
      {7.4, -2.0, 8.0, 8.0},  // a negative grid snaps like its absolute value
      {1.23, 0.0, 1.23, 1.23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_TRUE(same_bits(snap_to_grid(c.v, c.grid, SnapStrategy::Grid), c.grid_rule));
    EXPECT_TRUE(same_bits(snap_to_grid(c.v, c.grid, SnapStrategy::GeosCompat), c.geos_rule));
  }
  // A non-finite grid size gives NaN under either strategy.
  EXPECT_TRUE(std::isnan(snap_to_grid(1.0, std::numeric_limits<double>::quiet_NaN(), SnapStrategy::Grid)));
  EXPECT_TRUE(std::isnan(snap_to_grid(1.0, std::numeric_limits<double>::infinity(), SnapStrategy::GeosCompat)));
}

TEST(SnapNoder, EmptyInputStillRecordsOneIteration) {
  // With no lines, iteration 0 is still recorded with zero counts; a limit of 0 records nothing at
  // all.
  const NodeRun r = node({});
  EXPECT_TRUE(r.lines.empty());
  expect_iterations(r.iterations, {{0, 0, 0}});
  const NodeRun none = node({}, 0.0, SnapStrategy::Grid, 0);
  EXPECT_TRUE(none.iterations.empty());
}

TEST(SnapNoder, CrossingPairSplitsOnceAndStops) {
  // The crossing at (1, 1) cuts both segments, giving two events and two nodes; the four pieces
  // keep their parent's id and come out sorted by start, then end.
  const NodeRun r = node({seg(0, 0, 2, 2, 1), seg(0, 2, 2, 0, 2)});
  expect_lines(r.lines, {seg(0, 0, 1, 1, 1), seg(0, 2, 1, 1, 2), seg(1, 1, 2, 0, 2), seg(1, 1, 2, 2, 1)});
  expect_iterations(r.iterations, {{0, 2, 2}});
  EXPECT_EQ(r.stats.split_events, 2u);
  // The two boxes overlap, so the single candidate pair reaches the exact test instead of being
  // rejected by boxes.
  EXPECT_EQ(r.stats.candidate_pairs, 1u);
  EXPECT_EQ(r.stats.exact_intersection_calls, 1u);
}

TEST(SnapNoder, TriangleTouchingAtEndpointsIsOnlyNormalised) {
  // Shared endpoints produce no events; the only change is orientation, e.g. (1, 1)-(0, 0) becomes
  // (0, 0)-(1, 1), and the sorted order.
  const NodeRun r = node({seg(1, 1, 0, 0), seg(2, 0, 1, 1), seg(0, 0, 2, 0)});
  expect_lines(r.lines, {seg(0, 0, 1, 1), seg(0, 0, 2, 0), seg(1, 1, 2, 0)});
  expect_iterations(r.iterations, {{0, 0, 0}});
  EXPECT_EQ(r.stats.candidate_pairs, 3u);
  // Each of the three pairs is either rejected by its boxes or tested exactly, never both.
  EXPECT_EQ(r.stats.aabb_rejections + r.stats.exact_intersection_calls, 3u);
}

TEST(SnapNoder, TJunctionCutsOnlyTheCrossbar) {
  // The stem's end lies on the crossbar, so one intersection adds one node and the stem stays
  // whole.
  const NodeRun r = node({seg(0, 0, 2, 0, 7), seg(1, 0, 1, 1, 8)});
  expect_lines(r.lines, {seg(0, 0, 1, 0, 7), seg(1, 0, 1, 1, 8), seg(1, 0, 2, 0, 7)});
  expect_iterations(r.iterations, {{0, 1, 1}});
}

TEST(SnapNoder, CollinearOverlapSharesTheMiddlePiece) {
  // The overlap's two ends count as two intersections but add one node; the shared piece (1,
  // 0)-(2, 0) comes from both segments and only the copy with id 1 remains.
  const NodeRun r = node({seg(0, 0, 2, 0, 1), seg(1, 0, 3, 0, 2)});
  expect_lines(r.lines, {seg(0, 0, 1, 0, 1), seg(1, 0, 2, 0, 1), seg(2, 0, 3, 0, 2)});
  expect_iterations(r.iterations, {{0, 2, 1}});
}

TEST(SnapNoder, SplitPointsCarryInterpolatedZ) {
  // Crossing at (1, 1): halfway along both segments.
  const NodeRun r = node({seg(0, 0, 2, 2, 1, 0.0, 10.0), seg(0, 2, 2, 0, 2, 4.0, 8.0)});
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0].end.z, 5.0);   // (0,0)-(1,1) on the first
  EXPECT_EQ(r.lines[1].end.z, 6.0);   // (0,2)-(1,1) on the second
  // A segment shorter than 1e-9 gives its split points the start's z.
  const SnapNoder plain;
  std::vector<SplitEvent> ev;
  const Line3D tiny = seg(0, 0, 1e-10, 0, 0, 3.0, 9.0);
  // record_splits is called directly with a point result halfway along a 1e-10 long segment;
  // interpolation would give z 6, but the short length makes it take the start's z of 3.
  plain.record_splits({geom::IntersectionKind::Point, {5e-11, 0}, {5e-11, 0}}, 0, tiny, 1, seg(0, -1, 0, 1), ev);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].point.z, 3.0);
}

TEST(SnapNoder, SnappingRulesReachTheEndpoints) {
  // 0.49999999999999994 snaps to 1 under the compatible rule, to 0 on the grid.
  const NodeRun geos = node({seg(0.49999999999999994, 0, 3, 0)}, 1.0, SnapStrategy::GeosCompat);
  expect_lines(geos.lines, {seg(1, 0, 3, 0)});
  const NodeRun grid = node({seg(0.49999999999999994, 0, 3, 0)}, 1.0, SnapStrategy::Grid);
  expect_lines(grid.lines, {seg(0, 0, 3, 0)});
  // Snapping can collapse a segment; it is dropped.
  EXPECT_TRUE(node({seg(0.2, 0.2, 0.3, 0.1)}, 1.0).lines.empty());
  // A NaN grid size drops everything.
  EXPECT_TRUE(node({seg(0, 0, 1, 1)}, std::numeric_limits<double>::quiet_NaN()).lines.empty());
}

TEST(SnapNoder, NegativeZeroSortsFirstButDeduplicatesAsZero) {
  // -0.3 snaps to -0.0; the two segments differ only in the sign of that zero.
  const NodeRun r = node({seg(0.0, 0, 0, 5, 1), seg(-0.3, 0, 0, 5, 2)}, 1.0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(std::signbit(r.lines[0].start.x));
  EXPECT_EQ(r.lines[0].line_id, 2u);
}

TEST(Normalize, OrientsSortsAndKeepsTheFirstOfRepeats) {
  // Id 3 reverses into a repeat of id 2 and is dropped, id 4 has an infinite x and is dropped, id
  // 5 is zero length and stays, and id 6 differs from id 2 only in z and stays.
  std::vector<Line3D> v = {seg(0, 5, 1e-13, 0, 1), seg(3, 3, 1, 1, 2), seg(1, 1, 3, 3, 3),
                           seg(std::numeric_limits<double>::infinity(), 0, 1, 1, 4), seg(2, 2, 2, 2, 5),
                           seg(1, 1, 3, 3, 6, 0, 1)};
  SnapNoder::normalize_and_dedup(v);
  // Nearly vertical: ordered by y, so its start lies right of its end.
  expect_lines(v, {seg(1e-13, 0, 0, 5, 1), seg(1, 1, 3, 3, 2), seg(1, 1, 3, 3, 6, 0, 1), seg(2, 2, 2, 2, 5)});
}

TEST(SnapNoder, IterationLimitAppliesTheLastSplits) {
  // A 4 x 4 mesh of crossings gives 32 events in iteration 0.
  std::vector<Line3D> in;
  // Four horizontals and four verticals at k + 0.5 cross in 16 points, each cutting two segments:
  // 32 events, and each of the 8 lines ends in 5 pieces, 40 in all.
  for (int k = 0; k < 4; ++k) {
    in.push_back(seg(0, k + 0.5, 4, k + 0.5));
    in.push_back(seg(k + 0.5, 0, k + 0.5, 4));
  }
  // With a limit of one the splits found in that iteration are still applied, so the output equals
  // the full run, which only adds an empty second iteration.
  const NodeRun one = node(in, 0.0, SnapStrategy::Grid, 1);
  expect_iterations(one.iterations, {{0, 32, 32}});
  EXPECT_EQ(one.lines.size(), 40u);
  const NodeRun full = node(in);
  expect_iterations(full.iterations, {{0, 32, 32}, {1, 0, 0}});
  expect_lines(full.lines, one.lines);
}

// Under a coarse snap, split points move and make new crossings, so the
// noder iterates; the limit cuts it short after exactly that many records.
TEST(SnapNoder, StopsAtTheIterationLimit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 30);
  // Tries up to 300 random inputs and stops at the first one needing at least five iterations;
  // failing to find one fails the test.
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::vector<Line3D> in;
    for (int i = 0; i < 80; ++i) in.push_back(seg(u(rng), u(rng), u(rng), u(rng)));
    const NodeRun full = node(in, 0.3);
    ASSERT_LE(full.iterations.size(), 10u);
    // Each iteration before the last is expected to find at least three intersections.
    for (size_t i = 0; i + 1 < full.iterations.size(); ++i) EXPECT_GE(full.iterations[i].intersections_found, 3u);
    if (full.iterations.size() < 5) continue;
    // Cut at three iterations, the records must match the full run's first three exactly: the
    // limit truncates the work without changing it.
    const NodeRun cut = node(in, 0.3, SnapStrategy::Grid, 3);
    ASSERT_EQ(cut.iterations.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(cut.iterations[i].iteration_index, i);
      EXPECT_EQ(cut.iterations[i].intersections_found, full.iterations[i].intersections_found);
      EXPECT_EQ(cut.iterations[i].nodes_added, full.iterations[i].nodes_added);
    }
    return;
  }
  FAIL() << "no input iterated five times";
}

// Inputs at the edges of the double range, each with its sound noding.
TEST(SnapNoder, ExtremeMagnitudesNodeSoundly) {
  const double big = std::ldexp(1.0, 1020), d = std::ldexp(1.0, 1000), h = std::ldexp(1.0, 999),
               o = std::ldexp(1.0, 980), u = std::ldexp(1.0, -1000), s = 3 * std::ldexp(1.0, 600),
               max = std::numeric_limits<double>::max();
  const SnapNoder snap10{1e-10};
  // The expected crossing coordinates are computed through snap itself, so the cases hold whatever
  // exact value the 1e-10 grid gives 0.5 and s / 2.
  const double half = snap10.snap(0.5), mid = snap10.snap(s / 2);
  struct Case {
    const char* name;
    double grid;
    std::vector<Line3D> in;
    std::vector<Line3D> want;
    std::vector<std::array<uint64_t, 3>> iterations;
  };
  const Case cases[] = {
      {"X of 1e200 on the default grid", 1e-10, {seg(-1e200, 0, 1e200, 1), seg(0, -1e200, 1, 1e200)},
       {seg(-1e200, 0, half, half), seg(0, -1e200, half, half), seg(half, half, 1, 1e200),
        seg(half, half, 1e200, 1)},
       {{0, 2, 2}}},
      {"parallel, not collinear, near 2^1020", 0.0,
       {seg(big, big, big + d, big + d), seg(big + h, big + h + o, big + d + h, big + d + h + o)},
       {seg(big, big, big + d, big + d), seg(big + h, big + h + o, big + d + h, big + d + h + o)},
       {{0, 0, 0}}},
      {"T near 2^-1000", 0.0, {seg(0, 0, 4 * u, 2 * u), seg(2 * u, u, 2 * u, 5 * u)},
       {seg(0, 0, 2 * u, u), seg(2 * u, u, 2 * u, 5 * u), seg(2 * u, u, 4 * u, 2 * u)},
       {{0, 1, 1}}},
      {"X of 3 * 2^600: cut at its middle", 1e-10, {seg(0, 0, s, s), seg(0, s, s, 0)},
       {seg(0, 0, mid, mid), seg(0, s, mid, mid), seg(mid, mid, s, 0), seg(mid, mid, s, s)},
       {{0, 2, 2}}},
      // Subnormal x, near-maximum y: two crossings, then nothing more to do.
      {"four segments of one line", 0.0,
       {seg(4e-310, max, 1e-310, 1e-310), seg(1e-310, 1e-310, 2e-310, 1e300), seg(2e-310, 1e300, 0, 8e-310),
        seg(0, 8e-310, 5e-310, 1e-310)},
       {seg(0, 8e-310, 1e-310, 6.6e-310), seg(0, 8e-310, 1.000000008344e-310, 5.0000000417201355e+299),
        seg(1e-310, 1e-310, 1e-310, 6.6e-310), seg(1e-310, 6.6e-310, 1.000000008344e-310, 5.0000000417201355e+299),
        seg(1e-310, 6.6e-310, 2e-310, 1e300), seg(1e-310, 6.6e-310, 5e-310, 1e-310),
        seg(1.000000008344e-310, 5.0000000417201355e+299, 2e-310, 1e300),
        seg(1.000000008344e-310, 5.0000000417201355e+299, 4e-310, max)},
       {{0, 5, 4}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeRun r = node(c.in, c.grid);
    expect_lines(r.lines, c.want);
    expect_iterations(r.iterations, c.iterations);
  }
}

// The pieces of a cut segment: they must chain from `from` to `to`, each
// used once, moving monotonically along the axis the segment runs more
// along (no piece doubles back over another).
void expect_chain(std::vector<Line3D> pieces, Coord3D from, Coord3D to) {
  // The chain is checked along the axis with the larger extent; on a tie, along x.
  const bool along_x = std::fabs(to.x - from.x) >= std::fabs(to.y - from.y);
  const auto key = [&](const Coord3D& c) { return along_x ? c.x : c.y; };
  // dir is +1 or -1 so that every step must move toward `to` along the chosen axis.
  const double dir = key(to) > key(from) ? 1.0 : -1.0;
  Coord3D at = from;
  while (!pieces.empty()) {
    // Pieces may run either way after normalisation, so a piece connects when either end sits at
    // the current point.
    const auto next = std::find_if(pieces.begin(), pieces.end(), [&](const Line3D& l) {
      return (l.start.x == at.x && l.start.y == at.y) || (l.end.x == at.x && l.end.y == at.y);
    });
    ASSERT_NE(next, pieces.end()) << "chain broken at " << at.x << "," << at.y;
    const Coord3D other = next->start.x == at.x && next->start.y == at.y ? next->end : next->start;
    EXPECT_GT((key(other) - key(at)) * dir, 0.0) << "piece doubles back at " << at.x << "," << at.y;
    at = other;
    // Erasing each used piece makes every piece count once; a piece that never connects stops the
    // walk at the ASSERT.
    pieces.erase(next);
  }
  EXPECT_EQ(at.x, to.x);
  EXPECT_EQ(at.y, to.y);
}

// Split points keep their order along a segment whose squared length
// overflows or underflows, and z is interpolated along it.
TEST(SnapNoder, PiecesFollowHugeAndTinySegments) {
  // unit is the smallest subnormal double; top sets the height of the steep case.
  const double unit = std::ldexp(1.0, -1074), top = std::ldexp(1.0, -1000);
  struct Case {
    const char* name;
    Line3D segment;
    std::vector<Line3D> crossers;
    size_t pieces;
  };
  const Case cases[] = {
      {"diagonal to 1e300", seg(0, 0, 1e300, 1e300, 1, 0.0, 10.0),
       {seg(1e297, -1e300, 1e297, 2e300, 2), seg(2e297, -1e300, 2e297, 2e300, 2),
        seg(5e299, -1e300, 5e299, 2e300, 2)},
       4},
      {"across the whole range", seg(-1e308, -1e308, 1e308, 1e308, 1, 0.0, 10.0),
       {seg(-1e300, -1e300, -1e300, 1e300, 2), seg(1e-300, -1, 1e-300, 1, 2), seg(1e300, -1e300, 1e300, 1e300, 2)},
       4},
      {"diagonal to 1e-160", seg(0, 0, 1e-160, 1e-160, 1),
       {seg(1e-163, -1, 1e-163, 1, 2), seg(2e-163, -1, 2e-163, 1, 2), seg(5e-161, -1, 5e-161, 1, 2)},
       4},
      // Two units of subnormal x over a height of 2^-1000: both crossings
      // round to x = one unit, and only y tells them apart.
      {"steep, subnormal x", seg(0, top, 2 * unit, 0, 1),
       {seg(-1, 0.3 * top, 1, 0.3 * top, 2), seg(-1, 0.6 * top, 1, 0.6 * top, 2)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line3D> in = c.crossers;
    in.push_back(c.segment);
    const NodeRun r = node(in);
    std::vector<Line3D> pieces;
    // The tested segment carries id 1 and every crosser id 2, so the id picks out its pieces.
    for (const Line3D& l : r.lines)
      if (l.line_id == 1) pieces.push_back(l);
    EXPECT_EQ(pieces.size(), c.pieces);
    expect_chain(pieces, c.segment.start, c.segment.end);
    for (const Line3D& l : r.lines) EXPECT_TRUE(std::isfinite(l.start.z) && std::isfinite(l.end.z));
    // Only cases whose segment runs z 0 to 10 check z; the others leave z at 0.
    if (c.segment.end.z == 10.0) {
      // z grows along the segment, from 0 to 10.
      for (const Line3D& l : pieces) EXPECT_LE(l.start.z, l.end.z);
    }
  }
}

TEST(AllPairs, StatisticsCountEveryPair) {
  // Of the three pairs, only the diagonal and the vertical at x = 0.5 have overlapping boxes: one
  // exact call and two rejections, and no grid cells since no grid is built.
  std::vector<Line3D> v = {seg(0, 0, 1, 1), seg(5, 5, 6, 6), seg(0.5, 0, 0.5, 2)};
  SnapNoder::normalize_and_dedup(v);
  NodingWorkStats st;
  all_pairs_search(SnapNoder{}, v, &st);
  EXPECT_EQ(st.candidate_pairs, 3u);
  EXPECT_EQ(st.exact_intersection_calls, 1u);
  EXPECT_EQ(st.aabb_rejections, 2u);
  EXPECT_EQ(st.grid_cells, 0u);
  NodingWorkStats empty;
  all_pairs_search(SnapNoder{}, {}, &empty);
  EXPECT_EQ(empty.candidate_pairs, 0u);
}

TEST(SegmentOrder, WorkedKeysAndRepeatRemoval) {
  EXPECT_EQ(zorder_key(0.0, 0.0), 0xC000000000000000ull);
  // The key of -0.0 differs from that of 0.0, so signed zeros sort apart.
  EXPECT_EQ(zorder_key(-0.0, 0.0), 0x9555555555555555ull);
  EXPECT_EQ(zorder_key(1.0, 2.0), 0xE555550000000000ull);
  EXPECT_EQ(zorder_key(2.0, 1.0), 0xDAAAAA0000000000ull);

  // A single segment comes back unchanged, id included.
  expect_lines(order_segments_for_noding({seg(3, 4, 5, 6, 9)}), {seg(3, 4, 5, 6, 9)});

  // Repeats (ids differ) collapse to the first; the reversed copy stays.
  const auto out = order_segments_for_noding({seg(1, 2, 3, 4, 1), seg(1, 2, 3, 4, 2), seg(3, 4, 1, 2, 3),
                                              seg(2, 1, 0, 0, 5), seg(0.5, 7, 1, 1, 6)});
  ASSERT_EQ(out.size(), 4u);
  int repeats = 0;
  for (const Line3D& s : out) repeats += (s.line_id == 1 || s.line_id == 2);
  EXPECT_EQ(repeats, 1);
  // Output ascends by the key of each start point.
  for (size_t i = 1; i < out.size(); ++i)
    EXPECT_LE(zorder_key(out[i - 1].start.x, out[i - 1].start.y), zorder_key(out[i].start.x, out[i].start.y));
  // (2, 1) keys below (1, 2): y holds the higher bits.
  EXPECT_EQ(out[0].line_id, 5u);
  // Copies that differ in a z are not repeats.
  EXPECT_EQ(order_segments_for_noding({seg(1, 2, 3, 4, 1), seg(1, 2, 3, 4, 2, 0, 1)}).size(), 2u);

  // -0.0 and +0.0 starts: repeats when adjacent, but keyed apart.
  const auto zeros = order_segments_for_noding({seg(0.0, 1, 2, 2, 1), seg(-0.0, 1, 2, 2, 2)});
  EXPECT_EQ(zeros.size(), 1u);
  const auto apart = order_segments_for_noding({seg(0.0, 1, 2, 2, 1), seg(-0.0, 1, 3, 3, 2)});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_TRUE(std::signbit(apart[0].start.x));
}

TEST(SegmentOrder, TiesKeepTheInputOrderWithAnyWorkerCount) {
  // 3000 segments: 1000 shapes, each thrice with its own id, spread over the
  // list; half the shapes share a start with the next one.
  std::vector<Line3D> in;
  // Each shape appears three times with ids copy * 1000 + k, so copy 0 holds exactly the ids below
  // 1000 and the copies differ only in id.
  for (uint32_t copy = 0; copy < 3; ++copy)
    for (uint32_t k = 0; k < 1000; ++k) {
      const double x = static_cast<double>(k / 2), y = static_cast<double>((k * 7919) % 1000);
      in.push_back(seg(x, y, x + 1 + k % 2, y + 1, copy * 1000 + k));
    }
  // The same checks run at one and at four workers, so the parallel sort must keep ties stable
  // across chunks.
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      const std::vector<Line3D> out = order_segments_for_noding(in);
      ASSERT_EQ(out.size(), 1000u);
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_LT(out[i].line_id, 1000u) << "the first copy survives";
        if (i > 0) {
          const uint64_t a = zorder_key(out[i - 1].start.x, out[i - 1].start.y);
          const uint64_t b = zorder_key(out[i].start.x, out[i].start.y);
          EXPECT_LE(a, b);
          // Equal starts stay in input order.
          if (a == b) {
            // Copy-0 ids rise with input position, so ascending ids on equal keys show that input
            // order was kept.
            EXPECT_LT(out[i - 1].line_id, out[i].line_id);
          }
        }
      }
    });
  }
}

// Random segments, a share of them on an integer lattice so that endpoints
// touch, segments overlap and points fall on cell boundaries.
std::vector<Line3D> random_lines(size_t n, uint64_t seed, double extent = 100.0, bool with_long = true) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, extent), len(-8, 8);
  // kind picks among four shapes, the long one only when with_long is set; small can draw 0, so
  // lattice segments may have zero length.
  std::uniform_int_distribution<int> lattice(0, static_cast<int>(extent)), small(-6, 6), kind(0, with_long ? 3 : 2);
  std::vector<Line3D> v;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    switch (kind(rng)) {
      // Free-floating short segments, the only kind given random z values.
      case 0: {
        const double x = u(rng), y = u(rng);
        v.push_back(seg(x, y, x + len(rng), y + len(rng), id, u(rng), u(rng)));
        break;
      }
      case 1: {
        const int x = lattice(rng), y = lattice(rng);
        v.push_back(seg(x, y, x + small(rng), y + small(rng), id));
        break;
      }
      case 2: {  // axis-parallel on the lattice
        const int x = lattice(rng), y = lattice(rng), d = small(rng);
        // Horizontal or vertical alternates by index, not at random.
        v.push_back(i % 2 ? seg(x, y, x + d, y, id) : seg(x, y, x, y + d, id));
        break;
      }
      default:  // long segment
        v.push_back(seg(u(rng), u(rng), u(rng), u(rng), id));
    }
  }
  return v;
}

// Events must match in segment index and in the x, y bits; z also passes when both are NaN with
// differing bits.
void expect_events(const std::vector<SplitEvent>& got, const std::vector<SplitEvent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].segment, want[i].segment) << i;
    ASSERT_TRUE(same_bits(got[i].point.x, want[i].point.x) && same_bits(got[i].point.y, want[i].point.y)) << i;
    ASSERT_TRUE(same_bits(got[i].point.z, want[i].point.z) || (std::isnan(got[i].point.z) && std::isnan(want[i].point.z)));
  }
}

TEST(CandidateSearch, GridAndAllPairsFindTheSameEvents) {
  const size_t sizes[] = {256, 700, 2000};
  const double grids[] = {0.0, 0.5, 0.3};
  uint64_t seed = 1;
  for (size_t n : sizes) {
    for (double grid : grids) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(grid);
      std::vector<Line3D> v = random_lines(n, seed++);
      // Grid 0.3 runs under GeosCompat and the other grids under Grid, so both snap rules are
      // compared between the searches.
      const SnapNoder noder{grid, 10, PairSearch::Auto, grid == 0.3 ? SnapStrategy::GeosCompat : SnapStrategy::Grid};
      // Bring the list into the state an iteration sees.
      if (grid != 0.0)
        for (Line3D& s : v) s = {{noder.snap(s.start.x), noder.snap(s.start.y), s.start.z},
                                 {noder.snap(s.end.x), noder.snap(s.end.y), s.end.z}, s.line_id};
      // Zero-length segments, from snapping or from the lattice, are removed before normalising,
      // to give the list an iteration sees.
      std::erase_if(v, [](const Line3D& s) { return s.start.x == s.end.x && s.start.y == s.end.y; });
      SnapNoder::normalize_and_dedup(v);
      // The first iteration's list, then the list after one round of splits.
      for (int round = 0; round < 2; ++round) {
        std::vector<SplitEvent> all = noder.find_splits_simd(v);
        std::vector<SplitEvent> cells = uniform_grid_search(noder, v, nullptr);
        // Both event lists are sorted and deduplicated first, since the two searches may find
        // events in different orders or more than once.
        sort_and_dedup_events(all);
        sort_and_dedup_events(cells);
        if (round == 0) {
          EXPECT_GT(all.size(), 0u);
        }
        expect_events(cells, all);
        // A one-iteration run turns the list into its split form, so round 1 compares the searches
        // on pieces that share endpoints.
        SnapNoder one = noder;
        one.max_iterations = 1;
        v = one.node_impl(v, nullptr, nullptr);
      }
    }
  }
}

TEST(SnapNoder, SplitsKeepListOrderWhenPiecesFallShort) {
  // Horizontal segments over several chunks of the parallel cut; some events
  // give no piece (a segment's own end, a non-finite point, a repeat of
  // another event's point), so later pieces must move down.
  std::vector<Line3D> lines;
  // One horizontal segment per y from 0 to 69999, each with id equal to its index and y, so a
  // piece's y and id name its parent.
  for (uint32_t i = 0; i < 70000; ++i) lines.push_back(seg(0, i, 4, i, i));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SplitEvent> events;
  // A step of 7 spreads events through the list, and i % 5 cycles through every case since 7 and 5
  // share no factor.
  for (uint64_t i = 0; i < lines.size(); i += 7) {
    const double y = static_cast<double>(i);
    switch (i % 5) {
      case 0: events.push_back({i, {2, y, 0}}); break;
      // x = 0 is the segment's own start and yields no piece.
      case 1: events.push_back({i, {0, y, 0}}); break;
      case 2: events.push_back({i, {nan, y, 0}}); break;
      case 3:
        // -0.0 compares equal to the start x of 0 and yields no piece; the event at 1 still cuts.
        events.push_back({i, {-0.0, y, 0}});
        events.push_back({i, {1, y, 0}});
        break;
      default:
        events.push_back({i, {1, y, 0}});
        events.push_back({i, {3, y, 0}});
    }
  }
  // Segment by segment: the same cut points, sorted and without repeats.
  std::vector<Line3D> want;
  size_t e = 0;
  for (uint64_t i = 0; i < lines.size(); ++i) {
    // Each segment's own ends, 0 and 4, bound its pieces; std::unique compares with ==, so -0.0
    // merges with 0.
    std::vector<double> xs{0, 4};
    for (; e < events.size() && events[e].segment == i; ++e)
      if (std::isfinite(events[e].point.x)) xs.push_back(events[e].point.x);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); ++k) want.push_back(seg(xs[k], i, xs[k + 1], i, static_cast<uint32_t>(i)));
  }
  for (size_t workers : {size_t{1}, size_t{8}}) {
    parallel::with_workers(workers, [&] {
      // out starts with three junk lines, and the size check requires apply_splits to leave only
      // the pieces in it.
      std::vector<Line3D> out(3, seg(9, 9, 9, 9));
      apply_splits(lines, events, out);
      ASSERT_EQ(out.size(), want.size());
      for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].line_id, want[i].line_id) << i;
        ASSERT_TRUE(out[i].start.x == want[i].start.x && out[i].end.x == want[i].end.x) << i;
        ASSERT_TRUE(out[i].start.y == want[i].start.y && out[i].end.y == want[i].end.y) << i;
      }
    });
  }
}

TEST(SnapNoder, SameOutputWithOneWorkerAndWithAll) {
  const std::vector<Line3D> in = random_lines(100000, 42, 3000.0, false);
  std::vector<Line3D> one, many;
  std::vector<NodingIteration> it_one, it_many;
  NodingWorkStats st_one, st_many;
  // A grid of 0.01 under the default iteration limit, run once at one worker and once at no fewer
  // than four.
  const SnapNoder noder{0.01, 10, PairSearch::Auto, SnapStrategy::Grid};
  parallel::with_workers(1, [&] { one = noder.node_impl(in, &it_one, &st_one); });
  parallel::with_workers(std::max<size_t>(parallel::worker_count(), 4),
                         [&] { many = noder.node_impl(in, &it_many, &st_many); });
  // The input must actually get split, so the comparison covers real work.
  EXPECT_GT(one.size(), in.size());
  expect_lines(many, one);
  ASSERT_EQ(it_one.size(), it_many.size());
  // Every counter must match byte for byte between the two runs.
  EXPECT_EQ(std::memcmp(&st_one, &st_many, sizeof st_one), 0);
}

// Hash of every bit of a noding run: output coordinates and ids, the
// iteration records and the work counters.
uint64_t fingerprint(const NodeRun& r) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  // Each word is folded into h and then multiplied, so the hash depends on order: reordering the
  // output changes it.
  const auto mix = [&](uint64_t w) {
    h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
  };
  mix(r.lines.size());
  for (const Line3D& s : r.lines) {
    // Coordinates enter as raw bits, so a signed zero or a NaN payload changes the hash.
    for (double c : {s.start.x, s.start.y, s.start.z, s.end.x, s.end.y, s.end.z}) mix(std::bit_cast<uint64_t>(c));
    mix(s.line_id);
  }
  for (const NodingIteration& it : r.iterations) {
    mix(it.iteration_index);
    mix(it.intersections_found);
    mix(it.nodes_added);
  }
  for (uint64_t c : {r.stats.candidate_pairs, r.stats.aabb_rejections, r.stats.exact_intersection_calls,
                     r.stats.split_events, r.stats.grid_cells, r.stats.grid_cell_entries, r.stats.global_lines})
    mix(c);
  return h;
}

// Stored fingerprints of the noder on generated inputs: any change of an
// output bit (a speed-up that reorders or rounds differently) fails here.
TEST(SnapNoder, OutputMatchesStoredFingerprints) {
  // Inputs from the shared fixtures and from random_lines, all with fixed seeds so the hashes stay
  // reproducible.
  const std::vector<Line3D> streets = fixtures::street_grid(60, 42);
  const std::vector<Line3D> sticks = fixtures::random_short(20000, 42);
  const std::vector<Line3D> lattice = random_lines(1500, 7, 100.0);
  const std::vector<Line3D> small = random_lines(200, 9, 30.0);
  struct Case {
    const char* name;
    const std::vector<Line3D>* in;
    bool ordered;  // through the segment ordering first
    double grid;
    SnapStrategy strategy;
    uint64_t want;
  };
  // Rows sharing a hash show that, on these inputs, the strategy and the ordering pass leave the
  // output unchanged, e.g. streets at 1e-6 under Grid, under GeosCompat and after ordering.
  const Case cases[] = {
      {"streets", &streets, false, 0.0, SnapStrategy::Grid, 0x85aa482a8556e8ddull},
      {"streets", &streets, false, 1e-6, SnapStrategy::Grid, 0x96ecd36eb7be29f5ull},
      {"streets", &streets, false, 1e-6, SnapStrategy::GeosCompat, 0x96ecd36eb7be29f5ull},
      {"streets ordered", &streets, true, 1e-6, SnapStrategy::Grid, 0x96ecd36eb7be29f5ull},
      {"sticks", &sticks, false, 0.0, SnapStrategy::GeosCompat, 0x30b9e01bccf7d4deull},
      {"sticks", &sticks, false, 1e-6, SnapStrategy::Grid, 0x81f2604b0dc61bf9ull},
      {"sticks", &sticks, false, 1e-6, SnapStrategy::GeosCompat, 0x81f2604b0dc61bf9ull},
      {"sticks ordered", &sticks, true, 0.0, SnapStrategy::Grid, 0x30b9e01bccf7d4deull},
      {"lattice", &lattice, false, 0.0, SnapStrategy::Grid, 0xd22b4b343e95a021ull},
      {"lattice", &lattice, false, 0.5, SnapStrategy::Grid, 0x4f8d942be19e2b2cull},
      {"lattice", &lattice, false, 0.3, SnapStrategy::GeosCompat, 0x58ffa7eddadc148cull},
      {"small", &small, false, 0.0, SnapStrategy::Grid, 0x89d5596dbd242591ull},
      {"small", &small, false, 1e-6, SnapStrategy::GeosCompat, 0xf40e4ae79938670ull},
  };
  // Every case runs at one worker and at no fewer than four, against the same stored hash.
  for (size_t workers : {size_t{1}, std::max<size_t>(parallel::worker_count(), 4)}) {
    parallel::with_workers(workers, [&] {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.grid);
        SCOPED_TRACE(workers);
        // Ordered cases pass through order_segments_for_noding first, which also drops repeats
        // before noding.
        std::vector<Line3D> in = c.ordered ? order_segments_for_noding(*c.in) : *c.in;
        const NodeRun r = node(std::move(in), c.grid, c.strategy);
        // On failure the actual hash is printed in hex, in the same form as the table.
        EXPECT_EQ(fingerprint(r), c.want) << std::hex << "0x" << fingerprint(r);
      }
    });
  }
}

}  // namespace

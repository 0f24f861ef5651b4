#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "noding/grid.hpp"
#include "noding/snap.hpp"
#include "utils/parallel.hpp"
#include "utils/soa.hpp"

using namespace tessark;

namespace {

Line3D seg(double x0, double y0, double x1, double y1) { return {{x0, y0, 0}, {x1, y1, 0}, 0}; }

std::vector<uint64_t> cells_of(const Line3D& s, uint64_t cols, uint64_t rows, double min_x, double min_y,
                               double cs) {
  CellList ids;
  segment_cells(s, cols, rows, min_x, min_y, cs, ids);
  return {ids.begin(), ids.end()};
}

// 256 short segments whose endpoints span exactly [0, 100] in x and y.
std::vector<Line3D> square_of_256() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(1, 98);
  std::vector<Line3D> v = {seg(0, 0, 1, 1), seg(99, 99, 100, 100)};
  while (v.size() < 256) {
    const double x = u(rng), y = u(rng);
    v.push_back(seg(x, y, x + 1, y + 0.5));
  }
  return v;
}

TEST(UniformGrid, CellSizeAndCountOfTheSquareExample) {
  const std::vector<Line3D> v = square_of_256();
  const UniformGrid g = UniformGrid::build(v);
  EXPECT_EQ(g.cell_size, 6.25);
  EXPECT_EQ(g.cols, 17u);  // 100 is a multiple of 6.25: one more column
  EXPECT_EQ(g.rows, 17u);
  EXPECT_EQ(g.min_x, 0.0);
  EXPECT_EQ(g.cell_start.size(), 17u * 17u + 1);
  EXPECT_EQ(g.cell_start.back(), g.entries.size());
  EXPECT_TRUE(g.global_lines.empty());
  // Entries ascend within each cell.
  for (uint64_t c = 0; c < g.cell_count(); ++c)
    for (uint64_t k = g.cell_start[c] + 1; k < g.cell_start[c + 1]; ++k) EXPECT_LT(g.entries[k - 1], g.entries[k]);

  // Down into (3, 0), then a corner step whose side cell (4, 0) is the end
  // cell: the walk must stop there.
  EXPECT_EQ(cells_of(seg(20, 10, 25, 0), g.cols, g.rows, g.min_x, g.min_y, g.cell_size),
            (std::vector<uint64_t>{3, 4, 20}));

  NodingWorkStats st;
  g.count_work(v, SoALines::from_lines(v), st);
  EXPECT_EQ(st.grid_cells, 289u);
  EXPECT_EQ(st.grid_cell_entries, g.entries.size());
  EXPECT_EQ(st.candidate_pairs, st.aabb_rejections + st.exact_intersection_calls);
}

TEST(UniformGrid, DegenerateExtents) {
  // A tiny box takes n as its area: cells of size 1, a single cell.
  std::vector<Line3D> tiny;
  for (int i = 0; i < 300; ++i) tiny.push_back(seg(i * 1e-8, 0, i * 1e-8 + 1e-8, 1e-5));
  const UniformGrid t = UniformGrid::build(tiny);
  EXPECT_EQ(t.cell_size, 1.0);
  EXPECT_EQ(t.cell_count(), 1u);
  // All on one horizontal line: one row, cells of max(1, w / 1000).
  std::vector<Line3D> flat;
  for (int i = 0; i < 300; ++i) flat.push_back(seg(i * 10.0, 5, i * 10.0 + 5, 5));
  const UniformGrid f = UniformGrid::build(flat);
  EXPECT_EQ(f.rows, 1u);
  EXPECT_EQ(f.cell_size, 2995.0 / 1000.0);
  EXPECT_EQ(f.cols, 1001u);
}

TEST(SegmentCells, CornersGridLinesAndEnds) {
  struct Case {
    const char* name;
    Line3D s;
    std::vector<uint64_t> want;  // in a 4 x 4 grid of unit cells at the origin
  };
  const Case cases[] = {
      {"through two corners", seg(0.5, 0.5, 2.5, 2.5), {0, 1, 4, 5, 6, 9, 10}},
      {"downward through a corner", seg(0.5, 2.5, 2.5, 0.5), {1, 2, 4, 5, 6, 8, 9}},
      {"vertical on a grid line", seg(1, 0.5, 1, 2.5), {0, 1, 4, 5, 8, 9}},
      {"horizontal on a grid line", seg(0.5, 2, 2.5, 2), {4, 5, 6, 8, 9, 10}},
      {"end on a grid corner", seg(0.5, 0.5, 2, 1.5), {0, 1, 5, 6}},
      {"inside one cell", seg(2.2, 2.2, 2.8, 2.6), {10}},
      {"clamped outside the grid", seg(-3, 0.5, 0.5, 0.5), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cells_of(c.s, 4, 4, 0, 0, 1.0), c.want);
  }
  EXPECT_TRUE(cells_of(seg(0, 0, 1, 1), 0, 4, 0, 0, 1.0).empty());
}

TEST(UniformGrid, HalvingRule) {
  EXPECT_TRUE(grid_needs_halving(0, 600, 100));
  EXPECT_TRUE(grid_needs_halving(1, 501, 249999));
  EXPECT_FALSE(grid_needs_halving(0, 600, 250000));  // quartered: 1,000,000 cells
  EXPECT_FALSE(grid_needs_halving(2, 600, 100));
  EXPECT_FALSE(grid_needs_halving(0, 500, 100));
  // 600 segments stacked in one spot among 300 spread ones: halved twice.
  std::vector<Line3D> v;
  for (int i = 0; i < 600; ++i) v.push_back(seg(50 + i * 1e-4, 50, 50.5, 50.5));
  for (int i = 0; i < 300; ++i) v.push_back(seg(i / 3.0, (i * 37) % 100, i / 3.0 + 0.5, (i * 37) % 100 + 0.2));
  double max_x = 0, max_y = 0;
  for (const Line3D& l : v) {
    max_x = std::max({max_x, l.start.x, l.end.x});
    max_y = std::max({max_y, l.start.y, l.end.y});
  }
  const UniformGrid g = UniformGrid::build(v);
  ASSERT_EQ(g.min_x, 0.0);
  ASSERT_EQ(g.min_y, 0.0);
  EXPECT_EQ(g.cell_size, std::sqrt(max_x * max_y / 900.0) * 0.5 * 0.5);
}

// A grid built by hand: two unit cells side by side (or three), both segments
// registered in cell 1 only.
std::vector<SplitEvent> cell_events(const std::vector<Line3D>& lines, uint64_t cols) {
  UniformGrid g;
  g.cell_size = 1.0;
  g.cols = cols;
  g.rows = 1;
  g.cell_start.assign(cols + 1, 2);
  g.cell_start[0] = g.cell_start[1] = 0;
  g.entries = {0, 1};
  return g.find_splits(SnapNoder{}, lines, SoALines::from_lines(lines));
}

TEST(UniformGrid, CellsOwnTheirLowerEdgesAndTheLastColumnItsFarEdge) {
  // Crossing at x = 1: the lower edge of cell 1.
  EXPECT_EQ(cell_events({seg(0.5, 0, 1.5, 1), seg(0.5, 1, 1.5, 0)}, 2).size(), 2u);
  // Crossing at x = 2: the far edge of cell 1, owned only when it is the last.
  const std::vector<Line3D> far = {seg(1.5, 0, 2.5, 1), seg(1.5, 1, 2.5, 0)};
  EXPECT_EQ(cell_events(far, 2).size(), 2u);
  EXPECT_EQ(cell_events(far, 3).size(), 0u);
}

std::vector<SplitEvent> sorted(std::vector<SplitEvent> v) {
  sort_and_dedup_events(v);
  return v;
}

void expect_same_events(const std::vector<SplitEvent>& a, const std::vector<SplitEvent>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].segment, b[i].segment);
    EXPECT_EQ(a[i].point.x, b[i].point.x);
    EXPECT_EQ(a[i].point.y, b[i].point.y);
  }
}

// With an extent of 2^24 the slack added to the extent is lost, the last
// column ends exactly on the largest x, and an overlap starting on that edge
// must still be found.
TEST(UniformGrid, OverlapOnTheFarEdgeIsFound) {
  const double e = 16777216.0;
  std::vector<Line3D> v = {seg(0, 0, 1, 1), seg(e - 1, e - 1, e, e)};
  for (int i = 0; v.size() < 254; ++i) v.push_back(seg(1000.0 + i * 60000.0, 2000.0 + i * 60000.0, 1500.0 + i * 60000.0, 2100.0 + i * 60000.0));
  v.push_back(seg(e, 0, e, 2097152));
  v.push_back(seg(e, 1048581, e, 4194304));
  SnapNoder::normalize_and_dedup(v);
  const UniformGrid g = UniformGrid::build(v);
  ASSERT_EQ(g.min_x + g.cell_size * static_cast<double>(g.cols), e);
  const SnapNoder noder;
  const std::vector<SplitEvent> grid = sorted(uniform_grid_search(noder, v, nullptr));
  EXPECT_EQ(grid.size(), 2u);
  expect_same_events(grid, sorted(noder.find_splits_simd(v)));
}

// Pairs sharing an end: on the snap grid they give no event; off it (the
// shared end snaps elsewhere) or collinear they give what all pairs give.
TEST(UniformGrid, PairsSharingAnEndGiveWhatAllPairsGive) {
  struct Case {
    const char* name;
    double grid;
    std::vector<Line3D> lines;
    size_t events;
  };
  const Case cases[] = {
      {"shared end on the grid", 0.5, {seg(0, 0, 1.5, 1.5), seg(1.5, 1.5, 3, 0)}, 0},
      {"unsnapped grid", 0.0, {seg(0, 0, 1.3, 1.3), seg(1.3, 1.3, 2.6, 0)}, 0},
      {"shared end off the grid", 0.5, {seg(0, 0, 1.3, 1.3), seg(1.3, 1.3, 2.6, 0)}, 2},
      {"collinear overlap", 0.0, {seg(0, 0, 2, 0), seg(0, 0, 1, 0)}, 1},
      {"collinear, end to end", 0.0, {seg(0, 0, 1, 0), seg(1, 0, 2, 0)}, 0},
      {"shared end and a crossing end", 0.0, {seg(0, 0, 2, 2), seg(0, 0, 1, 1.5), seg(1, 1.5, 1, 0)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line3D> v = c.lines;
    SnapNoder::normalize_and_dedup(v);
    const SnapNoder noder{c.grid};
    const std::vector<SplitEvent> grid = sorted(uniform_grid_search(noder, v, nullptr));
    EXPECT_EQ(grid.size(), c.events);
    expect_same_events(grid, sorted(noder.find_splits_simd(v)));
  }
}

// Extents whose area overflows: the cells are laid out on coordinates scaled
// by a power of two, and the grid finds what all pairs find.
TEST(UniformGrid, OverflowingExtentIsLaidOutOnScaledCoordinates) {
  // An X at the origin, one short segment at 1e155 and small fillers.
  std::vector<Line3D> v = {seg(-1, -1, 1, 1), seg(-1, 1, 1, -1), seg(1e155, 1e155, 1e155 + 1e140, 1e155)};
  for (int i = 0; v.size() < 257; ++i) v.push_back(seg(10 + i * 0.001, 10, 10 + i * 0.001, 10.0005));
  // Crossings spread over the whole range, down to subnormal x.
  std::mt19937_64 rng(5);
  std::vector<Line3D> spread;
  for (int i = 0; i < 300; ++i) {
    const double s = std::ldexp(1.0, std::uniform_int_distribution<int>(-1060, 1020)(rng));
    std::uniform_real_distribution<double> u(-1, 1);
    const double a = u(rng) * s, b = u(rng) * s, cx = u(rng) * s, cy = u(rng) * s;
    spread.push_back(seg(cx + a, cy - b, cx - a, cy + b));
    spread.push_back(seg(cx - b, cy + a, cx + b, cy - a));
  }
  spread.push_back(seg(-1e308, -1e308, 1e308, 1e308));
  spread.push_back(seg(-1e308, 1e308, 1e308, -1e308));
  const SnapNoder noder;
  for (auto [lines, min_events] : {std::pair{&v, 2u}, std::pair{&spread, 300u}}) {
    SnapNoder::normalize_and_dedup(*lines);
    const UniformGrid g = UniformGrid::build(*lines);
    EXPECT_LT(g.scale, 1.0);
    EXPECT_GT(g.cell_count(), 0u);
    const std::vector<SplitEvent> all = sorted(noder.find_splits_simd(*lines));
    EXPECT_GE(all.size(), min_events);
    expect_same_events(sorted(uniform_grid_search(noder, *lines, nullptr)), all);
  }
}

// A million unit-spaced dashes make cells of size 1 over [0, 1000]^2; the
// two diagonals pass through every grid corner (about 3000 cells each) and
// become global lines, tested against every segment.
TEST(UniformGrid, GlobalLinesAreTestedAgainstEverySegment) {
  std::vector<Line3D> v;
  v.reserve(1000002);
  for (int i = 0; i < 1000; ++i)
    for (int j = 0; j < 1000; ++j) v.push_back(seg(i + 0.25, j + 0.25, i + 0.5, j + 0.25));
  v.push_back(seg(0, 0, 1000, 1000));
  v.push_back(seg(0, 1000, 1000, 0));
  v.push_back(seg(0, 500.1, 1000, 500.1));  // 1001 cells: not global
  const UniformGrid g = UniformGrid::build(v);
  EXPECT_EQ(g.cell_size, 1.0);
  EXPECT_EQ(g.global_lines, (std::vector<uint64_t>{1000000, 1000001}));

  const SnapNoder noder;
  const SoALines boxes = SoALines::from_lines(v);
  std::vector<SplitEvent> want;
  for (uint64_t gl : g.global_lines)
    for (size_t j = 0; j < v.size(); ++j)
      if (j != gl && !(j == 1000000 && gl == 1000001))
        noder.record_splits(intersect_lines(v[gl], v[j]), gl, v[gl], j, v[j], want);
  const std::vector<SplitEvent> got = g.process_global_lines(noder, v, boxes);
  expect_same_events(sorted(got), sorted(want));
  // The dashes touching the main diagonal, the diagonals' crossing, and the
  // horizontal line crossing both.
  EXPECT_EQ(sorted(got).size(), 1000u + 2 + 4);

  NodingWorkStats st;
  g.count_work(v, boxes, st);
  EXPECT_EQ(st.global_lines, 2u);
  EXPECT_EQ(st.grid_cells, 1001u * 1001u);
}

// Every segment is in the rows of exactly the cells it passes through
// (cells indexed column by column), in ascending order; the same at one
// worker and at all of them.
TEST(UniformGrid, RowsHoldExactlyTheCellsOfEachSegment) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> pos(0, 1000), d(-3, 3);
  std::vector<Line3D> v;
  for (int i = 0; i < 40000; ++i) {
    const double x = pos(rng), y = pos(rng);
    v.push_back(seg(x, y, x + d(rng), y + d(rng)));
  }
  UniformGrid one;
  parallel::with_workers(1, [&] { one = UniformGrid::build(v); });
  const UniformGrid g = UniformGrid::build(v);
  EXPECT_EQ(g.cell_start, one.cell_start);
  EXPECT_EQ(g.entries, one.entries);
  EXPECT_GT(g.cols, 100u);

  std::vector<std::vector<uint32_t>> expected(g.cell_count());
  for (uint32_t i = 0; i < 40000; ++i)
    for (uint64_t id : cells_of(v[i], g.cols, g.rows, g.min_x, g.min_y, g.cell_size))
      expected[(id % g.cols) * g.rows + id / g.cols].push_back(i);
  ASSERT_EQ(g.cell_start.size(), g.cell_count() + 1);
  for (uint64_t c = 0; c < g.cell_count(); ++c)
    ASSERT_EQ(std::vector<uint32_t>(g.entries.begin() + g.cell_start[c], g.entries.begin() + g.cell_start[c + 1]),
              expected[c]) << "cell " << c;
}

TEST(SoALines, PaddingAndFourLaneMask) {
  std::vector<Line3D> five = {seg(0, 0, 1, 1), seg(2, 3, 1, 0), seg(4, 4, 5, 5), seg(0, 0, 0, 1),
                              seg(-1, -1, -2, -2)};
  const SoALines s = SoALines::from_lines(five);
  ASSERT_EQ(s.padded_size(), 8u);
  EXPECT_EQ(s.min_x[1], 1.0);
  EXPECT_EQ(s.max_y[1], 3.0);
  for (size_t j = 5; j < 8; ++j) EXPECT_TRUE(std::isnan(s.min_x[j]) && std::isnan(s.max_y[j]));
  EXPECT_EQ(SoALines::from_lines({}).padded_size(), 0u);

  // Random boxes on a coarse lattice (so edges and corners touch), some NaN.
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> c(0, 6), nan_pick(0, 15);
  std::vector<Line3D> v;
  for (int i = 0; i < 401; ++i) {
    Line3D l = seg(c(rng), c(rng), c(rng), c(rng));
    if (nan_pick(rng) == 0) l.start.x = l.end.x = std::nan("");
    v.push_back(l);
  }
  const SoALines b = SoALines::from_lines(v);
  for (size_t i = 0; i < v.size(); ++i) {
    const Box a = segment_box(v[i]);
    for (size_t j0 = 0; j0 < b.padded_size(); j0 += 4) {
      const unsigned m = box_mask4(b, j0, a);
      ASSERT_EQ(m, box_mask4_scalar(b, j0, a));
      for (unsigned lane = 0; lane < 4; ++lane) {
        if (j0 + lane >= v.size()) {
          ASSERT_FALSE(m & (1u << lane));
        }
      }
    }
  }
}

}  // namespace

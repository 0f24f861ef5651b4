#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ring_text.hpp"
#include "utils/simd.hpp"

using namespace tessark;
using tessark::testing::ring;

TEST(SimdRing, LayoutPadsToFourWithTheLastPoint) {
  const SimdRing empty = SimdRing::new_3d({});
  EXPECT_EQ(empty.len, 0u);
  EXPECT_TRUE(empty.xs.empty());
  EXPECT_EQ(empty.xs.capacity(), 0u);

  const SimdRing r = SimdRing::new_3d(ring("0 0 7, 1 0, 1 1, 0 1, 0 0.5"));
  EXPECT_EQ(r.len, 5u);
  ASSERT_EQ(r.xs.size(), 8u);
  EXPECT_EQ(r.xs, (std::vector<double>{0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.ys, (std::vector<double>{0, 0, 1, 1, 0.5, 0.5, 0.5, 0.5}));
}

TEST(SimdRing, CrossingRule) {
  const SimdRing square = SimdRing::new_3d(ring("0 0, 1 0, 1 1, 0 1, 0 0"));
  const SimdRing open = SimdRing::new_3d(ring("0 0, 1 0, 1 1, 0 1"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const SimdRing* r;
    double x, y;
    bool inside;
  } cases[] = {
      {&square, 0.5, 0.5, true},
      {&square, 1.5, 0.5, false},
      {&square, -0.5, 0.5, false},
      {&open, -0.5, 0.5, true},  // no closing edge (0,1)-(0,0): only the right side is crossed
      {&square, 0.0, 0.0, true},   // half-open: the lower-left vertex counts as inside
      {&square, 1.0, 0.0, false},  // the ray meets the right edge exactly at px: not counted
      {&square, 0.5, 1.0, false},  // upper edge: no edge has exactly one end strictly above
      {&square, nan, 0.5, false},
      {&square, 0.5, nan, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r->contains(c.x, c.y), c.inside) << c.x << " " << c.y;
    EXPECT_EQ(c.r->contains_scalar(c.x, c.y), c.inside) << c.x << " " << c.y;
  }
  EXPECT_FALSE(SimdRing::new_3d(ring("0 0")).contains(0, 0));
  EXPECT_FALSE(SimdRing::new_3d({}).contains(0, 0));
}

// The vector form and the test on the ring's own points must give exactly
// the single-edge answers, for every ring length (all tail lengths), for
// points on vertices and edges, and with non-finite coordinates.
TEST(SimdRing, VectorFormMatchesSingleEdgeForm) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> grid(-4, 4);
  std::uniform_real_distribution<double> real(-5.0, 5.0);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), -0.0};
  uint64_t inside = 0, checked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 1 + trial % 23;
    Ring3D r;
    for (int i = 0; i < n; ++i) {
      // Grid points make ties on vertices and horizontal edges common.
      if (trial % 3 == 0)
        r.push_back({real(rng), real(rng), 0});
      else
        r.push_back({double(grid(rng)), double(grid(rng)), 0});
    }
    if (trial % 2 == 0 && n > 2) r.push_back(r.front());
    if (trial % 37 == 0) r[trial % r.size()].x = specials[trial % 4];
    const SimdRing s = SimdRing::new_3d(r);
    for (int q = 0; q < 200; ++q) {
      double px, py;
      if (q % 4 == 0) {
        const Coord3D& v = r[q % r.size()];
        px = v.x, py = v.y;
      } else if (q % 4 == 1) {
        px = grid(rng) * 0.5, py = grid(rng) * 0.5;
      } else {
        px = real(rng), py = real(rng);
      }
      if (q == 199) px = specials[trial % 4];
      const bool expect = s.contains_scalar(px, py);
      ASSERT_EQ(s.contains(px, py), expect) << "trial " << trial << " point " << px << " " << py;
      ASSERT_EQ(ring_contains(r, px, py), expect) << "in place, trial " << trial << " point " << px << " " << py;
      inside += expect;
      ++checked;
    }
  }
  // The comparison is only meaningful when both answers occur often.
  EXPECT_GT(inside, checked / 10);
  EXPECT_LT(inside, checked - checked / 10);
}

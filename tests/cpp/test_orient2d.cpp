#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <random>

#include "geom/orient2d.hpp"

using tessark::geom::orient2d;
using Rational = boost::multiprecision::cpp_rational;

namespace {

int rational_sign(double ax, double ay, double bx, double by, double cx, double cy) {
  const Rational det = (Rational(ax) - Rational(cx)) * (Rational(by) - Rational(cy)) -
                       (Rational(ay) - Rational(cy)) * (Rational(bx) - Rational(cx));
  return det.sign();
}

}  // namespace

TEST(Orient2d, KnownSigns) {
  const struct {
    double ax, ay, bx, by, cx, cy;
    int sign;
  } cases[] = {
      {0, 0, 1, 0, 0, 1, 1},
      {0, 0, 0, 1, 1, 0, -1},
      {0, 0, 1, 1, 2, 2, 0},
      // A double-double evaluation calls this collinear; it is not.
      {-1e-9, -2e-9, 1e9, 1e9, -3e-9, -4e-9, -1},
      {-1e-9, -2e-9, -3e-9, -4e-9, 1e9, 1e9, 1},
      {0.5, 0.5, 12, 12, 24, 24, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orient2d(c.ax, c.ay, c.bx, c.by, c.cx, c.cy), c.sign);
    EXPECT_EQ(rational_sign(c.ax, c.ay, c.bx, c.by, c.cx, c.cy), c.sign);
  }
}

TEST(Orient2d, MatchesRationalsNearDegenerate) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> coord(-1e3, 1e3);
  std::uniform_int_distribution<int> ulps(-4, 4);
  for (int i = 0; i < 20000; ++i) {
    // A point on (or a few ulps off) the line through a and b.
    const double ax = coord(rng), ay = coord(rng), bx = coord(rng), by = coord(rng);
    const double t = std::uniform_real_distribution<double>(-2, 3)(rng);
    double cx = ax + t * (bx - ax), cy = ay + t * (by - ay);
    for (int k = ulps(rng); k != 0; k += (k > 0 ? -1 : 1)) cx = std::nextafter(cx, k > 0 ? 1e300 : -1e300);
    ASSERT_EQ(orient2d(ax, ay, bx, by, cx, cy), rational_sign(ax, ay, bx, by, cx, cy))
        << ax << " " << ay << " " << bx << " " << by << " " << cx << " " << cy;
  }
}

TEST(Orient2d, TinyOffsetsOnAGrid) {
  // Points near the diagonal of a unit square, moved by a few ulps.
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      const double x = 0.5 + i * std::ldexp(1.0, -53), y = 0.5 + j * std::ldexp(1.0, -53);
      ASSERT_EQ(orient2d(x, y, 12, 12, 24, 24), rational_sign(x, y, 12, 12, 24, 24)) << i << " " << j;
    }
  }
}

TEST(Orient2d, NanGivesZero) {
  EXPECT_EQ(orient2d(NAN, 0, 1, 0, 0, 1), 0);
}

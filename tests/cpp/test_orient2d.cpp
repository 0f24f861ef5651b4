#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <limits>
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

namespace {

// A double of random sign, mantissa and binary exponent in [lo, hi]
// (subnormals when the exponent is below -1022).
double random_double(std::mt19937_64& rng, int lo, int hi) {
  const double m = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
  const int e = std::uniform_int_distribution<int>(lo, hi)(rng);
  const double v = std::ldexp(m, e);
  return (rng() & 1) ? -v : v;
}

}  // namespace

// Overflowing and underflowing products: the sign is still the exact one.
TEST(Orient2d, ExtremeMagnitudes) {
  const double big = std::ldexp(1.0, 1020), d = std::ldexp(1.0, 1000), h = std::ldexp(1.0, 999),
               o = std::ldexp(1.0, 980), u = std::ldexp(1.0, -1000), tiny = std::ldexp(1.0, -1074),
               max = std::numeric_limits<double>::max();
  const struct {
    const char* name;
    double ax, ay, bx, by, cx, cy;
  } cases[] = {
      {"parallel line above, near 2^1020", big, big, big + d, big + d, big + h, big + h + o},
      {"on the line, near 2^1020", big, big, big + d, big + d, big + h, big + h},
      {"point on a segment near 2^-1000", 0, 0, 4 * u, 2 * u, 2 * u, u},
      {"beside a segment near 2^-1000", 0, 0, 4 * u, 2 * u, 2 * u, 5 * u},
      {"subnormal offsets", 0, 0, 3 * tiny, tiny, 6 * tiny, 2 * tiny + tiny},
      {"subnormal, collinear", 0, 0, 3 * tiny, tiny, 6 * tiny, 2 * tiny},
      {"differences overflow", -max, 0, max, 1, 0, 0.5},
      {"differences overflow, collinear", -max, -max, max, max, 0, 0},
      {"X of 1e200", -1e200, 0, 1e200, 1, 0, -1e200},
      {"subnormal x, near-max y", 4e-310, max, 1e-310, 1e-310, 2e-310, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orient2d(c.ax, c.ay, c.bx, c.by, c.cx, c.cy), rational_sign(c.ax, c.ay, c.bx, c.by, c.cx, c.cy));
    // Swapping two points flips the sign.
    EXPECT_EQ(orient2d(c.bx, c.by, c.ax, c.ay, c.cx, c.cy), -rational_sign(c.ax, c.ay, c.bx, c.by, c.cx, c.cy));
  }
}

// Random points over the whole exponent range, both signs, some collinear
// or a few ulps off: the sign always matches exact rational arithmetic.
TEST(Orient2d, MatchesRationalsOverTheWholeRange) {
  std::mt19937_64 rng(2024);
  const double max = std::numeric_limits<double>::max();
  for (int i = 0; i < 30000; ++i) {
    double v[6];
    const int shape = i % 4;
    if (shape == 0) {
      // Every coordinate at its own scale, subnormal to near-maximum.
      for (double& c : v) c = random_double(rng, -1074, 1023);
    } else {
      // All around one scale, some spread below it.
      const int top = std::uniform_int_distribution<int>(-1074, 1023)(rng);
      const int spread = std::uniform_int_distribution<int>(0, 200)(rng);
      for (double& c : v) c = random_double(rng, std::max(-1074, top - spread), top);
    }
    if (shape == 2) {
      // c on the line through a and b, rounded, then nudged a few ulps.
      const double t = std::ldexp(1.0, std::uniform_int_distribution<int>(-3, 3)(rng));
      v[4] = v[0] + t * (v[2] - v[0]);
      v[5] = v[1] + t * (v[3] - v[1]);
      if (!std::isfinite(v[4]) || !std::isfinite(v[5])) continue;
      for (int k = std::uniform_int_distribution<int>(-3, 3)(rng); k != 0; k += (k > 0 ? -1 : 1))
        v[4] = std::nextafter(v[4], k > 0 ? max : -max);
    }
    if (shape == 3) {
      // Shared or mirrored coordinates: exact zeros in the products.
      v[4] = v[0];
      v[3] = -v[1];
    }
    ASSERT_EQ(orient2d(v[0], v[1], v[2], v[3], v[4], v[5]), rational_sign(v[0], v[1], v[2], v[3], v[4], v[5]))
        << std::hexfloat << v[0] << " " << v[1] << " " << v[2] << " " << v[3] << " " << v[4] << " " << v[5];
  }
}

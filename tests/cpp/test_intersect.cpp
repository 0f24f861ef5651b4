#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <random>
#include <span>
#include <sstream>

#include "geom/exact.hpp"
#include "geom/intersect.hpp"

using tessark::geom::IntersectionKind;
using tessark::geom::intersect_segments;
using tessark::geom::Point2;
using Rational = boost::multiprecision::cpp_rational;

namespace {

struct Case {
  const char* name;
  Point2 a0, a1, b0, b1;
  IntersectionKind kind;
  Point2 first, second;  // second only for Collinear
};

constexpr auto None = IntersectionKind::None;
constexpr auto Pt = IntersectionKind::Point;
constexpr auto Col = IntersectionKind::Collinear;

// Each case's outcome, point and overlap ends, exactly.
void expect_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = intersect_segments(c.a0, c.a1, c.b0, c.b1);
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == None) continue;
    EXPECT_EQ(r.first.x, c.first.x);
    EXPECT_EQ(r.first.y, c.first.y);
    if (c.kind == Col) {
      EXPECT_EQ(r.second.x, c.second.x);
      EXPECT_EQ(r.second.y, c.second.y);
    }
  }
}

TEST(Intersect, EndpointAndOverlapRules) {
  const Case cases[] = {
      {"proper crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, Pt, {1, 1}, {}},
      {"disjoint boxes", {0, 0}, {1, 1}, {2, 2}, {3, 4}, None, {}, {}},
      {"boxes overlap, same side", {0, 0}, {2, 2}, {1, 0}, {2, 0.5}, None, {}, {}},
      {"shared start", {0, 0}, {1, 1}, {0, 0}, {1, -1}, Pt, {0, 0}, {}},
      {"A start is B end", {0, 0}, {1, 1}, {1, -1}, {0, 0}, Pt, {0, 0}, {}},
      {"A end is B start", {0, 0}, {1, 1}, {1, 1}, {2, 0}, Pt, {1, 1}, {}},
      {"A end is B end", {0, 0}, {1, 1}, {2, 0}, {1, 1}, Pt, {1, 1}, {}},
      {"B start inside A", {0, 0}, {2, 0}, {1, 0}, {1, 1}, Pt, {1, 0}, {}},
      {"B end inside A", {0, 0}, {2, 0}, {1, 1}, {1, 0}, Pt, {1, 0}, {}},
      {"A start inside B", {1, 0}, {1, 1}, {0, 0}, {2, 0}, Pt, {1, 0}, {}},
      {"A end inside B", {1, 1}, {1, 0}, {0, 0}, {2, 0}, Pt, {1, 0}, {}},
      {"T on a slanted segment", {0, 0}, {3, 1}, {1.5, 0.5}, {1, 4}, Pt, {1.5, 0.5}, {}},
      {"boxes share a corner", {0, 0}, {1, 1}, {1, 1}, {2, 3}, Pt, {1, 1}, {}},
      {"horizontal crosses vertical", {0, 1}, {2, 1}, {1, 0}, {1, 2}, Pt, {1, 1}, {}},
      {"B inside A", {0, 0}, {4, 0}, {1, 0}, {2, 0}, Col, {1, 0}, {2, 0}},
      {"reversed B inside A", {0, 0}, {4, 0}, {2, 0}, {1, 0}, Col, {2, 0}, {1, 0}},
      {"A inside B", {1, 0}, {2, 0}, {0, 0}, {4, 0}, Col, {1, 0}, {2, 0}},
      {"partial overlap", {0, 0}, {2, 0}, {1, 0}, {3, 0}, Col, {1, 0}, {2, 0}},
      {"partial overlap, both reversed", {2, 0}, {0, 0}, {3, 0}, {1, 0}, Col, {1, 0}, {2, 0}},
      {"partial overlap, B first", {1, 0}, {3, 0}, {0, 0}, {2, 0}, Col, {2, 0}, {1, 0}},
      {"diagonal overlap", {0, 0}, {2, 2}, {1, 1}, {3, 3}, Col, {1, 1}, {2, 2}},
      {"identical", {0, 0}, {1, 2}, {0, 0}, {1, 2}, Col, {0, 0}, {1, 2}},
      {"collinear end to end", {0, 0}, {1, 0}, {1, 0}, {2, 0}, Pt, {1, 0}, {}},
      {"collinear end to end, reversed", {1, 0}, {0, 0}, {2, 0}, {1, 0}, Pt, {1, 0}, {}},
      {"vertical collinear overlap", {0, 0}, {0, 2}, {0, 1}, {0, 3}, Col, {0, 1}, {0, 2}},
      {"zero-length A on B", {1, 0}, {1, 0}, {0, 0}, {2, 0}, Col, {1, 0}, {1, 0}},
      {"zero-length B on A", {0, 0}, {2, 0}, {1, 0}, {1, 0}, Col, {1, 0}, {1, 0}},
      {"zero-length A beside B", {1, 1}, {1, 1}, {0, 0}, {2, 0}, None, {}, {}},
      {"zero-length A on B's line, outside", {3, 0}, {3, 0}, {0, 0}, {2, 0}, None, {}, {}},
  };
  expect_cases(cases);
}

TEST(Intersect, NonFiniteInputMeetsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(intersect_segments({nan, 0}, {2, 2}, {0, 2}, {2, 0}).kind, None);
  EXPECT_EQ(intersect_segments({0, 0}, {2, 2}, {0, inf}, {2, 0}).kind, None);
  EXPECT_EQ(intersect_segments({-inf, 1}, {inf, 1}, {0, 0}, {0, 2}).kind, None);
}

// A vertex a hair off a long segment: exact orientation says it misses (or
// touches) where a rounded determinant may not.
TEST(Intersect, TouchingIsDecidedExactly) {
  const Point2 a0{-1e-9, -2e-9}, a1{1e9, 1e9};
  // (-3e-9, -4e-9) lies strictly left of a0-a1 (a rounded determinant gives
  // 0 there); B runs from it under A, so the two do not meet.
  EXPECT_EQ(intersect_segments(a0, a1, {-3e-9, -4e-9}, {1e9, 0}).kind, None);
  // A point exactly on A (a0 + (a1 - a0) / 2 is representable here) is its
  // own intersection, copied exactly.
  const auto r = intersect_segments({0, 0}, {4, 2}, {2, 1}, {2, 5});
  ASSERT_EQ(r.kind, Pt);
  EXPECT_EQ(r.first.x, 2.0);
  EXPECT_EQ(r.first.y, 1.0);
}

// The crossing point lies inside both boxes.
TEST(Intersect, CrossingPointInsideBothBoxes) {
  const auto r = intersect_segments({0.1, 0.3}, {7.9, 5.7}, {0.2, 6.1}, {8.3, 0.7});
  ASSERT_EQ(r.kind, Pt);
  EXPECT_GT(r.first.x, 0.2);
  EXPECT_LT(r.first.x, 7.9);
  EXPECT_GT(r.first.y, 0.7);
  EXPECT_LT(r.first.y, 5.7);
}

// Results at magnitudes where rounded products overflow or underflow.
TEST(Intersect, ExtremeMagnitudes) {
  const double big = std::ldexp(1.0, 1020), d = std::ldexp(1.0, 1000), h = std::ldexp(1.0, 999),
               o = std::ldexp(1.0, 980), u = std::ldexp(1.0, -1000), s = 3 * std::ldexp(1.0, 600);
  const Case cases[] = {
      {"X of 1e200", {-1e200, 0}, {1e200, 1}, {0, -1e200}, {1, 1e200}, Pt, {0.5, 0.5}, {}},
      {"parallel, not collinear, near 2^1020", {big, big}, {big + d, big + d}, {big + h, big + h + o},
       {big + d + h, big + d + h + o}, None, {}, {}},
      {"collinear overlap near 2^1020", {big, big}, {big + d, big + d}, {big + h, big + h},
       {big + d + h, big + d + h}, Col, {big + h, big + h}, {big + d, big + d}},
      {"T near 2^-1000", {0, 0}, {4 * u, 2 * u}, {2 * u, u}, {2 * u, 5 * u}, Pt, {2 * u, u}, {}},
      {"beside, near 2^-1000", {0, 0}, {4 * u, 2 * u}, {2 * u, 1.5 * u}, {2 * u, 5 * u}, None, {}, {}},
      {"X of 3 * 2^600", {0, 0}, {s, s}, {0, s}, {s, 0}, Pt, {s / 2, s / 2}, {}},
      {"X of subnormals", {0, 0}, {4e-320, 4e-320}, {0, 4e-320}, {4e-320, 0}, Pt, {2e-320, 2e-320}, {}},
  };
  expect_cases(cases);
}

namespace {

// Whether v is a double nearest to the rational x.
bool nearest(double v, const Rational& x) {
  const Rational err = abs(Rational(v) - x);
  for (double w : {std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)})
    if (std::isfinite(w) && abs(Rational(w) - x) < err) return false;
  return true;
}

double random_double(std::mt19937_64& rng, int lo, int hi) {
  const double m = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
  const double v = std::ldexp(m, std::uniform_int_distribution<int>(lo, hi)(rng));
  return (rng() & 1) ? -v : v;
}

}  // namespace

// Proper crossings at random scales: the point lies in both boxes, and
// wherever rounded arithmetic cannot be trusted it is the exact crossing
// rounded to the nearest doubles.
TEST(Intersect, CrossingPointsOverTheWholeRange) {
  std::mt19937_64 rng(99);
  int crossings = 0;
  for (int i = 0; i < 20000; ++i) {
    const int top = std::uniform_int_distribution<int>(-1074, 1020)(rng);
    const int spread = std::uniform_int_distribution<int>(0, 60)(rng);
    Point2 p[4];
    for (Point2& q : p) q = {random_double(rng, std::max(-1074, top - spread), top), random_double(rng, std::max(-1074, top - spread), top)};
    const auto r = intersect_segments(p[0], p[1], p[2], p[3]);
    if (r.kind != Pt) continue;
    ++crossings;
    for (int k = 0; k < 4; k += 2) {
      EXPECT_GE(r.first.x, std::min(p[k].x, p[k + 1].x));
      EXPECT_LE(r.first.x, std::max(p[k].x, p[k + 1].x));
      EXPECT_GE(r.first.y, std::min(p[k].y, p[k + 1].y));
      EXPECT_LE(r.first.y, std::max(p[k].y, p[k + 1].y));
    }
    // Well inside the range where rounded arithmetic works, GEOS's value
    // stands; far outside it only the exact crossing can be right.
    const bool extreme = std::any_of(std::begin(p), std::end(p), [](Point2 q) {
      return std::fabs(q.x) > 0x1p400 || std::fabs(q.y) > 0x1p400 || std::fabs(q.x) < 0x1p-350 ||
             std::fabs(q.y) < 0x1p-350;
    });
    if (!extreme) continue;
    const Rational ax(p[0].x), ay(p[0].y), bx(p[1].x), by(p[1].y), cx(p[2].x), cy(p[2].y), dx(p[3].x), dy(p[3].y);
    const Rational d0 = (dx - cx) * (ay - cy) - (dy - cy) * (ax - cx);
    const Rational d1 = (dx - cx) * (by - cy) - (dy - cy) * (bx - cx);
    const Rational t = d0 / (d0 - d1);
    const bool endpoint = (r.first.x == p[0].x && r.first.y == p[0].y) || (r.first.x == p[1].x && r.first.y == p[1].y) ||
                          (r.first.x == p[2].x && r.first.y == p[2].y) || (r.first.x == p[3].x && r.first.y == p[3].y);
    if (endpoint) continue;
    std::ostringstream in;
    in << std::hexfloat << p[0].x << " " << p[0].y << " " << p[1].x << " " << p[1].y << " " << p[2].x << " "
       << p[2].y << " " << p[3].x << " " << p[3].y << " gave " << r.first.x << " " << r.first.y;
    ASSERT_TRUE(nearest(r.first.x, ax + t * (bx - ax))) << in.str();
    ASSERT_TRUE(nearest(r.first.y, ay + t * (by - ay))) << in.str();
  }
  EXPECT_GT(crossings, 2000);
}

// The rounding of the exact crossing, ties and subnormal results included.
TEST(Intersect, ExactCrossingRoundsToNearest) {
  using tessark::geom::exact_crossing;
  const double tiny = std::ldexp(1.0, -1074);
  // Crossing at x = 1/3 of a subnormal unit: rounds to 0; at 2/3: to one unit.
  Point2 c = exact_crossing({0, 0}, {tiny, 3 * tiny}, {0, tiny}, {tiny, tiny});
  EXPECT_EQ(c.x, 0.0);
  EXPECT_EQ(c.y, tiny);
  c = exact_crossing({0, 0}, {tiny, 3 * tiny}, {0, 2 * tiny}, {tiny, 2 * tiny});
  EXPECT_EQ(c.x, tiny);
  EXPECT_EQ(c.y, 2 * tiny);
  // Halfway between two doubles: to the even one.
  const double one = 1.0, ulp = std::ldexp(1.0, -52);
  c = exact_crossing({one, 0}, {one + ulp, 2}, {0, 1}, {4, 1});  // x = 1 + ulp / 2
  EXPECT_EQ(c.x, one);
  c = exact_crossing({one + ulp, 0}, {one + 2 * ulp, 2}, {0, 1}, {4, 1});  // x = 1 + 3 ulp / 2
  EXPECT_EQ(c.x, one + 2 * ulp);
  // Negative, near the top of the range.
  const double max = std::numeric_limits<double>::max();
  c = exact_crossing({-max, -max}, {max, max}, {-max, max}, {max, -max});
  EXPECT_EQ(c.x, 0.0);
  EXPECT_EQ(c.y, 0.0);
  c = exact_crossing({-max, -max}, {-max / 2, -max / 4}, {-max, -max / 4}, {-max / 2, -max});
  EXPECT_TRUE(nearest(c.x, Rational(-max) * 3 / 4));  // not representable
  EXPECT_TRUE(nearest(c.y, Rational(-max) * 5 / 8));
}

}  // namespace

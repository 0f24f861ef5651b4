#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "geom/intersect.hpp"

using tessark::geom::IntersectionKind;
using tessark::geom::intersect_segments;
using tessark::geom::Point2;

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

}  // namespace

#include "geom/intersect.hpp"

#include <algorithm>
#include <cmath>

#include <geos/algorithm/LineIntersector.h>
#include <geos/geom/Coordinate.h>

#include "geom/exact.hpp"
#include "geom/orient2d.hpp"

namespace tessark::geom {
namespace {

bool equal2(Point2 p, Point2 q) { return p.x == q.x && p.y == q.y; }

bool finite2(Point2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Closed box of p0-p1 contains q.
bool in_box(Point2 p0, Point2 p1, Point2 q) {
  return q.x >= std::min(p0.x, p1.x) && q.x <= std::max(p0.x, p1.x) && q.y >= std::min(p0.y, p1.y) &&
         q.y <= std::max(p0.y, p1.y);
}

bool boxes_overlap(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  return std::max(b0.x, b1.x) >= std::min(a0.x, a1.x) && std::min(b0.x, b1.x) <= std::max(a0.x, a1.x) &&
         std::max(b0.y, b1.y) >= std::min(a0.y, a1.y) && std::min(b0.y, b1.y) <= std::max(a0.y, a1.y);
}

SegmentIntersection point(Point2 p) { return {IntersectionKind::Point, p, p}; }

SegmentIntersection collinear(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  const bool b0_in_a = in_box(a0, a1, b0), b1_in_a = in_box(a0, a1, b1);
  const bool a0_in_b = in_box(b0, b1, a0), a1_in_b = in_box(b0, b1, a1);
  if (b0_in_a && b1_in_a) return {IntersectionKind::Collinear, b0, b1};
  if (a0_in_b && a1_in_b) return {IntersectionKind::Collinear, a0, a1};
  if ((b0_in_a || b1_in_a) && (a0_in_b || a1_in_b)) {
    const Point2 q = b0_in_a ? b0 : b1;
    const Point2 p = a0_in_b ? a0 : a1;
    if (equal2(q, p)) return point(q);
    return {IntersectionKind::Collinear, q, p};
  }
  return {};
}

// GEOS computes a crossing from products of up to three coordinate
// differences; with every coordinate zero or within this range none of them
// overflows or underflows.
bool geos_safe(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  for (double c : {a0.x, a0.y, a1.x, a1.y, b0.x, b0.y, b1.x, b1.y}) {
    const double m = std::fabs(c);
    if (m != 0.0 && (m < 0x1p-280 || m > 0x1p330)) return false;
  }
  return true;
}

// The crossing point of two segments that cross properly (exact tests say
// so): GEOS's value when it can be trusted and lies in both boxes, else the
// exact crossing rounded to the nearest doubles (which lies in both boxes).
Point2 crossing_point(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  if (geos_safe(a0, a1, b0, b1)) {
    using geos::geom::Coordinate;
    const Coordinate p1(a0.x, a0.y), p2(a1.x, a1.y), q1(b0.x, b0.y), q2(b1.x, b1.y);
    geos::algorithm::LineIntersector li;
    li.computeIntersection(p1, p2, q1, q2);
    // GEOS may classify the pair otherwise (its orientation is not exact).
    if (li.getIntersectionNum() == 1) {
      const Coordinate& c = li.getIntersection(0);
      const Point2 p{c.x, c.y};
      if (in_box(a0, a1, p) && in_box(b0, b1, p)) return p;
    }
  }
  return exact_crossing(a0, a1, b0, b1);
}

}  // namespace

SegmentIntersection intersect_segments(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  // GEOS throws on non-finite input; such segments meet nothing here.
  if (!finite2(a0) || !finite2(a1) || !finite2(b0) || !finite2(b1)) return {};
  if (!boxes_overlap(a0, a1, b0, b1)) return {};

  // Sides of B's ends relative to A, and of A's ends relative to B.
  const int ob0 = orient2d(a0.x, a0.y, a1.x, a1.y, b0.x, b0.y);
  const int ob1 = orient2d(a0.x, a0.y, a1.x, a1.y, b1.x, b1.y);
  if (ob0 * ob1 > 0) return {};
  const int oa0 = orient2d(b0.x, b0.y, b1.x, b1.y, a0.x, a0.y);
  const int oa1 = orient2d(b0.x, b0.y, b1.x, b1.y, a1.x, a1.y);
  if (oa0 * oa1 > 0) return {};

  if (ob0 == 0 && ob1 == 0 && oa0 == 0 && oa1 == 0) return collinear(a0, a1, b0, b1);

  // Not collinear and not separated: the segments meet in one point. An end
  // that is collinear with the other segment is that point.
  if (ob0 == 0 || ob1 == 0 || oa0 == 0 || oa1 == 0) {
    if (equal2(a0, b0) || equal2(a0, b1)) return point(a0);
    if (equal2(a1, b0) || equal2(a1, b1)) return point(a1);
    if (ob0 == 0) return point(b0);
    if (ob1 == 0) return point(b1);
    if (oa0 == 0) return point(a0);
    return point(a1);
  }
  return point(crossing_point(a0, a1, b0, b1));
}

}  // namespace tessark::geom

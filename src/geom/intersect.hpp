// Intersection of two 2-D segments, decided with exact orientation tests
// (exact for every finite input).
#pragma once

#include <cstdint>

#include "geom/polygon2d.hpp"

namespace tessark::geom {

enum class IntersectionKind : uint8_t { None, Point, Collinear };

// Point: `first` is the meeting point. Collinear: the overlap runs from
// `first` to `second` (the two may be equal when a zero-length segment lies
// on the other one).
struct SegmentIntersection {
  IntersectionKind kind = IntersectionKind::None;
  Point2 first;
  Point2 second;
};

// Intersection of segment A (a0-a1) with segment B (b0-b1), A first.
// - Disjoint bounding boxes (closed) give None; so does any non-finite input.
// - Touching at an endpoint of either segment gives that endpoint exactly:
//   a0 if it equals b0 or b1; else a1 if it equals b0 or b1; else b0 if it
//   lies on A; else b1 if it lies on A; else a0 if it lies on B; else a1.
// - A proper crossing gives the computed crossing point, which lies in both
//   boxes: GEOS's value, or the exact crossing rounded to the nearest
//   doubles where GEOS's arithmetic would overflow or underflow.
// - Collinear segments: B (b0, b1) when both its ends lie in A's box; else A
//   (a0, a1) when both its ends lie in B's box; else the overlap from the end
//   of B in A's box to the end of A in B's box (b0 before b1, a0 before a1),
//   a single Point when those ends are equal; else None.
SegmentIntersection intersect_segments(Point2 a0, Point2 a1, Point2 b0, Point2 b1);

}  // namespace tessark::geom

// Exact evaluation on the whole finite double range, for the rare inputs
// that the floating-point paths cannot decide: magnitudes whose products
// overflow, or so small that they underflow. Every double is an integer times
// a power of two, so a handful of them share one scale at which all are
// integers, and big-integer arithmetic is exact there. Slow; callers filter
// first.
#pragma once

#include "geom/polygon2d.hpp"

namespace tessark::geom {

// Sign of (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x), computed exactly.
// REQUIRES: all six values finite.
int exact_orient_sign(double ax, double ay, double bx, double by, double cx, double cy);

// The crossing point of the lines through a0-a1 and b0-b1, each coordinate
// the double nearest to the exact rational value (ties to even). For
// segments that cross, that point lies in both segments' boxes.
// REQUIRES: finite values, lines not parallel.
Point2 exact_crossing(Point2 a0, Point2 a1, Point2 b0, Point2 b1);

}  // namespace tessark::geom

// Exact, adaptive 2-D orientation test.
#pragma once

namespace tessark::geom {

// Relative error bound of the floating-point determinant: when
// |det| >= kOrientErrBound * |detleft + detright| its sign is right.
inline constexpr double kOrientErrBound = 3.3306690621773724e-16;

// Sign of (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x): +1 when a, b, c
// turn counter-clockwise, -1 clockwise, 0 collinear. Exact for all finite
// inputs, however large or small. With a NaN or infinite input the rounded
// determinant decides, and a NaN determinant gives 0.
int orient2d(double ax, double ay, double bx, double by, double cx, double cy);

}  // namespace tessark::geom

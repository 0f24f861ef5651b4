// 2-D values of the geometry layer: the polygon handed to relate and point
// location. No third-party type appears here.
#pragma once

#include <vector>

namespace tessark::geom {

struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

struct Rect {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

using Ring2D = std::vector<Point2>;

// Rings are closed (first point repeated at the end) unless empty.
struct Polygon2D {
  Ring2D exterior;
  std::vector<Ring2D> interiors;
};

}  // namespace tessark::geom

// DE-9IM relate of two polygons.
#pragma once

#include <optional>
#include <string>

#include "geom/polygon2d.hpp"

namespace tessark::geom {

// The nine-character DE-9IM matrix of relate(a, b) ("F", "0", "1", "2" per
// cell, row-major: interior, boundary, exterior of a against those of b), or
// none when a polygon cannot be built (a ring of one to three points) or the
// relate computation fails.
std::optional<std::string> relate_matrix(const Polygon2D& a, const Polygon2D& b);

// Whether a contains b by the pattern T*****FF* (interior/interior not empty,
// exterior of a meets neither the interior nor the boundary of b). When no
// matrix can be computed the answer is false: callers use it to discard
// rings, and a ring is never discarded on a test that did not run.
bool relate_contains(const Polygon2D& a, const Polygon2D& b);

}  // namespace tessark::geom

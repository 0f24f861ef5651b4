// Order of the working list before noding.
#pragma once

#include <vector>

#include "types.hpp"

namespace tessark {

// Orders the working list before noding: start sort, removal of exact
// repeats of the previous segment, then Z-order of the start points. Ties in
// either sort keep their earlier order.
std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines);

}  // namespace tessark

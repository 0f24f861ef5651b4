// Order of the working list before noding.
#pragma once

#include <cstddef>
#include <vector>

#include "types.hpp"
#include "utils/parallel.hpp"

namespace tessark {

// Exact repeat: all six coordinates equal under IEEE equality, line id
// ignored.
inline bool same_coords(const Line3D& a, const Line3D& b) {
  return a.start.x == b.start.x && a.start.y == b.start.y && a.start.z == b.start.z && a.end.x == b.end.x &&
         a.end.y == b.end.y && a.end.z == b.end.z;
}

// out = lines[index_of(i)] for i in [0, n), without each segment that
// repeats the one before it in that order. A repeat has no NaN, so equality
// with the predecessor is equality with the last segment kept: a run of
// repeats keeps its first. Runs in parallel chunks, order preserved.
template <class IndexOf>
void gather_without_repeats(const std::vector<Line3D>& lines, size_t n, IndexOf&& index_of,
                            std::vector<Line3D>& out) {
  parallel::concat_chunks(n, size_t{1} << 14, out, [&](size_t b, size_t e, std::vector<Line3D>& part) {
    part.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
      const Line3D& s = lines[index_of(i)];
      if (i > 0 && same_coords(s, lines[index_of(i - 1)])) continue;
      part.push_back(s);
    }
  });
}

// Orders the working list before noding: start sort, removal of exact
// repeats of the previous segment, then Z-order of the start points. Ties in
// either sort keep their earlier order.
std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines);

}  // namespace tessark

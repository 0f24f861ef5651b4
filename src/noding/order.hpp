// Order of the working list before noding.
#pragma once

#include <algorithm>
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
// repeats keeps its first. Fixed chunks count what they keep, then write it
// straight to its place in `out` (storage reused), all in parallel.
template <class IndexOf>
void gather_without_repeats(const std::vector<Line3D>& lines, size_t n, IndexOf&& index_of,
                            std::vector<Line3D>& out) {
  constexpr size_t kChunk = size_t{1} << 14;
  const auto repeat = [&](size_t i) { return i > 0 && same_coords(lines[index_of(i)], lines[index_of(i - 1)]); };
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<size_t> at(chunks + 1, 0);
  parallel::for_each_index(chunks, [&](size_t c) {
    size_t kept = 0;
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) kept += !repeat(i);
    at[c + 1] = kept;
  }, 1);
  for (size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
  parallel::resize_for_overwrite(out, at[chunks]);
  parallel::for_each_index(chunks, [&](size_t c) {
    size_t k = at[c];
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i)
      if (!repeat(i)) out[k++] = lines[index_of(i)];
  }, 1);
}

// Orders the working list before noding: start sort, removal of exact
// repeats of the previous segment, then Z-order of the start points. Ties in
// either sort keep their earlier order.
std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines);

}  // namespace tessark

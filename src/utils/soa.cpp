/*
 * Builds the bounding boxes of a segment list as four padded arrays and tests one query box
 * against four consecutive entries at once. `from_lines` fills entries 0 .. n-1 in parallel and
 * sets every padding entry to NaN, so a block read by `box_mask4` never reports a padded lane.
 * With SSE2 the mask comes from two two-lane compares; otherwise it falls back to the scalar loop.
 * The scalar form gives the same bits and is the reference for the vector form.
 */
#include "utils/soa.hpp"

#include <algorithm>
#include <limits>

#include "utils/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark {

SoALines SoALines::from_lines(std::span<const Line3D> lines) {
  const size_t n = lines.size();
  // Rounds up to a multiple of four: n = 5 gives 8, n = 8 stays 8, and n = 0 gives 0, so an empty
  // list has no block to read.
  const size_t padded = (n + 3) / 4 * 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SoALines s;
  for (parallel::Buffer<double>* a : {&s.min_x, &s.min_y, &s.max_x, &s.max_y}) {
    parallel::resize_for_overwrite(*a, padded);
    // The padding entries are written as NaN before any box is stored. A padded lane then fails
    // every ordered compare and never sets a mask bit.
    std::fill(a->begin() + static_cast<std::ptrdiff_t>(n), a->end(), nan);
  }
  // Each index is written by exactly one range, and the four arrays are already sized, so the
  // ranges write disjoint entries without locking.
  parallel::for_range(n, [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const Box b = segment_box(lines[i]);
      s.min_x[i] = b.min_x;
      s.min_y[i] = b.min_y;
      s.max_x[i] = b.max_x;
      s.max_y[i] = b.max_y;
    }
  }, size_t{1} << 14);
  return s;
}

unsigned box_mask4_scalar(const SoALines& s, size_t j0, const Box& a) {
  unsigned mask = 0;
  for (unsigned m = 0; m < 4; ++m) {
    const size_t j = j0 + m;
    // A NaN entry makes every comparison false, so padded lanes leave their bit clear here just as
    // they do in the vector form.
    if (boxes_overlap(a.min_x, a.min_y, a.max_x, a.max_y, s.min_x[j], s.min_y[j], s.max_x[j], s.max_y[j]))
      mask |= 1u << m;
  }
  return mask;
}

#if defined(__SSE2__)
namespace {

// Two lanes of the four conditions; ordered compares are false on NaN.
inline int mask2(const SoALines& s, size_t j, __m128d amin_x, __m128d amin_y, __m128d amax_x,
                 __m128d amax_y) {
  const __m128d bmin_x = _mm_loadu_pd(s.min_x.data() + j);
  const __m128d bmin_y = _mm_loadu_pd(s.min_y.data() + j);
  const __m128d bmax_x = _mm_loadu_pd(s.max_x.data() + j);
  const __m128d bmax_y = _mm_loadu_pd(s.max_y.data() + j);
  // The same four closed-interval conditions as `boxes_overlap`, two lanes at a time; a lane's bit
  // is set only when all four compares hold.
  const __m128d c = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(bmax_x, amin_x), _mm_cmple_pd(bmin_x, amax_x)),
                               _mm_and_pd(_mm_cmpge_pd(bmax_y, amin_y), _mm_cmple_pd(bmin_y, amax_y)));
  return _mm_movemask_pd(c);
}

}  // namespace

unsigned box_mask4(const SoALines& s, size_t j0, const Box& a) {
  const __m128d amin_x = _mm_set1_pd(a.min_x), amin_y = _mm_set1_pd(a.min_y);
  const __m128d amax_x = _mm_set1_pd(a.max_x), amax_y = _mm_set1_pd(a.max_y);
  const int lo = mask2(s, j0, amin_x, amin_y, amax_x, amax_y);
  // Entries j0+2 and j0+3 give bits 0 and 1 of `hi`, which the shift moves to mask bits 2 and 3.
  const int hi = mask2(s, j0 + 2, amin_x, amin_y, amax_x, amax_y);
  return static_cast<unsigned>(lo | (hi << 2));
}
#else
unsigned box_mask4(const SoALines& s, size_t j0, const Box& a) { return box_mask4_scalar(s, j0, a); }
#endif

}  // namespace tessark

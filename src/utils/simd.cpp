#include "utils/simd.hpp"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark {

SimdRing SimdRing::new_3d(std::span<const Coord3D> ring) {
  SimdRing out;
  out.assign_3d(ring);
  return out;
}

void SimdRing::assign_3d(std::span<const Coord3D> ring) {
  xs.clear();
  ys.clear();
  const size_t n = ring.size();
  len = n;
  if (n == 0) return;
  const size_t m = (n + 3) / 4 * 4;
  xs.reserve(m);
  ys.reserve(m);
  for (const Coord3D& c : ring) {
    xs.push_back(c.x);
    ys.push_back(c.y);
  }
  xs.resize(m, ring.back().x);
  ys.resize(m, ring.back().y);
}

bool SimdRing::contains_scalar(double px, double py) const {
  if (len < 2) return false;
  uint64_t crossings = 0;
  for (uint64_t i = 0; i + 1 < len; ++i)
    crossings += edge_crosses(xs[i], ys[i], xs[i + 1], ys[i + 1], px, py) ? 1 : 0;
  return (crossings & 1) != 0;
}

bool ring_contains(std::span<const Coord3D> ring, double px, double py) {
  if (ring.size() < 2) return false;
  uint64_t crossings = 0;
  for (size_t i = 0; i + 1 < ring.size(); ++i)
    crossings += edge_crosses(ring[i].x, ring[i].y, ring[i + 1].x, ring[i + 1].y, px, py) ? 1 : 0;
  return (crossings & 1) != 0;
}

#if defined(__SSE2__)
namespace {

// Lanes (bit per lane) of the two edges starting at y[0], y[1] that have
// exactly one endpoint strictly above py.
inline __m128d straddle2(const double* y, __m128d vpy) {
  return _mm_xor_pd(_mm_cmpgt_pd(_mm_loadu_pd(y), vpy), _mm_cmpgt_pd(_mm_loadu_pd(y + 1), vpy));
}

// Crossing mask of the two edges starting at x[0], x[1], given their straddle
// lanes. Each lane computes exactly the scalar expression, in the same order;
// a division by zero only happens in lanes whose straddle test is false.
inline int crossing_mask2(const double* x, const double* y, __m128d straddle, __m128d vpx, __m128d vpy) {
  const __m128d x0 = _mm_loadu_pd(x);
  const __m128d x1 = _mm_loadu_pd(x + 1);
  const __m128d y0 = _mm_loadu_pd(y);
  const __m128d y1 = _mm_loadu_pd(y + 1);
  const __m128d t = _mm_div_pd(_mm_mul_pd(_mm_sub_pd(vpy, y0), _mm_sub_pd(x1, x0)), _mm_sub_pd(y1, y0));
  const __m128d left = _mm_cmplt_pd(vpx, _mm_add_pd(x0, t));
  return _mm_movemask_pd(_mm_and_pd(straddle, left));
}

}  // namespace
#endif

bool SimdRing::contains(double px, double py) const { return SimdRingView(*this).contains(px, py); }

bool SimdRingView::contains(double px, double py) const {
  if (len < 2) return false;
  const uint64_t edges = len - 1;
  const double* x = xs;
  const double* y = ys;
  uint64_t crossings = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  // Four edges per step need points i .. i+4, all real points.
  const __m128d vpx = _mm_set1_pd(px);
  const __m128d vpy = _mm_set1_pd(py);
  for (; i + 4 <= edges; i += 4) {
    const __m128d lo = straddle2(y + i, vpy);
    const __m128d hi = straddle2(y + i + 2, vpy);
    // Most edges of a ring lie wholly above or below the point: skip the
    // divisions when none of the four straddles it.
    if ((_mm_movemask_pd(lo) | _mm_movemask_pd(hi)) == 0) continue;
    const int mask = crossing_mask2(x + i, y + i, lo, vpx, vpy) | (crossing_mask2(x + i + 2, y + i + 2, hi, vpx, vpy) << 2);
    crossings += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < edges; ++i) crossings += edge_crosses(x[i], y[i], x[i + 1], y[i + 1], px, py) ? 1 : 0;
  return (crossings & 1) != 0;
}

}  // namespace tessark

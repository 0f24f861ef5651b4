#include "geom/orient2d.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "geom/exact.hpp"

namespace tessark::geom {

namespace {

// Absolute error allowance for products that underflow (a few units of the
// smallest subnormal).
constexpr double kUnderflowMargin = 0x1p-1070;

// Error-free transformations (Knuth two-sum, Dekker/Veltkamp product); they
// need every operation rounded on its own, which -ffp-contract=off ensures.
inline void two_sum(double a, double b, double& s, double& err) {
  s = a + b;
  const double bv = s - a;
  const double av = s - bv;
  err = (a - av) + (b - bv);
}

inline void split(double a, double& hi, double& lo) {
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  const double c = splitter * a;
  const double big = c - a;
  hi = c - big;
  lo = a - hi;
}

inline void two_product(double a, double b, double& p, double& err) {
  p = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  err = alo * blo - (((p - ahi * bhi) - alo * bhi) - ahi * blo);
}

// Adds b to the non-overlapping expansion e[0..n) (increasing magnitude),
// dropping zero components; returns the new length.
int grow_expansion(double* e, int n, double b) {
  double q = b;
  int out = 0;
  for (int i = 0; i < n; ++i) {
    double s, err;
    two_sum(q, e[i], s, err);
    q = s;
    if (err != 0.0) e[out++] = err;
  }
  if (q != 0.0) e[out++] = q;
  return out;
}

int exact_sign(double ax, double ay, double bx, double by, double cx, double cy) {
  // det = ax*by - ax*cy - cx*by - ay*bx + ay*cx + cy*bx, every product split
  // into an exact pair and all twelve parts summed without rounding.
  const double terms[6][2] = {{ax, by}, {-ax, cy}, {-cx, by}, {-ay, bx}, {ay, cx}, {cy, bx}};
  double e[16];
  int n = 0;
  for (const auto& t : terms) {
    double p, err;
    two_product(t[0], t[1], p, err);
    n = grow_expansion(e, n, err);
    n = grow_expansion(e, n, p);
  }
  if (n == 0) return 0;
  const double top = e[n - 1];  // largest magnitude component decides the sign
  return top > 0.0 ? 1 : (top < 0.0 ? -1 : 0);
}

// Whether the expansion arithmetic above is exact for these values: its
// products neither overflow (nor does the splitting) nor lose bits below the
// subnormal range.
bool expansion_safe(const double (&v)[6]) {
  for (double c : v) {
    const double m = std::fabs(c);
    if (m > 0x1p500 || (m != 0.0 && m < 0x1p-480)) return false;
  }
  return true;
}

// The filter could not decide: an exact evaluation. Non-finite input keeps
// the plain floating-point answer (a NaN determinant is 0).
[[gnu::noinline]] int orient2d_slow(double ax, double ay, double bx, double by, double cx, double cy) {
  const double v[6] = {ax, ay, bx, by, cx, cy};
  if (!std::all_of(std::begin(v), std::end(v), [](double c) { return std::isfinite(c); })) {
    const double detleft = (ax - cx) * (by - cy);
    const double detright = (ay - cy) * (bx - cx);
    const double det = detleft - detright;
    if (std::isnan(det)) return 0;
    if (std::fabs(det) >= kOrientErrBound * std::fabs(detleft + detright)) return det > 0.0 ? 1 : (det < 0.0 ? -1 : 0);
    return exact_sign(ax, ay, bx, by, cx, cy);
  }
  if (expansion_safe(v)) return exact_sign(ax, ay, bx, by, cx, cy);
  return exact_orient_sign(ax, ay, bx, by, cx, cy);
}

}  // namespace

int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  const double detleft = (ax - cx) * (by - cy);
  const double detright = (ay - cy) * (bx - cx);
  const double det = detleft - detright;
  // Differences of doubles are exact when they are subnormal, but a product
  // that underflows is off by up to half the smallest subnormal: the margin
  // covers that. An overflow makes the bound infinite or NaN, which fails
  // the test, as does a NaN determinant.
  if (std::fabs(det) > kOrientErrBound * std::fabs(detleft + detright) + kUnderflowMargin)
    return det > 0.0 ? 1 : -1;
  // Both products have a zero factor (points on an axis-parallel line, or a
  // repeated point): exactly collinear.
  if ((ax == cx || by == cy) && (ay == cy || bx == cx)) return 0;
  return orient2d_slow(ax, ay, bx, by, cx, cy);
}

}  // namespace tessark::geom

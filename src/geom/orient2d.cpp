#include "geom/orient2d.hpp"

#include <cmath>

namespace tessark::geom {

namespace {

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

}  // namespace

int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  const double detleft = (ax - cx) * (by - cy);
  const double detright = (ay - cy) * (bx - cx);
  const double det = detleft - detright;
  if (std::isnan(det)) return 0;
  if (std::fabs(det) >= kOrientErrBound * std::fabs(detleft + detright)) {
    return det > 0.0 ? 1 : (det < 0.0 ? -1 : 0);
  }
  return exact_sign(ax, ay, bx, by, cx, cy);
}

}  // namespace tessark::geom

#include "geom/exact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

namespace tessark::geom {
namespace {

using Int = boost::multiprecision::cpp_int;

// Writes v[i] = out[i] * 2^scale exactly and returns scale. A double is a
// 53-bit integer times 2^e (subnormals too); trailing zero bits are moved
// into the exponent so the integers stay short.
template <size_t N>
long to_integers(const double (&v)[N], Int (&out)[N]) {
  int64_t mant[N];
  long exp[N];
  long scale = std::numeric_limits<long>::max();
  for (size_t i = 0; i < N; ++i) {
    mant[i] = 0;
    exp[i] = 0;
    if (v[i] == 0.0) continue;
    int e = 0;
    const double f = std::frexp(v[i], &e);  // |f| in [0.5, 1)
    mant[i] = static_cast<int64_t>(std::ldexp(f, 53));
    exp[i] = e - 53;
    const int tz = std::countr_zero(static_cast<uint64_t>(mant[i] < 0 ? -mant[i] : mant[i]));
    mant[i] /= int64_t{1} << tz;
    exp[i] += tz;
    scale = std::min(scale, exp[i]);
  }
  if (scale == std::numeric_limits<long>::max()) scale = 0;
  for (size_t i = 0; i < N; ++i) {
    out[i] = mant[i];
    if (mant[i] != 0) out[i] <<= static_cast<unsigned>(exp[i] - scale);
  }
  return scale;
}

// The double nearest to num / den * 2^exp2 (ties to even, subnormals
// included). REQUIRES: den != 0.
double round_ratio(Int num, Int den, long exp2) {
  if (num == 0) return 0.0;
  bool negative = false;
  if (num < 0) {
    num = -num;
    negative = true;
  }
  if (den < 0) {
    den = -den;
    negative = !negative;
  }
  // q = floor(num * 2^s / den) holds 55 or 56 bits: the 53 kept, a rounding
  // bit and more; the remainder says whether anything lies below q.
  const long s = 55 - (static_cast<long>(msb(num)) - static_cast<long>(msb(den)));
  Int q, r;
  if (s >= 0)
    divide_qr(Int(num << static_cast<unsigned>(s)), den, q, r);
  else
    divide_qr(num, Int(den << static_cast<unsigned>(-s)), q, r);
  const long q_exp = exp2 - s;  // the value is (q + r / den) * 2^q_exp
  const long top = static_cast<long>(msb(q)) + q_exp;
  const long ulp_exp = std::max(top - 52, -1074L);
  const long drop = ulp_exp - q_exp;  // at least 2
  Int kept = q >> static_cast<unsigned>(drop);
  const Int rest = q - (kept << static_cast<unsigned>(drop));
  const Int half = Int(1) << static_cast<unsigned>(drop - 1);
  if (rest > half || (rest == half && (r != 0 || bit_test(kept, 0)))) ++kept;
  const double value = std::ldexp(kept.convert_to<double>(), static_cast<int>(ulp_exp));  // kept <= 2^53: exact
  return negative ? -value : value;
}

}  // namespace

int exact_orient_sign(double ax, double ay, double bx, double by, double cx, double cy) {
  const double v[6] = {ax, ay, bx, by, cx, cy};
  Int n[6];
  to_integers(v, n);
  const Int det = (n[0] - n[4]) * (n[3] - n[5]) - (n[1] - n[5]) * (n[2] - n[4]);
  return det.sign();
}

Point2 exact_crossing(Point2 a0, Point2 a1, Point2 b0, Point2 b1) {
  const double v[8] = {a0.x, a0.y, a1.x, a1.y, b0.x, b0.y, b1.x, b1.y};
  Int n[8];
  const long scale = to_integers(v, n);
  const Int &a0x = n[0], &a0y = n[1], &a1x = n[2], &a1y = n[3], &b0x = n[4], &b0y = n[5];
  const Int bx = n[6] - b0x, by = n[7] - b0y;
  // Sides of a0 and a1 relative to B (twice the signed triangle areas); the
  // crossing lies at t = d0 / (d0 - d1) along A.
  const Int d0 = bx * (a0y - b0y) - by * (a0x - b0x);
  const Int d1 = bx * (a1y - b0y) - by * (a1x - b0x);
  const Int den = d0 - d1;
  return {round_ratio(a1x * d0 - a0x * d1, den, scale), round_ratio(a1y * d0 - a0y * d1, den, scale)};
}

}  // namespace tessark::geom

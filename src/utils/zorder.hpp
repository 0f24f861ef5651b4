// Z-order key of a point: the upper 32 bits of the order-preserving images of
// x and y, interleaved (x in the even bits, y in the odd bits).
#pragma once

#include <bit>
#include <cstdint>

namespace tessark {

// Maps the IEEE bits of v to an unsigned integer with the IEEE total order
// (-0.0 below +0.0).
inline uint64_t total_order_image(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) ? ~b : (b ^ 0x8000000000000000ull);
}

// The double whose image under total_order_image is `image`.
inline double from_total_order_image(uint64_t image) {
  return std::bit_cast<double>((image >> 63) ? (image ^ 0x8000000000000000ull) : ~image);
}

inline uint64_t spread_bits(uint64_t h) {
  h = (h | (h << 16)) & 0x0000FFFF0000FFFFull;
  h = (h | (h << 8)) & 0x00FF00FF00FF00FFull;
  h = (h | (h << 4)) & 0x0F0F0F0F0F0F0F0Full;
  h = (h | (h << 2)) & 0x3333333333333333ull;
  h = (h | (h << 1)) & 0x5555555555555555ull;
  return h;
}

// The inverse of spread_bits: the even bits of h, packed into the low half.
inline uint64_t compact_bits(uint64_t h) {
  h &= 0x5555555555555555ull;
  h = (h | (h >> 1)) & 0x3333333333333333ull;
  h = (h | (h >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  h = (h | (h >> 4)) & 0x00FF00FF00FF00FFull;
  h = (h | (h >> 8)) & 0x0000FFFF0000FFFFull;
  h = (h | (h >> 16)) & 0x00000000FFFFFFFFull;
  return h;
}

inline uint64_t zorder_key(double x, double y) {
  return spread_bits(total_order_image(x) >> 32) | (spread_bits(total_order_image(y) >> 32) << 1);
}

// Less-than of the IEEE total order (-0.0 before +0.0, NaN ordered).
inline bool total_less(double a, double b) { return total_order_image(a) < total_order_image(b); }

}  // namespace tessark

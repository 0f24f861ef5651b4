// Bounding boxes of a segment list as four parallel arrays, tested four
// boxes at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "types.hpp"
#include "utils/parallel.hpp"

namespace tessark {

// Box of segment i in entry i. The arrays are padded with NaN entries to a
// multiple of 4, so every block of four starting at a multiple of 4 is
// readable; a NaN entry overlaps nothing.
struct SoALines {
  parallel::Buffer<double> min_x;
  parallel::Buffer<double> min_y;
  parallel::Buffer<double> max_x;
  parallel::Buffer<double> max_y;

  static SoALines from_lines(std::span<const Line3D> lines);

  size_t padded_size() const { return min_x.size(); }
};

// Closed boxes (a touching edge or corner overlaps); false when any operand
// is NaN.
inline bool boxes_overlap(double a_min_x, double a_min_y, double a_max_x, double a_max_y, double b_min_x,
                          double b_min_y, double b_max_x, double b_max_y) {
  return b_max_x >= a_min_x && b_min_x <= a_max_x && b_max_y >= a_min_y && b_min_y <= a_max_y;
}

// Box of one segment (a NaN coordinate is ignored if the other is a number).
struct Box {
  double min_x, min_y, max_x, max_y;
};

inline Box segment_box(const Line3D& s) {
  return {std::fmin(s.start.x, s.end.x), std::fmin(s.start.y, s.end.y), std::fmax(s.start.x, s.end.x),
          std::fmax(s.start.y, s.end.y)};
}

inline bool boxes_overlap(const Box& a, const Box& b) {
  return boxes_overlap(a.min_x, a.min_y, a.max_x, a.max_y, b.min_x, b.min_y, b.max_x, b.max_y);
}

inline bool boxes_overlap(const SoALines& s, size_t i, size_t j) {
  return boxes_overlap(s.min_x[i], s.min_y[i], s.max_x[i], s.max_y[i], s.min_x[j], s.min_y[j], s.max_x[j],
                       s.max_y[j]);
}

// Lane m of the result is set when entry j0 + m overlaps box a; j0 must be a
// multiple of 4 below padded_size().
unsigned box_mask4(const SoALines& s, size_t j0, const Box& a);

// The same mask from four scalar tests (reference for the vector form).
unsigned box_mask4_scalar(const SoALines& s, size_t j0, const Box& a);

}  // namespace tessark

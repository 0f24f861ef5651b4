/*
 * Finds the split events of a segment list by testing each segment against every later one, only
 * where their boxes overlap; the later segments are screened four at a time through the padded box
 * arrays built once per search. all_pairs_search can first count that work in its own scalar pass,
 * then runs the same search.
 */
#include "noding/all_pairs.hpp"

#include <algorithm>
#include <bit>

namespace tessark {

void SnapNoder::check_intersection_simd(size_t i, std::span<const Line3D> lines, const SoALines& boxes,
                                        std::vector<SplitEvent>& out) const {
  const size_t n = lines.size();
  const Line3D& a = lines[i];
  const Box box_a = segment_box(a);
  const auto test = [&](size_t j) {
    record_splits(intersect_lines(a, lines[j]), i, a, j, lines[j], out);
  };
  // Scalar head up to the next multiple of 4, then blocks of four.
  const size_t block0 = i / 4 * 4 + 4;
  for (size_t j = i + 1; j < std::min(n, block0); ++j) {
    if (boxes_overlap(box_a, segment_box(lines[j]))) test(j);
  }
  for (size_t j0 = block0; j0 < boxes.padded_size(); j0 += 4) {
    unsigned mask = box_mask4(boxes, j0, box_a);
    while (mask) {
      const size_t j = j0 + static_cast<size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      // Lanes past n are padding and hold no segment.
      if (j >= n || j <= i) continue;
      test(j);
    }
  }
}

std::vector<SplitEvent> SnapNoder::find_splits_simd(std::span<const Line3D> lines) const {
  const SoALines boxes = SoALines::from_lines(lines);
  std::vector<SplitEvent> events;
  for (size_t i = 0; i < lines.size(); ++i) check_intersection_simd(i, lines, boxes, events);
  return events;
}

std::vector<SplitEvent> all_pairs_search(const SnapNoder& noder, std::span<const Line3D> lines,
                                         NodingWorkStats* stats) {
  if (stats) {
    const uint64_t n = lines.size();
    uint64_t overlapping = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Box a = segment_box(lines[i]);
      for (size_t j = i + 1; j < lines.size(); ++j) overlapping += boxes_overlap(a, segment_box(lines[j]));
    }
    // For n = 4 this gives 6 pairs; the n > 0 test keeps n - 1 from wrapping when the list is
    // empty.
    const uint64_t pairs = n * (n > 0 ? n - 1 : 0) / 2;
    stats->candidate_pairs += pairs;
    stats->exact_intersection_calls += overlapping;
    stats->aabb_rejections += pairs - overlapping;
  }
  return noder.find_splits_simd(lines);
}

}  // namespace tessark

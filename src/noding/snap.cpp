#include "noding/snap.hpp"

namespace tessark {

// Pass-through until the noder lands: the segments go on unchanged and no
// iteration is recorded.
std::vector<Line3D> SnapNoder::node_impl(std::vector<Line3D> lines, std::vector<NodingIteration>*,
                                         NodingWorkStats*) const {
  return lines;
}

std::vector<Line3D> SnapNoder::pre_snap_to_reference_vertices(const std::vector<Line3D>& lines, double) {
  return lines;
}

std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines) { return lines; }

}  // namespace tessark

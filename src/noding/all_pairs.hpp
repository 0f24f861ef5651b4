// The all-pairs candidate search of one noding iteration (small lists).
#pragma once

#include <span>
#include <vector>

#include "noding/snap.hpp"

namespace tessark {

// Events of every pair whose boxes overlap; with `stats` given, first counts
// all n(n-1)/2 pairs as box rejections or exact intersection calls.
std::vector<SplitEvent> all_pairs_search(const SnapNoder& noder, std::span<const Line3D> lines,
                                         NodingWorkStats* stats);

}  // namespace tessark

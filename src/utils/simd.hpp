// Four-lane crossing test of a ring: the hot loop of containment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "types.hpp"

namespace tessark {

// A ring laid out for the crossing test: flat x and y arrays padded to a
// multiple of four by repeating the last point. The padding is never read by
// `contains`; it only keeps the layout uniform.
struct SimdRing {
  std::vector<double> xs;
  std::vector<double> ys;
  uint64_t len = 0;  // real points, before padding

  // z is dropped. An empty ring allocates nothing.
  static SimdRing new_3d(std::span<const Coord3D> ring);

  // The same layout, refilled in place: keeps the storage of an earlier ring
  // so that scratch rings are not reallocated.
  void assign_3d(std::span<const Coord3D> ring);

  // Even-odd crossing rule over the edges (i, i+1), i = 0 .. len-2; no
  // closing edge is added. False below two points.
  bool contains(double px, double py) const;

  // The same answer, one edge at a time; the reference of the vector form.
  bool contains_scalar(double px, double py) const;
};

// The same layout held elsewhere, for example many rings in one shared pair
// of arrays: `len` real points at `xs` and `ys`.
struct SimdRingView {
  const double* xs = nullptr;
  const double* ys = nullptr;
  uint64_t len = 0;

  SimdRingView() = default;
  SimdRingView(const double* x, const double* y, uint64_t n) : xs(x), ys(y), len(n) {}
  // Implicit: whatever takes a view also takes a ring.
  SimdRingView(const SimdRing& ring) : xs(ring.xs.data()), ys(ring.ys.data()), len(ring.len) {}

  // SimdRing::contains of the viewed ring.
  bool contains(double px, double py) const;
};

// SimdRing::contains of `ring` read where it lies (z skipped), one edge at a
// time: for a ring tested once or twice, cheaper than laying it out first.
bool ring_contains(std::span<const Coord3D> ring, double px, double py);

// Whether edge (x0, y0)-(x1, y1) crosses the rightward ray from (px, py):
// exactly one endpoint strictly above py, and px strictly left of the edge
// at height py. Comparisons with NaN are false.
inline bool edge_crosses(double x0, double y0, double x1, double y1, double px, double py) {
  return ((y0 > py) != (y1 > py)) && (px < x0 + (py - y0) * (x1 - x0) / (y1 - y0));
}

}  // namespace tessark

// Point location in a polygon through an interval index over the y-extents
// of its edges.
#pragma once

#include <cstdint>
#include <memory>

#include "geom/polygon2d.hpp"

namespace tessark::geom {

enum class Location : uint8_t { Interior, Boundary, Exterior };

// Built once, then read-only: `locate` may be called from many threads. The
// constructor builds the whole index (and runs one warm-up query), so no
// lazy state is left for concurrent callers.
class IntervalLocator {
 public:
  // A polygon the geometry layer cannot represent (an unclosed ring, a ring
  // of one to three points, non-finite values it rejects) gives a locator
  // without edges.
  explicit IntervalLocator(const Polygon2D& polygon);
  IntervalLocator(IntervalLocator&&) noexcept;
  IntervalLocator& operator=(IntervalLocator&&) noexcept;
  ~IntervalLocator();

  bool has_edges() const { return impl_ != nullptr; }

  // Location of (x, y); Exterior when the locator has no edges.
  Location locate(double x, double y) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessark::geom

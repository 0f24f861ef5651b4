#include "geom/locate.hpp"

#include <exception>
#include <new>

#include <geos/algorithm/locate/IndexedPointInAreaLocator.h>
#include <geos/geom/Coordinate.h>
#include <geos/geom/Location.h>

#include "geom/geos_convert.hpp"

namespace tessark::geom {

// Members are released in reverse order: locator, polygon, then factory.
struct IntervalLocator::Impl {
  geos::geom::GeometryFactory::Ptr factory;
  std::unique_ptr<geos::geom::Polygon> polygon;  // the locator refers to it
  std::unique_ptr<geos::algorithm::locate::IndexedPointInAreaLocator> locator;
};

IntervalLocator::IntervalLocator(const Polygon2D& polygon) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->factory = make_geos_factory();
    impl->polygon = to_geos_polygon(*impl->factory, polygon);
    if (impl->polygon->isEmpty()) return;
    impl->locator = std::make_unique<geos::algorithm::locate::IndexedPointInAreaLocator>(*impl->polygon);
    // The library builds its index on the first query, without a lock; this
    // query builds it here, before any other thread can reach the locator.
    const geos::geom::Coordinate warm_up(polygon.exterior.front().x, polygon.exterior.front().y);
    impl->locator->locate(&warm_up);
    impl_ = std::move(impl);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    impl_.reset();  // no edges: callers fall back to their own test
  }
}

IntervalLocator::IntervalLocator(IntervalLocator&&) noexcept = default;
IntervalLocator& IntervalLocator::operator=(IntervalLocator&&) noexcept = default;
IntervalLocator::~IntervalLocator() = default;

Location IntervalLocator::locate(double x, double y) const {
  if (!impl_) return Location::Exterior;
  const geos::geom::Coordinate p(x, y);
  switch (impl_->locator->locate(&p)) {
    case geos::geom::Location::INTERIOR:
      return Location::Interior;
    case geos::geom::Location::BOUNDARY:
      return Location::Boundary;
    default:
      return Location::Exterior;
  }
}

}  // namespace tessark::geom

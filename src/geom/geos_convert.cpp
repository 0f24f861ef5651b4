/*
 * Turns a 2-D polygon into a GEOS polygon: each ring's points are copied in order into GEOS
 * coordinates and made a linear ring by the given factory, and the shell and holes are then moved
 * into one polygon that owns them.
 */
#include "geom/geos_convert.hpp"

#include <utility>
#include <vector>

#include <geos/geom/Coordinate.h>
#include <geos/geom/LinearRing.h>

namespace tessark::geom {

namespace {

std::unique_ptr<geos::geom::LinearRing> to_geos_ring(const geos::geom::GeometryFactory& factory,
                                                      const Ring2D& ring) {
  std::vector<geos::geom::Coordinate> coords;
  coords.reserve(ring.size());
  for (const Point2& p : ring) coords.emplace_back(p.x, p.y);
  // The factory checks the ring here, so an unclosed or too-short ring throws from this call.
  return factory.createLinearRing(std::move(coords));
}

}  // namespace

geos::geom::GeometryFactory::Ptr make_geos_factory() { return geos::geom::GeometryFactory::create(); }

std::unique_ptr<geos::geom::Polygon> to_geos_polygon(const geos::geom::GeometryFactory& factory,
                                                     const Polygon2D& polygon) {
  auto shell = to_geos_ring(factory, polygon.exterior);
  std::vector<std::unique_ptr<geos::geom::LinearRing>> holes;
  holes.reserve(polygon.interiors.size());
  // Holes keep the order of the input interiors.
  for (const Ring2D& hole : polygon.interiors) holes.push_back(to_geos_ring(factory, hole));
  return factory.createPolygon(std::move(shell), std::move(holes));
}

}  // namespace tessark::geom

// Private to the geometry layer: our 2-D polygon as a GEOS polygon.
#pragma once

#include <memory>

#include <geos/geom/GeometryFactory.h>
#include <geos/geom/Polygon.h>

#include "geom/polygon2d.hpp"

namespace tessark::geom {

// A factory of one's own: the library's factories count their geometries
// without synchronisation, so geometries built on different threads must not
// share one. It must outlive the geometries it makes.
geos::geom::GeometryFactory::Ptr make_geos_factory();

// Throws a GEOS exception when a ring cannot be represented.
std::unique_ptr<geos::geom::Polygon> to_geos_polygon(const geos::geom::GeometryFactory& factory,
                                                     const Polygon2D& polygon);

}  // namespace tessark::geom

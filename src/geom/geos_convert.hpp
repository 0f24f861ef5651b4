// Private to the geometry layer: our 2-D polygon as a GEOS polygon.
#pragma once

#include <memory>

#include <geos/geom/GeometryFactory.h>
#include <geos/geom/Polygon.h>

#include "geom/polygon2d.hpp"

namespace tessark::geom {

const geos::geom::GeometryFactory& geos_factory();

// Throws a GEOS exception when a ring cannot be represented.
std::unique_ptr<geos::geom::Polygon> to_geos_polygon(const Polygon2D& polygon);

}  // namespace tessark::geom

// GEOS's polygonizer as a comparison peer for tests and benchmarks (only
// they link GEOS directly).
#pragma once

#include <memory>
#include <vector>

#include <geos/geom/Coordinate.h>
#include <geos/geom/GeometryFactory.h>
#include <geos/geom/LineString.h>
#include <geos/geom/Polygon.h>
#include <geos/operation/polygonize/Polygonizer.h>

#include "types.hpp"

namespace fixtures {

// One GEOS line string per segment (z dropped).
inline std::vector<std::unique_ptr<geos::geom::LineString>> geos_lines(const geos::geom::GeometryFactory& factory,
                                                                       const std::vector<tessark::Line3D>& lines) {
  std::vector<std::unique_ptr<geos::geom::LineString>> out;
  out.reserve(lines.size());
  for (const tessark::Line3D& l : lines) {
    std::vector<geos::geom::Coordinate> c{{l.start.x, l.start.y}, {l.end.x, l.end.y}};
    out.push_back(factory.createLineString(std::move(c)));
  }
  return out;
}

// Polygonizes already-built line strings: add, then getPolygons.
inline std::vector<std::unique_ptr<geos::geom::Polygon>> geos_polygonize(
    const std::vector<std::unique_ptr<geos::geom::LineString>>& lines) {
  std::vector<const geos::geom::Geometry*> refs;
  refs.reserve(lines.size());
  for (const auto& l : lines) refs.push_back(l.get());
  geos::operation::polygonize::Polygonizer polygonizer;
  polygonizer.add(&refs);
  return polygonizer.getPolygons();
}

}  // namespace fixtures

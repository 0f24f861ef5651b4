// Generated linework that crosses itself, to be noded: a jittered street grid
// of long polylines and random short segments; plus GEOS's way of noding and
// polygonizing it (union of the lines, then its polygonizer). Shared by tests
// and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <geos/geom/Coordinate.h>
#include <geos/geom/CoordinateSequence.h>
#include <geos/geom/GeometryFactory.h>
#include <geos/geom/LineString.h>
#include <geos/geom/MultiLineString.h>
#include <geos/geom/Polygon.h>
#include <geos/operation/polygonize/Polygonizer.h>

#include "types.hpp"

namespace fixtures {

// k horizontal and k vertical streets 10 apart, each a polyline of k
// segments whose vertices are jittered by up to 1 across the street; every
// street crosses every street of the other direction once. About 4k^2
// segments after noding, (k-1)^2 blocks.
inline std::vector<tessark::Line3D> street_grid(size_t k, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  const double length = 10.0 * static_cast<double>(k) + 10.0;
  std::vector<tessark::Line3D> out;
  out.reserve(2 * k * k);
  uint32_t id = 0;
  for (int dir = 0; dir < 2; ++dir) {
    for (size_t i = 0; i < k; ++i, ++id) {
      const double across = 10.0 * static_cast<double>(i);
      tessark::Coord3D prev;
      for (size_t j = 0; j <= k; ++j) {
        const double along = -10.0 + length * static_cast<double>(j) / static_cast<double>(k);
        const double off = across + jitter(rng);
        const tessark::Coord3D c = dir == 0 ? tessark::Coord3D{along, off, 0} : tessark::Coord3D{off, along, 0};
        if (j > 0) out.push_back({prev, c, id});
        prev = c;
      }
    }
  }
  return out;
}

// n random segments of length up to 2 in a square sized so that each
// crosses about two others.
inline std::vector<tessark::Line3D> random_short(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const double side = std::sqrt(static_cast<double>(n)) * 0.9;
  std::uniform_real_distribution<double> pos(0.0, side), d(-1.0, 1.0);
  std::vector<tessark::Line3D> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = pos(rng), y = pos(rng);
    out.push_back({{x, y, 0}, {x + d(rng), y + d(rng), 0}, static_cast<uint32_t>(i)});
  }
  return out;
}

// One MultiLineString of two-point lines (z dropped).
inline std::unique_ptr<geos::geom::Geometry> geos_multiline(const geos::geom::GeometryFactory& factory,
                                                            const std::vector<tessark::Line3D>& lines) {
  std::vector<std::unique_ptr<geos::geom::LineString>> parts;
  parts.reserve(lines.size());
  for (const tessark::Line3D& l : lines) {
    std::vector<geos::geom::Coordinate> c{{l.start.x, l.start.y}, {l.end.x, l.end.y}};
    parts.push_back(factory.createLineString(std::move(c)));
  }
  return factory.createMultiLineString(std::move(parts));
}

// GEOS: node by the union of the lines, then polygonize.
inline std::vector<std::unique_ptr<geos::geom::Polygon>> geos_node_and_polygonize(
    const geos::geom::Geometry& lines) {
  const std::unique_ptr<geos::geom::Geometry> noded = lines.Union();
  geos::operation::polygonize::Polygonizer polygonizer;
  polygonizer.add(noded.get());
  return polygonizer.getPolygons();
}

}  // namespace fixtures

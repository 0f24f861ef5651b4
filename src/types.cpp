/*
 * Converts polygons to 2-D and builds ring graph identities. ring_2d drops z and closes open rings
 * for to_polygon_2d; build turns edge keys and node ids into sorted, unique lists held behind
 * shared const pointers, so copies of one identity share them.
 */
#include "types.hpp"

#include <algorithm>

namespace tessark {

namespace {

geom::Ring2D ring_2d(const Ring3D& ring) {
  geom::Ring2D out;
  // One slot more for the closing point, so appending it never reallocates.
  out.reserve(ring.size() + 1);
  for (const Coord3D& c : ring) out.push_back({c.x, c.y});
  if (!out.empty()) {
    const geom::Point2& f = out.front();
    const geom::Point2& l = out.back();
    // IEEE comparison: an open ring (or one with NaN) gets its first point again.
    if (!(f.x == l.x) || !(f.y == l.y)) out.push_back(f);
  }
  return out;
}

}  // namespace

geom::Polygon2D Polygon3D::to_polygon_2d() const {
  geom::Polygon2D out;
  out.exterior = ring_2d(exterior);
  out.interiors.reserve(interiors.size());
  for (const Ring3D& hole : interiors) out.interiors.push_back(ring_2d(hole));
  return out;
}

RingGraphIdentity RingGraphIdentity::build(std::vector<EdgeKey> edge_keys,
                                           std::vector<uint64_t> vertex_ids) {
  // Sorting first lets std::unique drop every duplicate, not only neighbours; pairs compare by
  // first node, then second.
  std::sort(edge_keys.begin(), edge_keys.end());
  edge_keys.erase(std::unique(edge_keys.begin(), edge_keys.end()), edge_keys.end());
  std::sort(vertex_ids.begin(), vertex_ids.end());
  vertex_ids.erase(std::unique(vertex_ids.begin(), vertex_ids.end()), vertex_ids.end());
  RingGraphIdentity id;
  id.edge_keys = std::make_shared<const std::vector<EdgeKey>>(std::move(edge_keys));
  id.vertex_ids = std::make_shared<const std::vector<uint64_t>>(std::move(vertex_ids));
  return id;
}

}  // namespace tessark

#include "python/flatten.hpp"

#include <limits>

namespace tessark::python {

namespace {

void append_ring(FlatPolygons& out, const Ring3D& ring, const std::vector<uint32_t>& ids,
                 unsigned stride) {
  out.ring_offsets.push_back(static_cast<uint32_t>(out.coords.size() / stride));
  for (size_t k = 0; k < ring.size(); ++k) {
    const Coord3D& c = ring[k];
    out.coords.push_back(c.x);
    out.coords.push_back(c.y);
    if (stride == 3) out.coords.push_back(c.z);
    out.line_ids.push_back(k < ids.size() ? ids[k] : 0);
  }
}

const std::vector<uint32_t>& hole_ids(const Polygon3D& p, size_t h) {
  static const std::vector<uint32_t> none;
  return h < p.interior_line_ids.size() ? p.interior_line_ids[h] : none;
}

}  // namespace

std::optional<FlatPolygons> flatten_polygons(std::span<const Polygon3D> polygons, unsigned stride) {
  uint64_t vertices = 0;
  uint64_t rings = 0;
  for (const Polygon3D& p : polygons) {
    rings += 1 + p.interiors.size();
    vertices += p.exterior.size();
    for (const Ring3D& h : p.interiors) vertices += h.size();
  }
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (vertices > kMax || rings > kMax) return std::nullopt;

  FlatPolygons out;
  out.coords.reserve(vertices * stride);
  out.ring_offsets.reserve(rings);
  out.polygon_offsets.reserve(polygons.size());
  out.line_ids.reserve(vertices);
  for (const Polygon3D& p : polygons) {
    out.polygon_offsets.push_back(static_cast<uint32_t>(out.ring_offsets.size()));
    append_ring(out, p.exterior, p.exterior_line_ids, stride);
    for (size_t h = 0; h < p.interiors.size(); ++h) append_ring(out, p.interiors[h], hole_ids(p, h), stride);
  }
  return out;
}

}  // namespace tessark::python

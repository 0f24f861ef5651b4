#include "python/flatten.hpp"

#include <algorithm>
#include <limits>

#include "utils/parallel.hpp"

namespace tessark::python {

namespace {

const LineIds& hole_ids(const Polygon3D& p, size_t h) {
  static const LineIds none;
  return h < p.interior_line_ids.size() ? p.interior_line_ids[h] : none;
}

// Writes one ring at vertex `first`: its values and one id per vertex (0
// past the end of the ring's id list).
void write_ring(FlatPolygons& out, uint64_t first, const Ring3D& ring, const LineIds& ids,
                unsigned stride) {
  double* c = out.coords.data() + first * stride;
  uint32_t* l = out.line_ids.data() + first;
  for (const Coord3D& v : ring) {
    *c++ = v.x;
    *c++ = v.y;
    if (stride == 3) *c++ = v.z;
  }
  const size_t known = std::min(ids.size(), ring.size());
  std::copy_n(ids.begin(), known, l);
  std::fill(l + known, l + ring.size(), 0u);
}

}  // namespace

std::optional<FlatPolygons> flatten_polygons(std::span<const Polygon3D> polygons, unsigned stride) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  FlatPolygons out;
  // The offsets first: every polygon then knows where its rings go, and the
  // values can be copied polygon by polygon in any order.
  uint64_t rings = 0;
  for (const Polygon3D& p : polygons) rings += 1 + p.interiors.size();
  if (rings > kMax) return std::nullopt;
  out.polygon_offsets.reserve(polygons.size());
  out.ring_offsets.reserve(rings);
  uint64_t vertices = 0;
  for (const Polygon3D& p : polygons) {
    out.polygon_offsets.push_back(static_cast<uint32_t>(out.ring_offsets.size()));
    out.ring_offsets.push_back(static_cast<uint32_t>(vertices));
    vertices += p.exterior.size();
    for (const Ring3D& h : p.interiors) {
      out.ring_offsets.push_back(static_cast<uint32_t>(vertices));
      vertices += h.size();
    }
  }
  if (vertices > kMax) return std::nullopt;

  out.coords.resize(vertices * stride);
  out.line_ids.resize(vertices);
  parallel::for_each_index(polygons.size(), [&](size_t i) {
    const Polygon3D& p = polygons[i];
    const uint32_t* ring = out.ring_offsets.data() + out.polygon_offsets[i];
    write_ring(out, ring[0], p.exterior, p.exterior_line_ids, stride);
    for (size_t h = 0; h < p.interiors.size(); ++h) write_ring(out, ring[1 + h], p.interiors[h], hole_ids(p, h), stride);
  }, 2048);
  return out;
}

}  // namespace tessark::python

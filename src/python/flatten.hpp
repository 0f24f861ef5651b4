// Flattens the polygons of a result into the four flat arrays of the Python
// result: coordinates, ring starts, polygon starts and per-vertex line ids.
// No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "python/flat_vector.hpp"
#include "types.hpp"

namespace tessark::python {

struct FlatPolygons {
  FlatVector<double> coords;             // stride values per vertex
  FlatVector<uint32_t> ring_offsets;     // first vertex of each ring
  FlatVector<uint32_t> polygon_offsets;  // first ring of each polygon
  FlatVector<uint32_t> line_ids;         // one per vertex; 0 past a ring's id list
};

// Every vector is sized once: the offsets in one pass over the polygons,
// then the values and ids polygon by polygon on the worker pool.
// Returns nullopt when the vertex or ring count does not fit the 32-bit
// offsets (the offsets would silently wrap otherwise).
// REQUIRES: stride is 2 or 3.
std::optional<FlatPolygons> flatten_polygons(std::span<const Polygon3D> polygons, unsigned stride);

}  // namespace tessark::python

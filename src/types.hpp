// Plain records passed between every stage: vertices, segments, polygons,
// provenance and the graph identity of a traced ring.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geom/polygon2d.hpp"
#include "utils/scalable.hpp"

namespace tessark {

// One vertex. z is carried along but no geometric predicate reads it.
struct Coord3D {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// One input or noded segment; line_id is 0 when the caller gave no ids.
struct Line3D {
  Coord3D start;
  Coord3D end;
  uint32_t line_id = 0;
};

// The point and id lists of rings and lines (and a polygon's lists of
// them): millions of small blocks per run, so they come from the scalable
// allocator.
using Ring3D = ScalableVector<Coord3D>;
using LineIds = ScalableVector<uint32_t>;

struct PolygonProvenance {
  // Non-zero boundary line ids, sorted ascending, unique; empty unless
  // boundary ids were requested.
  std::vector<uint64_t> boundary_line_ids;
  std::optional<std::string> input_profile_id;
};

// A polygon with the source line id of each ring edge. Rings are closed
// (last vertex repeats the first), so a ring of k edges holds k + 1 vertices
// and k line ids. Shells run counter-clockwise, holes clockwise.
struct Polygon3D {
  Ring3D exterior;
  ScalableVector<Ring3D> interiors;
  LineIds exterior_line_ids;
  ScalableVector<LineIds> interior_line_ids;
  std::optional<PolygonProvenance> provenance;

  // 2-D copy (z dropped); every non-empty ring whose first and last points
  // differ in x or y is closed by repeating its first point.
  geom::Polygon2D to_polygon_2d() const;
};

using EdgeKey = std::pair<uint64_t, uint64_t>;

// Identity of a traced ring in the planar graph of one run: its edge keys
// (smaller node, larger node) and its node ids, both sorted and unique.
// The arrays are immutable and shared between copies.
struct RingGraphIdentity {
  std::shared_ptr<const std::vector<EdgeKey>> edge_keys;
  std::shared_ptr<const std::vector<uint64_t>> vertex_ids;

  // Sorts and de-duplicates both lists, then freezes them.
  static RingGraphIdentity build(std::vector<EdgeKey> edge_keys, std::vector<uint64_t> vertex_ids);
};

}  // namespace tessark

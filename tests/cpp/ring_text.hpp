// Ring fixtures from literal text: "0 0, 1 0, 1 1, 0 1, 0 0" is a ring (an
// optional third number per point is z; "nan" and "inf" are read).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line_fixtures.hpp"
#include "rings.hpp"
#include "types.hpp"

namespace tessark::testing {

inline Ring3D ring(const std::string& text) { return fixtures::points(text); }

// A counter-clockwise regular polygon of n distinct vertices, closed.
inline Ring3D circle(size_t n, double radius) {
  Ring3D r;
  for (size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * double(i) / double(n);
    r.push_back({radius * std::cos(a), radius * std::sin(a), 0.0});
  }
  r.push_back(r.front());
  return r;
}

// One line id per ring edge: first_id, first_id + 1, ...
inline LineIds edge_ids(const Ring3D& r, uint32_t first_id) {
  LineIds ids;
  for (size_t i = 0; i + 1 < r.size(); ++i) ids.push_back(first_id + static_cast<uint32_t>(i));
  return ids;
}

inline Polygon3D polygon(const std::string& text, uint32_t first_id = 0) {
  Polygon3D p;
  p.exterior = ring(text);
  p.exterior_line_ids = first_id ? edge_ids(p.exterior, first_id) : LineIds(p.exterior.size() > 0 ? p.exterior.size() - 1 : 0, 0);
  return p;
}

// Node ids by coordinate, shared by the rings of one fixture, so that rings
// meeting at a point or along an edge share ids as in a noded graph.
class NodeTable {
 public:
  uint64_t id(const Coord3D& c) {
    const auto key = std::make_pair(c.x, c.y);
    const auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const uint64_t next = ids_.size();
    ids_.emplace(key, next);
    return next;
  }

  RingGraphIdentity identity(const Ring3D& r) {
    std::vector<EdgeKey> edges;
    std::vector<uint64_t> vertices;
    for (size_t i = 0; i < r.size(); ++i) {
      vertices.push_back(id(r[i]));
      if (i + 1 < r.size()) {
        const uint64_t a = id(r[i]), b = id(r[i + 1]);
        edges.emplace_back(std::min(a, b), std::max(a, b));
      }
    }
    return RingGraphIdentity::build(std::move(edges), std::move(vertices));
  }

 private:
  std::map<std::pair<double, double>, uint64_t> ids_;
};

// A classified ring with or without a graph identity from `nodes`.
inline ClassifiedRing classified(const std::string& text, uint32_t first_id = 0, NodeTable* nodes = nullptr) {
  ClassifiedRing r{polygon(text, first_id), std::nullopt};
  if (nodes) r.identity = nodes->identity(r.polygon.exterior);
  return r;
}

}  // namespace tessark::testing

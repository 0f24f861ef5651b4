// Literal fixtures for graph and polygonizer tests: "0 0, 1 0, 1 1" is the
// chain of segments (0,0)-(1,0), (1,0)-(1,1); a point may carry a z.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "types.hpp"

namespace fixtures {

inline tessark::Ring3D points(const std::string& text) {
  tessark::Ring3D out;
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ',')) {
    std::stringstream one(item);
    std::vector<double> v;
    std::string tok;
    while (one >> tok) v.push_back(std::stod(tok));  // also reads "nan", "inf", "-0"
    if (v.size() >= 2) out.push_back({v[0], v[1], v.size() > 2 ? v[2] : 0.0});
  }
  return out;
}

// Consecutive points of each chain become segments; line ids count from
// `first_id` across all chains.
inline std::vector<tessark::Line3D> segments(std::initializer_list<std::string> chains, uint32_t first_id = 1) {
  std::vector<tessark::Line3D> out;
  uint32_t id = first_id;
  for (const std::string& chain : chains) {
    const tessark::Ring3D p = points(chain);
    for (size_t i = 1; i < p.size(); ++i) out.push_back({p[i - 1], p[i], id++});
  }
  return out;
}

inline std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// "x y, x y, ..." (z left out).
inline std::string text(std::span<const tessark::Coord3D> pts) {
  std::string out;
  for (const tessark::Coord3D& c : pts) {
    if (!out.empty()) out += ", ";
    out += format_number(c.x) + " " + format_number(c.y);
  }
  return out;
}
inline std::string text(std::initializer_list<tessark::Coord3D> pts) { return text(std::span(pts.begin(), pts.size())); }

template <class Lists>
std::vector<std::string> texts(const Lists& lists) {
  std::vector<std::string> out;
  for (const auto& l : lists) out.push_back(text(l));
  return out;
}

// A polygon as "exterior / hole / ...", each ring as text().
inline std::string polygon_text(const tessark::Polygon3D& p) {
  std::string out = text(p.exterior);
  for (const auto& hole : p.interiors) out += " / " + text(hole);
  return out;
}

}  // namespace fixtures

// What ring classification hands to the containment phase, and the one ring
// area formula of the system.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "geom/polygon2d.hpp"
#include "types.hpp"

namespace tessark {

// A shell or a hole: the ring as a Polygon3D (exterior only) and, when the
// input was noded, its identity in the planar graph.
struct ClassifiedRing {
  Polygon3D polygon;
  std::optional<RingGraphIdentity> identity;
};

// The shells of a run as lists in shell order: the rings and their graph
// identities, and, as classification measured them, each ring's envelope
// (ring_envelope) and signed area (ring_area). The identities are one per
// shell, or none at all when no shell has one (input not noded); the
// envelopes and areas are one per shell, or both absent (then whoever needs
// them measures the rings).
struct ShellSet {
  std::vector<Polygon3D> polygons;
  std::vector<std::optional<RingGraphIdentity>> identities;
  std::vector<std::optional<geom::Rect>> envelopes;
  std::vector<double> areas;

  size_t size() const { return polygons.size(); }
  bool measured() const { return envelopes.size() == polygons.size() && areas.size() == polygons.size(); }
  void add(ClassifiedRing shell) {
    envelopes.clear();
    areas.clear();
    if (shell.identity && identities.size() < polygons.size()) identities.resize(polygons.size());
    polygons.push_back(std::move(shell.polygon));
    if (!identities.empty() || shell.identity) identities.push_back(std::move(shell.identity));
  }
};

struct ClassifiedRings {
  ShellSet shells;                     // positive area, counter-clockwise
  std::vector<ClassifiedRing> holes;   // area <= -1e-9, clockwise
  std::vector<Polygon3D> degenerate;   // non-finite or |area| < 1e-9
};

// The shoelace term of the edge from `prev` to `cur`.
inline double area_term(const Coord3D& prev, const Coord3D& cur) { return (prev.x - cur.x) * (prev.y + cur.y); }

// Signed shoelace area, 0.5 * sum (x[i-1] - x[i]) * (y[i-1] + y[i]) in vertex
// order with the last vertex as predecessor of the first; 0 below 3 points.
// Positive for a counter-clockwise ring.
inline double ring_area(std::span<const Coord3D> ring) {
  const size_t n = ring.size();
  if (n < 3) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += area_term(ring[i == 0 ? n - 1 : i - 1], ring[i]);
  return sum * 0.5;
}

// How far ring_area of this ring and of the same ring walked the other way
// round (from any vertex) can differ: the terms are the same up to sign, so
// only the order of the additions differs, whose rounding is bounded by the
// vertex count times the sum of the terms' magnitudes. Twice that bound.
inline double ring_area_rounding(std::span<const Coord3D> ring) {
  const size_t n = ring.size();
  if (n < 3) return 0.0;
  double magnitude = 0.0;
  for (size_t i = 0; i < n; ++i) magnitude += std::abs(area_term(ring[i == 0 ? n - 1 : i - 1], ring[i]));
  return static_cast<double>(n) * std::numeric_limits<double>::epsilon() * magnitude;
}

}  // namespace tessark

// Already-noded linework of a different shape from the jittered grid: the
// edges of the Voronoi diagram of random points, clipped to a box. Its faces
// are convex cells of about six sides and it holds a single hole (the outer
// boundary), so the containment phase has next to nothing to decide.
//
// Built from GEOS's Delaunay triangulation (benchmarks only): every edge
// joins the circumcentres of the two triangles beside a Delaunay edge. Each
// centre is computed from its triangle's vertices in one fixed order, so the
// three edges at a Voronoi vertex meet at exactly the same point; each clip
// point is computed once, so the box sides meet the edges exactly too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <geos/geom/Coordinate.h>
#include <geos/geom/CoordinateArraySequence.h>
#include <geos/triangulate/DelaunayTriangulationBuilder.h>
#include <geos/triangulate/quadedge/QuadEdge.h>
#include <geos/triangulate/quadedge/QuadEdgeSubdivision.h>

#include "types.hpp"

namespace bench {

namespace voronoi_detail {

using geos::geom::Coordinate;

inline Coordinate circumcentre(Coordinate a, Coordinate b, Coordinate c) {
  auto less = [](const Coordinate& p, const Coordinate& q) { return std::tie(p.x, p.y) < std::tie(q.x, q.y); };
  if (less(b, a)) std::swap(a, b);
  if (less(c, b)) std::swap(b, c);
  if (less(b, a)) std::swap(a, b);
  const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
  const double d = 2.0 * (bx * cy - by * cx);
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  return Coordinate(a.x + (cy * b2 - by * c2) / d, a.y + (bx * c2 - cx * b2) / d);
}

// The box [lo, hi]^2; the sides are 0: x = lo, 1: x = hi, 2: y = lo, 3: y = hi.
struct Box {
  double lo, hi;

  // The point of segment p + t d on `side`, with the side's coordinate exact.
  tessark::Coord3D on_side(const Coordinate& p, double dx, double dy, double t, int side) const {
    if (side < 0) return {p.x + t * dx, p.y + t * dy, 0.0};
    if (side < 2) return {side == 0 ? lo : hi, std::clamp(p.y + t * dy, lo, hi), 0.0};
    return {std::clamp(p.x + t * dx, lo, hi), side == 2 ? lo : hi, 0.0};
  }
};

// Clips p0 -> p1 to the box (Liang-Barsky). Appends the kept part, if any,
// and records each clip point on its side.
inline void clip_into(const Box& box, const Coordinate& p0, const Coordinate& p1, std::vector<tessark::Line3D>& out,
                      std::vector<double> (&side_points)[4]) {
  const double dx = p1.x - p0.x, dy = p1.y - p0.y;
  double t0 = 0.0, t1 = 1.0;
  int s0 = -1, s1 = -1;
  auto edge = [&](double p, double q, int side) {  // keeps p * t <= q
    if (p == 0.0) return q >= 0.0;
    const double r = q / p;
    if (p < 0.0) {
      if (r > t1) return false;
      if (r > t0) t0 = r, s0 = side;
    } else {
      if (r < t0) return false;
      if (r < t1) t1 = r, s1 = side;
    }
    return true;
  };
  if (!edge(-dx, p0.x - box.lo, 0) || !edge(dx, box.hi - p0.x, 1) || !edge(-dy, p0.y - box.lo, 2) ||
      !edge(dy, box.hi - p0.y, 3) || !(t0 < t1))
    return;
  const tessark::Coord3D a = s0 < 0 ? tessark::Coord3D{p0.x, p0.y, 0.0} : box.on_side(p0, dx, dy, t0, s0);
  const tessark::Coord3D b = s1 < 0 ? tessark::Coord3D{p1.x, p1.y, 0.0} : box.on_side(p0, dx, dy, t1, s1);
  if (a.x == b.x && a.y == b.y) return;
  out.push_back({a, b, 0});
  if (s0 >= 0) side_points[s0].push_back(s0 < 2 ? a.y : a.x);
  if (s1 >= 0) side_points[s1].push_back(s1 < 2 ? b.y : b.x);
}

}  // namespace voronoi_detail

// The Voronoi edges of `sites` random points in the square [0, s]^2, clipped
// to [0.1 s, 0.9 s]^2, with the box sides cut at every clip point; s is the
// square root of `sites`, so a cell has an area of about 1. About 1.9 segments
// per site. Segments come in the triangulation's order, each from one
// circumcentre to the other.
inline std::vector<tessark::Line3D> voronoi_edges(size_t sites, uint64_t seed) {
  using namespace voronoi_detail;
  namespace qe = geos::triangulate::quadedge;
  std::mt19937_64 rng(seed);
  const double side = std::sqrt(static_cast<double>(sites));
  std::uniform_real_distribution<double> coordinate(0.0, side);
  geos::geom::CoordinateArraySequence points;
  for (size_t i = 0; i < sites; ++i) points.add(Coordinate(coordinate(rng), coordinate(rng)));

  geos::triangulate::DelaunayTriangulationBuilder builder;
  builder.setSites(points);
  qe::QuadEdgeSubdivision& subdivision = builder.getSubdivision();
  const Box box{0.1 * side, 0.9 * side};
  std::vector<tessark::Line3D> out;
  std::vector<double> side_points[4];
  const auto edges = subdivision.getPrimaryEdges(false);
  for (qe::QuadEdge* e : *edges) {
    const qe::Vertex& left = e->lNext().dest();
    const qe::Vertex& right = e->sym().lNext().dest();
    // A hull edge: its Voronoi edge is a ray, which stays far outside the
    // box for the point densities used here.
    if (subdivision.isFrameVertex(left) || subdivision.isFrameVertex(right)) continue;
    const Coordinate a = e->orig().getCoordinate(), b = e->dest().getCoordinate();
    clip_into(box, circumcentre(a, b, left.getCoordinate()), circumcentre(b, a, right.getCoordinate()), out,
              side_points);
  }
  for (int side = 0; side < 4; ++side) {
    std::vector<double>& v = side_points[side];
    v.push_back(box.lo);
    v.push_back(box.hi);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const double fixed = side % 2 == 0 ? box.lo : box.hi;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      const tessark::Coord3D a = side < 2 ? tessark::Coord3D{fixed, v[i], 0.0} : tessark::Coord3D{v[i], fixed, 0.0};
      const tessark::Coord3D b =
          side < 2 ? tessark::Coord3D{fixed, v[i + 1], 0.0} : tessark::Coord3D{v[i + 1], fixed, 0.0};
      out.push_back({a, b, 0});
    }
  }
  return out;
}

// voronoi_edges(sites, seed), read from `path` when a previous run saved it
// there (the triangulation takes seconds at a million segments), else built
// and saved.
inline std::vector<tessark::Line3D> cached_voronoi_edges(size_t sites, uint64_t seed, const std::string& path) {
  std::vector<tessark::Line3D> lines;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint64_t n = 0;
    if (std::fread(&n, sizeof n, 1, f) == 1) {
      lines.resize(n);
      if (std::fread(lines.data(), sizeof(tessark::Line3D), n, f) != n) lines.clear();
    }
    std::fclose(f);
    if (!lines.empty()) return lines;
  }
  lines = voronoi_edges(sites, seed);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    const uint64_t n = lines.size();
    const bool ok = std::fwrite(&n, sizeof n, 1, f) == 1 &&
                    std::fwrite(lines.data(), sizeof(tessark::Line3D), n, f) == n;
    std::fclose(f);
    if (!ok) std::remove(path.c_str());
  }
  return lines;
}

}  // namespace bench

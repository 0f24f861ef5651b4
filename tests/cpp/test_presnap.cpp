/*
 * Tests pre-snapping with a tolerance. SnapNoder::pre_snap_to_reference_vertices moves each
 * segment end to a nearby other reference vertex. It then splits the segment at every reference
 * vertex lying close to it, and each piece keeps the line id. Hand-built gaps pin exact outputs,
 * and nearest_reference_vertex is checked on its own. Random inputs are compared bit for bit with
 * direct_pre_snap, a brute-force pass that tries every reference vertex.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "noding/presnap.hpp"
#include "noding/snap.hpp"
#include "utils/zorder.hpp"

using namespace tessark;

namespace {

Line3D seg(double x0, double y0, double x1, double y1, uint32_t id = 0) { return {{x0, y0, 0}, {x1, y1, 0}, id}; }

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN matches only an identical NaN; every
// expectation here is bit-exact, not within a tolerance.
bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void expect_lines(const std::vector<Line3D>& got, const std::vector<Line3D>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(got[i].start.x, want[i].start.x) && same(got[i].start.y, want[i].start.y) &&
                same(got[i].start.z, want[i].start.z) && same(got[i].end.x, want[i].end.x) &&
                same(got[i].end.y, want[i].end.y) && same(got[i].end.z, want[i].end.z) &&
                got[i].line_id == want[i].line_id)
        << got[i].start.x << "," << got[i].start.y << " -> " << got[i].end.x << "," << got[i].end.y;
  }
}

TEST(PreSnap, GapExamples) {
  struct Case {
    const char* name;
    std::vector<Line3D> in;
    std::vector<Line3D> want;
  };
  // With tolerance 0.1, the corner-gap ends lie sqrt(0.005) ≈ 0.071 apart, so each end moves onto
  // the other; each moved segment then passes within tolerance of the other's old end, which
  // splits off the joining piece.
  const Case cases[] = {
      {"T gap: the crossbar bends through the nearby end",
       {seg(0, 0, 2, 0, 1), seg(1, 0.05, 1, 1, 2)},
       {seg(0, 0, 1, 0.05, 1), seg(1, 0.05, 2, 0, 1), seg(1, 0.05, 1, 1, 2)}},
      {"corner gap: both ends move and both segments take the joining piece",
       {seg(0, 0, 1, 0, 1), seg(1.05, 0.05, 1.05, 1, 2)},
       {seg(0, 0, 1, 0, 1), seg(1, 0, 1.05, 0.05, 1), seg(1, 0, 1.05, 0.05, 2), seg(1.05, 0.05, 1.05, 1, 2)}},
      // The two ends lie 0.1 apart (within the tolerance as rounded), so
      // each of their segments also takes the other end.
      {"equal t along x: y descending",
       {seg(0, 0, 4, 0, 1), seg(2, 0.05, 2, 1, 2), seg(2, -1, 2, -0.05, 3)},
       {seg(0, 0, 2, 0.05, 1), seg(2, 0.05, 2, -0.05, 1), seg(2, -0.05, 4, 0, 1), seg(2, -0.05, 2, 0.05, 2),
        seg(2, 0.05, 2, 1, 2), seg(2, -1, 2, -0.05, 3), seg(2, -0.05, 2, 0.05, 3)}},
      {"ends on their own reference vertices stay", {seg(0, 0, 1, 0, 4), seg(5, 5, 6, 6, 5)},
       {seg(0, 0, 1, 0, 4), seg(5, 5, 6, 6, 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_lines(SnapNoder::pre_snap_to_reference_vertices(c.in, 0.1), c.want);
  }
  // Both ends of segment 1 move to (0.025, 0.01): it is dropped.
  for (const Line3D& s :
       SnapNoder::pre_snap_to_reference_vertices({seg(0, 0, 0.05, 0, 1), seg(0.025, 0.01, 3, 3, 2)}, 0.1))
    EXPECT_EQ(s.line_id, 2u);
}

TEST(PreSnap, NearestReferenceVertex) {
  const std::vector<Coord3D> refs = reference_vertices(
      std::vector<Line3D>{seg(0, 0, 1, 0), seg(1, 0, 1, 1), {{0.03, 0.04, 7}, {3, 3, 0}, 0}});
  // (1, 0) ends two segments but is counted once, which leaves five vertices.
  ASSERT_EQ(refs.size(), 5u);
  // The vertex at p itself is no candidate; the nearest other one is, with its z.
  const Coord3D moved = nearest_reference_vertex({0, 0, 2}, refs, 0.01);
  EXPECT_EQ(moved.x, 0.03);
  EXPECT_EQ(moved.z, 7.0);
  // With no candidate, p comes back unchanged, keeping its own z = 2.
  const Coord3D kept = nearest_reference_vertex({0, 0, 2}, refs, 0.0024);
  EXPECT_EQ(kept.x, 0.0);
  EXPECT_EQ(kept.z, 2.0);
  EXPECT_EQ(nearest_reference_vertex({5, 5, 0}, {}, 1.0).x, 5.0);
}

// The same pass without the x window: every reference vertex is tried.
std::vector<Line3D> direct_pre_snap(const std::vector<Line3D>& lines, double tol) {
  // Reference vertices are taken from the output of node_impl on the lines, not from the input
  // itself.
  const SnapNoder plain{0.0, 10, PairSearch::Auto, SnapStrategy::Grid};
  const std::vector<Coord3D> refs = reference_vertices(plain.node_impl(lines, nullptr, nullptr));
  const double tol2 = tol * tol;
  const auto nearest = [&](const Coord3D& p) {
    const Coord3D* best = nullptr;
    double bd = 0;
    for (const Coord3D& v : refs) {
      const double d2 = (v.x - p.x) * (v.x - p.x) + (v.y - p.y) * (v.y - p.y);
      // d2 > 0 drops the vertex at p itself; the negated form also rejects a NaN distance, which
      // fails both comparisons.
      if (!(d2 > 0 && d2 <= tol2)) continue;
      // Among equally near vertices the smaller x wins, then the smaller y, so the result does not
      // depend on the order of refs.
      if (!best || d2 < bd || (d2 == bd && (total_less(v.x, best->x) || (same(v.x, best->x) && total_less(v.y, best->y))))) {
        best = &v;
        bd = d2;
      }
    }
    return best ? *best : p;
  };
  std::vector<Line3D> out;
  for (const Line3D& s : lines) {
    const Coord3D a = nearest(s.start), b = nearest(s.end);
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    if (l2 == 0) continue;
    // The snapped ends sit at t = 0 and t = 1; the vertices equal to them are found again by the
    // loop below and merged away after sorting.
    std::vector<std::pair<double, Coord3D>> pts = {{0.0, a}, {1.0, b}};
    for (const Coord3D& v : refs) {
      // t projects v onto the segment from a to b; vertices outside [0, 1] or giving NaN are
      // skipped, and the rest must lie within tol of their foot point.
      const double t = ((v.x - a.x) * dx + (v.y - a.y) * dy) / l2;
      if (!(t >= 0 && t <= 1)) continue;
      const double qx = a.x + dx * t, qy = a.y + dy * t;
      if (!((v.x - qx) * (v.x - qx) + (v.y - qy) * (v.y - qy) <= tol2)) continue;
      pts.push_back({t, v});
    }
    const bool along_x = std::fabs(dx) >= std::fabs(dy);
    std::sort(pts.begin(), pts.end(), [&](const auto& l, const auto& r) {
      if (!same(l.first, r.first)) return total_less(l.first, r.first);
      // Along x, equal t puts the higher y first: in the equal-t case, (2, 0.05) and (2, -0.05)
      // both project to t = 0.5 on (0,0)-(4,0), giving pieces (0,0)-(2,0.05)-(2,-0.05)-(4,0).
      if (along_x) return !same(l.second.y, r.second.y) ? total_less(r.second.y, l.second.y) : total_less(l.second.x, r.second.x);
      return !same(l.second.x, r.second.x) ? total_less(r.second.x, l.second.x) : total_less(l.second.y, r.second.y);
    });
    std::vector<Coord3D> kept;
    // A point within 1e-12 of the last kept one in both x and y is dropped, which removes the ends
    // found twice.
    for (const auto& [t, p] : pts)
      if (kept.empty() || !(std::fabs(p.x - kept.back().x) < 1e-12 && std::fabs(p.y - kept.back().y) < 1e-12))
        kept.push_back(p);
    for (size_t k = 0; k + 1 < kept.size(); ++k) out.push_back({kept[k], kept[k + 1], s.line_id});
  }
  return out;
}

TEST(PreSnap, IndexedEqualsDirectOnRandomInput) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 6; ++round) {
    std::uniform_real_distribution<double> u(-20, 20), d(-3, 3), z(0, 5);
    std::vector<Line3D> in;
    const size_t n = 100 + 150 * round;
    for (size_t i = 0; i < n; ++i) {
      const double x = u(rng), y = u(rng);
      in.push_back({{x, y, z(rng)}, {x + d(rng), y + d(rng), z(rng)}, static_cast<uint32_t>(i)});
    }
    const double tol = 0.05 + 0.1 * round;
    SCOPED_TRACE(round);
    const std::vector<Line3D> got = SnapNoder::pre_snap_to_reference_vertices(in, tol);
    // More segments out than in shows that splits happened on every round.
    EXPECT_GT(got.size(), in.size());
    expect_lines(got, direct_pre_snap(in, tol));
  }
}

}  // namespace

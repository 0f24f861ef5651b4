// Noding plus polygonizing against GEOS (union of the lines, then its
// polygonizer) on linework that crosses itself.
#include <cmath>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "crossing_fixtures.hpp"
#include "geos_polygonize_peer.hpp"
#include "noding/snap.hpp"
#include "polygonizer.hpp"
#include "rings.hpp"

using namespace tessark;

namespace {

// Polygon count plus net area, the two figures on which both pipelines must agree.
struct Summary {
  size_t polygons = 0;
  double area = 0.0;
};

// Runs our polygonizer with node_input on and snap_grid_size 0.0 rather than the 1e-10 default.
Summary tessark_summary(const std::vector<Line3D>& lines) {
  PolygonizerOptions options;
  options.node_input = true;
  options.snap_grid_size = 0.0;
  Polygonizer p(options);
  p.add_lines(lines);
  auto out = p.polygonize();
  // std::get throws if polygonize returned the other alternative, which fails the test instead of
  // reading a wrong result.
  const PolygonizerResult& r = std::get<PolygonizerResult>(out);
  Summary s{r.polygons.size(), 0.0};
  for (const Polygon3D& poly : r.polygons) {
    // Each ring is measured with fabs, so its orientation cannot flip the sign; each hole's area
    // is then subtracted from the total.
    s.area += std::fabs(ring_area(poly.exterior));
    for (const auto& hole : poly.interiors) s.area -= std::fabs(ring_area(hole));
  }
  return s;
}

Summary geos_summary(const std::vector<Line3D>& lines) {
  auto factory = geos::geom::GeometryFactory::create();
  const auto polygons = fixtures::geos_node_and_polygonize(*fixtures::geos_multiline(*factory, lines));
  Summary s{polygons.size(), 0.0};
  // getArea of a GEOS polygon already excludes its holes, matching the net area computed on our
  // side.
  for (const auto& p : polygons) s.area += p->getArea();
  return s;
}

TEST(NodingPeer, StreetGridAndShortSegmentsMatchGeos) {
  const std::vector<Line3D> inputs[] = {fixtures::street_grid(20, 7), fixtures::random_short(3000, 5)};
  for (const std::vector<Line3D>& lines : inputs) {
    SCOPED_TRACE(lines.size());
    const Summary ours = tessark_summary(lines);
    const Summary peer = geos_summary(lines);
    EXPECT_GT(peer.polygons, 0u);
    EXPECT_EQ(ours.polygons, peer.polygons);
    // The tolerance is relative: one part in a billion of the peer's area.
    EXPECT_NEAR(ours.area, peer.area, 1e-9 * peer.area);
  }
  // Both sides could agree and still be wrong, so this pins an absolute count, 19 × 19 = 361
  // polygons, for the first grid.
  EXPECT_EQ(tessark_summary(fixtures::street_grid(20, 7)).polygons, 19u * 19u);
}

// Streets with sticks scattered over some blocks: our noding, polygonized by
// GEOS, gives exactly what GEOS's own noding gives.
TEST(NodingPeer, NodedStreetsWithSticksPolygonizeLikeGeosNoding) {
  std::vector<Line3D> lines = fixtures::street_grid(12, 8);
  const std::vector<Line3D> sticks = fixtures::random_short(1500, 9);
  lines.insert(lines.end(), sticks.begin(), sticks.end());
  std::vector<NodingIteration> iterations;
  NodingWorkStats stats;
  const std::vector<Line3D> noded =
      SnapNoder{}.node_impl(order_segments_for_noding(lines), &iterations, &stats);
  // Exactly two recorded passes, the last finding no new intersections, so a single pass noded
  // this input.
  ASSERT_EQ(iterations.size(), 2u);
  EXPECT_EQ(iterations.back().intersections_found, 0u);

  auto factory = geos::geom::GeometryFactory::create();
  // Our noded lines go straight to the GEOS polygonizer, while the peer nodes the original lines
  // itself; equal counts and areas show the two nodings lead to the same faces.
  const auto ours = fixtures::geos_polygonize(fixtures::geos_lines(*factory, noded));
  const auto peer = fixtures::geos_node_and_polygonize(*fixtures::geos_multiline(*factory, lines));
  double ours_area = 0.0, peer_area = 0.0;
  for (const auto& p : ours) ours_area += p->getArea();
  for (const auto& p : peer) peer_area += p->getArea();
  EXPECT_EQ(ours.size(), peer.size());
  EXPECT_NEAR(ours_area, peer_area, 1e-9 * peer_area);
}

}  // namespace

#include <gtest/gtest.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "containment.hpp"
#include "error.hpp"
#include "geom/locate.hpp"
#include "geom/relate.hpp"
#include "index.hpp"
#include "ring_text.hpp"
#include "utils/parallel.hpp"

using namespace tessark;
using tessark::testing::circle;
using tessark::testing::classified;
using tessark::testing::NodeTable;
using tessark::testing::polygon;
using tessark::testing::ring;

namespace {

const char* kUnitSquare = "0 0, 1 0, 1 1, 0 1, 0 0";

std::vector<uint64_t> query_indices(const RStarBackend& index, geom::Rect q) {
  std::vector<IndexedEnvelope> out;
  index.locate_containing_envelope(q, out);
  std::vector<uint64_t> ids;
  for (const IndexedEnvelope& e : out) ids.push_back(e.index);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// ---------------------------------------------------------------------------
// PreparedRing and probe point

TEST(PreparedRing, FactsOfARing) {
  const PreparedRing empty(Ring3D{}, std::nullopt);
  EXPECT_FALSE(empty.bbox.has_value());
  EXPECT_EQ(empty.signed_area, 0.0);
  EXPECT_EQ(empty.bbox_diag, 1.0);

  const PreparedRing square(ring("0 0, 3 0, 3 4, 0 4, 0 0"), std::nullopt);
  ASSERT_TRUE(square.bbox.has_value());
  EXPECT_EQ(square.bbox->min_x, 0.0);
  EXPECT_EQ(square.bbox->max_x, 3.0);
  EXPECT_EQ(square.bbox->max_y, 4.0);
  EXPECT_EQ(square.signed_area, 12.0);
  EXPECT_EQ(square.bbox_diag, 5.0);
  EXPECT_EQ(square.pip_calls.load(), 0u);
}

TEST(PreparedRing, ProbePoint) {
  for (const char* text : {kUnitSquare, "0 0, 0 1, 1 1, 1 0, 0 0"}) {
    const Ring3D r = ring(text);
    const PreparedRing p(r, std::nullopt);
    const std::optional<geom::Point2> q = p.probe(r, SimdRing::new_3d(r));
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_NEAR(q->x, 1e-9, 1e-24) << text;
    EXPECT_NEAR(q->y, 1e-9, 1e-24) << text;
  }
  // Too few points, or too little area: no probe point.
  for (const char* text : {"0 0, 1 0, 0 0", "0 0, 1 0, 1 1e-13, 0 0", ""}) {
    const Ring3D r = ring(text);
    EXPECT_FALSE(PreparedRing(r, std::nullopt).probe(r, SimdRing::new_3d(r)).has_value()) << text;
  }
  // A reflex first vertex is skipped: the probe comes from a convex vertex
  // and lies inside the ring.
  const Ring3D l_shape = ring("1 1, 2 1, 2 2, 0 2, 0 0, 1 0, 1 1");
  const SimdRing simd = SimdRing::new_3d(l_shape);
  const std::optional<geom::Point2> q = PreparedRing(l_shape, std::nullopt).probe(l_shape, simd);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(simd.contains(q->x, q->y));
  EXPECT_NEAR(q->x, 2.0, 1e-8);
  EXPECT_NEAR(q->y, 1.0, 1e-8);
}

TEST(PreparedRing, ProbePointFallsBackToTheFirstVertex) {
  // Far from the origin the offset (about 9e-8) vanishes in rounding, so each
  // trial point is the vertex itself, and the crossing test puts all three
  // vertices of this triangle outside. All values here are exact.
  const double o = 1e17;
  const Ring3D r = {{o, o, 0}, {o + 64, o + 32, 0}, {o, o + 64, 0}, {o, o, 0}};
  const PreparedRing p(r, std::nullopt);
  ASSERT_EQ(p.signed_area, 2048.0);
  const std::optional<geom::Point2> q = p.probe(r, SimdRing::new_3d(r));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->x, o);
  EXPECT_EQ(q->y, o);
}

TEST(PreparedRing, ProbePointIsComputedOnce) {
  const Ring3D r = ring(kUnitSquare);
  const PreparedRing p(r, std::nullopt);
  const auto first = p.probe(r, SimdRing::new_3d(r));
  // Later calls return the cached value whatever they are given.
  const Ring3D other = ring("5 5, 6 5, 6 6, 5 6, 5 5");
  const auto again = p.probe(other, SimdRing::new_3d(other));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->x, again->x);
  EXPECT_EQ(first->y, again->y);
}

// The interval index is consulted from the 64th test on, only for rings of
// at least 65 points; it can only add "inside" answers. A point just inside a
// slanted edge, where the crossing test's rounding says "outside" and the
// exact locator says "inside", shows which path answered.
std::optional<geom::Point2> disputed_point(const Polygon3D& p) {
  const Ring3D& r = p.exterior;
  const SimdRing simd = SimdRing::new_3d(r);
  const geom::IntervalLocator locator(p.to_polygon_2d());
  for (size_t e = 0; e + 1 < r.size(); ++e) {
    for (int k = 1; k < 64; ++k) {
      const double t = k / 64.0;
      double x = r[e].x + t * (r[e + 1].x - r[e].x);
      const double y = r[e].y + t * (r[e + 1].y - r[e].y);
      for (int step = 0; step < 8; ++step) {
        if (!simd.contains(x, y) && locator.locate(x, y) == geom::Location::Interior) return geom::Point2{x, y};
        x = std::nextafter(x, 0.0);  // horizontally towards the centre
      }
    }
  }
  return std::nullopt;
}

TEST(PreparedRing, IntervalIndexFromThe64thTestOfLargeRings) {
  Polygon3D large;
  large.exterior = circle(100, 7.3);  // 101 points
  const std::optional<geom::Point2> q = disputed_point(large);
  ASSERT_TRUE(q.has_value());
  const SimdRing simd = SimdRing::new_3d(large.exterior);
  const PreparedRing prepared(large.exterior, std::nullopt);
  for (int call = 1; call <= 63; ++call) ASSERT_FALSE(prepared.contains(large, simd, *q)) << call;
  EXPECT_TRUE(prepared.contains(large, simd, *q));
  EXPECT_TRUE(prepared.contains(large, simd, *q));
  EXPECT_EQ(prepared.pip_calls.load(), 65u);
  // Points outside and on the boundary are still the crossing test's.
  EXPECT_FALSE(prepared.contains(large, simd, {8.0, 0.0}));
  EXPECT_TRUE(prepared.contains(large, simd, {0.0, 0.0}));

  Polygon3D small;
  small.exterior = circle(63, 7.3);  // 64 points: never indexed
  const std::optional<geom::Point2> q2 = disputed_point(small);
  ASSERT_TRUE(q2.has_value());
  const SimdRing simd2 = SimdRing::new_3d(small.exterior);
  const PreparedRing prepared2(small.exterior, std::nullopt);
  for (int call = 1; call <= 100; ++call) ASSERT_FALSE(prepared2.contains(small, simd2, *q2)) << call;
}

// Many threads reach the 64th test of one ring at once: the index is built
// once (the locator is warmed up inside the build), and every answer agrees.
TEST(PreparedRing, ConcurrentFirstUseOfTheIntervalIndex) {
  for (int round = 0; round < 20; ++round) {
    Polygon3D large;
    large.exterior = circle(500, 3.0 + round);
    const SimdRing simd = SimdRing::new_3d(large.exterior);
    const PreparedRing prepared(large.exterior, std::nullopt);
    for (int call = 0; call < 63; ++call) prepared.contains(large, simd, {0.0, 0.0});
    std::vector<char> inside(256, 0);
    parallel::for_each_index(inside.size(), [&](size_t i) {
      const double x = (double(i) / 128.0 - 1.0) * (4.0 + round);
      inside[i] = prepared.contains(large, simd, {x, 0.25});
    }, 1);
    for (size_t i = 0; i < inside.size(); ++i) {
      const double x = (double(i) / 128.0 - 1.0) * (4.0 + round);
      EXPECT_EQ(bool(inside[i]), simd.contains(x, 0.25)) << round << " " << x;
    }
  }
}

// ---------------------------------------------------------------------------
// Envelope index

TEST(RStarBackend, ContainingEnvelopeQuery) {
  EXPECT_TRUE(query_indices(RStarBackend(), {0, 0, 1, 1}).empty());
  const std::vector<IndexedEnvelope> entries = {
      {{0, 0, 10, 10}, 0}, {{2, 2, 4, 4}, 1}, {{0, 0, 4, 4}, 2}, {{5, 5, 6, 6}, 3}};
  const RStarBackend index(entries);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(query_indices(index, {2, 2, 4, 4}), (std::vector<uint64_t>{0, 1, 2}));  // equal envelope selects
  EXPECT_EQ(query_indices(index, {0, 1, 1, 2}), (std::vector<uint64_t>{0, 2}));     // touching from inside
  EXPECT_EQ(query_indices(index, {9, 9, 10.5, 10}), (std::vector<uint64_t>{}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(query_indices(index, {nan, 1, 2, 2}).empty());
}

TEST(RStarBackend, MatchesBruteForce) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> coord(0, 40), size(0, 12);
  std::vector<IndexedEnvelope> entries;
  for (uint64_t k = 0; k < 500; ++k) {
    const double x = coord(rng), y = coord(rng);
    entries.push_back({{x, y, x + size(rng), y + size(rng)}, k});
  }
  const RStarBackend index(entries);
  for (int q = 0; q < 300; ++q) {
    const double x = coord(rng), y = coord(rng);
    const geom::Rect query{x, y, x + size(rng) / 4, y + size(rng) / 4};
    std::vector<uint64_t> expect;
    for (const IndexedEnvelope& e : entries)
      if (SelectContainingEnvelope{query}.selects(e.envelope)) expect.push_back(e.index);
    ASSERT_EQ(query_indices(index, query), expect);
  }
}

// Envelopes with a NaN or infinite bound, anywhere in a list longer than the
// index's scan chunks, are kept out of the tree: the tree answers as one
// built over the finite ones alone, and the others follow in list order when
// they select.
TEST(RStarBackend, NonFiniteEnvelopesFollowTheTreesAnswer) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> coord(0, 200), size(0, 20);
  std::vector<IndexedEnvelope> finite, all;
  for (uint64_t k = 0; k < 40000; ++k) {
    geom::Rect r;
    if (k == 7 || k == 20000) {
      r = {-inf, -inf, inf, inf};  // selects every finite query
    } else if (k == 39999) {
      r = {nan, 0, 1, 1};  // selects none
    } else {
      const double x = coord(rng), y = coord(rng);
      r = {x, y, x + size(rng), y + size(rng)};
      finite.push_back({r, k});
    }
    all.push_back({r, k});
  }
  const RStarBackend mixed(all), reference(finite);
  EXPECT_EQ(mixed.size(), all.size());
  const auto in_order = [](const RStarBackend& index, const geom::Rect& q) {
    std::vector<IndexedEnvelope> out;
    index.locate_containing_envelope(q, out);
    std::vector<uint64_t> ids;
    for (const IndexedEnvelope& e : out) ids.push_back(e.index);
    return ids;
  };
  for (int q = 0; q < 100; ++q) {
    const double x = coord(rng), y = coord(rng);
    const geom::Rect query{x, y, x + 1, y + 1};
    std::vector<uint64_t> expect = in_order(reference, query);
    expect.push_back(7);
    expect.push_back(20000);
    ASSERT_EQ(in_order(mixed, query), expect);
  }
}

namespace {

// The R*-tree this index reproduces: Boost.Geometry's, bulk loaded by its
// packing constructor.
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
struct EntryBox {
  using result_type = BBox;
  BBox operator()(const IndexedEnvelope& e) const {
    return BBox(BPoint(e.envelope.min_x, e.envelope.min_y), BPoint(e.envelope.max_x, e.envelope.max_y));
  }
};
struct SameEntry {
  bool operator()(const IndexedEnvelope& a, const IndexedEnvelope& b) const { return a.index == b.index; }
};

std::vector<uint64_t> reference_query(const bgi::rtree<IndexedEnvelope, bgi::rstar<16>, EntryBox, SameEntry>& tree,
                                      const geom::Rect& q) {
  std::vector<IndexedEnvelope> found;
  tree.query(bgi::covers(BBox(BPoint(q.min_x, q.min_y), BPoint(q.max_x, q.max_y))), std::back_inserter(found));
  std::vector<uint64_t> ids;
  for (const IndexedEnvelope& e : found) ids.push_back(e.index);
  return ids;
}

}  // namespace

// Queries yield their candidates in the order of Boost.Geometry's packed
// R*-tree (which breaks ties between candidate shells of equal area), with
// envelopes of any coordinates, repeated and degenerate ones, lopsided
// extents, and sizes around the node capacity and its powers; loaded from
// the entries or from the envelope list alike. Envelopes that all contain one
// point give the whole order in one query.
TEST(RStarBackend, SameOrderAsTheReferenceTree) {
  std::mt19937_64 rng(3);
  for (size_t n : {1, 5, 16, 17, 100, 257, 4099, 30000, 100000}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::uniform_int_distribution<int> coord(0, shape == 1 ? 20 : 1000), size(0, shape == 1 ? 3 : 40);
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      std::vector<IndexedEnvelope> entries;
      for (uint64_t k = 0; k < n; ++k) {
        double x = coord(rng), y = coord(rng), w = size(rng), h = size(rng);
        if (shape == 0) x += unit(rng), y += unit(rng), w *= unit(rng), h *= unit(rng);
        if (shape == 2) y *= 0.001, h *= 0.001;          // lopsided
        if (shape == 3) x = 500 - w, y = 500 - h, w *= 2, h *= 2;  // all around (500, 500)
        entries.push_back({{x, y, x + w, y + h}, k});
      }
      std::vector<std::optional<geom::Rect>> envelopes;  // entry k's, as a forest hands them over
      for (const IndexedEnvelope& e : entries) envelopes.push_back(e.envelope);
      const RStarBackend index(entries), from_envelopes(envelopes);
      const bgi::rtree<IndexedEnvelope, bgi::rstar<16>, EntryBox, SameEntry> reference(entries.begin(), entries.end());
      std::vector<geom::Rect> queries = {{500, 500, 500, 500}};
      for (int q = 0; q < 200; ++q) {
        const geom::Rect& e = entries[rng() % n].envelope;
        queries.push_back({e.min_x, e.min_y, e.min_x + (e.max_x - e.min_x) / 3, e.min_y + (e.max_y - e.min_y) / 3});
      }
      for (const geom::Rect& q : queries) {
        std::vector<IndexedEnvelope> out;
        index.locate_containing_envelope(q, out);
        std::vector<uint64_t> ids;
        for (const IndexedEnvelope& e : out) ids.push_back(e.index);
        ASSERT_EQ(ids, reference_query(reference, q)) << "n " << n << " shape " << shape;
        from_envelopes.locate_containing_envelope(q, out);
        ASSERT_EQ(out.size(), ids.size()) << "n " << n << " shape " << shape;
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].index, ids[i]);
      }
      if (shape == 3) {
        ASSERT_EQ(reference_query(reference, queries[0]).size(), n);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Forest construction

TEST(ContainmentForest, Construction) {
  const std::vector<Polygon3D> shells = {polygon(kUnitSquare), Polygon3D{}, polygon("5 5, 7 5, 7 7, 5 7, 5 5")};
  NodeTable nodes;
  const std::vector<std::optional<RingGraphIdentity>> ids = {nodes.identity(shells[0].exterior), std::nullopt,
                                                             std::nullopt};
  const ContainmentForest forest = ContainmentForest::new_with_graph_ids(shells, ids);
  ASSERT_EQ(forest.size(), 3u);
  EXPECT_TRUE(forest.simd_ring(0).contains(0.5, 0.5));
  EXPECT_EQ(forest.simd_ring(1).len, 0u);
  EXPECT_TRUE(forest.simd_ring(2).contains(6, 6));
  EXPECT_FALSE(forest.simd_ring(2).contains(0.5, 0.5));
  EXPECT_TRUE(forest.shells[0].graph_identity.has_value());
  EXPECT_EQ(forest.shells[0].graph_identity->edge_keys, ids[0]->edge_keys);  // shared, not copied
  EXPECT_FALSE(forest.shells[1].bbox.has_value());
  EXPECT_EQ(forest.shells[1].bbox_diag, 1.0);
  EXPECT_EQ(forest.shells[2].signed_area, 4.0);
  EXPECT_EQ(forest.index.size(), 2u);  // the empty shell is not indexed
  EXPECT_EQ(query_indices(forest.index, {5.5, 5.5, 6, 6}), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(query_indices(forest.index, {0, 0, 0, 0}) == (std::vector<uint64_t>{0}));

  const ContainmentForest empty = ContainmentForest::new_with_graph_ids({}, {});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(query_indices(empty.index, {0, 0, 1, 1}).empty());
  EXPECT_THROW(ContainmentForest::new_with_graph_ids(shells, std::span(ids).first(1)), InternalFailure);
}

TEST(ContainmentForest, ForFewHolesPreparesOnlyTheShellsAroundThem) {
  const std::vector<Polygon3D> shells = {polygon("0 0, 10 0, 10 10, 0 10, 0 0"), Polygon3D{},
                                         polygon("20 20, 21 20, 21 21, 20 21, 20 20"),
                                         polygon("1 1, 3 1, 3 3, 1 3, 1 1")};
  const std::vector<std::optional<RingGraphIdentity>> ids(shells.size());
  const std::vector<ClassifiedRing> holes = {classified("30 30, 30 31, 31 31, 31 30, 30 30"),
                                             classified("2 2, 2 2.5, 2.5 2.5, 2.5 2, 2 2"), ClassifiedRing{}};
  const ContainmentForest forest = ContainmentForest::new_for_holes(shells, ids, holes);
  EXPECT_EQ(forest.size(), 4u);
  EXPECT_EQ(forest.members, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(forest.slot_of, (std::vector<uint64_t>{0, ContainmentForest::kNotPrepared,
                                                   ContainmentForest::kNotPrepared, 1}));
  ASSERT_EQ(forest.shells.size(), 2u);
  EXPECT_EQ(forest.shells[1].signed_area, 4.0);
  EXPECT_TRUE(forest.simd_xs.empty() && forest.simd_starts.empty());  // shells are tested on their own points
  EXPECT_EQ(forest.index.size(), 3u);  // every shell with an envelope, prepared or not
  EXPECT_EQ(forest.assign_hole_impl(holes[1].polygon, std::nullopt, shells, TouchPolicy::AllowEdgeShare, nullptr), 3u);
  // A hole whose query yields a shell the forest left out is a broken invariant.
  EXPECT_THROW(forest.assign_hole_impl(polygon("20.5 20.5, 20.5 20.6, 20.6 20.6, 20.6 20.5, 20.5 20.5"), std::nullopt,
                                       shells, TouchPolicy::AllowEdgeShare, nullptr),
               InternalFailure);

  // No hole inside any shell's envelope: nothing is built.
  const ContainmentForest none = ContainmentForest::new_for_holes(shells, ids, std::span(holes).first(1));
  EXPECT_EQ(none.size(), 4u);
  EXPECT_TRUE(none.members.empty() && none.shells.empty());
  EXPECT_EQ(none.index.size(), 0u);
  EXPECT_FALSE(none.assign_hole_impl(holes[0].polygon, std::nullopt, shells, TouchPolicy::AllowEdgeShare, nullptr));
  EXPECT_TRUE(ContainmentForest::new_for_holes(shells, ids, {}).shells.empty());
}

// The forest for the holes gives every hole the parent, the candidates in the
// order and so the counters of the forest over all shells, on overlapping
// squares where candidates often come several at a time and tie in area;
// with few holes it prepares only their candidates, with many every shell.
TEST(ContainmentForest, ForHolesAnswersAsTheForestOfAllShells) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> coord(0, 60), size(1, 12);
  auto square = [&](bool clockwise) {
    const double x = coord(rng), y = coord(rng), d = size(rng);
    Polygon3D p;
    p.exterior = {{x, y, 0}, {x + d, y, 0}, {x + d, y + d, 0}, {x, y + d, 0}, {x, y, 0}};
    if (clockwise) std::reverse(p.exterior.begin(), p.exterior.end());
    return p;
  };
  std::vector<Polygon3D> shells;
  for (int i = 0; i < 400; ++i) shells.push_back(square(false));
  const std::vector<std::optional<RingGraphIdentity>> ids(shells.size());
  for (size_t hole_count : {40, 150}) {
    std::vector<ClassifiedRing> holes;
    // Every third hole is a shell walked the other way round: its own shell
    // is a candidate that only the area test turns away.
    for (size_t i = 0; i < hole_count; ++i) {
      Polygon3D hole = square(true);
      if (i % 3 == 0) {
        hole = shells[i];
        std::reverse(hole.exterior.begin(), hole.exterior.end());
      }
      holes.push_back({hole, std::nullopt});
    }
    for (TouchPolicy policy : {TouchPolicy::AllowEdgeShare, TouchPolicy::TreatAnyTouchAsDisjoint}) {
      const ContainmentForest all = ContainmentForest::new_with_graph_ids(shells, ids);
      const ContainmentForest forest = ContainmentForest::new_for_holes(shells, ids, holes);
      const ContainmentForest recorded = ContainmentForest::new_for_holes(shells, ids, holes);
      ASSERT_LT(forest.shells.size(), all.shells.size());
      ContainmentStats a, b, c;
      size_t parents = 0;
      for (size_t h = 0; h < holes.size(); ++h) {
        const auto pa = all.assign_hole_impl(holes[h].polygon, std::nullopt, shells, policy, &a);
        ASSERT_EQ(forest.assign_hole_impl(holes[h].polygon, std::nullopt, shells, policy, &b), pa);
        // With many holes the forest recorded each hole's candidates.
        ASSERT_EQ(recorded.has_hole_candidates(), hole_count > 64);
        if (recorded.has_hole_candidates()) {
          ASSERT_EQ(recorded.assign_hole(h, holes[h].polygon, std::nullopt, shells, policy, &c), pa);
        }
        parents += pa.has_value();
      }
      all.fold_counters(a);
      forest.fold_counters(b);
      recorded.fold_counters(c);
      if (recorded.has_hole_candidates()) {
        EXPECT_EQ(a.envelope_candidates, c.envelope_candidates);
        EXPECT_EQ(a.area_rejections, c.area_rejections);
        EXPECT_EQ(a.point_in_ring_calls, c.point_in_ring_calls);
        EXPECT_EQ(a.max_point_in_ring_calls_per_shell, c.max_point_in_ring_calls_per_shell);
      }
      EXPECT_GT(parents, hole_count / 10);
      EXPECT_GT(a.area_rejections, 0u);
      EXPECT_EQ(a.envelope_candidates, b.envelope_candidates);
      EXPECT_EQ(a.area_rejections, b.area_rejections);
      EXPECT_EQ(a.point_in_ring_calls, b.point_in_ring_calls);
      EXPECT_EQ(a.max_point_in_ring_calls_per_shell, b.max_point_in_ring_calls_per_shell);
      EXPECT_EQ(a.shared_edge_pair_checks, b.shared_edge_pair_checks);
      EXPECT_EQ(a.shared_vertex_pair_checks, b.shared_vertex_pair_checks);
    }
  }
}

TEST(ContainmentForest, SameForestWithOneWorkerAndMany) {
  std::vector<Polygon3D> shells;
  for (int i = 0; i < 300; ++i) {
    const double o = i * 0.5;
    Polygon3D p;
    p.exterior = circle(8 + i % 5, 1.0 + i % 7);
    for (Coord3D& c : p.exterior) c.x += o;
    shells.push_back(p);
  }
  const std::vector<std::optional<RingGraphIdentity>> ids(shells.size());
  std::vector<double> one, many;
  parallel::with_workers(1, [&] {
    const ContainmentForest f = ContainmentForest::new_with_graph_ids(shells, ids);
    for (const PreparedRing& r : f.shells) one.push_back(r.signed_area + r.bbox->min_x + r.bbox_diag);
  });
  const ContainmentForest f = ContainmentForest::new_with_graph_ids(shells, ids);
  for (const PreparedRing& r : f.shells) many.push_back(r.signed_area + r.bbox->min_x + r.bbox_diag);
  EXPECT_EQ(one, many);
}

// ---------------------------------------------------------------------------
// Touch policy

TEST(TouchAllowed, PoliciesWithAndWithoutGraphIds) {
  // Container, then three contained rings: one sharing part of an edge, one
  // touching at a single vertex, one apart.
  // Noded as a graph would be: every point where another ring meets the
  // container is one of its vertices.
  const std::string outer = "0 0, 3 0, 5 0, 10 0, 10 10, 0 10, 0 3, 0 0";
  const std::string edge_share = "0 0, 0 3, 3 3, 3 0, 0 0";
  const std::string point_touch = "5 0, 3 2, 5 4, 7 2, 5 0";
  const std::string apart = "4 4, 4 6, 6 6, 6 4, 4 4";
  using P = TouchPolicy;
  struct Case {
    const std::string* inner;
    P policy;
    bool allowed;
  } cases[] = {
      {&edge_share, P::AllowEdgeShare, true},
      {&edge_share, P::AllowPointTouchDisallowEdgeShare, false},
      {&edge_share, P::TreatAnyTouchAsDisjoint, false},
      {&point_touch, P::AllowEdgeShare, true},
      {&point_touch, P::AllowPointTouchDisallowEdgeShare, true},
      {&point_touch, P::TreatAnyTouchAsDisjoint, false},
      {&apart, P::AllowEdgeShare, true},
      {&apart, P::AllowPointTouchDisallowEdgeShare, true},
      {&apart, P::TreatAnyTouchAsDisjoint, true},
  };
  for (bool with_ids : {false, true}) {
    for (const Case& c : cases) {
      NodeTable nodes;
      const Ring3D a = ring(outer), b = ring(*c.inner);
      std::optional<RingGraphIdentity> ida, idb;
      if (with_ids) ida = nodes.identity(a), idb = nodes.identity(b);
      ContainmentStats stats;
      EXPECT_EQ(touch_allowed(a, ida, b, idb, c.policy, &stats), c.allowed)
          << *c.inner << " policy " << int(c.policy) << " ids " << with_ids;
      EXPECT_EQ(touch_allowed(a, ida, b, idb, c.policy, nullptr), c.allowed);
      const bool edge_test = c.policy != P::AllowEdgeShare;
      EXPECT_EQ(stats.shared_edge_checks, edge_test ? 1u : 0u);
      EXPECT_EQ(stats.shared_vertex_checks, c.policy == P::TreatAnyTouchAsDisjoint && c.inner != &edge_share ? 1u : 0u);
      EXPECT_EQ(stats.graph_edge_key_checks > 0, with_ids && edge_test);
      EXPECT_EQ(stats.shared_edge_pair_checks > 0, !with_ids && edge_test);
    }
  }
}

TEST(TouchAllowed, GeometricSharedEdgeRulesAndCounters) {
  using P = TouchPolicy;
  const P policy = P::AllowPointTouchDisallowEdgeShare;
  const Ring3D a = ring("0 0, 4 0, 4 4, 0 4, 0 0");
  struct Case {
    const char* b;
    bool allowed;
    uint64_t pairs;
  } cases[] = {
      // Overlap along a's first segment: decided by pair (0, 0), position 1.
      {"1 0, 2 0, 2 -1, 1 0", false, 1},
      // Overlap on a's second segment, with b's second segment: row 1, column 1.
      {"5 5, 4 1, 4 2, 5 5", false, 3 * 1 + 1 + 1},
      // A single common point is not an edge: every pair is counted.
      {"4 4, 5 5, 6 4, 4 4", true, 4 * 3},
      // A collinear overlap of 1e-11 is below the 1e-10 length.
      {"1 0, 1.00000000001 0, 1 -1, 1 0", true, 4 * 3},
      {"1 0", true, 0},
  };
  for (const Case& c : cases) {
    ContainmentStats stats;
    EXPECT_EQ(touch_allowed(a, std::nullopt, ring(c.b), std::nullopt, policy, &stats), c.allowed) << c.b;
    EXPECT_EQ(stats.shared_edge_pair_checks, c.pairs) << c.b;
  }
  // Container segments shorter than 1e-10 are skipped (their pairs still count).
  ContainmentStats stats;
  EXPECT_TRUE(touch_allowed(ring("0 0, 1e-11 0, 0 1, 0 0"), std::nullopt, ring("0 0, 1e-11 0, 0 -1, 0 0"),
                            std::nullopt, policy, &stats));
  EXPECT_EQ(stats.shared_edge_pair_checks, 9u);
  // Vertex pairs: a first, then b; the closing points count.
  ContainmentStats vstats;
  EXPECT_FALSE(touch_allowed(a, std::nullopt, ring("9 9, 4 4, 8 9, 9 9"), std::nullopt, P::TreatAnyTouchAsDisjoint,
                             &vstats));
  EXPECT_EQ(vstats.shared_vertex_pair_checks, 2 * 4 + 2);  // a[2] = (4 4) meets b[1]
}

TEST(TouchAllowed, GraphWalkCountsComparisons) {
  auto id = [](std::vector<EdgeKey> e, std::vector<uint64_t> v) { return RingGraphIdentity::build(e, v); };
  const std::optional<RingGraphIdentity> a = id({{0, 1}, {1, 2}, {2, 3}, {0, 3}}, {0, 1, 2, 3});
  const std::optional<RingGraphIdentity> b = id({{4, 5}, {5, 6}, {4, 6}}, {4, 5, 6});
  const std::optional<RingGraphIdentity> c = id({{2, 7}, {3, 7}, {2, 3}}, {2, 3, 7});
  ContainmentStats s;
  EXPECT_TRUE(touch_allowed({}, a, {}, b, TouchPolicy::TreatAnyTouchAsDisjoint, &s));
  // Edge walk: (0,1)<(4,5), (0,3)<(4,5), (1,2)<(4,5), (2,3)<(4,5): 4 comparisons.
  EXPECT_EQ(s.graph_edge_key_checks, 4u);
  EXPECT_EQ(s.graph_vertex_id_checks, 4u);
  ContainmentStats t;
  EXPECT_FALSE(touch_allowed({}, a, {}, c, TouchPolicy::AllowPointTouchDisallowEdgeShare, &t));
  // (0,1)<(2,3), (0,3)>(2,3)? no: (0,3)<(2,3), (1,2)<(2,3), (2,3)==(2,3): 4.
  EXPECT_EQ(t.graph_edge_key_checks, 4u);
  EXPECT_EQ(t.shared_vertex_checks, 0u);
  ContainmentStats u;
  EXPECT_TRUE(touch_allowed({}, a, {}, id({}, {}), TouchPolicy::TreatAnyTouchAsDisjoint, &u));
  EXPECT_EQ(u.graph_edge_key_checks, 0u);
}

// ---------------------------------------------------------------------------
// Polygonal-only filter and hole assignment

struct ShellFixture {
  std::vector<Polygon3D> shells;
  std::vector<std::optional<RingGraphIdentity>> ids;

  ShellFixture(std::initializer_list<const char*> texts, NodeTable* nodes = nullptr) {
    for (const char* t : texts) {
      shells.push_back(polygon(t));
      ids.push_back(nodes ? std::optional(nodes->identity(shells.back().exterior)) : std::nullopt);
    }
  }
  ContainmentForest forest() const { return ContainmentForest::new_with_graph_ids(shells, ids); }
};

TEST(PolygonalFilter, KeepsShellsInsideAnEvenNumberOfShells) {
  using P = TouchPolicy;
  const ShellFixture nested({"2 2, 8 2, 8 8, 2 8, 2 2", "0 0, 10 0, 10 10, 0 10, 0 0", "4 4, 6 4, 6 6, 4 6, 4 4",
                             "20 20, 21 20, 20 20", "30 30, 31 30, 31 30.0000000000001, 30 30"});
  for (P policy : {P::AllowEdgeShare, P::AllowPointTouchDisallowEdgeShare, P::TreatAnyTouchAsDisjoint}) {
    const ContainmentForest forest = nested.forest();
    ContainmentStats s;
    EXPECT_EQ(forest.filter_polygonal_impl(nested.shells, policy, &s),
              (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(s.point_in_ring_calls, 3u);  // 2 in 10, 4 in 10, 4 in 2
    EXPECT_EQ(s.envelope_candidates, 1u + 2u + 3u);
    EXPECT_EQ(s.area_rejections, 0u);  // only containing envelopes are yielded
  }
  // A shell sharing an edge with its only container counts it only when the
  // policy allows the touch.
  const ShellFixture sharing({"0 0, 10 0, 10 10, 0 10, 0 0", "0 0, 5 0, 5 5, 0 5, 0 0"});
  EXPECT_EQ(sharing.forest().filter_polygonal_impl(sharing.shells, P::AllowEdgeShare, nullptr),
            (std::vector<bool>{true, false}));
  EXPECT_EQ(sharing.forest().filter_polygonal_impl(sharing.shells, P::AllowPointTouchDisallowEdgeShare, nullptr),
            (std::vector<bool>{true, true}));
}

TEST(PolygonalFilter, IdenticalRings) {
  using P = TouchPolicy;
  const ShellFixture twins({kUnitSquare, kUnitSquare});
  EXPECT_EQ(twins.forest().filter_polygonal_impl(twins.shells, P::AllowEdgeShare, nullptr),
            (std::vector<bool>{true, false}));
  for (P policy : {P::AllowPointTouchDisallowEdgeShare, P::TreatAnyTouchAsDisjoint})
    EXPECT_EQ(twins.forest().filter_polygonal_impl(twins.shells, policy, nullptr), (std::vector<bool>{true, true}));
}

TEST(HoleAssignment, SmallestAllowedContainingShell) {
  using P = TouchPolicy;
  // Outer 0..10, inner 1..7; the hole shares two edges with the inner shell.
  for (bool with_ids : {false, true}) {
    NodeTable nodes;
    const ShellFixture f({"0 0, 10 0, 10 10, 0 10, 0 0", "1 1, 4 1, 7 1, 7 7, 1 7, 1 4, 1 1"},
                         with_ids ? &nodes : nullptr);
    const ClassifiedRing sharing = classified("1 1, 1 4, 4 4, 4 1, 1 1", 0, with_ids ? &nodes : nullptr);
    const ClassifiedRing free_hole = classified("2 2, 2 3, 3 3, 3 2, 2 2", 0, with_ids ? &nodes : nullptr);
    const ClassifiedRing corner = classified("1 1, 0.5 2, 1 3, 2 2, 1 1", 0, with_ids ? &nodes : nullptr);
    const ContainmentForest forest = f.forest();
    auto assign = [&](const ClassifiedRing& h, P policy) {
      return forest.assign_hole_impl(h.polygon, h.identity, f.shells, policy, nullptr);
    };
    EXPECT_EQ(assign(free_hole, P::AllowPointTouchDisallowEdgeShare), 1u);
    EXPECT_EQ(assign(free_hole, P::TreatAnyTouchAsDisjoint), 1u);
    EXPECT_EQ(assign(sharing, P::AllowEdgeShare), 1u);
    EXPECT_EQ(assign(sharing, P::AllowPointTouchDisallowEdgeShare), 0u);
    EXPECT_EQ(assign(sharing, P::TreatAnyTouchAsDisjoint), 0u);
    // Touches the inner shell at its corner (1 1), lies partly outside it.
    EXPECT_EQ(assign(corner, P::AllowPointTouchDisallowEdgeShare), 0u);
  }
}

TEST(HoleAssignment, AreaLimitAndCounters) {
  const ShellFixture f({kUnitSquare});
  const ContainmentForest forest = f.forest();
  ContainmentStats s;
  // The clockwise ring around a lone square: same |area|, no parent.
  EXPECT_FALSE(forest.assign_hole_impl(polygon("0 0, 0 1, 1 1, 1 0, 0 0"), std::nullopt, f.shells,
                                       TouchPolicy::AllowPointTouchDisallowEdgeShare, &s));
  EXPECT_EQ(s.envelope_candidates, 1u);
  EXPECT_EQ(s.area_rejections, 1u);
  EXPECT_EQ(s.point_in_ring_calls, 0u);
  // No envelope, or no probe point: no parent, nothing counted.
  ContainmentStats t;
  EXPECT_FALSE(forest.assign_hole_impl(Polygon3D{}, std::nullopt, f.shells, TouchPolicy::AllowEdgeShare, &t));
  EXPECT_FALSE(forest.assign_hole_impl(polygon("0.5 0.5, 0.6 0.5, 0.5 0.5"), std::nullopt, f.shells,
                                       TouchPolicy::AllowEdgeShare, &t));
  EXPECT_EQ(t.envelope_candidates, 0u);
  // A smaller hole is taken, also when it is smaller by far less than 1e-6
  // (here by 1e-7).
  EXPECT_EQ(forest.assign_hole_impl(polygon("0.25 0.25, 0.25 0.75, 0.75 0.75, 0.75 0.25, 0.25 0.25"), std::nullopt,
                                    f.shells, TouchPolicy::AllowPointTouchDisallowEdgeShare, nullptr),
            0u);
  EXPECT_EQ(forest.assign_hole_impl(polygon("2.5e-8 2.5e-8, 2.5e-8 0.999999975, 0.999999975 0.999999975, "
                                            "0.999999975 2.5e-8, 2.5e-8 2.5e-8"),
                                    std::nullopt, f.shells, TouchPolicy::AllowPointTouchDisallowEdgeShare, nullptr),
            0u);
  EXPECT_THROW(forest.assign_hole_impl(polygon(kUnitSquare), std::nullopt, {}, TouchPolicy::AllowEdgeShare, nullptr),
               InternalFailure);
}

TEST(HoleAssignment, OwnShellIsRefusedUpToTheRoundingOfItsArea) {
  // Far from the origin, a ring and the same ring walked the other way from
  // another vertex get areas 1.3e-9 apart: the rounding of the sums, far
  // above the rounding of the area itself. The hole is still its own
  // shell's, and is refused by it on area alone.
  const ShellFixture f({"1000001.5 2000001.036, 1000001.484 2000001.1, 1000001.205 2000001.474, "
                        "1000001.182 2000001.49, 1000000.556 2000001.544, 1000000.136 2000000.721, "
                        "1000000.385 2000000.341, 1000001.336 2000000.426, 1000001.478 2000000.67, "
                        "1000001.5 2000001.036"});
  const Polygon3D hole = polygon(
      "1000000.136 2000000.721, 1000000.556 2000001.544, 1000001.182 2000001.49, 1000001.205 2000001.474, "
      "1000001.484 2000001.1, 1000001.5 2000001.036, 1000001.478 2000000.67, 1000001.336 2000000.426, "
      "1000000.385 2000000.341, 1000000.136 2000000.721");
  const double shell_area = ring_area(f.shells[0].exterior), hole_area = -ring_area(hole.exterior);
  ASSERT_NE(shell_area, hole_area);
  EXPECT_GT(shell_area - hole_area, 1e-9);
  EXPECT_LT(shell_area - hole_area, ring_area_rounding(hole.exterior));
  ContainmentStats s;
  EXPECT_FALSE(f.forest().assign_hole_impl(hole, std::nullopt, f.shells, TouchPolicy::AllowEdgeShare, &s));
  EXPECT_EQ(s.area_rejections, 1u);
  EXPECT_EQ(s.point_in_ring_calls, 0u);
}

TEST(HoleAssignment, EqualAreaCandidatesFirstYieldedWins) {
  // Two identical shells: the parent is one of them, and the same one every time.
  const ShellFixture f({"0 0, 4 0, 4 4, 0 4, 0 0", "0 0, 4 0, 4 4, 0 4, 0 0"});
  const ContainmentForest forest = f.forest();
  const auto first = forest.assign_hole_impl(polygon("1 1, 1 2, 2 2, 2 1, 1 1"), std::nullopt, f.shells,
                                             TouchPolicy::AllowEdgeShare, nullptr);
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(forest.assign_hole_impl(polygon("1 1, 1 2, 2 2, 2 1, 1 1"), std::nullopt, f.shells,
                                      TouchPolicy::AllowEdgeShare, nullptr),
              first);
}

// ---------------------------------------------------------------------------
// Relate wrapper

TEST(Relate, MatrixAndContainment) {
  auto p2 = [](const char* t) { return polygon(t).to_polygon_2d(); };
  struct Case {
    const char* a;
    const char* b;
    bool contains;
  } cases[] = {
      {"0 0, 10 0, 10 10, 0 10, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1", true},
      {"0 0, 10 0, 10 10, 0 10, 0 0", "0 0, 10 0, 10 10, 0 10, 0 0", true},
      {"1 1, 2 1, 2 2, 1 2, 1 1", "0 0, 10 0, 10 10, 0 10, 0 0", false},
      {"0 0, 10 0, 10 10, 0 10, 0 0", "5 5, 15 5, 15 15, 5 15, 5 5", false},  // overlap
      // Degenerate rings get a matrix: [a, b, a] has an empty interior ...
      {"0 0, 1 0, 0 0", kUnitSquare, false},
      // ... and a bow-tie contains a triangle inside one of its lobes.
      {"0 0, 2 2, 2 0, 0 2, 0 0", "1.5 0.9, 1.9 0.5, 1.9 1.5, 1.5 0.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(geom::relate_matrix(p2(c.a), p2(c.b)).has_value()) << c.a;
    EXPECT_EQ(geom::relate_contains(p2(c.a), p2(c.b)), c.contains) << c.a << " / " << c.b;
  }
  // Rings the geometry layer refuses (fewer than 3 points once closed) have
  // no matrix, and the containment answer is the conservative "no".
  const geom::Polygon2D one_point{{{1, 1}}, {}};
  const geom::Polygon2D two_points{{{1, 1}, {1, 1}}, {}};
  for (const geom::Polygon2D& bad : {one_point, two_points}) {
    EXPECT_FALSE(geom::relate_matrix(bad, p2(kUnitSquare)).has_value());
    EXPECT_FALSE(geom::relate_contains(bad, p2(kUnitSquare)));
    EXPECT_FALSE(geom::relate_contains(p2(kUnitSquare), bad));
  }
}

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.hpp"
#include "graph/planar_graph.hpp"
#include "line_fixtures.hpp"

using fixtures::segments;
using tessark::Line3D;
using tessark::graph::ExtractedRing;
using tessark::graph::PlanarGraph;

namespace {

PlanarGraph load(std::vector<Line3D> lines) {
  PlanarGraph g;
  g.bulk_load(std::move(lines));
  return g;
}

struct Faces {
  std::vector<ExtractedRing> rings;
  std::vector<std::string> ring_texts;
  std::vector<std::string> dangles;
  size_t cut_edges = 0;
};

Faces trace(std::vector<Line3D> lines, bool identity = false) {
  PlanarGraph g = load(std::move(lines));
  g.sort_edges();
  Faces f;
  f.dangles = fixtures::texts(g.prune_dangles());
  f.rings = g.extract_rings(identity);
  for (const ExtractedRing& r : f.rings) f.ring_texts.push_back(fixtures::text(r.coords));
  f.cut_edges = g.collect_cut_edges().size();
  return f;
}

// The star of node `v` as the "x y" of each destination.
std::vector<std::string> star(const PlanarGraph& g, uint64_t v) {
  std::vector<std::string> out;
  for (uint64_t d : g.out_edges[v]) out.push_back(fixtures::text({g.node_coord(g.dir_edges[d].dest)}));
  return out;
}

// The outgoing list of node `v`.
std::vector<uint64_t> out_list(const PlanarGraph& g, uint64_t v) {
  const auto list = g.out_edges[v];
  return {list.begin(), list.end()};
}

uint64_t node_at(const PlanarGraph& g, double x, double y) {
  for (uint64_t v = 0; v < g.node_count(); ++v)
    if (g.xs[v] == x && g.ys[v] == y) return v;
  ADD_FAILURE() << "no node at " << x << " " << y;
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ bulk load

TEST(BulkLoad, NumbersNodesByKeyAndEdgesBySegment) {
  // P = (1,1), Q = (1,0), R = (0,0): key order is R, Q, P.
  const PlanarGraph g = load(segments({"1 1, 1 0, 0 0"}));
  EXPECT_EQ(g.xs, (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(g.ys, (std::vector<double>{0, 0, 1}));
  ASSERT_EQ(g.edge_count(), 2u);
  ASSERT_EQ(g.dir_edges.size(), 4u);
  const uint64_t expect[4][4] = {{2, 1, 0, 1}, {1, 2, 0, 0}, {1, 0, 1, 3}, {0, 1, 1, 2}};
  for (int i = 0; i < 4; ++i) {
    const auto& d = g.dir_edges[i];
    EXPECT_EQ((std::vector<uint64_t>{d.origin, d.dest, d.edge, d.sym}),
              (std::vector<uint64_t>(expect[i], expect[i] + 4)))
        << "directed edge " << i;
    EXPECT_FALSE(d.visited || d.removed);
  }
  EXPECT_EQ(g.edges[1].dir_edges[0], 2u);
  EXPECT_EQ(g.edges[1].line.line_id, 2u);
  EXPECT_EQ(g.degree, (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(out_list(g, 1), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(out_list(g, 0), (std::vector<uint64_t>{3}));
  EXPECT_EQ(out_list(g, 2), (std::vector<uint64_t>{0}));
}

TEST(BulkLoad, SegmentCases) {
  const struct {
    const char* name;
    std::vector<Line3D> lines;
    size_t nodes, edges;
  } cases[] = {
      {"shorter than 1e-12 in x and y: skipped, endpoints stay nodes", segments({"0 0, 5e-13 -5e-13"}), 2, 0},
      {"1e-12 apart in x: an edge", segments({"0 0, 1e-12 0"}), 2, 1},
      {"1e-12 apart in y: an edge", segments({"0 0, 0 1e-12"}), 2, 1},
      {"repeated segment: parallel edges", segments({"0 0, 1 0", "0 0, 1 0"}), 2, 2},
      {"opposite directions: parallel edges", segments({"0 0, 1 0, 0 0"}), 2, 2},
      {"points equal in x, y but not z: one node", segments({"0 0 1, 1 0", "0 0 2, 0 1"}), 3, 2},
      {"-0.0 and +0.0 in x: one node", segments({"-0 0, 1 0", "0 0, 0 1"}), 3, 2},
      {"-0.0 and +0.0 in y, far apart in sort: one node", segments({"0 -0, 1 0", "2 2, 0 0"}), 3, 2},
      {"NaN endpoint: passes the length test", segments({"nan 0, 1 0"}), 2, 1},
      {"NaN entries never merge, but both resolve", segments({"nan 0, 1 0", "nan 0, 2 0"}), 4, 2},
      {"infinite endpoints merge like finite ones", segments({"inf 0, 1 0", "inf 0, 0 1"}), 3, 2},
  };
  for (const auto& c : cases) {
    const PlanarGraph g = load(c.lines);
    EXPECT_EQ(g.node_count(), c.nodes) << c.name;
    EXPECT_EQ(g.edge_count(), c.edges) << c.name;
    EXPECT_EQ(g.degree.size(), g.node_count()) << c.name;
    uint64_t degrees = 0;
    for (uint64_t v = 0; v < g.node_count(); ++v) {
      EXPECT_EQ(g.degree[v], g.out_edges[v].size()) << c.name;
      degrees += g.degree[v];
    }
    EXPECT_EQ(degrees, 2 * g.edge_count()) << c.name;
  }
}

TEST(BulkLoad, SignedZerosBecomeOnePositiveZeroNode) {
  // Four zero forms of the origin, spread over both ends of the segments.
  const PlanarGraph g = load(segments({"-0 -0, 1 0", "1 1, 0 -0", "-0 0, 0 1", "0 0, -1 0"}));
  ASSERT_EQ(g.node_count(), 5u);
  const uint64_t origin = node_at(g, 0, 0);
  EXPECT_FALSE(std::signbit(g.xs[origin]));
  EXPECT_FALSE(std::signbit(g.ys[origin]));
  EXPECT_EQ(g.degree[origin], 4u);
  // The edges keep the segments as given.
  EXPECT_TRUE(std::signbit(g.edges[0].line.start.x));
}

TEST(BulkLoad, ZMergeKeepsOneZAndParallelEdgesKeepOrder) {
  const PlanarGraph g = load(segments({"0 0 7, 1 0 0", "0 0 3, 1 0 0", "0 0 5, 1 0 0"}));
  ASSERT_EQ(g.node_count(), 2u);
  const uint64_t o = node_at(g, 0, 0);
  EXPECT_EQ(g.zs[o], 3.0);  // the smallest z, whatever the input order
  EXPECT_EQ(out_list(g, o), (std::vector<uint64_t>{0, 2, 4}));
}

TEST(BulkLoad, NaNEndpointsWithIdenticalBitsMakeALoop) {
  const PlanarGraph g = load(segments({"nan 1, nan 1"}));
  ASSERT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.dir_edges[0].origin, g.dir_edges[0].dest);
  EXPECT_EQ(g.degree[g.dir_edges[0].origin], 2u);
}

TEST(BulkLoad, AppendsAfterExistingNodesWithoutMerging) {
  PlanarGraph g = load(segments({"0 0, 1 0"}));
  g.bulk_load(segments({"1 0, 1 1"}));
  EXPECT_EQ(g.node_count(), 4u);
  ASSERT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(g.dir_edges[2].edge, 1u);
  EXPECT_EQ(g.dir_edges[3].sym, 2u);
  EXPECT_GE(g.dir_edges[2].origin, 2u);
  // The earlier nodes keep their lists; the new ones list only new edges.
  for (uint64_t d = 0; d < 4; ++d) EXPECT_EQ(out_list(g, g.dir_edges[d].origin), (std::vector<uint64_t>{d})) << d;
}

// ----------------------------------------------------------------- star order

TEST(StarOrder, CounterClockwiseFromPositiveX) {
  PlanarGraph g = load(segments({"0 0, 2 0", "0 0, 0 -1", "0 0, 1 -1", "0 0, -1 -1", "0 0, 1 0", "0 0, 0 1",
                                 "0 0, -1 0", "0 0, 1 1", "0 0, 1 1"}));
  g.sort_edges();
  const uint64_t o = node_at(g, 0, 0);
  EXPECT_EQ(star(g, o), (std::vector<std::string>{"1 0", "2 0", "1 1", "1 1", "0 1", "-1 0", "-1 -1", "0 -1",
                                                  "1 -1"}));
  // Equal directions keep their load order.
  const uint64_t first = g.out_edges[o][2], second = g.out_edges[o][3];
  EXPECT_LT(first, second);
}

TEST(StarOrder, LargeStarIsSortedStablyToo) {
  // 24 directions, each as a long edge and two parallel short ones, loaded
  // in a scrambled order: 72 edges at one node.
  std::vector<Line3D> lines;
  for (int i = 0; i < 24; ++i) {
    const int k = (i * 7) % 24;  // scrambled
    const double a = k * 2 * M_PI / 24, c = std::cos(a), s = std::sin(a);
    lines.push_back({{0, 0, 0}, {2 * c, 2 * s, 0}, 0});
    lines.push_back({{0, 0, 0}, {c, s, 0}, 0});
    lines.push_back({{c, s, 0}, {0, 0, 0}, 0});
  }
  PlanarGraph g = load(lines);
  g.sort_edges();
  const uint64_t o = node_at(g, 0, 0);
  const std::vector<uint64_t> star = out_list(g, o);
  ASSERT_EQ(star.size(), 72u);
  auto angle = [&](uint64_t d) {
    const uint64_t n = g.dir_edges[d].dest;
    const double a = std::atan2(g.ys[n], g.xs[n]);
    return a < 0 ? a + 2 * M_PI : a;
  };
  auto length = [&](uint64_t d) { return std::hypot(g.xs[g.dir_edges[d].dest], g.ys[g.dir_edges[d].dest]); };
  for (size_t i = 1; i < star.size(); ++i) {
    const uint64_t a = star[i - 1], b = star[i];
    if (g.dir_edges[a].dest == g.dir_edges[b].dest) {
      EXPECT_LT(a, b) << "equal edges keep their load order";
    } else if (std::abs(angle(a) - angle(b)) < 1e-9) {
      EXPECT_LT(length(a), length(b)) << "collinear: shorter first";
    } else {
      EXPECT_LT(angle(a), angle(b));
    }
  }
}

TEST(StarOrder, NaNDirectionSortsIntoLastQuadrantInLoadOrder) {
  PlanarGraph g = load(segments({"0 0, nan 1", "0 0, 0 -1", "0 0, 0 1", "0 0, 1 0"}));
  g.sort_edges();
  EXPECT_EQ(star(g, node_at(g, 0, 0)), (std::vector<std::string>{"1 0", "0 1", "nan 1", "0 -1"}));
}

TEST(StarOrder, ExactOrientationOnNearlyCollinearEdges) {
  // Directions that differ far below double rounding of the determinant.
  PlanarGraph g = load(segments({"0 0, 1e9 1e9", "0 0, 0.1 0.10000000000000002"}));
  g.sort_edges();
  // (0.1, 0.1 + 1 ulp) turns left of the exact diagonal.
  EXPECT_EQ(star(g, node_at(g, 0, 0)), (std::vector<std::string>{"1e+09 1e+09", "0.1 0.1"}));
}

// ---------------------------------------------------------- faces and dangles

TEST(FaceTracing, RingsAndDangles) {
  const std::string square = "0 0, 1 0, 1 1, 0 1, 0 0";
  const struct {
    const char* name;
    std::vector<Line3D> lines;
    std::vector<std::string> rings, dangles;
  } cases[] = {
      {"empty graph", {}, {}, {}},
      {"lone segment", segments({"0 0, 1 0"}), {}, {"0 0, 1 0"}},
      {"unit square", segments({square}), {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0"}, {}},
      {"square with diagonal",
       segments({square, "0 0, 1 1"}),
       {"0 0, 1 0, 1 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "1 1, 0 1, 0 0, 1 1"},
       {}},
      {"square with a hanging chain",
       segments({"0 0, 4 0, 4 4, 0 4, 0 0", "0 0, 1 1, 2 1"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 0, 0 0, 0 4, 4 4, 4 0"},
       {"1 1, 2 1", "0 0, 1 1"}},
      {"two squares sharing a corner",
       segments({square, "1 1, 2 1, 2 2, 1 2, 1 1"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 2, 2 2, 2 1, 1 1, 1 0", "1 1, 2 1, 2 2, 1 2, 1 1"},
       {}},
      {"bridge as the first edge",
       segments({"1 0, 2 0", square, "2 0, 3 0, 3 1, 2 1, 2 0"}),
       {"1 0, 2 0, 1 0", "0 0, 1 0, 1 1, 0 1, 0 0", "2 0, 3 0, 3 1, 2 1, 2 0"},
       {}},
      {"bridge as the last edge",
       segments({square, "2 0, 3 0, 3 1, 2 1, 2 0", "1 0, 2 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "2 0, 3 0, 3 1, 2 1, 2 0"},
       {}},
      {"square inside a square: each part has its own outer walk",
       segments({"0 0, 4 0, 4 4, 0 4, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 0, 0 0, 0 4, 4 4, 4 0", "1 1, 2 1, 2 2, 1 2, 1 1",
        "2 1, 1 1, 1 2, 2 2, 2 1"},
       {}},
      {"parallel edges: a two-edge face and its outer walk", segments({"0 0, 1 0", "0 0, 1 0"}),
       {"0 0, 1 0, 0 0", "1 0, 0 0, 1 0"}, {}},
      {"tree: everything is a dangle", segments({"0 0, 1 0, 2 0", "1 0, 1 1"}), {},
       {"1 0, 2 0", "1 0, 1 1", "0 0, 1 0"}},
  };
  for (const auto& c : cases) {
    const Faces f = trace(c.lines);
    EXPECT_EQ(f.ring_texts, c.rings) << c.name;
    EXPECT_EQ(f.dangles, c.dangles) << c.name;
    EXPECT_EQ(f.cut_edges, 0u) << c.name;
  }
}

TEST(FaceTracing, RingCarriesLineIdsAndIdentity) {
  // Two squares sharing the corner (1,1): the outer walk passes it twice.
  const Faces f = trace(segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1"}, 10), true);
  ASSERT_EQ(f.rings.size(), 3u);
  EXPECT_EQ(f.rings[0].line_ids, (std::vector<uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(f.rings[1].line_ids, (std::vector<uint32_t>{10, 13, 12, 17, 16, 15, 14, 11}));
  const ExtractedRing& outer = f.rings[1];
  ASSERT_EQ(outer.vertex_ids.size(), 8u);
  ASSERT_EQ(outer.edge_keys.size(), 8u);
  PlanarGraph g = load(segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1"}));
  const uint64_t corner = node_at(g, 1, 1);
  EXPECT_EQ(std::count(outer.vertex_ids.begin(), outer.vertex_ids.end(), corner), 2);
  for (size_t i = 0; i < outer.edge_keys.size(); ++i) {
    const auto [a, b] = outer.edge_keys[i];
    EXPECT_LT(a, b);
    EXPECT_TRUE(outer.vertex_ids[i] == a || outer.vertex_ids[i] == b);
  }
  // Without identity, both lists stay empty.
  const Faces plain = trace(segments({"0 0, 1 0, 1 1, 0 0"}), false);
  ASSERT_EQ(plain.rings.size(), 2u);
  EXPECT_TRUE(plain.rings[0].edge_keys.empty() && plain.rings[0].vertex_ids.empty());
}

TEST(FaceTracing, RingsKeepNodeZ) {
  const Faces f = trace(segments({"0 0 5, 1 0 6, 1 1 7, 0 0 5"}));
  ASSERT_EQ(f.rings.size(), 2u);
  EXPECT_EQ(f.rings[0].coords[1].z, 6.0);
  EXPECT_EQ(f.rings[0].coords.front().z, f.rings[0].coords.back().z);
}

TEST(FaceTracing, EveryLiveHalfIsVisited) {
  PlanarGraph g = load(segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0", "2 0, 3 0, 3 1, 2 1, 2 0", "0 0, 1 1"}));
  g.sort_edges();
  g.prune_dangles();
  g.extract_rings(false);
  for (const auto& d : g.dir_edges) EXPECT_TRUE(d.removed || d.visited);
  EXPECT_TRUE(g.collect_cut_edges().empty());
}

// ------------------------------------------------------------- scratch vector

TEST(NextPointers, SecondBorrowOnOneThreadIsAnInternalFailure) {
  using tessark::graph::NEXT_POINTERS;
  {
    auto held = NEXT_POINTERS.borrow();
    EXPECT_TRUE(NEXT_POINTERS.borrowed());
    EXPECT_THROW(NEXT_POINTERS.borrow(), tessark::InternalFailure);
    PlanarGraph g = load(segments({"0 0, 1 0, 1 1, 0 0"}));
    g.sort_edges();
    EXPECT_THROW(g.extract_rings(false), tessark::InternalFailure);
  }
  EXPECT_FALSE(NEXT_POINTERS.borrowed());
  // Released: the next run borrows again and keeps the storage.
  const Faces f = trace(segments({"0 0, 1 0, 1 1, 0 0"}));
  EXPECT_EQ(f.rings.size(), 2u);
  EXPECT_FALSE(NEXT_POINTERS.borrowed());
  EXPECT_GE(NEXT_POINTERS.borrow().get().capacity(), 6u);
}

TEST(PlanarGraphInvariants, IndexOutOfRangeIsAnInternalFailure) {
  const PlanarGraph g = load(segments({"0 0, 1 0"}));
  EXPECT_THROW(g.dir_edge(2), tessark::InternalFailure);
  EXPECT_THROW(g.node_coord(2), tessark::InternalFailure);
  PlanarGraph broken = g;
  broken.dir_edges[0].sym = 99;
  EXPECT_THROW(broken.extract_rings(false), tessark::InternalFailure);
  PlanarGraph bad_dest = load(segments({"0 0, 1 0, 1 1"}));
  bad_dest.dir_edges[2].dest = 7;
  EXPECT_THROW(bad_dest.sort_edges(), tessark::InternalFailure);  // thrown inside a parallel task
  PlanarGraph bad_edge = load(segments({"0 0, 1 0"}));
  bad_edge.dir_edges[0].edge = 5;
  bad_edge.dir_edges[1].edge = 5;
  EXPECT_THROW(bad_edge.prune_dangles(), tessark::InternalFailure);
}

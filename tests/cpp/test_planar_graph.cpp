#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "error.hpp"
#include "graph/planar_graph.hpp"
#include "line_fixtures.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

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
  std::vector<std::string> cut_edges;
};

Faces trace(std::vector<Line3D> lines, bool identity = false) {
  PlanarGraph g = load(std::move(lines));
  g.sort_edges();
  Faces f;
  f.dangles = fixtures::texts(g.prune_dangles());
  f.rings = g.extract_rings(identity);
  for (const ExtractedRing& r : f.rings) f.ring_texts.push_back(fixtures::text(r.coords));
  f.cut_edges = fixtures::texts(g.collect_cut_edges());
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
    EXPECT_EQ((std::vector<uint64_t>{g.origin_of(i), d.dest, PlanarGraph::edge_of(i), PlanarGraph::twin_of(i)}),
              (std::vector<uint64_t>(expect[i], expect[i] + 4)))
        << "directed edge " << i;
    EXPECT_FALSE(d.visited || d.removed);
  }
  EXPECT_EQ(PlanarGraph::forward_of(1), 2u);
  EXPECT_EQ(PlanarGraph::backward_of(1), 3u);
  EXPECT_EQ(g.dir_edges[3].line_id, 2u);
  EXPECT_EQ(g.edges[1].line_id, 2u);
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
      {"repeated segment: loaded once", segments({"0 0, 1 0", "0 0, 1 0"}), 2, 1},
      {"opposite directions: loaded once", segments({"0 0, 1 0, 0 0"}), 2, 1},
      {"repeat differing in z only: loaded once", segments({"0 0 1, 1 0 1", "0 0 2, 1 0 3"}), 2, 1},
      {"repeat with -0.0: loaded once", segments({"0 0, 1 0", "1 0, -0 -0"}), 2, 1},
      {"shared side of two rings: loaded once", segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0, 2 1, 1 1, 1 0"}), 6,
       7},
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
  EXPECT_TRUE(std::signbit(g.edges[0].start.x));
}

TEST(BulkLoad, ZMergeKeepsTheSmallestZ) {
  const PlanarGraph g = load(segments({"0 0 7, 1 0 0", "0 0 3, 0 1 0", "0 0 5, -1 0 0"}));
  ASSERT_EQ(g.node_count(), 4u);
  const uint64_t o = node_at(g, 0, 0);
  EXPECT_EQ(g.zs[o], 3.0);  // whatever the input order
  EXPECT_EQ(out_list(g, o), (std::vector<uint64_t>{0, 2, 4}));
}

TEST(BulkLoad, RepeatedSegmentsAreLoadedOnceTheFirstKeepsItsId) {
  // A-B, then B-A and A-B again, with other edges between them: the first
  // A-B stays as edge 0 with its id, the edges after it move up.
  const PlanarGraph g = load(segments({"0 0, 1 0", "1 0, 1 1", "1 0, 0 0", "0 1, 0 0", "0 0, 1 0", "1 1, 1 0"}));
  ASSERT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(fixtures::text({g.edges[0].start, g.edges[0].end}), "0 0, 1 0");
  EXPECT_EQ(g.edges[0].line_id, 1u);
  EXPECT_EQ(g.edges[1].line_id, 2u);
  EXPECT_EQ(g.edges[2].line_id, 4u);
  EXPECT_EQ(g.dir_edges[5].line_id, 4u);
  for (uint64_t v = 0; v < g.node_count(); ++v) EXPECT_EQ(g.degree[v], g.out_edges[v].size());
  EXPECT_EQ(out_list(g, node_at(g, 1, 0)), (std::vector<uint64_t>{1, 2}));

  // A star larger than the quadratic check handles: 20 spokes, each given
  // twice, the second time reversed, plus a repeated loop at a node whose
  // infinite x makes a segment to itself.
  std::vector<Line3D> lines;
  for (uint32_t round = 0; round < 2; ++round)
    for (uint32_t i = 0; i < 20; ++i) {
      const Line3D spoke{{0, 0, 0}, {std::cos(i * 0.3), std::sin(i * 0.3), 0}, 100 * round + i};
      lines.push_back(round == 0 ? spoke : Line3D{spoke.end, spoke.start, spoke.line_id});
    }
  const double inf = std::numeric_limits<double>::infinity();
  for (uint32_t id : {7u, 8u}) lines.push_back({{inf, 0, 0}, {inf, 0, 0}, id});
  const PlanarGraph star = load(lines);
  ASSERT_EQ(star.edge_count(), 21u);
  for (uint64_t k = 0; k < 20; ++k) EXPECT_EQ(star.edges[k].line_id, k);
  EXPECT_EQ(star.edges[20].line_id, 7u);
  EXPECT_EQ(star.degree[node_at(star, inf, 0)], 2u);

  // Appended after an earlier load: repeats among the new segments only.
  PlanarGraph appended = load(segments({"0 0, 1 0"}));
  appended.bulk_load(segments({"0 0, 1 0", "1 0, 0 0", "1 0, 1 1"}));
  EXPECT_EQ(appended.edge_count(), 3u);
  EXPECT_EQ(appended.node_count(), 5u);
}

TEST(BulkLoad, NaNEndpointsWithIdenticalBitsMakeALoop) {
  const PlanarGraph g = load(segments({"nan 1, nan 1"}));
  ASSERT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.origin_of(0), g.dir_edges[0].dest);
  EXPECT_EQ(g.degree[g.origin_of(0)], 2u);
}

TEST(BulkLoad, AppendsAfterExistingNodesWithoutMerging) {
  PlanarGraph g = load(segments({"0 0, 1 0"}));
  g.bulk_load(segments({"1 0, 1 1"}));
  EXPECT_EQ(g.node_count(), 4u);
  ASSERT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(g.edges[1].start.x, 1.0);
  EXPECT_EQ(g.edges[1].end.y, 1.0);
  EXPECT_GE(g.origin_of(2), 2u);
  // The earlier nodes keep their lists; the new ones list only new edges.
  for (uint64_t d = 0; d < 4; ++d) EXPECT_EQ(out_list(g, g.origin_of(d)), (std::vector<uint64_t>{d})) << d;
}

namespace {

// The bulk load done the plain way, one step after the other: the entries
// sorted by key, x, y, z and segment; a node per run of entries equal in x
// and y (NaN equal to nothing), every endpoint resolved to the first node
// with its bits; short and repeated segments skipped; edges appended in
// segment order.
struct PlainGraph {
  std::vector<double> xs, ys, zs;
  std::vector<std::vector<uint64_t>> lists;
  std::vector<std::pair<uint64_t, uint32_t>> dir;  // (dest, line id)
  std::vector<Line3D> edges;
};

PlainGraph plain_load(const std::vector<Line3D>& lines) {
  using tessark::total_order_image;
  struct Entry {
    double x, y, z;
    uint64_t source;
  };
  auto zero = [](double v) { return v == 0.0 ? 0.0 : v; };
  std::vector<Entry> entries;
  for (uint64_t k = 0; k < lines.size(); ++k) {
    entries.push_back({zero(lines[k].start.x), zero(lines[k].start.y), lines[k].start.z, 2 * k});
    entries.push_back({zero(lines[k].end.x), zero(lines[k].end.y), lines[k].end.z, 2 * k + 1});
  }
  auto order = [&](const Entry& e) {
    return std::tuple(tessark::zorder_key(e.x, e.y), total_order_image(e.x), total_order_image(e.y),
                      total_order_image(e.z), e.source);
  };
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return order(a) < order(b); });
  PlainGraph g;
  std::vector<uint64_t> node_of(entries.size());
  uint64_t run = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Entry* prev = i == 0 ? nullptr : &entries[i - 1];
    if (!(prev && e.x == prev->x && e.y == prev->y)) {
      if (!(prev && std::bit_cast<uint64_t>(e.x) == std::bit_cast<uint64_t>(prev->x) &&
            std::bit_cast<uint64_t>(e.y) == std::bit_cast<uint64_t>(prev->y)))
        run = g.xs.size();
      g.xs.push_back(e.x);
      g.ys.push_back(e.y);
      g.zs.push_back(e.z);
    }
    node_of[e.source] = run;
  }
  g.lists.resize(g.xs.size());
  std::set<std::pair<uint64_t, uint64_t>> joined;
  for (uint64_t k = 0; k < lines.size(); ++k) {
    const Line3D& l = lines[k];
    if (std::abs(l.start.x - l.end.x) < 1e-12 && std::abs(l.start.y - l.end.y) < 1e-12) continue;
    const uint64_t s = node_of[2 * k], t = node_of[2 * k + 1];
    if (!joined.insert({std::min(s, t), std::max(s, t)}).second) continue;
    const uint64_t f = g.dir.size();
    g.dir.push_back({t, l.line_id});
    g.dir.push_back({s, l.line_id});
    g.lists[s].push_back(f);
    g.lists[t].push_back(f + 1);
    g.edges.push_back(l);
  }
  return g;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

TEST(BulkLoad, MatchesThePlainLoadOnLargeMixedInput) {
  // Endpoints on a small lattice (long runs of one point), with signed
  // zeros, a NaN point given many times (a run across chunks of entries),
  // mixed z, repeated segments in both directions, and segments too short to
  // be edges; more entries than one chunk of the parallel steps holds, and
  // than the sort samples. Crowded: a third of the endpoints at one point,
  // more entries of one key than a bucket of the sort may hold. The last
  // endpoint, far from the rest, has the largest key and is not sampled.
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded);
    std::mt19937_64 rng(11);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto coord = [&](double v) { return v == 0.0 && rng() % 2 ? -0.0 : v; };
    std::uniform_real_distribution<double> any_z(-1.0, 1.0);
    auto point = [&]() -> tessark::Coord3D {
      if (rng() % 50 == 0) return {nan, 1.0, any_z(rng)};
      if (crowded && rng() % 3 == 0) return {5.0, 5.0, any_z(rng)};
      const uint64_t side = rng() % 2 ? 20 : 400;  // crowded and sparse points
      return {coord(static_cast<double>(rng() % side)), coord(static_cast<double>(rng() % side)), any_z(rng)};
    };
    std::vector<Line3D> lines;
    for (uint32_t id = 0; lines.size() < 40000; ++id) {
      tessark::Coord3D a = point(), b = point();
      const uint64_t kind = rng() % 10;
      if (kind == 0) b = {a.x + 1e-13, a.y, a.z};  // too short
      if (kind == 1 && !lines.empty()) {            // a repeat, reversed
        const Line3D& r = lines[rng() % lines.size()];
        a = r.end;
        b = r.start;
      }
      lines.push_back({a, b, id});
    }
    lines.push_back({{1.0, 2.0, 0.0}, {1e300, 1e300, 0.0}, 1u << 20});
    const PlainGraph want = plain_load(lines);
    for (size_t workers : {size_t{1}, size_t{4}}) {
      tessark::parallel::with_workers(workers, [&] {
        PlanarGraph g;
        g.bulk_load(lines);
        ASSERT_EQ(g.node_count(), want.xs.size());
        for (uint64_t v = 0; v < g.node_count(); ++v) {
          ASSERT_TRUE(same_bits(g.xs[v], want.xs[v]) && same_bits(g.ys[v], want.ys[v])) << v;
          // A later node of a NaN point holds no edge: its z is never seen.
          if (!want.lists[v].empty()) {
            ASSERT_TRUE(same_bits(g.zs[v], want.zs[v])) << v;
          }
          ASSERT_EQ(out_list(g, v), want.lists[v]) << v;
          ASSERT_EQ(g.degree[v], want.lists[v].size());
        }
        ASSERT_EQ(g.dir_edges.size(), want.dir.size());
        for (uint64_t d = 0; d < want.dir.size(); ++d)
          ASSERT_EQ(std::pair(g.dir_edges[d].dest, g.dir_edges[d].line_id), want.dir[d]) << d;
        ASSERT_EQ(g.edge_count(), want.edges.size());
        for (uint64_t k = 0; k < want.edges.size(); ++k) ASSERT_EQ(g.edges[k].line_id, want.edges[k].line_id);
      });
    }
  }
}

// ----------------------------------------------------------------- star order

TEST(StarOrder, CounterClockwiseFromPositiveX) {
  PlanarGraph g = load(segments({"0 0, 2 0", "0 0, 0 -1", "0 0, 1 -1", "0 0, -1 -1", "0 0, 1 0", "0 0, 0 1",
                                 "0 0, -1 0", "0 0, 2 2", "0 0, 1 1"}));
  g.sort_edges();
  const uint64_t o = node_at(g, 0, 0);
  EXPECT_EQ(star(g, o), (std::vector<std::string>{"1 0", "2 0", "1 1", "2 2", "0 1", "-1 0", "-1 -1", "0 -1",
                                                  "1 -1"}));
}

TEST(StarOrder, LargeStarIsSortedToo) {
  // 24 directions, each as three collinear edges of different lengths,
  // loaded in a scrambled order: 72 edges at one node. The lengths are
  // powers of two, so the three are exactly collinear.
  std::vector<Line3D> lines;
  for (int i = 0; i < 24; ++i) {
    const int k = (i * 7) % 24;  // scrambled
    const double a = k * 2 * M_PI / 24, c = std::cos(a), s = std::sin(a);
    lines.push_back({{0, 0, 0}, {2 * c, 2 * s, 0}, 0});
    lines.push_back({{0, 0, 0}, {c, s, 0}, 0});
    lines.push_back({{4 * c, 4 * s, 0}, {0, 0, 0}, 0});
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
    if (std::abs(angle(a) - angle(b)) < 1e-9) {
      EXPECT_LT(length(a), length(b)) << "collinear: shorter first";
    } else {
      EXPECT_LT(angle(a), angle(b));
    }
  }
}

TEST(StarOrder, NonFiniteDirectionsComeLastInIndexOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<Line3D> lines;
    double x, y;  // the node
    std::vector<std::string> star;
  } cases[] = {
      {"NaN x", segments({"0 0, nan 1", "0 0, 0 -1", "0 0, 0 1", "0 0, 1 0"}), 0, 0, {"1 0", "0 1", "0 -1", "nan 1"}},
      {"NaN and infinite, in index order",
       segments({"0 0, inf 0", "0 0, -1 -1", "nan 0, 0 0", "0 0, 1 1", "0 0, 1 -inf"}),
       0,
       0,
       {"1 1", "-1 -1", "inf 0", "nan 0", "1 -inf"}},
      // The corner shared by a triangle and a square, with a NaN segment
      // between them in the input.
      {"finite order kept around a NaN direction",
       segments({"4 4, 5 0, 6 4, 4 4", "4 4, nan 9", "0 0, 4 0, 4 4, 0 4, 0 0"}),
       4,
       4,
       {"6 4", "0 4", "4 0", "5 0", "nan 9"}},
      {"a node at infinity keeps its load order", segments({"inf 0, 1 0", "inf 0, 0 1", "inf 0, 0 -1"}), inf, 0,
       {"1 0", "0 1", "0 -1"}},
  };
  for (const auto& c : cases) {
    PlanarGraph g = load(c.lines);
    g.sort_edges();
    EXPECT_EQ(star(g, node_at(g, c.x, c.y)), c.star) << c.name;
  }
}

TEST(StarOrder, FiniteOrderDoesNotDependOnNonFiniteNeighbours) {
  // Twelve finite spokes and four non-finite ones at one node, loaded in
  // many orders: the finite spokes always come out in the same order, and
  // first.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<Line3D> base;
  for (int i = 0; i < 12; ++i) {
    const double a = i * 2 * M_PI / 12 + 0.1;
    base.push_back({{0, 0, 0}, {std::cos(a), std::sin(a), 0}, 0});
  }
  for (const auto& [x, y] : {std::pair{nan, 1.0}, {1.0, nan}, {inf, 1.0}, {-inf, -inf}})
    base.push_back({{0, 0, 0}, {x, y, 0}, 0});
  std::vector<std::string> expected;
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<Line3D> lines = base;
    std::shuffle(lines.begin(), lines.end(), rng);
    PlanarGraph g = load(lines);
    g.sort_edges();
    std::vector<std::string> finite = star(g, node_at(g, 0, 0));
    finite.resize(12);
    if (expected.empty()) expected = finite;
    EXPECT_EQ(finite, expected) << "round " << round;
    for (const std::string& d : finite) EXPECT_EQ(d.find_first_of("ni"), std::string::npos) << d;
  }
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
    std::vector<std::string> rings, dangles, cut_edges;
  } cases[] = {
      {"empty graph", {}, {}, {}, {}},
      {"lone segment", segments({"0 0, 1 0"}), {}, {"0 0, 1 0"}, {}},
      {"unit square", segments({square}), {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0"}, {}, {}},
      {"square with diagonal",
       segments({square, "0 0, 1 1"}),
       {"0 0, 1 0, 1 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "1 1, 0 1, 0 0, 1 1"},
       {},
       {}},
      {"square with a hanging chain",
       segments({"0 0, 4 0, 4 4, 0 4, 0 0", "0 0, 1 1, 2 1"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 0, 0 0, 0 4, 4 4, 4 0"},
       {"1 1, 2 1", "0 0, 1 1"},
       {}},
      {"two squares sharing a corner",
       segments({square, "1 1, 2 1, 2 2, 1 2, 1 1"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 2, 2 2, 2 1, 1 1, 1 0", "1 1, 2 1, 2 2, 1 2, 1 1"},
       {},
       {}},
      // A bridge (the same face on both sides) is a cut edge: the faces are
      // traced without it, each square with its own outer walk.
      {"bridge as the first edge",
       segments({"1 0, 2 0", square, "2 0, 3 0, 3 1, 2 1, 2 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "2 0, 3 0, 3 1, 2 1, 2 0", "3 0, 2 0, 2 1, 3 1, 3 0"},
       {},
       {"1 0, 2 0"}},
      {"bridge as the last edge, given against its direction",
       segments({square, "2 0, 3 0, 3 1, 2 1, 2 0", "2 0, 1 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "2 0, 3 0, 3 1, 2 1, 2 0", "3 0, 2 0, 2 1, 3 1, 3 0"},
       {},
       {"2 0, 1 0"}},
      {"two bridges in a row: the node between them keeps no edge, and is no dangle",
       segments({"1.5 0, 2 0", square, "1 0, 1.5 0", "2 0, 3 0, 3 1, 2 1, 2 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "2 0, 3 0, 3 1, 2 1, 2 0", "3 0, 2 0, 2 1, 3 1, 3 0"},
       {},
       {"1.5 0, 2 0", "1 0, 1.5 0"}},
      {"a dangle on a bridge goes first",
       segments({square, "1 0, 1.5 0, 2 0", "1.5 0, 1.5 1", "2 0, 3 0, 3 1, 2 1, 2 0"}),
       {"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 0 0, 0 1, 1 1, 1 0", "2 0, 3 0, 3 1, 2 1, 2 0", "3 0, 2 0, 2 1, 3 1, 3 0"},
       {"1.5 0, 1.5 1"},
       {"1 0, 1.5 0", "1.5 0, 2 0"}},
      {"square inside a square: each part has its own outer walk",
       segments({"0 0, 4 0, 4 4, 0 4, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 0, 0 0, 0 4, 4 4, 4 0", "1 1, 2 1, 2 2, 1 2, 1 1",
        "2 1, 1 1, 1 2, 2 2, 2 1"},
       {},
       {}},
      {"square inside a square, joined to it by a bridge: the same rings",
       segments({"0 0, 4 0, 4 4, 0 4, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1", "0 0, 1 1"}),
       {"0 0, 4 0, 4 4, 0 4, 0 0", "4 0, 0 0, 0 4, 4 4, 4 0", "1 1, 2 1, 2 2, 1 2, 1 1",
        "2 1, 1 1, 1 2, 2 2, 2 1"},
       {},
       {"0 0, 1 1"}},
      {"repeated segment: one edge, a dangle", segments({"0 0, 1 0", "0 0, 1 0"}), {}, {"0 0, 1 0"}, {}},
      {"tree: everything is a dangle", segments({"0 0, 1 0, 2 0", "1 0, 1 1"}), {},
       {"1 0, 2 0", "1 0, 1 1", "0 0, 1 0"}, {}},
  };
  for (const auto& c : cases) {
    const Faces f = trace(c.lines);
    EXPECT_EQ(f.ring_texts, c.rings) << c.name;
    EXPECT_EQ(f.dangles, c.dangles) << c.name;
    EXPECT_EQ(f.cut_edges, c.cut_edges) << c.name;
  }
}

TEST(FaceTracing, RingCarriesLineIdsAndIdentity) {
  // Two squares sharing the corner (1,1): the outer walk passes it twice.
  const Faces f = trace(segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 1, 2 1, 2 2, 1 2, 1 1"}, 10), true);
  ASSERT_EQ(f.rings.size(), 3u);
  EXPECT_EQ(f.rings[0].line_ids, (tessark::LineIds{10, 11, 12, 13}));
  EXPECT_EQ(f.rings[1].line_ids, (tessark::LineIds{10, 13, 12, 17, 16, 15, 14, 11}));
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

TEST(FaceTracing, EveryLiveHalfIsVisitedCutEdgesAreRemoved) {
  PlanarGraph g = load(segments({"0 0, 1 0, 1 1, 0 1, 0 0", "1 0, 2 0", "2 0, 3 0, 3 1, 2 1, 2 0", "0 0, 1 1"}));
  g.sort_edges();
  g.prune_dangles();
  g.extract_rings(false);
  for (uint64_t d = 0; d < g.dir_edges.size(); ++d) {
    const auto& de = g.dir_edges[d];
    const bool bridge = PlanarGraph::edge_of(d) == 4;
    EXPECT_EQ(de.cut, bridge) << d;
    EXPECT_EQ(de.removed, bridge) << d;
    EXPECT_EQ(de.visited, !bridge) << d;
  }
  EXPECT_EQ(g.degree[node_at(g, 1, 0)], 2u);  // the live edges left
  EXPECT_EQ(g.degree[node_at(g, 2, 0)], 2u);
  EXPECT_EQ(fixtures::texts(g.collect_cut_edges()), (std::vector<std::string>{"1 0, 2 0"}));
}

// Face tracing takes over the room the bulk load leaves, or makes its own
// when that is too small (a graph loaded in parts) or gone (a copy): the
// rings are the same either way, at one worker and at several.
TEST(FaceTracing, SameRingsWithTheLoadsRoomOrItsOwn) {
  std::vector<Line3D> noded;  // a 30 x 30 grid of unit cells
  for (int i = 0; i <= 30; ++i)
    for (int k = 0; k < 30; ++k) {
      noded.push_back({{double(k), double(i), 0}, {double(k + 1), double(i), 0}, uint32_t(i)});
      noded.push_back({{double(i), double(k), 0}, {double(i), double(k + 1), 0}, uint32_t(100 + i)});
    }
  const std::vector<Line3D> later = segments({"100 100, 101 100, 101 101, 100 101, 100 100"});
  for (size_t workers : {size_t{1}, size_t{4}}) {
    tessark::parallel::with_workers(workers, [&] {
      for (bool in_parts : {false, true}) {
        PlanarGraph g = load(noded);
        if (in_parts) g.bulk_load(later);
        PlanarGraph copy = g;
        std::vector<std::string> texts[2];
        for (PlanarGraph* h : {&g, &copy}) {
          h->sort_edges();
          h->prune_dangles();
          for (const ExtractedRing& r : h->extract_rings(true)) texts[h == &copy].push_back(fixtures::text(r.coords));
        }
        EXPECT_EQ(texts[0].size(), in_parts ? 30u * 30u + 3u : 30u * 30u + 1u) << workers;
        EXPECT_EQ(texts[0], texts[1]) << workers << " " << in_parts;
      }
    });
  }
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
  PlanarGraph bad_dest = load(segments({"0 0, 1 0, 1 1"}));
  bad_dest.dir_edges[2].dest = 7;
  EXPECT_THROW(bad_dest.sort_edges(), tessark::InternalFailure);  // thrown inside a parallel task
  PlanarGraph bad_dest_tail = load(segments({"0 0, 1 0"}));
  bad_dest_tail.dir_edges[1].dest = 9;
  EXPECT_THROW(bad_dest_tail.prune_dangles(), tessark::InternalFailure);
}

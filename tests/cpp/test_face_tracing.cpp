#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "graph/face_tracing.hpp"
#include "graph/planar_graph.hpp"
#include "utils/parallel.hpp"

using tessark::Coord3D;
using tessark::Line3D;
using tessark::graph::ExtractedRing;
using tessark::graph::kNone;
using tessark::graph::PlanarGraph;

namespace {

// Face tracing done the plain way on a graph with sorted stars and pruned
// dangles: walk from the lowest live directed edge not yet walked, again and
// again; when some edge has one walk on both sides, remove all such edges
// and start over.
struct PlainFaces {
  std::vector<std::vector<uint64_t>> walks;
  PlanarGraph graph;  // with the cut edges removed
};

PlainFaces plain_faces(PlanarGraph g) {
  const size_t nd = g.dir_edges.size();
  for (;;) {
    std::vector<uint64_t> next(nd, kNone);
    for (uint64_t v = 0; v < g.node_count(); ++v) {
      std::vector<uint64_t> live;
      for (uint64_t d : g.out_edges[v])
        if (!g.dir_edges[d].removed) live.push_back(d);
      for (size_t k = 0; k < live.size(); ++k) next[live[k]] = live[k == 0 ? live.size() - 1 : k - 1];
    }
    std::vector<uint64_t> label(nd, kNone);
    std::vector<std::vector<uint64_t>> walks;
    for (uint64_t s = 0; s < nd; ++s) {
      if (g.dir_edges[s].removed || label[s] != kNone) continue;
      walks.emplace_back();
      for (uint64_t x = s; label[x] == kNone; x = next[PlanarGraph::twin_of(x)]) {
        label[x] = walks.size() - 1;
        walks.back().push_back(x);
      }
    }
    bool bridge = false;
    for (uint64_t f = 0; f < nd; f += 2)
      if (!g.dir_edges[f].removed && label[f] == label[f + 1]) {
        bridge = true;
        for (uint64_t h : {f, f + 1}) {
          g.dir_edges[h].removed = g.dir_edges[h].cut = true;
          --g.degree[g.dir_edges[h].dest];
        }
      }
    if (!bridge) return {std::move(walks), std::move(g)};
  }
}

bool same(const Coord3D& a, const Coord3D& b) {
  return std::bit_cast<uint64_t>(a.x) == std::bit_cast<uint64_t>(b.x) &&
         std::bit_cast<uint64_t>(a.y) == std::bit_cast<uint64_t>(b.y) &&
         std::bit_cast<uint64_t>(a.z) == std::bit_cast<uint64_t>(b.z);
}

// Traces `lines` with extract_rings and checks every ring, flag and degree
// against the plain tracing, at one and two workers (the one-pass trace,
// serial and on the pool) and at four (the blocks).
void expect_plain_faces(const std::vector<Line3D>& lines) {
  PlanarGraph loaded;
  loaded.bulk_load(lines);
  loaded.sort_edges();
  loaded.prune_dangles();
  const PlainFaces want = plain_faces(loaded);
  ASSERT_GT(tessark::graph::block_shift_for(0), 0);
  ASSERT_GT(loaded.node_count() >> tessark::graph::block_shift_for(loaded.node_count()), 8u) << "too few blocks";
  for (size_t workers : {size_t{1}, size_t{2}, size_t{4}}) {
    tessark::parallel::with_workers(workers, [&] {
      PlanarGraph g = loaded;
      const std::vector<ExtractedRing> rings = g.extract_rings(true);
      ASSERT_EQ(rings.size(), want.walks.size());
      for (size_t r = 0; r < rings.size(); ++r) {
        const std::vector<uint64_t>& walk = want.walks[r];
        const ExtractedRing& ring = rings[r];
        ASSERT_EQ(ring.line_ids.size(), walk.size()) << "ring " << r;
        ASSERT_TRUE(same(ring.coords[0], g.node_coord(g.origin_of(walk[0])))) << "ring " << r;
        for (size_t i = 0; i < walk.size(); ++i) {
          const uint64_t origin = g.origin_of(walk[i]), dest = g.dir_edges[walk[i]].dest;
          ASSERT_TRUE(same(ring.coords[i + 1], g.node_coord(dest))) << "ring " << r << " edge " << i;
          ASSERT_EQ(ring.line_ids[i], g.dir_edges[walk[i]].line_id);
          ASSERT_EQ(ring.vertex_ids[i], origin);
          ASSERT_EQ(ring.edge_keys[i], std::pair(std::min(origin, dest), std::max(origin, dest)));
        }
      }
      for (uint64_t d = 0; d < g.dir_edges.size(); ++d) {
        const auto& got = g.dir_edges[d];
        const auto& plain = want.graph.dir_edges[d];
        ASSERT_EQ(got.removed, plain.removed) << d;
        ASSERT_EQ(got.cut, plain.cut) << d;
        ASSERT_EQ(got.visited, !plain.removed) << d;
      }
      EXPECT_EQ(g.degree, want.graph.degree);
    });
  }
}

// A grid of n x n unit cells. Some cells hold a small square joined to the
// cell's corner by one segment (a bridge), some by two segments in a row,
// some a hanging segment; a circle of `circle` segments around the grid,
// joined to it by a bridge, gives walks through many blocks, whose lowest
// edges rise along one of them and fall along the other.
std::vector<Line3D> grid_with_islands(size_t n, size_t circle, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Line3D> out;
  uint32_t id = 0;
  auto add = [&](Coord3D a, Coord3D b) { out.push_back({a, b, id++}); };
  const double top = static_cast<double>(n);
  for (size_t j = 0; j <= n; ++j)
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i), y = static_cast<double>(j);
      add({x, y, 0}, {x + 1, y, 0});
      add({y, x, 0}, {y, x + 1, 0});
    }
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i), y = static_cast<double>(j);
      const Coord3D a{x + 0.25, y + 0.25, 1}, b{x + 0.75, y + 0.25, 2}, c{x + 0.5, y + 0.75, 3};
      switch (rng() % 5) {
        case 0:
          add(a, b), add(b, c), add(c, a), add({x, y, 0}, a);
          break;
        case 1:
          add(a, b), add(b, c), add(c, a), add({x, y, 0}, {x + 0.1, y + 0.2, 0}), add({x + 0.1, y + 0.2, 0}, a);
          break;
        case 2:
          add({x + 1, y + 1, 0}, {x + 0.6, y + 0.8, 0});
          break;
        default:
          break;
      }
    }
  const double cx = top / 2, cy = top / 2, radius = top;
  auto on_circle = [&](size_t k) {
    const double t = 2 * M_PI * static_cast<double>(k % circle) / static_cast<double>(circle);
    return Coord3D{cx + radius * std::cos(t), cy + radius * std::sin(t), 0};
  };
  for (size_t k = 0; k < circle; ++k) add(on_circle(k), on_circle(k + 1));
  add(on_circle(0), {top, std::floor(top / 2), 0});
  return out;
}

TEST(FaceTracing, MatchesThePlainTracingAcrossManyBlocks) {
  const std::vector<Line3D> ordered = grid_with_islands(60, 10000, 5);
  expect_plain_faces(ordered);
  std::vector<Line3D> shuffled = ordered;
  std::mt19937_64 rng(9);
  for (Line3D& l : shuffled)
    if (rng() % 2) std::swap(l.start, l.end);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  expect_plain_faces(shuffled);
}

}  // namespace

// Containment phase: the crossing test (vector form against the single-edge
// form) and the whole phase on a square with many islands (one hole task per
// island, all against the same large shell).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "containment.hpp"
#include "ring_text.hpp"
#include "utils/simd.hpp"

using namespace tessark;
using tessark::testing::circle;

namespace {

// Seed 1 is fixed, so every run and every Arg tests the same 1024 points.
std::vector<std::pair<double, double>> random_points(size_t n) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(-1.2, 1.2);
  std::vector<std::pair<double, double>> pts(n);
  for (auto& p : pts) p = {d(rng), d(rng)};
  return pts;
}

template <bool Vector>
void BM_CrossingTest(benchmark::State& state) {
  // The ring and the points are built once, outside the timed loop, so only the crossing tests are
  // measured.
  const SimdRing ring = SimdRing::new_3d(circle(static_cast<size_t>(state.range(0)), 1.0));
  const auto pts = random_points(1024);
  size_t inside = 0;
  for (auto _ : state) {
    // The bool results are summed into inside, and DoNotOptimize keeps the compiler from dropping
    // the calls.
    for (const auto& [x, y] : pts) inside += Vector ? ring.contains(x, y) : ring.contains_scalar(x, y);
    benchmark::DoNotOptimize(inside);
  }
  // One item is one point test, so the reported rate is point tests per second at each ring size.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pts.size()));
}
BENCHMARK(BM_CrossingTest<true>)->Arg(16)->Arg(256)->Arg(4096)->Name("CrossingTest/vector");
BENCHMARK(BM_CrossingTest<false>)->Arg(16)->Arg(256)->Arg(4096)->Name("CrossingTest/scalar");

Ring3D square(double x, double y, double s, bool ccw) {
  // The ccw flag only chooses the vertex order, and both orders repeat the first corner at the
  // end, giving 5 coordinates for 4 edges.
  Ring3D r = ccw ? Ring3D{{x, y, 0}, {x + s, y, 0}, {x + s, y + s, 0}, {x, y + s, 0}, {x, y, 0}}
                 : Ring3D{{x, y, 0}, {x, y + s, 0}, {x + s, y + s, 0}, {x + s, y, 0}, {x, y, 0}};
  return r;
}

ClassifiedRing as_ring(Ring3D r) {
  ClassifiedRing out;
  // The line ids are set before r is moved, with one id per edge: a closed square of 5 coordinates
  // gets 4.
  out.polygon.exterior_line_ids.assign(r.size() - 1, 1);
  out.polygon.exterior = std::move(r);
  return out;
}

// A k x k grid of islands inside one large square.
ClassifiedRings islands(int k) {
  ClassifiedRings rings;
  // Islands of side 1 sit at odd offsets 1, 3, ..., 2k-1. For k = 2 they are 1..2 and 3..4 inside
  // 0..5, so the gap between islands is 1.
  const double size = 2.0 * k + 1;
  rings.shells.add(as_ring(square(0, 0, size, true)));
  // Each square is added twice, as a counter-clockwise shell and as a clockwise hole, so holes
  // holds k*k + 1 rings.
  rings.holes.push_back(as_ring(square(0, 0, size, false)));
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      rings.shells.add(as_ring(square(1 + 2 * i, 1 + 2 * j, 1, true)));
      rings.holes.push_back(as_ring(square(1 + 2 * i, 1 + 2 * j, 1, false)));
    }
  }
  return rings;
}

void BM_ContainmentPhase(benchmark::State& state) {
  const ClassifiedRings input = islands(static_cast<int>(state.range(0)));
  PolygonizerOptions options;
  for (auto _ : state) {
    // The dangle and cut outputs are fresh in every iteration, so no iteration inherits the
    // contents of the last.
    std::vector<Ring3D> dangles, cuts;
    ContainmentPhaseResult r = run_containment_phase(input, dangles, cuts, options, nullptr);
    benchmark::DoNotOptimize(r.polygons.data());
  }
  // One item is one hole, so k = 100 counts 10001 per iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.holes.size()));
}
BENCHMARK(BM_ContainmentPhase)->Arg(10)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

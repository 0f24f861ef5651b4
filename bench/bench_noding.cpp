// Noding (and noding plus polygonizing) of linework that crosses itself,
// beside GEOS: union of the lines (its noding), then its polygonizer.
// Inputs: a jittered street grid of long polylines, random short segments,
// and the street grid already noded.
//
//   bench_noding --benchmark_filter='/1000000/'
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <variant>

#include "crossing_fixtures.hpp"
#include "noding/snap.hpp"
#include "polygonizer.hpp"
#include "utils/parallel.hpp"

namespace {

enum Input : int64_t { Streets = 0, Sticks = 1, NodedStreets = 2 };

// About n segments after noding (the random short segments: about n / 2).
const std::vector<tessark::Line3D>& input(int64_t kind, size_t n) {
  static std::map<std::pair<int64_t, size_t>, std::vector<tessark::Line3D>> cache;
  const auto key = std::make_pair(kind, n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<tessark::Line3D> lines;
  const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(n) / 4.0));
  if (kind == Sticks) {
    lines = fixtures::random_short(n / 3, 42);
  } else {
    lines = fixtures::street_grid(std::max<size_t>(k, 2), 42);
    if (kind == NodedStreets) lines = tessark::SnapNoder{}.node_impl(lines, nullptr, nullptr);
  }
  return cache.emplace(key, std::move(lines)).first->second;
}

size_t threads_of(const benchmark::State& state) {
  return state.range(2) == 0 ? tessark::parallel::worker_count() : static_cast<size_t>(state.range(2));
}

void BM_TessarkNode(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  size_t noded = 0;
  tessark::parallel::with_workers(threads_of(state), [&] {
    for (auto _ : state) {
      auto out = tessark::SnapNoder{}.node_impl(tessark::order_segments_for_noding(lines), nullptr, nullptr);
      noded = out.size();
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["noded"] = static_cast<double>(noded);
  state.SetComplexityN(static_cast<int64_t>(noded));
}

void BM_TessarkNodePolygonize(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  size_t polygons = 0;
  tessark::PolygonizerOptions options;
  options.node_input = true;
  tessark::parallel::with_workers(threads_of(state), [&] {
    for (auto _ : state) {
      tessark::Polygonizer p(options);
      p.add_lines(lines);
      auto out = p.polygonize();
      polygons = std::get<tessark::PolygonizerResult>(out).polygons.size();
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
}

void BM_GeosUnion(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  auto factory = geos::geom::GeometryFactory::create();
  const auto multi = fixtures::geos_multiline(*factory, lines);
  size_t noded = 0;
  for (auto _ : state) {
    auto out = multi->Union();
    noded = out->getNumPoints();
    benchmark::DoNotOptimize(out);
  }
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["points"] = static_cast<double>(noded);
}

void BM_GeosUnionPolygonize(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  auto factory = geos::geom::GeometryFactory::create();
  const auto multi = fixtures::geos_multiline(*factory, lines);
  size_t polygons = 0;
  for (auto _ : state) {
    auto out = fixtures::geos_node_and_polygonize(*multi);
    polygons = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
}

// Arguments: input kind, segments after noding, worker threads (0 = all).
void ours(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {Streets, Sticks, NodedStreets})
    for (int64_t threads : {1, 2, 4, 0})
      for (int64_t n : {10000, 100000, 1000000}) b->Args({kind, n, threads});
}

void peer(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {Streets, Sticks, NodedStreets})
    for (int64_t n : {10000, 100000, 1000000}) b->Args({kind, n, 1});
}

}  // namespace

BENCHMARK(BM_TessarkNode)->Apply(ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TessarkNodePolygonize)->Apply(ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeosUnion)->Apply(peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeosUnionPolygonize)->Apply(peer)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

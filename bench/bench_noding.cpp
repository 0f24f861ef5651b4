// Noding (and noding plus polygonizing) of linework that crosses itself,
// beside GEOS: union of the lines (its noding), then its polygonizer.
// Inputs: a jittered street grid of long polylines, random short segments,
// and the street grid already noded.
//
//   bench_noding --benchmark_filter='/1000000/'
//   bench_noding --steps [segments [runs [streets|sticks]]]
//     the noder stage by stage (times summed over its iterations) at 1, 2,
//     4 and 8 workers, medians of `runs` runs, and the speed-up over one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <variant>

#include "crossing_fixtures.hpp"
#include "noding/grid.hpp"
#include "noding/snap.hpp"
#include "polygonizer.hpp"
#include "step_table.hpp"
#include "utils/parallel.hpp"
#include "utils/soa.hpp"

namespace {

// These values are passed as benchmark argument 0 and as the first part of the cache key.
enum Input : int64_t { Streets = 0, Sticks = 1, NodedStreets = 2 };

// About n segments after noding (the random short segments: about n / 2).
const std::vector<tessark::Line3D>& input(int64_t kind, size_t n) {
  // The static cache builds each input once per process, outside any timed loop. It hands out
  // references into the std::map, and later emplaces do not invalidate them.
  static std::map<std::pair<int64_t, size_t>, std::vector<tessark::Line3D>> cache;
  const auto key = std::make_pair(kind, n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<tessark::Line3D> lines;
  // The grid side k is sqrt(n / 4), so n = 1000000 gives k = 500.
  const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(n) / 4.0));
  if (kind == Sticks) {
    // Sticks uses n / 3 random segments from seed 42.
    lines = fixtures::random_short(n / 3, 42);
  } else {
    // k is raised to at least 2 so that tiny n still yields a grid.
    lines = fixtures::street_grid(std::max<size_t>(k, 2), 42);
    // NodedStreets is noded once here, so its benchmark times noding input that is already noded.
    if (kind == NodedStreets) lines = tessark::SnapNoder{}.node_impl(lines, nullptr, nullptr);
  }
  return cache.emplace(key, std::move(lines)).first->second;
}

size_t threads_of(const benchmark::State& state) {
  // Argument 2 gives the worker count, and 0 means every worker from worker_count().
  return state.range(2) == 0 ? tessark::parallel::worker_count() : static_cast<size_t>(state.range(2));
}

void BM_TessarkNode(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  size_t noded = 0;
  // with_workers wraps the whole loop, so the worker count holds for every timed iteration.
  tessark::parallel::with_workers(threads_of(state), [&] {
    for (auto _ : state) {
      // The ordering call sits inside the loop, so its cost is timed together with node_impl.
      auto out = tessark::SnapNoder{}.node_impl(tessark::order_segments_for_noding(lines), nullptr, nullptr);
      noded = out.size();
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["noded"] = static_cast<double>(noded);
  // The complexity N is the noded output size from the last iteration, not the input size.
  state.SetComplexityN(static_cast<int64_t>(noded));
}

void BM_TessarkNodePolygonize(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  size_t polygons = 0;
  tessark::PolygonizerOptions options;
  // node_input makes the polygonizer node the lines itself, so this times noding plus
  // polygonizing.
  options.node_input = true;
  tessark::parallel::with_workers(threads_of(state), [&] {
    for (auto _ : state) {
      tessark::Polygonizer p(options);
      p.add_lines(lines);
      auto out = p.polygonize();
      // std::get throws std::bad_variant_access if polygonize returns its other alternative.
      polygons = std::get<tessark::PolygonizerResult>(out).polygons.size();
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["input"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
}

void BM_GeosUnion(benchmark::State& state) {
  const auto& lines = input(state.range(0), static_cast<size_t>(state.range(1)));
  // The factory and the multi-line geometry are built outside the timed loop, so only Union is
  // measured.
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
  // This gives 3 kinds × 4 worker settings × 3 sizes, 36 argument sets in all.
  for (int64_t kind : {Streets, Sticks, NodedStreets})
    for (int64_t threads : {1, 2, 4, 0})
      for (int64_t n : {10000, 100000, 1000000}) b->Args({kind, n, threads});
}

void peer(benchmark::internal::Benchmark* b) {
  // The third argument is fixed at 1 and is not read by the GEOS benchmarks. It keeps their names
  // parallel to the one-worker tessark rows.
  for (int64_t kind : {Streets, Sticks, NodedStreets})
    for (int64_t n : {10000, 100000, 1000000}) b->Args({kind, n, 1});
}

// The noder's stages as node_impl runs them on a large list (the uniform
// grid search; lists below kAllPairsLimit are not timed here). Keep it in
// step with node_impl.
constexpr const char* kNoderSteps[] = {
    "segment copy", "order",      "snap",         "normalize",         "grid build",
    "segment boxes", "cell pass", "global lines", "event sort", "split", "normalize again",
};
constexpr size_t kNoderStepCount = std::size(kNoderSteps);
using NoderTimes = std::array<double, kNoderStepCount>;  // seconds

NoderTimes run_noder_steps(const std::vector<tessark::Line3D>& input, size_t* noded) {
  using namespace tessark;
  using Clock = std::chrono::steady_clock;
  // t starts at zero, and lap adds to it with +=, so a step's time is summed over every noding
  // iteration.
  NoderTimes t{};
  Clock::time_point clock = Clock::now();
  // Each lap charges the time since the previous lap to the given step and restarts the clock.
  const auto lap = [&](size_t step) {
    const Clock::time_point now = Clock::now();
    t[step] += std::chrono::duration<double>(now - clock).count();
    clock = now;
  };
  const SnapNoder noder;
  std::vector<Line3D> lines = input, next;
  lap(0);
  lines = order_segments_for_noding(std::move(lines));
  lap(1);
  noder.snap_segments(lines, next);
  lap(2);
  SnapNoder::normalize_and_dedup(lines, next);
  lap(3);
  std::vector<SplitEvent> event_scratch;
  // At most max_iterations passes are made, and each pass rebuilds the grid and boxes from the
  // current lines.
  for (uint64_t r = 0; r < noder.max_iterations; ++r) {
    const size_t n = lines.size();
    const UniformGrid grid = UniformGrid::build(lines);
    lap(4);
    const SoALines boxes = SoALines::from_lines(lines);
    lap(5);
    std::vector<SplitEvent> events = grid.find_splits(noder, lines, boxes);
    lap(6);
    if (!grid.global_lines.empty()) {
      std::vector<SplitEvent> global = grid.process_global_lines(noder, lines, boxes);
      events.insert(events.end(), global.begin(), global.end());
    }
    lap(7);
    // When a pass finds no events it breaks before lap(8), so steps 8 to 10 get no time for that
    // final pass.
    if (events.empty()) break;
    sort_and_dedup_events(events, event_scratch);
    lap(8);
    apply_splits(lines, events, next);
    // After the swap, lines holds the split output and the old vector becomes next, which is
    // reused as scratch.
    std::swap(lines, next);
    lap(9);
    SnapNoder::normalize_and_dedup(lines, next);
    lap(10);
    // A pass with fewer than 3 events also ends the loop, but only after its normalize is timed.
    if (events.size() < 3) break;
  }
  *noded = lines.size();
  return t;
}

int print_noder_steps(size_t n, int repeats, const std::string& kind) {
  // Any kind other than "sticks" selects Streets; NodedStreets cannot be chosen here.
  const auto& lines = input(kind == "sticks" ? Sticks : Streets, n);
  size_t noded = 0;
  // The whole time reported for each run is the sum of its step times, not a separate timing.
  const bench::StepTable<kNoderStepCount> table = bench::measure_steps<kNoderStepCount>(repeats, [&] {
    const NoderTimes t = run_noder_steps(lines, &noded);
    double sum = 0.0;
    for (double v : t) sum += v;
    return std::pair{t, sum};
  });
  // The noded count printed here comes from the last run measured.
  std::printf("\n%s: %zu segments in, %zu noded (medians of %d runs, ms)\n", kind.c_str(), lines.size(), noded,
              repeats);
  bench::print_step_rows(kNoderSteps, table, 18);
  bench::print_whole_rows("whole (median)", table.whole, 18);
  std::printf("\n");
  return 0;
}

}  // namespace

// Real time is used because the work is spread over workers, and the main thread's CPU time alone
// would understate it.
BENCHMARK(BM_TessarkNode)->Apply(ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TessarkNodePolygonize)->Apply(ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeosUnion)->Apply(peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeosUnionPolygonize)->Apply(peer)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // --steps is handled before benchmark::Initialize, so the library never sees it. The defaults
  // are 1000000 segments, 5 runs and streets, and stoul or stoi throw on text that is not a
  // number.
  if (argc >= 2 && std::strcmp(argv[1], "--steps") == 0)
    return print_noder_steps(argc >= 3 ? std::stoul(argv[2]) : 1000000, argc >= 4 ? std::stoi(argv[3]) : 5,
                             argc >= 5 ? argv[4] : "streets");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

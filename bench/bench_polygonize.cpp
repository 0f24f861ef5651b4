// Polygonizer::polygonize on already-noded linework (a jittered grid of
// cells with diagonals, free-standing and nested squares and hanging
// segments), beside GEOS's polygonizer on the same segments and beside the
// floor of the graph build: sorting the 2n node entries.
//
// BM_PeakMemory runs each tool once per size in a fresh process of this
// binary and reports how far the run raised the peak resident set above the
// prepared input, in MB.
//
//   bench_polygonize --benchmark_filter='/1000000'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "geos_polygonize_peer.hpp"
#include "graph/planar_graph.hpp"
#include "noded_fixtures.hpp"
#include "polygonizer.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace {

// About n segments: a grid of k x k cells gives about 4.33 k^2 of them. By
// default in the order the noder hands segments on (oriented left to right,
// sorted by start, then end); `shuffled` keeps the generator's random order.
const std::vector<tessark::Line3D>& grid_of(size_t n, bool shuffled = false) {
  static std::map<std::pair<size_t, bool>, std::vector<tessark::Line3D>> cache;
  auto it = cache.find({n, shuffled});
  if (it == cache.end()) {
    const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(n) / 4.33));
    std::vector<tessark::Line3D> lines = fixtures::jittered_grid(std::max<size_t>(k, 1), 42);
    if (!shuffled) {
      for (tessark::Line3D& l : lines)
        if (l.start.x > l.end.x) std::swap(l.start, l.end);
      std::sort(lines.begin(), lines.end(), [](const tessark::Line3D& a, const tessark::Line3D& b) {
        return std::tie(a.start.x, a.start.y, a.end.x, a.end.y) < std::tie(b.start.x, b.start.y, b.end.x, b.end.y);
      });
    }
    it = cache.emplace(std::make_pair(n, shuffled), std::move(lines)).first;
  }
  return it->second;
}

size_t threads_of(const benchmark::State& state) {
  return state.range(1) == 0 ? tessark::parallel::worker_count() : static_cast<size_t>(state.range(1));
}

void BM_TessarkPolygonize(benchmark::State& state) {
  const auto& lines = grid_of(static_cast<size_t>(state.range(0)), state.range(2) != 0);
  size_t polygons = 0;
  tessark::parallel::with_workers(threads_of(state), [&] {
    for (auto _ : state) {
      tessark::Polygonizer p(tessark::PolygonizerOptions{});
      p.add_lines(lines);
      auto out = p.polygonize();
      polygons = std::get<tessark::PolygonizerResult>(out).polygons.size();
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["segments"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
  state.SetComplexityN(static_cast<int64_t>(lines.size()));
}

void BM_GeosPolygonize(benchmark::State& state) {
  const auto& lines = grid_of(static_cast<size_t>(state.range(0)));
  auto factory = geos::geom::GeometryFactory::create();
  const auto geos_lines = fixtures::geos_lines(*factory, lines);
  size_t polygons = 0;
  for (auto _ : state) {
    auto out = fixtures::geos_polygonize(geos_lines);
    polygons = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["segments"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
  state.SetComplexityN(static_cast<int64_t>(lines.size()));
}

// The floor: one sequential std::sort of the 2n node entries.
void BM_NodeEntrySortFloor(benchmark::State& state) {
  const auto& lines = grid_of(static_cast<size_t>(state.range(0)));
  std::vector<tessark::graph::NodeEntry> entries;
  for (size_t i = 0; i < 2 * lines.size(); ++i) {
    const tessark::Coord3D& c = (i & 1) ? lines[i / 2].end : lines[i / 2].start;
    entries.push_back({tessark::zorder_key(c.x, c.y), c.x, c.y, c.z, i});
  }
  std::vector<tessark::graph::NodeEntry> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = entries;
    state.ResumeTiming();
    std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return tessark::graph::node_entry_less(a, b); });
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["segments"] = static_cast<double>(lines.size());
  state.SetComplexityN(static_cast<int64_t>(lines.size()));
}

// Resident set now and its peak so far, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Child side of BM_PeakMemory: prepares the input of `tool` ("tessark" or
// "geos") for about n segments, runs it once with all threads and prints
// the peak resident set above the prepared input.
int report_peak(const std::string& tool, size_t n) {
  const auto& lines = grid_of(n);
  double before = 0.0;
  if (tool == "tessark") {
    before = resident_mb();
    tessark::Polygonizer p(tessark::PolygonizerOptions{});
    p.add_lines(lines);
    auto out = p.polygonize();
    benchmark::DoNotOptimize(out);
  } else {
    auto factory = geos::geom::GeometryFactory::create();
    const auto geos_lines = fixtures::geos_lines(*factory, lines);
    before = resident_mb();
    auto out = fixtures::geos_polygonize(geos_lines);
    benchmark::DoNotOptimize(out);
  }
  std::printf("%.1f\n", peak_resident_mb() - before);
  return 0;
}

double peak_in_child(const char* tool, int64_t n) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return -1.0;
  const std::string command = std::string("'") + self + "' --peak-memory " + tool + " " + std::to_string(n);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1.0;
  double mb = -1.0;
  if (std::fscanf(pipe, "%lf", &mb) != 1) mb = -1.0;
  pclose(pipe);
  return mb;
}

void BM_PeakMemory(benchmark::State& state) {
  double tessark_mb = 0.0, geos_mb = 0.0;
  for (auto _ : state) {
    tessark_mb = peak_in_child("tessark", state.range(0));
    geos_mb = peak_in_child("geos", state.range(0));
  }
  state.counters["segments"] = static_cast<double>(grid_of(static_cast<size_t>(state.range(0))).size());
  state.counters["tessark_MB"] = tessark_mb;
  state.counters["geos_MB"] = geos_mb;
}

// Arguments: segments, worker threads (0 = all; 2 stands in for a two-core
// machine), shuffled order (1) or the noder's order (0).
void sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (int64_t threads : {1, 2, 0})
    for (int64_t n : {10000, 100000, 1000000}) b->Args({n, threads, 0});
  for (int64_t n : {10000, 100000, 1000000}) b->Args({n, 1, 1});
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000, 1000000}) b->Args({n, 1});
}

}  // namespace

BENCHMARK(BM_TessarkPolygonize)->Apply(sizes_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeosPolygonize)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_NodeEntrySortFloor)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_PeakMemory)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak-memory") == 0) return report_peak(argv[2], std::stoul(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

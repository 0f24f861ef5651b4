// Polygonizer::polygonize on already-noded linework, beside GEOS's
// polygonizer on the same segments and beside the floor of the graph build:
// sorting the 2n node entries. Two inputs: a jittered grid of cells with
// diagonals, free-standing and nested squares and hanging segments, and the
// edges of a Voronoi diagram of random points clipped to a box; each in the
// noder's order (oriented left to right, sorted by start, then end) or
// shuffled (random order and directions).
//
// BM_PeakMemory runs each tool once per size in a fresh process of this
// binary and reports how far the run raised the peak resident set above the
// prepared input, in MB.
//
// `bench_polygonize --steps [segments [runs [grid|voronoi|all [nogeos]]]]`
// instead prints, for both inputs (or the one named) in both orders, the time of every pipeline stage at 1, 2, 4 and 8 workers,
// the whole call's speed-up and its ratio to GEOS (default 1e6 segments).
//
//   bench_polygonize --benchmark_filter='/1000000/'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "geos_polygonize_peer.hpp"
#include "graph/planar_graph.hpp"
#include "noded_fixtures.hpp"
#include "pipeline_steps.hpp"
#include "polygonizer.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"
#include "voronoi_edges.hpp"

namespace {

enum Shape : int64_t { kGrid = 0, kVoronoi = 1 };

const char* shape_name(int64_t shape) { return shape == kVoronoi ? "voronoi" : "grid"; }

// Where a generated Voronoi input is kept between runs: beside this binary.
std::string cache_path(size_t sites) {
  char self[4096] = {};
  std::string dir = ".";
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
    dir = self;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return dir + "/voronoi_" + std::to_string(sites) + ".bin";
}

// About n segments of `shape`, in the noder's order or shuffled.
const std::vector<tessark::Line3D>& input_of(int64_t shape, size_t n, bool shuffled = false) {
  static std::map<std::tuple<int64_t, size_t, bool>, std::vector<tessark::Line3D>> cache;
  auto it = cache.find({shape, n, shuffled});
  if (it != cache.end()) return it->second;
  std::vector<tessark::Line3D> lines;
  std::mt19937_64 rng(7);
  if (shape == kVoronoi) {
    // About 1.92 segments per site: 64% of the sites lie in the box, with
    // three edges each.
    const size_t sites = std::max<size_t>(static_cast<size_t>(static_cast<double>(n) / 1.92), 64);
    lines = bench::cached_voronoi_edges(sites, 42, cache_path(sites));
  } else {
    // A grid of k x k cells gives about 4.33 k^2 segments.
    const size_t k = static_cast<size_t>(std::sqrt(static_cast<double>(n) / 4.33));
    lines = fixtures::jittered_grid(std::max<size_t>(k, 1), 42);
  }
  if (shuffled) {
    for (tessark::Line3D& l : lines)
      if (rng() & 1) std::swap(l.start, l.end);
    std::shuffle(lines.begin(), lines.end(), rng);
  } else {
    for (tessark::Line3D& l : lines)
      if (l.start.x > l.end.x) std::swap(l.start, l.end);
    std::sort(lines.begin(), lines.end(), [](const tessark::Line3D& a, const tessark::Line3D& b) {
      return std::tie(a.start.x, a.start.y, a.end.x, a.end.y) < std::tie(b.start.x, b.start.y, b.end.x, b.end.y);
    });
  }
  return cache.emplace(std::make_tuple(shape, n, shuffled), std::move(lines)).first->second;
}

size_t threads_of(const benchmark::State& state) {
  return state.range(2) == 0 ? tessark::parallel::worker_count() : static_cast<size_t>(state.range(2));
}

// Arguments of the tessark benchmark: shape, segments, worker threads (0 =
// all), shuffled (1) or the noder's order (0).
void BM_TessarkPolygonize(benchmark::State& state) {
  const auto& lines = input_of(state.range(0), static_cast<size_t>(state.range(1)), state.range(3) != 0);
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
  state.SetLabel(shape_name(state.range(0)));
  state.counters["segments"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
}

// GEOS's add + getPolygons on prebuilt line strings. Arguments: shape,
// segments.
void BM_GeosPolygonize(benchmark::State& state) {
  const auto& lines = input_of(state.range(0), static_cast<size_t>(state.range(1)));
  auto factory = geos::geom::GeometryFactory::create();
  const auto geos_lines = fixtures::geos_lines(*factory, lines);
  size_t polygons = 0;
  for (auto _ : state) {
    auto out = fixtures::geos_polygonize(geos_lines);
    polygons = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(shape_name(state.range(0)));
  state.counters["segments"] = static_cast<double>(lines.size());
  state.counters["polygons"] = static_cast<double>(polygons);
}

// The floor: one sequential std::sort of the 2n node entries.
void BM_NodeEntrySortFloor(benchmark::State& state) {
  const auto& lines = input_of(state.range(0), static_cast<size_t>(state.range(1)));
  std::vector<tessark::graph::NodeEntry> entries;
  for (size_t i = 0; i < 2 * lines.size(); ++i) {
    const tessark::Coord3D& c = (i & 1) ? lines[i / 2].end : lines[i / 2].start;
    entries.push_back(tessark::graph::node_entry(c.x, c.y, i));
  }
  std::vector<tessark::graph::NodeEntry> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = entries;
    state.ResumeTiming();
    std::sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return tessark::graph::node_entry_less(a, b); });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetLabel(shape_name(state.range(0)));
  state.counters["segments"] = static_cast<double>(lines.size());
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
// "geos") for about n segments of `shape`, runs it once with all threads and
// prints the peak resident set above the prepared input. A Voronoi input must
// be in the cache already (the parent made it), so that building it does not
// set the peak.
int report_peak(const std::string& tool, int64_t shape, size_t n) {
  const auto& lines = input_of(shape, n);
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

double peak_in_child(const char* tool, int64_t shape, int64_t n) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return -1.0;
  const std::string command = std::string("'") + self + "' --peak-memory " + tool + " " + std::to_string(shape) +
                              " " + std::to_string(n);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1.0;
  double mb = -1.0;
  if (std::fscanf(pipe, "%lf", &mb) != 1) mb = -1.0;
  pclose(pipe);
  return mb;
}

// Arguments: shape, segments.
void BM_PeakMemory(benchmark::State& state) {
  const size_t segments = input_of(state.range(0), static_cast<size_t>(state.range(1))).size();
  double tessark_mb = 0.0, geos_mb = 0.0;
  for (auto _ : state) {
    tessark_mb = peak_in_child("tessark", state.range(0), state.range(1));
    geos_mb = peak_in_child("geos", state.range(0), state.range(1));
  }
  state.SetLabel(shape_name(state.range(0)));
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["tessark_MB"] = tessark_mb;
  state.counters["geos_MB"] = geos_mb;
}

constexpr int64_t kSizes[] = {10000, 100000, 1000000};

// Both shapes at every size with 1, 2 and all workers in the noder's order,
// and with one worker shuffled.
void shapes_sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (int64_t shape : {kGrid, kVoronoi}) {
    for (int64_t threads : {1, 2, 0})
      for (int64_t n : kSizes) b->Args({shape, n, threads, 0});
    for (int64_t n : kSizes) b->Args({shape, n, 1, 1});
  }
}

void shapes_and_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t shape : {kGrid, kVoronoi})
    for (int64_t n : kSizes) b->Args({shape, n});
}

// --steps: the stage table of both shapes (or the one named) in both
// orders, with GEOS's time on the same input for the ratios.
int print_steps(size_t n, int repeats, const std::string& only, bool geos) {
  for (int64_t shape : {kGrid, kVoronoi}) {
    if (only != "all" && only != shape_name(shape)) continue;
    for (bool shuffled : {false, true}) {
      const auto& lines = input_of(shape, n, shuffled);
      auto factory = geos::geom::GeometryFactory::create();
      std::vector<double> geos_runs;
      {
        const auto geos_lines = fixtures::geos_lines(*factory, lines);
        for (int r = 0; geos && r < std::min(repeats, 3); ++r) {
          bench::Clock::time_point clock = bench::Clock::now();
          auto out = fixtures::geos_polygonize(geos_lines);
          out.clear();
          geos_runs.push_back(bench::seconds_since(clock));
        }
      }
      const std::string title = std::string(shape_name(shape)) + (shuffled ? ", shuffled" : ", noder's order");
      bench::print_step_table(title.c_str(), lines, repeats, bench::median(geos_runs));
    }
  }
  return 0;
}

}  // namespace

BENCHMARK(BM_TessarkPolygonize)->Apply(shapes_sizes_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeosPolygonize)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeEntrySortFloor)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Apply(shapes_and_sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peak-memory") == 0)
    return report_peak(argv[2], std::stoll(argv[3]), std::stoul(argv[4]));
  if (argc >= 2 && std::strcmp(argv[1], "--steps") == 0)
    return print_steps(argc >= 3 ? std::stoul(argv[2]) : 1000000, argc >= 4 ? std::stoi(argv[3]) : 5,
                       argc >= 5 ? argv[4] : "all", !(argc >= 6 && std::strcmp(argv[5], "nogeos") == 0));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Stage-by-stage timing at 1, 2, 4 and 8 workers, shared by the step
// benchmarks: medians over runs, and the table of stages.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "utils/parallel.hpp"

namespace bench {

inline constexpr size_t kWorkerCounts[] = {1, 2, 4, 8};
inline constexpr size_t kColumns = std::size(kWorkerCounts);

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Median stage times (seconds) and median whole time at each worker count.
template <size_t N>
struct StepTable {
  std::array<std::array<double, N>, kColumns> steps{};
  std::array<double, kColumns> whole{};
};

// `run()` times one run: its stage times and its whole time (seconds).
template <size_t N, class Run>
StepTable<N> measure_steps(int repeats, Run run) {
  StepTable<N> table;
  for (size_t c = 0; c < kColumns; ++c) {
    tessark::parallel::with_workers(kWorkerCounts[c], [&] {
      std::vector<std::array<double, N>> runs;
      std::vector<double> wholes;
      for (int r = 0; r < repeats; ++r) {
        std::pair<std::array<double, N>, double> one = run();
        runs.push_back(one.first);
        wholes.push_back(one.second);
      }
      for (size_t s = 0; s < N; ++s) {
        std::vector<double> v;
        for (const auto& times : runs) v.push_back(times[s]);
        table.steps[c][s] = median(v);
      }
      table.whole[c] = median(wholes);
    });
  }
  return table;
}

// The header and one row per stage (ms), with the 1-to-8 worker ratio;
// names padded to `width`.
template <size_t N>
void print_step_rows(const char* const (&names)[N], const StepTable<N>& table, int width) {
  std::printf("%-*s %9s %9s %9s %9s %7s\n", width, "step", "1T", "2T", "4T", "8T", "1T/8T");
  for (size_t s = 0; s < N; ++s) {
    std::printf("%-*s", width, names[s]);
    for (size_t c = 0; c < kColumns; ++c) std::printf(" %9.1f", table.steps[c][s] * 1e3);
    const double last = table.steps[kColumns - 1][s];
    std::printf(" %6.1fx\n", last > 0 ? table.steps[0][s] / last : 0.0);
  }
}

// A row of the whole time (ms) and one of its speed-up over one worker.
inline void print_whole_rows(const char* name, const std::array<double, kColumns>& whole, int width) {
  std::printf("%-*s", width, name);
  for (size_t c = 0; c < kColumns; ++c) std::printf(" %9.1f", whole[c] * 1e3);
  std::printf("\n%-*s", width, "speed-up over 1T");
  for (size_t c = 0; c < kColumns; ++c) std::printf(" %8.2fx", whole[0] / whole[c]);
}

}  // namespace bench

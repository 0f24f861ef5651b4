#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "utils/parallel.hpp"

using namespace tessark;

namespace {

// Index i emits i % 3 copies of i: some chunks come out empty, others longer
// than their input.
std::vector<uint64_t> expand_sequential(size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < i % 3; ++k) out.push_back(i);
  return out;
}

TEST(Parallel, ChunkedOutputJoinsInIndexOrderForAnyChunkAndWorkerCount) {
  const size_t sizes[] = {0, 1, 2, 7, 1000, 50001};
  const size_t chunks[] = {0, 1, 3, 64, 100000};
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (size_t n : sizes) {
        for (size_t chunk : chunks) {
          SCOPED_TRACE(n);
          SCOPED_TRACE(chunk);
          std::vector<uint64_t> got{99, 98};  // stale contents must go
          parallel::concat_chunks(n, chunk, got, [](size_t b, size_t e, std::vector<uint64_t>& out) {
            for (size_t i = b; i < e; ++i)
              for (size_t k = 0; k < i % 3; ++k) out.push_back(i);
          });
          EXPECT_EQ(got, expand_sequential(n));
        }
      }
    });
  }
}

TEST(Parallel, CompactKeepsOrderAndMaySeeNeighbours) {
  // Drop every element equal to its predecessor (a run keeps its first).
  std::vector<int> src;
  for (int i = 0; i < 100000; ++i) src.push_back(i / 7 % 2 == 0 ? i / 7 : i);
  std::vector<int> want;
  for (size_t i = 0; i < src.size(); ++i)
    if (i == 0 || src[i] != src[i - 1]) want.push_back(src[i]);
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
        std::vector<int> got;
        parallel::compact(src, got, [&](size_t i) { return i == 0 || src[i] != src[i - 1]; }, chunk);
        EXPECT_EQ(got, want);
      }
    });
  }
}

}  // namespace

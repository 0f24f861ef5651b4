#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <numeric>
#include <vector>

#include "utils/parallel.hpp"
#include "utils/scalable.hpp"

using namespace tessark;

namespace {

TEST(Scalable, BlocksAreAligned) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{24}, size_t{100}, size_t{5000}, size_t{1} << 20}) {
    std::vector<void*> blocks;
    for (int k = 0; k < 64; ++k) {
      blocks.push_back(scalable_allocate(bytes));
      ASSERT_NE(blocks.back(), nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % (bytes <= 8 ? 8 : 16), 0u) << bytes;
    }
    for (void* block : blocks) scalable_free(block);
  }
}

TEST(Scalable, AnImpossibleRequestIsBadAlloc) {
#ifdef TESSARK_SANITIZE
  GTEST_SKIP() << "the sanitizer's allocator ends the process on an impossible request";
#else
  EXPECT_THROW(scalable_allocate(size_t{1} << 62), std::bad_alloc);
  ScalableVector<double> v;
  EXPECT_THROW(v.resize(size_t{1} << 59), std::bad_alloc);
#endif
}

// Lists filled on the pool's threads and emptied on others: every block
// goes back whichever thread frees it. clear destroys the records as the
// slices are emptied (slices of 100 and 7 records; a list too short to be
// sliced is destroyed at once).
TEST(Scalable, ParallelClearFreesWhatOtherThreadsAllocated) {
  using Lists = ScalableVector<ScalableVector<uint32_t>>;
  const auto by_slices = [](size_t slice) { return [slice](Lists& l) { parallel::clear(l, slice); }; };
  const std::vector<std::function<void(Lists&)>> clears = {
      [](Lists& l) { parallel::clear(l, 100); }, by_slices(100), by_slices(7), by_slices(20000)};
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (const auto& clear : clears) {
        Lists lists(20000);
        parallel::for_each_index(lists.size(), [&](size_t i) {
          lists[i].resize(i % 17);
          std::iota(lists[i].begin(), lists[i].end(), uint32_t(i));
        });
        uint64_t sum = 0;
        for (const auto& l : lists) sum = std::accumulate(l.begin(), l.end(), sum);
        EXPECT_GT(sum, 0u);
        clear(lists);
        EXPECT_TRUE(lists.empty());
        EXPECT_EQ(lists.capacity(), 0u);
      }
    });
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr size_t kMB = size_t{1} << 20;

bool mapped(void* region, size_t bytes) {
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  return mincore(region, bytes, pages.data()) == 0;
}

// Regions come in whole aligned blocks; given back they are taken again,
// the smallest that fits first, still writable; a region beyond the bound
// is unmapped at once; release unmaps every held region.
TEST(Scalable, RegionCacheReusesWithinItsBound) {
  constexpr size_t kBlock = RegionCache::kBlock;
  RegionCache cache(3 * kBlock);
  size_t bytes[4] = {kMB, kBlock, kBlock + 1, kBlock};
  void* r[4];
  for (int i = 0; i < 4; ++i) {
    r[i] = cache.take(bytes[i]);
    ASSERT_NE(r[i], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r[i]) % kBlock, 0u);
    static_cast<char*>(r[i])[bytes[i] - 1] = 1;
  }
  EXPECT_EQ(bytes[0], kBlock);
  EXPECT_EQ(bytes[2], 2 * kBlock);
  EXPECT_EQ(cache.give(r[2], bytes[2]), 0);
  EXPECT_EQ(cache.give(r[0], bytes[0]), 0);
  EXPECT_EQ(cache.held_bytes(), 3 * kBlock);
  EXPECT_EQ(cache.give(r[1], bytes[1]), 0);  // beyond the bound: unmapped
  EXPECT_EQ(cache.held_bytes(), 3 * kBlock);
  EXPECT_FALSE(mapped(r[1], kBlock));

  size_t want = 100;
  EXPECT_EQ(cache.take(want), r[0]);  // the smallest that fits
  EXPECT_EQ(want, kBlock);
  static_cast<char*>(r[0])[kBlock - 1] = 2;
  EXPECT_EQ(static_cast<char*>(r[0])[kBlock - 1], 2);
  want = kBlock + 5;
  EXPECT_EQ(cache.take(want), r[2]);
  EXPECT_EQ(want, 2 * kBlock);
  EXPECT_EQ(cache.held_bytes(), 0u);

  EXPECT_EQ(cache.give(r[0], kBlock), 0);
  EXPECT_EQ(cache.give(r[3], kBlock), 0);
  cache.release();
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_FALSE(mapped(r[0], kBlock));
  EXPECT_FALSE(mapped(r[3], kBlock));
  EXPECT_EQ(cache.give(r[2], 2 * kBlock), 0);
  EXPECT_EQ(cache.held_bytes(), 2 * kBlock);
}

// A request no held region fits unmaps held regions of at least its size
// first, the largest first; the others stay.
TEST(Scalable, RegionCacheMakesRoomForWhatDoesNotFit) {
  constexpr size_t kBlock = RegionCache::kBlock;
  RegionCache cache(8 * kBlock);
  size_t sizes[3] = {kBlock, 2 * kBlock, kBlock};
  void* r[3];
  for (int i = 0; i < 3; ++i) r[i] = cache.take(sizes[i]);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cache.give(r[i], sizes[i]), 0);
  size_t want = 3 * kBlock;
  void* big = cache.take(want);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(cache.held_bytes(), kBlock);  // the 2-block region and one of 1 went
  const auto inside_big = [&](void* p) {
    return static_cast<char*>(p) >= static_cast<char*>(big) && static_cast<char*>(p) < static_cast<char*>(big) + want;
  };
  // The fresh mapping may lie where the unmapped ones were.
  EXPECT_TRUE(!mapped(r[1], 2 * kBlock) || inside_big(r[1]));
  EXPECT_EQ(cache.give(big, want), 0);
  EXPECT_EQ(cache.held_bytes(), 4 * kBlock);
}

// The pool's regions go through its cache: however often a large churn is
// repeated, the cache holds no more than its bound and no more than after
// the first round, and the blocks can be had again.
TEST(Scalable, PoolKeepsFreedRegionsWithinTheBound) {
  size_t after_first = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<void*> blocks;
    for (int k = 0; k < 2048; ++k) blocks.push_back(scalable_allocate((k % 3 + 1) * (size_t{16} << 10)));
    for (int k = 0; k < 8; ++k) blocks.push_back(scalable_allocate(size_t{5} * kMB));
    for (void* block : blocks) static_cast<char*>(block)[0] = 1;
    for (void* block : blocks) scalable_free(block);
    EXPECT_LE(scalable_held_bytes(), size_t{128} * kMB);
    if (round == 0) after_first = scalable_held_bytes();
    EXPECT_LE(scalable_held_bytes(), after_first) << round;
  }
}

// A child forked while other threads take and give back the pool's regions
// does not find the cache taken by a thread it does not have. (The pool and
// each thread's part of it are made before the forks: a child forked while
// they are being made waits for them, as any static of the process.)
TEST(Scalable, AForkedChildCanAllocate) {
#ifdef TESSARK_SANITIZE
  GTEST_SKIP() << "the sanitizer build has no region cache, and its allocator's own state may be taken at a fork";
#endif
  scalable_free(scalable_allocate(1));
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t)
    churn.emplace_back([&] {
      for (bool first = true; !stop; first = false) {
        void* block = scalable_allocate(size_t{3} * kMB);
        static_cast<char*>(block)[0] = 1;
        scalable_free(block);
        if (first) running.fetch_add(1);
      }
    });
  while (running.load() < 2) std::this_thread::yield();
  for (int k = 0; k < 20; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      void* block = scalable_allocate(size_t{7} * kMB);
      static_cast<char*>(block)[0] = 1;
      scalable_free(block);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) kill(child, SIGKILL), waitpid(child, &status, 0);
    EXPECT_EQ(done, child) << "the child hung";
  }
  stop = true;
  for (std::thread& t : churn) t.join();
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

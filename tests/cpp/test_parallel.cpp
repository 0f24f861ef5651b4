/*
 * Tests for the parallel helpers and the per-thread slots. Most tests run the same checks inside
 * with_workers at one and at several worker counts, and compare each result with a sequential
 * reference built in the test. Chunk callbacks receive half-open index ranges [b, e). Shared
 * counters touched by tasks are atomics, because chunks may run on different threads. The pool and
 * PerThread tests instead count live threads or live objects to check when workers and slots are
 * created and destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <random>
#include <thread>
#include <vector>

#include "utils/parallel.hpp"
#include "utils/per_thread.hpp"

using namespace tessark;

namespace {

// Index i emits i % 3 copies of i: some chunks come out empty, others longer
// than their input.
std::vector<uint64_t> expand_sequential(size_t n) {
  // This is the sequential reference for the chunked callback. For example, n = 5 gives the counts
  // 0,1,2,0,1, so the result is {1, 2, 2, 4}.
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < i % 3; ++k) out.push_back(i);
  return out;
}

TEST(Parallel, ChunkedOutputJoinsInIndexOrderForAnyChunkAndWorkerCount) {
  const size_t sizes[] = {0, 1, 2, 7, 1000, 50001};
  // A chunk of 100000 is larger than every size tried here. The zero chunk size and n = 0 are
  // covered alongside the ordinary cases.
  const size_t chunks[] = {0, 1, 3, 64, 100000};
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (size_t n : sizes) {
        for (size_t chunk : chunks) {
          SCOPED_TRACE(n);
          SCOPED_TRACE(chunk);
          // Stale contents must go, shorter or longer than the output.
          for (std::vector<uint64_t> got : {std::vector<uint64_t>{99, 98}, std::vector<uint64_t>(80000, 7)}) {
            // Each chunk appends only to the out vector it is given. The test then requires
            // concat_chunks to join those pieces in index order, whatever the chunk size or worker
            // count.
            parallel::concat_chunks(n, chunk, got, [](size_t b, size_t e, std::vector<uint64_t>& out) {
              for (size_t i = b; i < e; ++i)
                for (size_t k = 0; k < i % 3; ++k) out.push_back(i);
            });
            EXPECT_EQ(got, expand_sequential(n));
          }
        }
      }
    });
  }
}

// Growing past a few megabytes takes the prefaulted path; shrinking keeps
// the storage.
TEST(Parallel, ResizeForOverwriteGrowsAndShrinks) {
  parallel::with_workers(4, [&] {
    std::vector<uint64_t> v{1, 2, 3};
    const size_t big = size_t{3} << 20;  // 24 MB
    parallel::resize_for_overwrite(v, big);
    ASSERT_EQ(v.size(), big);
    // The parallel fill writes every element. That way the test never reads storage that
    // resize_for_overwrite left uninitialised.
    parallel::for_range(big, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) v[i] = i;
    });
    EXPECT_EQ(v[big - 1], big - 1);
    // The pointer is saved so the test can show that shrinking to 10 keeps the same allocation. It
    // also shows that v[9] still holds the 9 written by the fill.
    const uint64_t* storage = v.data();
    parallel::resize_for_overwrite(v, 10);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.data(), storage);
    EXPECT_EQ(v[9], 9u);
  });
}

// Unlike resize_for_overwrite, growing keeps the elements already there,
// on one worker (huge pages asked for, nothing mapped ahead) and on many;
// a huge-page hint on a range that starts off a page boundary is harmless.
TEST(Parallel, ReserveToFillKeepsContents) {
  for (size_t threads : {1, 4}) {
    parallel::with_workers(threads, [&] {
      std::vector<uint64_t> v{7, 8, 9};
      const size_t big = size_t{3} << 20;  // 24 MB
      parallel::reserve_to_fill(v, big);
      ASSERT_GE(v.capacity(), big);
      EXPECT_EQ(v, (std::vector<uint64_t>{7, 8, 9}));
      const uint64_t* storage = v.data();
      // Growing within the reserved capacity must not reallocate, so an unchanged data() confirms
      // that reserve_to_fill made enough room.
      v.resize(big, 5);
      EXPECT_EQ(v.data(), storage);
      EXPECT_EQ(v[2], 9u);
      EXPECT_EQ(v[big - 1], 5u);
      parallel::reserve_to_fill(v, 10);  // already room: nothing moves
      EXPECT_EQ(v.data(), storage);

      // The buffer has big + 1 bytes, so the hinted range that starts one byte in still ends
      // inside the buffer.
      std::unique_ptr<uint8_t[]> bytes = parallel::make_for_overwrite<uint8_t>(big + 1);
      parallel::advise_huge_pages(bytes.get() + 1, big);
      std::fill(bytes.get(), bytes.get() + big + 1, uint8_t{3});
      EXPECT_EQ(bytes[big], 3);
    });
  }
}

TEST(Parallel, CompactKeepsOrderAndMaySeeNeighbours) {
  // Drop every element equal to its predecessor (a run keeps its first).
  std::vector<int> src;
  // Values come in blocks of seven indices. Even blocks repeat i / 7, and odd blocks are distinct.
  // For example, indices 0..6 are all 0, 7..13 are 7..13, and 14..20 are all 2.
  for (int i = 0; i < 100000; ++i) src.push_back(i / 7 % 2 == 0 ? i / 7 : i);
  std::vector<int> want;
  for (size_t i = 0; i < src.size(); ++i)
    if (i == 0 || src[i] != src[i - 1]) want.push_back(src[i]);
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
        std::vector<int> got;
        // The predicate reads src[i - 1], so compact must pass the global index. With chunk 1,
        // every neighbour lies in another chunk.
        parallel::compact(src, got, [&](size_t i) { return i == 0 || src[i] != src[i - 1]; }, chunk);
        EXPECT_EQ(got, want);
      }
    });
  }
}

TEST(Parallel, ForRangeCoversEveryIndexOnceInChunksOfAtLeastTheGrain) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      for (size_t n : {size_t{1}, size_t{5}, size_t{1000}, size_t{100003}}) {
        for (size_t grain : {size_t{1}, size_t{7}, size_t{4096}}) {
          SCOPED_TRACE(n);
          SCOPED_TRACE(grain);
          // Each counter should end at exactly 1. Any value other than 1 means an index was missed
          // or visited twice.
          std::vector<std::atomic<int>> seen(n);
          std::atomic<int> short_chunks{0};
          parallel::for_range(n, [&](size_t b, size_t e) {
            // Only the final chunk may be shorter than the grain. For example, n = 5 with grain 7
            // gives one chunk [0, 5), which ends at n and so is not counted.
            if (e - b < grain && e != n) short_chunks += 1;
            for (size_t i = b; i < e; ++i) seen[i] += 1;
          }, grain);
          EXPECT_EQ(short_chunks, 0);
          EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& c) { return c == 1; }));
        }
      }
    });
  }
}

// A task's exception reaches the caller of the step, from nested steps too,
// and the pool works on.
TEST(Parallel, AFailureInAnyTaskReachesTheCaller) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    parallel::with_workers(workers, [&] {
      // Only index 77777 throws, deep in a range split into grains of 16.
      EXPECT_THROW(parallel::for_each_index(100000, [](size_t i) {
        if (i == 77777) throw std::bad_alloc();
      }, 16), std::bad_alloc);
      // The outer grain of 1 lets each outer index be its own task. Only outer index 40 throws,
      // from the last index of its inner loop.
      EXPECT_THROW(parallel::for_each_index(64, [](size_t b) {
        parallel::for_each_index(1000, [b](size_t i) {
          if (b == 40 && i == 999) throw std::runtime_error("inner");
        }, 8);
      }, 1), std::runtime_error);
      EXPECT_THROW(parallel::invoke([] {}, [] { throw std::bad_alloc(); }, [] {}), std::bad_alloc);
      EXPECT_THROW(parallel::invoke([] {}, [] { throw std::bad_alloc(); }), std::bad_alloc);
      // The last callable runs here, so it may start parallel work itself.
      const auto caller = std::this_thread::get_id();
      parallel::invoke([] {}, [&] { EXPECT_EQ(std::this_thread::get_id(), caller); });
      // After the throws, the same pool must still run work to completion: 0 + 1 + ... + 999 =
      // 499500.
      std::atomic<size_t> sum{0};
      parallel::for_each_index(1000, [&](size_t i) { sum += i; }, 8);
      EXPECT_EQ(sum, 999u * 1000 / 2);
    });
  }
}

// On Linux, /proc/self/task holds one entry per thread of this process, including the main thread.
size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(Pool, StartsEveryWorkerUpFrontSoThatARunStartsNone) {
  parallel::start_pool();
  const size_t started = thread_count();
  // The count is at least worker_count because the main thread and any other threads are counted
  // too.
  EXPECT_GE(started, parallel::worker_count());
  parallel::start_pool();  // started already: nothing new
  EXPECT_EQ(thread_count(), started);
  // Tasks that sleep keep every worker busy for a while.
  parallel::for_each_index(4000, [](size_t) { std::this_thread::sleep_for(std::chrono::microseconds(50)); }, 1);
  EXPECT_EQ(thread_count(), started);
}

// The static alive counter tracks how many instances exist, so the test can see when PerThread
// creates and destroys them.
struct Counted {
  static inline std::atomic<int> alive{0};
  int value = 0;
  Counted() { alive += 1; }
  ~Counted() { alive -= 1; }
};

TEST(PerThread, EachThreadHasItsOwnValueUntilTheThreadEnds) {
  {
    PerThread<Counted> slots;
    Counted& mine = slots.local();
    mine.value = 1;
    EXPECT_EQ(&slots.local(), &mine);  // kept between uses
    Counted* theirs = nullptr;
    // The second thread gets a fresh default-constructed value, so two instances exist while it
    // runs.
    std::thread([&] {
      theirs = &slots.local();
      EXPECT_EQ(theirs->value, 0);
      EXPECT_EQ(Counted::alive, 2);
    }).join();
    EXPECT_NE(theirs, &mine);
    EXPECT_EQ(Counted::alive, 1);  // destroyed when its thread ended
    EXPECT_EQ(mine.value, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Parallel, SortByKeyGivesTheSortedSequenceForAnyKeyShape) {
  // Records ordered by key, then by a tie-break, like the node entries.
  struct Rec {
    uint64_t key, tie;
  };
  auto less = [](const Rec& a, const Rec& b) { return a.key != b.key ? a.key < b.key : a.tie < b.tie; };
  std::mt19937_64 rng(3);
  const struct {
    const char* name;
    size_t n;
    uint64_t (*key)(std::mt19937_64&, size_t);
  } cases[] = {
      {"random keys", 200000, [](std::mt19937_64& r, size_t) { return r(); }},
      {"a few low bits differ", 200000, [](std::mt19937_64& r, size_t) -> uint64_t { return 0xABCD000000000000ull | (r() & 0x3FF); }},
      // Almost all keys in one top bucket: the large bucket is split again.
      {"skewed", 300000, [](std::mt19937_64& r, size_t i) -> uint64_t { return i % 1000 == 0 ? r() : (uint64_t{1} << 62) | (r() >> 20); }},
      // Ten buckets above the cache size: one task each at one worker, the
      // whole pool each at four.
      {"ten clusters", 300000, [](std::mt19937_64& r, size_t) -> uint64_t { return (r() % 10) << 53 | (r() >> 40); }},
      // Positive doubles' bits: a few exponents hold most keys.
      {"float areas", 300000, [](std::mt19937_64& r, size_t) -> uint64_t {
         // For positive doubles, the bit patterns order the same way as the values. A rate of 1e3
         // keeps most values near 1e-3, which puts most keys under a few exponents.
         return std::bit_cast<uint64_t>(std::exponential_distribution<double>(1e3)(r));
       }},
      {"one key, ties decide", 100000, [](std::mt19937_64&, size_t) { return uint64_t{42}; }},
      {"small", 37, [](std::mt19937_64& r, size_t) { return r() % 5; }},
      {"empty", 0, [](std::mt19937_64& r, size_t) { return r(); }},
  };
  for (const auto& c : cases) {
    std::vector<Rec> input(c.n);
    for (size_t i = 0; i < c.n; ++i) input[i] = {c.key(rng, i), rng()};
    std::vector<Rec> want = input;
    std::sort(want.begin(), want.end(), less);
    const auto key = [](const Rec& r) { return r.key; };
    for (size_t workers : {size_t{1}, size_t{4}}) {
      parallel::with_workers(workers, [&] {
        for (const bool sampled : {false, true}) {
          // The scratch buffer has n elements, the same size as the input, for the sort to use.
          std::vector<Rec> got = input, scratch(c.n);
          if (sampled)
            parallel::sort_by_sampled_key(got.data(), scratch.data(), c.n, key, less);
          else
            parallel::sort_by_key(got.data(), scratch.data(), c.n, key, less);
          // Rec has no operator==, so each record is compared on both fields against std::sort's
          // result.
          EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end(),
                                 [](const Rec& a, const Rec& b) { return a.key == b.key && a.tie == b.tie; }))
              << c.name << ", " << workers << " workers" << (sampled ? ", buckets from a sample" : "");
        }
      });
    }
  }
}

TEST(Parallel, SortOrdersTiesTheSameAtEveryWorkerCount) {
  // Compared by key alone, so many records tie; the tag shows their order.
  struct Rec {
    uint32_t key, tag;
  };
  auto by_key = [](const Rec& a, const Rec& b) { return a.key < b.key; };
  std::mt19937 rng(5);
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{40000}, size_t{1000003}}) {
    std::vector<Rec> input(n);
    // There are only 1000 distinct keys, so many records tie. The tag is the original index.
    for (size_t i = 0; i < n; ++i) input[i] = {static_cast<uint32_t>(rng() % 1000), static_cast<uint32_t>(i)};
    std::vector<Rec> first;
    for (size_t workers : {size_t{1}, size_t{8}, size_t{3}}) {
      parallel::with_workers(workers, [&] {
        std::vector<Rec> got = input;
        parallel::sort(got.begin(), got.end(), by_key);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), by_key)) << n << ", " << workers << " workers";
        std::vector<uint32_t> tags(n);
        for (size_t i = 0; i < n; ++i) tags[i] = got[i].tag;
        // The sorted tags must be exactly 0..n-1. That proves the output is a permutation of the
        // input.
        std::sort(tags.begin(), tags.end());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(tags[i], i) << "a record lost or doubled, " << n;
        // The first worker count run, 1, sets the reference order. Runs at 8 and 3 must place tied
        // records identically.
        if (first.empty()) first = got;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), first.begin(), first.end(),
                               [](const Rec& a, const Rec& b) { return a.tag == b.tag; }))
            << n << ", " << workers << " workers";
      });
    }
  }
}

TEST(Parallel, AThrowingComparisonReachesTheCaller) {
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("compare") {}
  };
  const size_t n = 500000;
  std::vector<uint64_t> input(n), scratch(n);
  std::mt19937_64 rng(9);
  for (auto& v : input) v = rng() % 4;  // few keys: the sorts of equal keys compare too
  std::atomic<size_t> calls{0};
  auto less = [&](uint64_t a, uint64_t b) {
    // fetch_add returns the old count, so the 3,000,001st comparison throws. Relaxed ordering is
    // enough because only the count matters.
    if (calls.fetch_add(1, std::memory_order_relaxed) == 3000000) throw Boom();
    return a < b;
  };
  for (size_t workers : {size_t{1}, size_t{8}}) {
    parallel::with_workers(workers, [&] {
      std::vector<uint64_t> v = input;
      // The counter is reset so each sort throws after the same number of comparisons.
      calls = 0;
      EXPECT_THROW(parallel::sort(v.begin(), v.end(), less), Boom) << workers << " workers";
      v = input;
      calls = 0;
      // One key: the whole range goes to the comparison sort.
      std::fill(v.begin(), v.end(), 7);
      // A constant key of 0 puts every element in one bucket, so the comparison sort handles the
      // whole range and hits the throw.
      EXPECT_THROW(parallel::sort_by_key(v.data(), scratch.data(), n, [](uint64_t) { return uint64_t{0}; }, less), Boom)
          << workers << " workers";
    });
  }
}

TEST(Parallel, ExclusiveScanAcrossChunks) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{100001}}) {
    // The output has n + 1 entries: out[0] is 0 and out[i + 1] = out[i] + f(i). For example, with
    // n = 5 the values 0,1,2,3,4 give 0,0,1,3,6,10.
    std::vector<uint64_t> out(n + 1), want(n + 1, 0);
    for (size_t i = 0; i < n; ++i) want[i + 1] = want[i] + i % 7;
    for (size_t workers : {size_t{1}, size_t{4}}) {
      parallel::with_workers(workers, [&] {
        // The return value is the total, which equals the last entry.
        const uint64_t total = parallel::exclusive_scan(n, out.data(), [](size_t i) -> uint64_t { return i % 7; }, 1000);
        EXPECT_EQ(out, want) << n;
        EXPECT_EQ(total, want[n]);
        std::vector<uint64_t> in_place(n + 1);
        for (size_t i = 0; i < n; ++i) in_place[i] = i % 7;
        // The reader reads in_place[i] from the array being overwritten. This passes only if the
        // scan reads each index before it writes that slot.
        parallel::exclusive_scan(n, in_place.data(), [&](size_t i) { return in_place[i]; }, 1000);
        EXPECT_EQ(in_place, want) << "in place, " << n;
      });
    }
  }
}

}  // namespace

// The process-wide worker pool (oneTBB behind a few free functions). Callers
// block until the parallel step completes; an exception thrown in a task is
// carried back to the caller's thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/task_group.h>

namespace tessark::parallel {

namespace detail {

// The first exception thrown by the tasks of one parallel step, rethrown on
// the caller's thread after the join. The tasks catch their own exceptions:
// the pool must never see one, because it allocates to carry an exception
// across threads and ends the process when that allocation fails, as it
// does once a std::bad_alloc has drained the heap. Holding one takes no
// memory. Tasks that start after a failure do nothing.
class StepFailure {
 public:
  template <class F>
  void run(F&& f) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      f();
    } catch (...) {
      if (!failed_.exchange(true)) error_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// Runs `task` `count` times at once on the pool, one of them on the
// caller's thread, and returns when all are done. Every task is made on the
// caller's thread and none splits, so the pool's workers only run tasks and
// never allocate for it: a failed allocation there, outside any task body,
// would end the process. A task must not throw. When a task cannot be
// made, those made are waited for and the failure goes on to the caller.
template <class Task>
void spread(size_t count, const Task& task) {
  if (count <= 1) {
    task();
    return;
  }
  tbb::task_group group;
  try {
    for (size_t i = 1; i < count; ++i) group.run([&task] { task(); });
  } catch (...) {
    group.wait();
    throw;
  }
  task();
  group.wait();
}

}  // namespace detail

// Number of workers the pool uses for the calling context.
size_t worker_count();

// Runs task() once per worker of the calling context, one of them on the
// caller's thread, and returns when all have returned: for tasks that take
// their work from a list they share. The tasks need not all run at once, so
// a task may wait for work that a running task is still making, never for
// another task to start. A task must not throw.
template <class Task>
void on_every_worker(const Task& task) {
  detail::spread(worker_count(), task);
}

// Calls body(begin, end) on disjoint chunks covering [0, n), each of at
// least `grain` indices but the last. Up to one task per worker takes
// chunks in turn, about 16 per worker, so that uneven chunks even out.
template <class Body>
void for_range(size_t n, Body&& body, size_t grain = 1024) {
  if (n == 0) return;
  if (n <= grain) {
    body(size_t{0}, n);
    return;
  }
  const size_t workers = worker_count();
  const size_t chunk = std::max(std::max<size_t>(grain, 1), n / (16 * workers));
  const size_t chunks = (n + chunk - 1) / chunk;
  std::atomic<size_t> next{0};
  detail::StepFailure failure;
  detail::spread(std::min(workers, chunks), [&] {
    for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
      failure.run([&] { body(c * chunk, std::min(n, c * chunk + chunk)); });
  });
  failure.rethrow();
}

// Calls f(i) for every i in [0, n).
template <class F>
void for_each_index(size_t n, F&& f, size_t grain = 256) {
  for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) f(i);
  }, grain);
}

// Applies op(targets[i], values[i]) for every i below the shorter length.
template <class T, class V, class Op>
void par_zip_for_each(std::vector<T>& targets, const std::vector<V>& values, Op&& op) {
  const size_t n = std::min(targets.size(), values.size());
  for_each_index(n, [&](size_t i) { op(targets[i], values[i]); });
}

// out[i] = f(i) for i in [0, n); the result is in index order whatever the
// scheduling.
template <class R, class F>
std::vector<R> map_index(size_t n, F&& f, size_t grain = 256) {
  std::vector<R> out(n);
  for_each_index(n, [&](size_t i) { out[i] = f(i); }, grain);
  return out;
}

// Deterministic fold: each fixed chunk of `chunk` indices is folded on its
// own (init, then fold(acc, i) in index order) and the chunk results are
// combined left to right, so the result never depends on the thread count.
template <class Acc, class Fold, class Combine>
Acc reduce_chunks(size_t n, size_t chunk, Acc init, Fold&& fold, Combine&& combine) {
  if (chunk == 0) chunk = 1;
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<Acc> partial(chunks, init);
  for_each_index(chunks, [&](size_t c) {
    const size_t b = c * chunk, e = std::min(n, b + chunk);
    for (size_t i = b; i < e; ++i) fold(partial[c], i);
  }, 1);
  Acc acc = init;
  for (Acc& p : partial) acc = combine(std::move(acc), std::move(p));
  return acc;
}

// Exclusive prefix sum: out[i] = value(0) + ... + value(i - 1) for i in
// [0, n], so out needs n + 1 entries and out[n] is the total, which is also
// returned. Fixed chunks are summed in parallel, their totals added up in
// order, then each chunk is filled from its start value. value(i) may read
// out[i] (a scan in place): it is read before out[i] is written.
template <class T, class Value>
T exclusive_scan(size_t n, T* out, Value&& value, size_t chunk = size_t{1} << 14) {
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<T> start(chunks + 1, T{});
  for_each_index(chunks, [&](size_t c) {
    T sum{};
    for (size_t i = c * chunk, e = std::min(n, i + chunk); i < e; ++i) sum += value(i);
    start[c + 1] = sum;
  }, 1);
  for (size_t c = 0; c < chunks; ++c) start[c + 1] += start[c];
  for_each_index(chunks, [&](size_t c) {
    T sum = start[c];
    for (size_t i = c * chunk, e = std::min(n, i + chunk); i < e; ++i) {
      const T v = value(i);
      out[i] = sum;
      sum += v;
    }
  }, 1);
  out[n] = start[chunks];
  return start[chunks];
}

// Empties `items`, destroying its records on the pool: a list of a million
// records that own small blocks is that many frees, and the scalable
// allocator takes them from many threads at once. The list is cut into
// slices of `slice` records, the workers empty the slices from the back,
// and whichever worker finds the last slice still in the list emptied
// destroys it there (the list shrinks from the back only, so no record
// below is touched), then the next ones that are ready: there is no serial
// pass over the emptied records at the end, and the walk over them is
// mostly done while they are still in the cache of the worker that emptied
// them. `ahead(item)` is called a few records before each item is emptied,
// to fetch what emptying it will touch (the blocks it frees lie anywhere in
// memory). Never throws: when the pool cannot take the work, the rest is
// destroyed on the calling thread.
struct NothingAhead {
  template <class T>
  void operator()(const T&) const noexcept {}
};

template <class T, class A, class Ahead = NothingAhead>
void clear(std::vector<T, A>& items, size_t slice = 4096, const Ahead& ahead = {}) noexcept {
  static_assert(std::is_nothrow_destructible_v<T> && std::is_nothrow_move_assignable_v<T>);
  constexpr size_t kAhead = 8;
  if (slice == 0) slice = 1;
  const size_t n = items.size();
  const size_t slices = (n + slice - 1) / slice;
  if (slices < 4) {
    std::vector<T, A>().swap(items);
    return;
  }
  try {
    std::vector<std::atomic<bool>> emptied(slices);
    std::atomic<size_t> taken{0};
    std::atomic<bool> shrinking{false};
    size_t left = slices;  // slices still in `items`; changed by the shrinking worker only
    T* const base = items.data();
    // Destroys the emptied slices at the end of the list. The worker that
    // gives up the shrink looks again, since a slice may have been emptied
    // after it looked and before its worker found the shrink taken.
    const auto shrink = [&] {
      while (!shrinking.exchange(true)) {
        while (left > 0 && emptied[left - 1].load()) {
          --left;
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(left * slice), items.end());
        }
        const bool more = left > 0 && emptied[left - 1].load();
        shrinking.store(false);
        if (!more) return;
      }
    };
    detail::spread(std::min(worker_count(), slices), [&] {
      for (size_t c; (c = taken.fetch_add(1, std::memory_order_relaxed)) < slices;) {
        const size_t s = slices - 1 - c;
        const size_t b = s * slice, e = std::min(n, b + slice);
        for (size_t i = b; i < std::min(e, b + kAhead); ++i) ahead(std::as_const(base[i]));
        for (size_t i = b; i < e; ++i) {
          if (i + kAhead < e) ahead(std::as_const(base[i + kAhead]));
          base[i] = T();
        }
        emptied[s].store(true);
        shrink();
      }
    });
  } catch (...) {
  }
  std::vector<T, A>().swap(items);
}

// Runs the callables concurrently and returns when all have finished. The
// last runs on the calling thread and the others as tasks made there, so
// only the last may start parallel work of its own: started inside a task,
// that work would make its tasks on a worker.
template <class... F>
  requires(sizeof...(F) >= 1)
void invoke(F&&... f) {
  constexpr size_t last = sizeof...(F) - 1;
  const auto fs = std::forward_as_tuple(f...);
  detail::StepFailure failure;
  tbb::task_group group;
  [&]<size_t... I>(std::index_sequence<I...>) {
    try {
      (group.run([&failure, &g = std::get<I>(fs)] { failure.run(g); }), ...);
    } catch (...) {
      group.wait();
      throw;
    }
  }(std::make_index_sequence<last>());
  failure.run(std::get<last>(fs));
  group.wait();
  failure.rethrow();
}

namespace detail {

// How many of the first k elements of the merge of a[0, na) and b[0, nb)
// come from a, where the merge takes from a on ties (as std::merge does).
template <class T, class Less>
size_t merge_split(const T* a, size_t na, const T* b, size_t nb, size_t k, const Less& less) {
  size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (!less(b[k - mid - 1], a[mid]))  // a[mid] comes before b[k - mid - 1], so among the first k
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Sorts data[0, n) by `less` with scratch[0, n) as room. The runs, whose
// number depends on n alone, are sorted by parallel tasks, then merged in
// pairs, pass after pass; each merge is cut into pieces at split points
// found by binary search, so the last passes keep every worker busy too.
// Every task is made on the caller's thread and none allocates. Cutting
// never changes a merge's output, so the result is the same at every
// thread count even when `less` leaves ties. When `less` throws, the
// exception reaches the caller and data is left unspecified.
template <class T, class Less>
void merge_sort(T* data, T* scratch, size_t n, const Less& less) {
  constexpr size_t kMinRun = size_t{1} << 14, kMaxRuns = 64;
  size_t runs = 1;
  while (runs < kMaxRuns && n / (2 * runs) >= kMinRun) runs *= 2;
  if (runs == 1) {
    std::sort(data, data + n, less);
    return;
  }
  const int passes = std::countr_zero(runs);
  auto bound = [&](size_t r) { return n / runs * r + std::min(r, n % runs); };
  // The runs start where the merges must end up after the last pass.
  T* from = passes % 2 == 0 ? data : scratch;
  T* to = passes % 2 == 0 ? scratch : data;
  for_each_index(runs, [&](size_t r) {
    const size_t b = bound(r), e = bound(r + 1);
    if (from != data) std::copy(data + b, data + e, from + b);
    std::sort(from + b, from + e, less);
  }, 1);
  for (size_t width = 1; width < runs; width *= 2) {
    const size_t merges = runs / (2 * width);
    const size_t pieces = std::max<size_t>(1, 4 * worker_count() / merges);
    for_each_index(merges * pieces, [&](size_t t) {
      const size_t m = t / pieces, p = t % pieces;
      const size_t lo = bound(2 * m * width), mid = bound((2 * m + 1) * width), hi = bound((2 * m + 2) * width);
      const T* a = from + lo;
      const T* b = from + mid;
      const size_t na = mid - lo, nb = hi - mid;
      const size_t k0 = (na + nb) * p / pieces, k1 = (na + nb) * (p + 1) / pieces;
      const size_t i0 = merge_split(a, na, b, nb, k0, less), i1 = merge_split(a, na, b, nb, k1, less);
      std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), to + lo + k0, less);
    }, 1);
    std::swap(from, to);
  }
}

}  // namespace detail

// Parallel sort of the contiguous range [first, last), with room for a copy
// of it allocated here. Equal elements may come in any order, but in the
// same one at every thread count.
template <class It, class Cmp>
  requires std::contiguous_iterator<It>
void sort(It first, It last, Cmp cmp) {
  using T = std::iter_value_t<It>;
  const size_t n = static_cast<size_t>(last - first);
  std::vector<T> scratch(n);
  detail::merge_sort(std::to_address(first), scratch.data(), n, cmp);
}

namespace detail {

// Of the bits set in `differ` (where some keys differ), the shift that
// brings the highest `bits` of them down, or -1 when no key differs.
inline int top_digit_shift(uint64_t differ, int bits) {
  if (differ == 0) return -1;
  const int top = 63 - std::countl_zero(differ);
  return top < bits ? 0 : top - bits + 1;
}

// The sequential part of sort_by_key, fastest for ranges that fit in cache: bucket
// passes on ever lower key bits, each about 8 elements per bucket, down to
// insertion sorts.
template <class T, class Key, class Less>
void sort_by_key_in_cache(T* data, T* scratch, size_t n, const Key& key, const Less& less) {
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      T v = data[i];
      size_t j = i;
      for (; j > 0 && less(v, data[j - 1]); --j) data[j] = data[j - 1];
      data[j] = v;
    }
    return;
  }
  uint64_t differ = 0;
  const uint64_t first = key(data[0]);
  for (size_t i = 1; i < n; ++i) differ |= key(data[i]) ^ first;
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 3, 1, 11);
  const int shift = top_digit_shift(differ, bits);
  if (shift < 0) {
    std::sort(data, data + n, less);
    return;
  }
  const size_t buckets = size_t{1} << bits;
  std::array<uint32_t, (size_t{1} << 11) + 1> at;
  std::fill(at.begin(), at.begin() + buckets + 1, 0);
  auto bucket = [&](const T& v) { return static_cast<size_t>((key(v) >> shift) & (buckets - 1)); };
  for (size_t i = 0; i < n; ++i) ++at[bucket(data[i]) + 1];
  for (size_t b = 0; b < buckets; ++b) at[b + 1] += at[b];
  std::array<uint32_t, (size_t{1} << 11)> next;
  std::copy(at.begin(), at.begin() + buckets, next.begin());
  for (size_t i = 0; i < n; ++i) scratch[next[bucket(data[i])]++] = data[i];
  std::copy(scratch, scratch + n, data);
  for (size_t b = 0; b < buckets; ++b)
    if (at[b + 1] - at[b] > 1) sort_by_key_in_cache(data + at[b], scratch + at[b], at[b + 1] - at[b], key, less);
}

}  // namespace detail

// Groups data[0, n) into scratch[0, n) by bucket(v), a number below
// Buckets: bucket by bucket, each in index order. Counted per fixed chunk
// of Chunk elements and scattered in chunk order, on the pool. Returns where
// each bucket starts, Buckets + 1 entries, the last n.
template <size_t Buckets, size_t Chunk = size_t{1} << 16, class T, class Bucket>
std::vector<size_t> scatter_by_bucket(const T* data, T* scratch, size_t n, const Bucket& bucket) {
  constexpr size_t kChunk = Chunk;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<size_t> at(Buckets * chunks);  // bucket-major: at[b * chunks + c]
  for_each_index(chunks, [&](size_t c) {
    std::array<size_t, Buckets> count{};
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) ++count[bucket(data[i])];
    for (size_t b = 0; b < Buckets; ++b) at[b * chunks + c] = count[b];
  }, 1);
  std::vector<size_t> start(Buckets + 1);
  size_t sum = 0;
  for (size_t b = 0; b < Buckets; ++b) {
    start[b] = sum;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t count = at[b * chunks + c];
      at[b * chunks + c] = sum;
      sum += count;
    }
  }
  start[Buckets] = n;
  for_each_index(chunks, [&](size_t c) {
    std::array<size_t, Buckets> next;
    for (size_t b = 0; b < Buckets; ++b) next[b] = at[b * chunks + c];
    for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) scratch[next[bucket(data[i])]++] = data[i];
  }, 1);
  return start;
}

template <class T, class Key, class Less>
void sort_by_key(T* data, T* scratch, size_t n, Key&& key, Less&& less);

namespace detail {

// The frame of sort_by_key and sort_by_sampled_key: a range that fits in
// cache is sorted at once, and one whose keys are all the same is left to
// the other criteria; otherwise scatter(shift) groups data into scratch by
// buckets that follow the key order, given the shift that brings the
// `bits` highest bits in which the keys differ down, and returns where
// each bucket starts. Every bucket is then copied back and sorted on its
// own, in cache by one task each; a bucket that holds a large share of the
// elements (skewed keys) is sorted afterwards from this thread on the
// whole pool: a task that started parallel work of its own would make
// tasks on a worker.
template <class T, class Key, class Less, class Scatter>
void sort_in_buckets(T* data, T* scratch, size_t n, const Key& key, const Less& less, int bits, size_t chunk,
                     const Scatter& scatter) {
  constexpr size_t kInCache = size_t{1} << 14;
  if (n <= kInCache) {
    sort_by_key_in_cache(data, scratch, n, key, less);
    return;
  }
  const uint64_t first = key(data[0]);
  const uint64_t differ = reduce_chunks(n, chunk, uint64_t{0}, [&](uint64_t& acc, size_t i) { acc |= key(data[i]) ^ first; },
                                        [](uint64_t a, uint64_t b) { return a | b; });
  const int shift = top_digit_shift(differ, bits);
  if (shift < 0) {  // one key: the order is left to the other criteria
    merge_sort(data, scratch, n, less);
    return;
  }
  const std::vector<size_t> start = scatter(shift);
  const size_t buckets = start.size() - 1;
  const size_t large = std::clamp(n / (4 * worker_count()), kInCache, size_t{1} << 31);
  for_each_index(buckets, [&](size_t b) {
    const size_t lo = start[b], count = start[b + 1] - lo;
    std::copy(scratch + lo, scratch + lo + count, data + lo);
    if (count <= large) sort_by_key_in_cache(data + lo, scratch + lo, count, key, less);
  }, 1);
  for (size_t b = 0; b < buckets; ++b)
    if (start[b + 1] - start[b] > large) sort_by_key(data + start[b], scratch + start[b], start[b + 1] - start[b], key, less);
}

}  // namespace detail

// Sorts data[0, n) by `less`, a strict total order whose first criterion is
// the unsigned 64-bit key(v) (key(a) < key(b) implies less(a, b)), using
// scratch[0, n) as room. The elements are spread over 2^11 buckets by the
// 11 highest bits in which their keys differ (counted per fixed chunk and
// scattered in chunk order), then every bucket is sorted on its own: in
// cache by further bucket passes on lower bits, or, when the keys are
// skewed and a bucket is still large, the same way as the whole. With a
// total order the result is the one sorted sequence, whatever the thread
// count.
template <class T, class Key, class Less>
void sort_by_key(T* data, T* scratch, size_t n, Key&& key, Less&& less) {
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  detail::sort_in_buckets(data, scratch, n, key, less, kBits, size_t{1} << 16, [&](int shift) {
    auto bucket = [&](const T& v) { return static_cast<size_t>((key(v) >> shift) & (kBuckets - 1)); };
    return scatter_by_bucket<kBuckets>(data, scratch, n, bucket);
  });
}

// sort_by_key for keys whose highest differing bits are skewed, as a
// float's image is (its exponent leads, and most values share a few
// exponents): the buckets are ranges of the 16 highest bits in which the
// keys differ, cut from a fixed sample of the keys so that they hold about
// equal shares, and the elements are scattered in chunks of 2^14, so that
// a few hundred thousand of them keep every worker busy. The result is the
// same as sort_by_key's.
template <class T, class Key, class Less>
void sort_by_sampled_key(T* data, T* scratch, size_t n, Key&& key, Less&& less) {
  constexpr size_t kChunk = size_t{1} << 14, kSamples = size_t{1} << 14;
  constexpr int kPrefixBits = 16;
  constexpr size_t kPrefixes = size_t{1} << kPrefixBits, kBuckets = size_t{1} << 11;
  detail::sort_in_buckets(data, scratch, n, key, less, kPrefixBits, kChunk, [&](int shift) {
    auto prefix = [&](const T& v) { return static_cast<size_t>((key(v) >> shift) & (kPrefixes - 1)); };
    // Every prefix goes to the bucket in which the share of the sampled
    // keys before it falls, so that the buckets follow the key order.
    std::vector<uint16_t> bucket_of(kPrefixes);
    const size_t step = std::max<size_t>(1, n / kSamples), samples = (n + step - 1) / step;
    std::vector<uint32_t> seen(kPrefixes);
    for (size_t i = 0; i < n; i += step) ++seen[prefix(data[i])];
    size_t before = 0;
    for (size_t p = 0; p < kPrefixes; ++p) {
      bucket_of[p] = static_cast<uint16_t>(std::min(kBuckets - 1, before * kBuckets / samples));
      before += seen[p];
    }
    return scatter_by_bucket<kBuckets, kChunk>(data, scratch, n,
                                               [&](const T& v) { return size_t{bucket_of[prefix(v)]}; });
  });
}

// Asks the system to back the whole 2 MB blocks inside [p, p + bytes) with
// huge pages, for storage not yet touched: a large buffer then takes one
// fault and one address-translation entry per 2 MB instead of per 4 KB,
// which is most of what grows faster than the input on large calls. Only a
// hint; does nothing for less than a few megabytes or where the system
// cannot.
void advise_huge_pages(void* p, size_t bytes);

// Maps the pages of [p, p + bytes), storage about to be written for the
// first time, on the worker pool: the page faults of a large buffer are then
// not all taken by the one thread that fills it. Huge pages are asked for
// first (advise_huge_pages). Only a hint; does nothing where the system
// cannot, or for less than a few megabytes.
void prefault(void* p, size_t bytes);

// Maps the pages of [p, p + bytes), storage not yet touched, on the calling
// thread: run as a task beside the parallel work that will write it, it
// takes page faults off that work, whose writes fault only the pages not
// mapped by then. Huge pages are asked for first. Only a hint; does nothing
// with one worker (the writes fault as they go), where the system cannot,
// or for less than a few megabytes.
void map_beside(void* p, size_t bytes);

// An array of n elements left uninitialized for the caller to write, its
// storage prefaulted.
template <class T>
std::unique_ptr<T[]> make_for_overwrite(size_t n) {
  std::unique_ptr<T[]> a = std::make_unique_for_overwrite<T[]>(n);
  prefault(a.get(), n * sizeof(T));
  return a;
}

// Makes room in v for n elements that are then appended or resized in: when
// v must grow, the storage from the current elements up to n is prefaulted.
// It grows at least twofold, as push_back would, so that filling a vector
// in many steps does not copy it each time.
template <class T>
void reserve_to_fill(std::vector<T>& v, size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(std::max(n, 2 * v.size()));
  prefault(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// Grows v by n value-initialized records, which can only be made one after
// the other on one thread: a task makes them a piece at a time while
// beside(first, made) runs on this thread, where it may start pool work.
// `first` points at the first new record; `made` counts the new records
// that exist so far (read it with acquire). The records never move: v's
// storage is reserved first (growing at least twofold, as push_back
// would), its new pages advised as huge pages but not mapped, which beside
// may do on the pool ahead of the task. Only the task touches v until both
// return. With one worker the records are made, then beside runs.
template <class T, class Beside>
void grow_beside(std::vector<T>& v, size_t n, Beside&& beside) {
  const size_t base = v.size();
  if (v.capacity() < base + n) v.reserve(std::max(base + n, 2 * base));
  T* const first = v.data() + base;
  advise_huge_pages(first, n * sizeof(T));
  std::atomic<size_t> made{0};
  const auto make = [&] {
    constexpr size_t kPiece = size_t{1} << 12;
    for (size_t m = 0; m < n;) {
      m = std::min(n, m + kPiece);
      v.resize(base + m);
      made.store(m, std::memory_order_release);
    }
  };
  if (worker_count() == 1) {
    make();
    beside(first, std::as_const(made));
    return;
  }
  invoke(make, [&] { beside(first, std::as_const(made)); });
}

// Appends a copy of src to v, its new storage as reserve_to_fill. A long
// list is copied on the pool as its records are made (grow_beside); the
// pieces whose records did not exist yet when the pool reached them are
// copied afterwards.
template <class T>
void append_copy(std::vector<T>& v, std::span<const T> src) {
  const size_t n = src.size();
  if (worker_count() == 1 || n < (size_t{1} << 16)) {
    reserve_to_fill(v, v.size() + n);
    v.insert(v.end(), src.begin(), src.end());
    return;
  }
  constexpr size_t kPiece = size_t{1} << 14;
  const size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<uint8_t> copied(pieces, 0);
  T* to = nullptr;
  const auto copy = [&](size_t p) {
    std::copy(src.begin() + p * kPiece, src.begin() + std::min(n, p * kPiece + kPiece), to + p * kPiece);
  };
  grow_beside(v, n, [&](T* first, const std::atomic<size_t>& made) {
    to = first;
    prefault(first, n * sizeof(T));
    for_each_index(pieces, [&](size_t p) {
      if (std::min(n, p * kPiece + kPiece) > made.load(std::memory_order_acquire)) return;
      copy(p);
      copied[p] = 1;
    }, 1);
  });
  for_each_index(pieces, [&](size_t p) {
    if (!copied[p]) copy(p);
  }, 1);
}

// v resized to n, the new elements set to `value`, its contents kept; new
// storage as reserve_to_fill.
template <class T>
void resize_filled(std::vector<T>& v, size_t n, const T& value = T()) {
  reserve_to_fill(v, n);
  v.resize(n, value);
}

// An allocator that default-initializes the elements a vector grows by: for
// numbers that leaves them unwritten, so a buffer that is about to be
// filled in parallel is not first zeroed on the caller's thread.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A vector of numbers whose growth leaves the new elements unwritten.
template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

// v resized to n elements whose values the caller overwrites. When v must
// grow its old contents are dropped rather than moved along, and the new
// storage is prefaulted in parallel before the elements are initialized (in
// a Buffer they are then not written at all).
template <class T, class A>
void resize_for_overwrite(std::vector<T, A>& v, size_t n) {
  if (v.capacity() < n) {
    std::vector<T, A>().swap(v);
    v.reserve(n);
    prefault(v.data(), n * sizeof(T));
  }
  v.resize(n);
}

// Starts the pool's worker threads, each readied to throw (ready_thread).
// A call into the library does this before its work, while memory is still
// at hand: a worker that the pool starts lazily in the middle of a run ends
// the process when the system cannot start it. Here a worker that cannot be
// started or readied throws std::bad_alloc, and the next call tries again.
// The calling thread must be readied already. Once every worker runs it
// costs a few loads.
void start_pool();

// Runs f with the pool limited to `threads` workers (threads >= 1). Used by
// tests and benchmarks to compare one worker against many.
void with_workers(size_t threads, const std::function<void()>& f);

// Order-preserving parallel generation: [0, n) is cut into fixed chunks of
// `chunk` indices, body(begin, end, out) appends the output of one chunk to
// a vector of its own, and the chunks are joined in index order into `dst`
// (cleared first; its storage is reused). The result is the one a single
// pass over [0, n) would give, whatever the thread count.
template <class T, class Body>
void concat_chunks(size_t n, size_t chunk, std::vector<T>& dst, Body&& body) {
  if (n == 0) {
    dst.clear();
    return;
  }
  if (chunk == 0) chunk = 1;
  const size_t chunks = (n + chunk - 1) / chunk;
  // One worker: a single pass straight into dst, with no join copy.
  if (chunks == 1 || worker_count() == 1) {
    dst.clear();
    body(size_t{0}, n, dst);
    return;
  }
  std::vector<std::vector<T>> parts(chunks);
  for_each_index(chunks, [&](size_t c) { body(c * chunk, std::min(n, c * chunk + chunk), parts[c]); }, 1);
  std::vector<size_t> offset(chunks + 1, 0);
  for (size_t c = 0; c < chunks; ++c) offset[c + 1] = offset[c] + parts[c].size();
  // dst's old elements are overwritten, not cleared first: only elements
  // beyond its old size are value-initialized (on this thread) before the
  // parallel copy.
  resize_for_overwrite(dst, offset[chunks]);
  for_each_index(chunks, [&](size_t c) { std::copy(parts[c].begin(), parts[c].end(), dst.begin() + offset[c]); }, 1);
}

// Stable parallel filter: keeps src[i] for which keep(i) holds, in order,
// in `dst`. keep may read any element of src.
template <class T, class Keep>
void compact(const std::vector<T>& src, std::vector<T>& dst, Keep&& keep, size_t chunk = size_t{1} << 14) {
  concat_chunks(src.size(), chunk, dst, [&](size_t b, size_t e, std::vector<T>& out) {
    for (size_t i = b; i < e; ++i)
      if (keep(i)) out.push_back(src[i]);
  });
}

}  // namespace tessark::parallel

// The process-wide worker pool (oneTBB behind a few free functions). Callers
// block until the parallel step completes; an exception thrown in a task is
// carried back to the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

namespace tessark::parallel {

// Calls body(begin, end) on disjoint chunks covering [0, n).
template <class Body>
void for_range(size_t n, Body&& body, size_t grain = 1024) {
  if (n == 0) return;
  if (n <= grain) {
    body(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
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

// Runs the callables concurrently and returns when all have finished.
template <class... F>
void invoke(F&&... f) {
  tbb::parallel_invoke(std::forward<F>(f)...);
}

// Unstable parallel sort; equal elements may come in any order, so callers
// that need determinism sort with a total order.
template <class It, class Cmp>
void sort(It first, It last, Cmp cmp) {
  tbb::parallel_sort(first, last, cmp);
}

// Number of workers the pool uses for the calling context.
size_t worker_count();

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
  dst.clear();
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const size_t chunks = (n + chunk - 1) / chunk;
  // One worker: a single pass straight into dst, with no join copy.
  if (chunks == 1 || worker_count() == 1) {
    body(size_t{0}, n, dst);
    return;
  }
  std::vector<std::vector<T>> parts(chunks);
  for_each_index(chunks, [&](size_t c) { body(c * chunk, std::min(n, c * chunk + chunk), parts[c]); }, 1);
  std::vector<size_t> offset(chunks + 1, 0);
  for (size_t c = 0; c < chunks; ++c) offset[c + 1] = offset[c] + parts[c].size();
  dst.resize(offset[chunks]);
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

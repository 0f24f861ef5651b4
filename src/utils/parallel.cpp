#include "utils/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include <sys/mman.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "utils/per_thread.hpp"

namespace tessark::parallel {

namespace {

std::mutex g_start_mutex;
// Threads known to take part in the pool's work (the caller's one included).
std::atomic<size_t> g_started{1};
// Never destroyed: while an arena exists the pool keeps its workers, so
// workers started once are not ended and restarted when callers come and go.
tbb::task_arena* g_arena = nullptr;

size_t wanted_threads() {
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::min(static_cast<size_t>(tbb::info::default_concurrency()), allowed);
}

// Room for what a worker allocates as the pool starts it (its bookkeeping,
// its allocator's first blocks): well under this much each.
constexpr size_t kRoomPerThread = size_t{2} << 20;

// Probe threads: each allocates once, which gives it a heap arena of the C
// library, then waits until the prober has seen them all and opens the gate.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  size_t settled = 0;
  bool short_of_memory = false;
  bool open = false;
};

void* probe_thread(void* p) {
  Probe& probe = *static_cast<Probe*>(p);
  void* volatile block = std::malloc(64 << 10);  // volatile: the pair is not optimised away
  std::free(block);
  std::unique_lock lock(probe.m);
  probe.settled += 1;
  probe.short_of_memory |= block == nullptr;
  probe.cv.notify_all();
  probe.cv.wait(lock, [&] { return probe.open; });
  return nullptr;
}

// Checks that `count` threads with stacks of `stack_size` bytes, their heap
// arenas and the room each needs fit at once: starts them, lets them settle,
// holds the room beside them, then ends them. The C library hands the freed
// stacks and arenas on to the next threads it starts, which are the pool's,
// so these take no more. When something does not fit, throws std::bad_alloc.
void probe_threads(size_t count, size_t stack_size) {
  Probe probe;
  std::vector<pthread_t> started;
  started.reserve(count);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::bad_alloc();
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    pthread_t t;
    ok = pthread_create(&t, &attr, probe_thread, &probe) == 0;
    if (ok) started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::unique_lock lock(probe.m);
    probe.cv.wait(lock, [&] { return probe.settled == started.size(); });
    ok = ok && !probe.short_of_memory;
  }
  if (ok) {
    const size_t room_size = (count + 4) * kRoomPerThread;
    void* room = mmap(nullptr, room_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ok = room != MAP_FAILED;
    if (ok) munmap(room, room_size);
  }
  {
    std::lock_guard lock(probe.m);
    probe.open = true;
  }
  probe.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  if (!ok) throw std::bad_alloc();
}

// Runs one task on each of `count` threads of the pool at the same time, so
// that the pool starts all its workers now; each readies itself to throw. A
// thread that is busy elsewhere for seconds is not waited for (it exists
// already). Throws std::bad_alloc when a worker could not be readied.
void meet_workers(size_t count) {
  std::atomic<size_t> arrived{0};
  std::atomic<bool> all_ready{true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  detail::spread(count, [&] {
    if (!ready_thread()) all_ready = false;
    arrived.fetch_add(1);
    while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  if (!all_ready) throw std::bad_alloc();
}

}  // namespace

void start_pool() {
  const size_t want = wanted_threads();
  if (g_started.load(std::memory_order_acquire) >= want) return;
  std::lock_guard lock(g_start_mutex);
  if (g_started.load(std::memory_order_relaxed) >= want) return;
  if (g_arena == nullptr) {
    auto arena = std::make_unique<tbb::task_arena>();
    arena->initialize();
    g_arena = arena.release();
  }
  probe_threads(want - 1, tbb::global_control::active_value(tbb::global_control::thread_stack_size));
  try {
    g_arena->execute([&] { meet_workers(want); });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The pool reports a worker the system could not start as a runtime
    // error; here that can only mean the memory for it ran out.
    throw std::bad_alloc();
  }
  g_started.store(want, std::memory_order_release);
}

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end <= begin || end - begin < 2 * kHuge) return;
  // A failure (no huge pages here, an old kernel) leaves the usual pages.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

namespace {

// The whole pages of [p, p + bytes) when they are worth mapping ahead of
// their first writes: a few megabytes at least, with more than one worker
// (one worker's writes fault as they go); else an empty range.
std::pair<uintptr_t, uintptr_t> pages_to_map(void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096, kAtLeast = uintptr_t{8} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end <= begin || end - begin < kAtLeast || worker_count() == 1) return {0, 0};
  return {begin, end};
}

// Maps [from, to) for writing. A failure (an old kernel, no memory) leaves
// the faults to the writes.
void map_pages(uintptr_t from, uintptr_t to) {
#ifdef MADV_POPULATE_WRITE
  madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
}

}  // namespace

void prefault(void* p, size_t bytes) {
  advise_huge_pages(p, bytes);
  constexpr uintptr_t kBlock = uintptr_t{1} << 21;
  const auto [begin, end] = pages_to_map(p, bytes);
  for_each_index((end - begin + kBlock - 1) / kBlock, [&](size_t b) {
    const uintptr_t from = begin + b * kBlock;
    map_pages(from, std::min(end, from + kBlock));
  }, 1);
}

void map_beside(void* p, size_t bytes) {
  advise_huge_pages(p, bytes);
  const auto [begin, end] = pages_to_map(p, bytes);
  if (begin < end) map_pages(begin, end);
}

size_t worker_count() {
  return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

void with_workers(size_t threads, const std::function<void()>& f) {
  if (threads == 0) threads = 1;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute(f);
}

}  // namespace tessark::parallel

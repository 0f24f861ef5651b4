#include "utils/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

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

// The C++ runtime keeps its exception state in thread-local storage that is
// allocated on the thread's first throw or first look at it; when that
// allocation fails the process ends. Looking at it here allocates it while
// memory is at hand, so a later std::bad_alloc can be thrown.
void ready_thread() {
  // Stored to a volatile so that the (pure) call is not optimised away.
  [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
}

// Checks that `count` threads with stacks of `stack_size` bytes can exist at
// once: starts them, lets them all be alive together, ends them. The C
// library keeps the freed stacks for the next threads it starts, which are
// the pool's. A thread that cannot be started throws std::bad_alloc.
void probe_threads(size_t count, size_t stack_size) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  } gate;
  auto wait_at_gate = [](void* p) -> void* {
    Gate& g = *static_cast<Gate*>(p);
    std::unique_lock lock(g.m);
    g.cv.wait(lock, [&] { return g.open; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  started.reserve(count);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::bad_alloc();
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    pthread_t t;
    ok = pthread_create(&t, &attr, wait_at_gate, &gate) == 0;
    if (ok) started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  if (!ok) throw std::bad_alloc();
}

// Runs one task on each of `count` threads of the pool at the same time, so
// that the pool starts all its workers now; each readies itself. A thread
// that is busy elsewhere for seconds is not waited for (it exists already).
void meet_workers(size_t count) {
  std::atomic<size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  tbb::parallel_for(size_t{0}, count, [&](size_t) {
    ready_thread();
    arrived.fetch_add(1);
    while (arrived.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }, tbb::simple_partitioner());
}

}  // namespace

void start_pool() {
  ready_thread();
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

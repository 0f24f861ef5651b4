#include "python/teardown.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tessark::python {

namespace {

// Below this many rings and lines, a thread costs more than it saves.
constexpr size_t kInPlaceLimit = 4096;

// The process whose teardown thread is running, or 0. A lock-free cell, so
// a process forked in the middle of a teardown inherits no held lock, and
// the pid tells such a child that the running thread is not its own.
std::atomic<pid_t> g_running{0};

size_t parts(const PolygonizerResult& r) {
  return r.polygons.size() + r.dangles.size() + r.cut_edges.size() + r.invalid_rings.size();
}

// Takes the one teardown slot of this process, waiting for it if needed.
void claim_slot() {
  const pid_t self = getpid();
  pid_t seen = g_running.load(std::memory_order_acquire);
  for (;;) {
    if (seen == self) {
      g_running.wait(seen, std::memory_order_acquire);
      seen = g_running.load(std::memory_order_acquire);
    } else if (g_running.compare_exchange_weak(seen, self, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void release_slot() {
  g_running.store(0, std::memory_order_release);
  g_running.notify_all();
}

}  // namespace

void wait_for_teardown() {
  const pid_t self = getpid();
  for (pid_t seen = g_running.load(std::memory_order_acquire); seen == self;
       seen = g_running.load(std::memory_order_acquire))
    g_running.wait(seen, std::memory_order_acquire);
}

void hand_over(std::function<void()> free_it) {
  // Shared with the thread, so it is still here if the thread never starts.
  auto task = std::make_shared<std::function<void()>>(std::move(free_it));
  auto run = [task] {
    (*task)();
    *task = nullptr;  // what the task holds goes before the slot is free
    release_slot();
  };
  claim_slot();
  try {
    std::thread(run).detach();
  } catch (...) {
    run();
  }
}

void tear_down(PolygonizerResult&& result) {
  PolygonizerResult owned = std::move(result);
  if (parts(owned) < kInPlaceLimit) return;
  hand_over([r = std::move(owned)]() mutable { r = PolygonizerResult{}; });
}

}  // namespace tessark::python

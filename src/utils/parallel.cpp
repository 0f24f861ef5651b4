#include "utils/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

namespace tessark::parallel {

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

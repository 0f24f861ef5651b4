// Per-thread storage that a shared library can own safely.
#pragma once

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

namespace tessark {

// Readies the calling thread to throw. The C++ runtime keeps a thread's
// exception state in thread-local storage that the C library allocates on
// the thread's first throw, and ends the process when that allocation fails.
// This allocates it now, once a far larger block has just been had (and
// given back, which leaves room for it); returns false without touching it
// when memory is that short. The front-end guards call it before anything
// can throw, and the pool for each of its workers.
inline bool ready_thread() noexcept {
  void* volatile room = std::malloc(size_t{64} << 10);  // volatile: the pair is not optimised away
  if (room == nullptr) return false;
  std::free(room);
  [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
  return true;
}

// One T per thread, made on the thread's first local() and destroyed when
// the thread ends. It stands in for `thread_local` in this shared library:
// the C library allocates a dlopen'd module's thread-local block on first
// touch and ends the process when that allocation fails, while here a
// failure throws std::bad_alloc.
template <class T>
class PerThread {
 public:
  PerThread() : ok_(pthread_key_create(&key_, [](void* p) { delete static_cast<T*>(p); }) == 0) {}
  ~PerThread() {
    if (!ok_) return;
    delete static_cast<T*>(pthread_getspecific(key_));
    pthread_key_delete(key_);  // other threads' values are left to the process's end
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& local() {
    if (!ok_) throw std::bad_alloc();  // no thread-specific key was left for us
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    auto made = std::make_unique<T>();
    if (pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
  }

 private:
  pthread_key_t key_{};
  bool ok_;
};

}  // namespace tessark

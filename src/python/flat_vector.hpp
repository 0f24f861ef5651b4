// The vectors behind the result's NumPy arrays. No Python here.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessark::python {

// Makes resize leave new values unset. The flat arrays are written in full
// on the worker pool; zeroing them first would be a serial pass over
// memory that has never been touched (every page fault of it on the
// caller's thread).
template <class T>
struct LeaveUnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeaveUnsetAllocator<U>;
  };
  LeaveUnsetAllocator() = default;
  template <class U>
  LeaveUnsetAllocator(const LeaveUnsetAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using FlatVector = std::vector<T, LeaveUnsetAllocator<T>>;

}  // namespace tessark::python

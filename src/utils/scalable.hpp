// An allocator for the pipeline's many small blocks: ring vertices, line id
// lists and the lists of rings. A result of a million rings holds a few
// million of them; the C library's allocator spends a sizeable share of a
// run on them (and on merging their freed chunks at the next large free),
// and serialises threads that free what others allocated. These come from a
// scalable allocator with per-thread caches instead. The process's own
// malloc and operator new stay as they are.
#pragma once

#include <cstddef>
#include <vector>

namespace tessark {

// A block of `bytes` bytes, aligned to 16 bytes (to 8 when `bytes` is 8 or
// less, which is enough for any type of that size); throws std::bad_alloc
// when none can be had. Free it with scalable_free only.
void* scalable_allocate(size_t bytes);
void scalable_free(void* block) noexcept;

template <class T>
struct ScalableAllocator {
  static_assert(alignof(T) <= 16, "blocks are aligned to 16 bytes at most");
  using value_type = T;

  ScalableAllocator() noexcept = default;
  template <class U>
  ScalableAllocator(const ScalableAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(scalable_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { scalable_free(p); }

  friend bool operator==(const ScalableAllocator&, const ScalableAllocator&) noexcept { return true; }
};

template <class T>
using ScalableVector = std::vector<T, ScalableAllocator<T>>;

}  // namespace tessark

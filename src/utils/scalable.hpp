// An allocator for the pipeline's many small blocks: ring vertices, line id
// lists and the lists of rings. A result of a million rings holds a few
// million of them; the C library's allocator spends a sizeable share of a
// run on them (and on merging their freed chunks at the next large free),
// and serialises threads that free what others allocated. These come from a
// scalable allocator with per-thread caches instead. The process's own
// malloc and operator new stay as they are.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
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

// The regions of memory under the scalable pool. A large call frees tens of
// megabytes of ring storage and the next call, or the next phase of the
// same one, asks for as much again; fresh mappings pay for it with a page
// fault and a page clearing per 4 KB. So regions given back are kept, up to
// `bound` bytes, and handed out again: their pages are offered to the
// system meanwhile (MADV_FREE), which takes them only when it runs short
// of memory, so a region taken again is usually written without a fault.
// Regions are whole 2 MB blocks, aligned and advised as huge pages: one
// fault and one address-translation entry per block where the system can.
//
// A request that no held region fits first unmaps held regions of at least
// its size (the largest first), so what this maps is never more than the
// most its user has held at once, as without the cache: the cache only
// delays giving memory back. Between calls it holds at most `bound` bytes.
class RegionCache {
 public:
  static constexpr size_t kBlock = size_t{2} << 20;

  explicit RegionCache(size_t bound);
  ~RegionCache() { release(); }
  RegionCache(const RegionCache&) = delete;
  RegionCache& operator=(const RegionCache&) = delete;

  // A region of at least `bytes` bytes, `bytes` set to its size (a whole
  // number of blocks); null when none can be mapped.
  void* take(size_t& bytes);
  // Keeps [region, region + bytes), from take, or unmaps it when keeping it
  // would hold more than the bound. Returns 0, or -1 when an unmap failed.
  int give(void* region, size_t bytes);
  // Unmaps every held region.
  void release();
  size_t held_bytes() const;

  // Held while a process forks, so that the child does not inherit the
  // cache mid-change (its lock taken by a thread it does not have).
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  size_t bound_;
  mutable std::mutex m_;
  size_t held_ = 0;
  // Room for bound / kBlock regions is made at the start: keeping one never
  // allocates, so it cannot fail inside the pool.
  std::vector<std::pair<void*, size_t>> regions_;
};

// Bytes the scalable pool's region cache holds right now (0 in the
// sanitizer build, which has no pool).
size_t scalable_held_bytes();

}  // namespace tessark

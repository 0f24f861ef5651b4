#include "utils/scalable.hpp"

#include <cstdint>
#include <new>

#include <pthread.h>
#include <sys/mman.h>

#ifndef TESSARK_SANITIZE
#include <tbb/scalable_allocator.h>
#endif

namespace tessark {

namespace {

// `bytes` (a whole number of blocks) mapped at a block boundary, so that
// the system can back each block with one huge page; unaligned when the
// extra room for aligning cannot be had. Null when nothing can be mapped.
void* map_blocks(size_t bytes) {
  constexpr size_t kBlock = RegionCache::kBlock;
  void* room = mmap(nullptr, bytes + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) {
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(room);
  const uintptr_t aligned = (start + kBlock - 1) & ~uintptr_t{kBlock - 1};
  if (aligned > start) munmap(room, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + bytes), start + kBlock - aligned);
  void* region = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(region, bytes, MADV_HUGEPAGE);  // a failure leaves the usual pages
#endif
  return region;
}

}  // namespace

RegionCache::RegionCache(size_t bound) : bound_(bound) { regions_.reserve(bound / kBlock); }

void* RegionCache::take(size_t& bytes) {
  if (bytes > SIZE_MAX / 2) return nullptr;
  const size_t want = (bytes + kBlock - 1) & ~(kBlock - 1);
  {
    std::lock_guard lock(m_);
    // The smallest held region that fits, the last given among equals (its
    // pages are the likeliest to be in the caches still).
    size_t best = regions_.size();
    for (size_t i = regions_.size(); i-- > 0;)
      if (regions_[i].second >= want && (best == regions_.size() || regions_[i].second < regions_[best].second))
        best = i;
    if (best < regions_.size()) {
      const auto [region, size] = regions_[best];
      regions_.erase(regions_.begin() + static_cast<ptrdiff_t>(best));
      held_ -= size;
      bytes = size;
      return region;
    }
    // None fits: held regions of at least as many bytes go first, the
    // largest first, so that the new mapping takes their place.
    for (size_t dropped = 0; dropped < want && !regions_.empty();) {
      size_t largest = 0;
      for (size_t i = 1; i < regions_.size(); ++i)
        if (regions_[i].second > regions_[largest].second) largest = i;
      const auto [region, size] = regions_[largest];
      regions_.erase(regions_.begin() + static_cast<ptrdiff_t>(largest));
      held_ -= size;
      dropped += size;
      munmap(region, size);
    }
  }
  void* region = map_blocks(want);
  if (region == nullptr) {
    // Short of address space, perhaps: whatever is still held goes too.
    release();
    region = map_blocks(want);
  }
  if (region != nullptr) bytes = want;
  return region;
}

int RegionCache::give(void* region, size_t bytes) {
#ifdef MADV_FREE
  // Before the region is listed: once listed, another thread may take it
  // and write to it. A failure leaves the pages held.
  if (held_bytes() + bytes <= bound_) madvise(region, bytes, MADV_FREE);
#endif
  {
    std::lock_guard lock(m_);
    if (held_ + bytes <= bound_ && regions_.size() < regions_.capacity()) {
      regions_.emplace_back(region, bytes);
      held_ += bytes;
      return 0;
    }
  }
  return munmap(region, bytes);
}

void RegionCache::release() {
  std::lock_guard lock(m_);
  for (const auto& [region, size] : regions_) munmap(region, size);
  regions_.clear();
  held_ = 0;
}

size_t RegionCache::held_bytes() const {
  std::lock_guard lock(m_);
  return held_;
}

// The sanitizer build takes these blocks from operator new, so that
// AddressSanitizer sees their overflows, leaks and double frees.
#ifdef TESSARK_SANITIZE
void* scalable_allocate(size_t bytes) { return ::operator new(bytes); }
void scalable_free(void* block) noexcept { ::operator delete(block); }
size_t scalable_held_bytes() { return 0; }
#else
namespace {

// The most the pool keeps between calls, whatever their size: a call of a
// million segments leaves 50 to 75 MB.
constexpr size_t kHeldBound = size_t{128} << 20;

// Never destroyed, as the pool: blocks may be freed as the process ends.
RegionCache& regions() {
  static RegionCache* const cache = [] {
    auto* made = new RegionCache(kHeldBound);
    pthread_atfork([] { regions().lock(); }, [] { regions().unlock(); }, [] { regions().unlock(); });
    return made;
  }();
  return *cache;
}

void* map_region(intptr_t, size_t& bytes) { return regions().take(bytes); }

int unmap_region(intptr_t, void* region, size_t bytes) { return regions().give(region, bytes); }

// A pool of our own rather than the allocator's default one, which the
// worker pool's threads use for their bookkeeping: when the pipeline has
// taken all the memory there is, a worker that needs a little more of its
// own must still find it in the default pool's spare room, as it can throw
// nowhere. Made on first use (a failure is bad_alloc and the next use tries
// again) and never destroyed: blocks may still be freed as the process ends.
// It asks for whole blocks, as the region cache hands them out.
rml::MemoryPool* pool() {
  static rml::MemoryPool* const made = [] {
    const rml::MemPoolPolicy policy(map_region, unmap_region, RegionCache::kBlock);
    rml::MemoryPool* p = nullptr;
    if (rml::pool_create_v1(0, &policy, &p) != rml::POOL_OK || p == nullptr) throw std::bad_alloc();
    return p;
  }();
  return made;
}

}  // namespace

void* scalable_allocate(size_t bytes) {
  // A block of 0 bytes may come back null; one byte stands in.
  void* block = rml::pool_malloc(pool(), bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void scalable_free(void* block) noexcept {
  if (block != nullptr) rml::pool_free(pool(), block);
}

size_t scalable_held_bytes() { return regions().held_bytes(); }
#endif

}  // namespace tessark

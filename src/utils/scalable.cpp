#include "utils/scalable.hpp"

#include <new>

#ifndef TESSARK_SANITIZE
#include <sys/mman.h>
#include <tbb/scalable_allocator.h>
#endif

namespace tessark {

// The sanitizer build takes these blocks from operator new, so that
// AddressSanitizer sees their overflows, leaks and double frees.
#ifdef TESSARK_SANITIZE
void* scalable_allocate(size_t bytes) { return ::operator new(bytes); }
void scalable_free(void* block) noexcept { ::operator delete(block); }
#else
namespace {

void* map_region(intptr_t, size_t& bytes) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

int unmap_region(intptr_t, void* region, size_t bytes) { return munmap(region, bytes); }

// A pool of our own rather than the allocator's default one, which the
// worker pool's threads use for their bookkeeping: when the pipeline has
// taken all the memory there is, a worker that needs a little more of its
// own must still find it in the default pool's spare room, as it can throw
// nowhere. Made on first use (a failure is bad_alloc and the next use tries
// again) and never destroyed: blocks may still be freed as the process ends.
rml::MemoryPool* pool() {
  static rml::MemoryPool* const made = [] {
    const rml::MemPoolPolicy policy(map_region, unmap_region);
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
#endif

}  // namespace tessark

#include "utils/scalable.hpp"

#include <new>

#ifndef TESSARK_SANITIZE
#include <tbb/scalable_allocator.h>
#endif

namespace tessark {

// The sanitizer build takes these blocks from operator new, so that
// AddressSanitizer sees their overflows, leaks and double frees.
#ifdef TESSARK_SANITIZE
void* scalable_allocate(size_t bytes) { return ::operator new(bytes); }
void scalable_free(void* block) noexcept { ::operator delete(block); }
#else
void* scalable_allocate(size_t bytes) {
  // scalable_malloc(0) may return null; a one-byte block stands in.
  void* block = ::scalable_malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void scalable_free(void* block) noexcept { ::scalable_free(block); }
#endif

}  // namespace tessark

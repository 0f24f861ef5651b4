// Export of arrays that this library built: an ArrowArray whose release
// callback frees every buffer and child.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tessark/tessark.h>

namespace tessark::arrow {

// One buffer of a built array: `keep` owns the bytes at `data` (both null
// for an absent buffer, such as an omitted validity bitmap).
struct Buffer {
  std::shared_ptr<const void> keep;
  const void* data = nullptr;

  // Never gives a null pointer, even for no values: some consumers refuse
  // null data buffers.
  template <class T>
  static Buffer from_vector(std::vector<T> values) {
    if (values.capacity() == 0) values.reserve(1);
    auto owned = std::make_shared<const std::vector<T>>(std::move(values));
    const void* data = owned->data();
    return Buffer{std::move(owned), data};
  }
};

// An array built in memory, ready to export: buffers in the order the C
// data interface gives them for its type (validity first), children in order.
struct BuiltArray {
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<BuiltArray> children;
};

// Moves `array` into `out` (all 80 bytes written). The exported structure
// owns the buffers and the child structures; its release callback releases
// the children still in place, frees everything and sets `release` to null.
void export_array(BuiltArray array, ArrowArray* out);

}  // namespace tessark::arrow

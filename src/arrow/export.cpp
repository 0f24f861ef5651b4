/*
 * Turns a BuiltArray tree into a C data interface ArrowArray. It works depth-first, so each child
 * is exported into a slot of its parent's heap-allocated ArrayPrivate before the parent struct is
 * written. The ArrayPrivate keeps the buffers alive, holds the flat pointer arrays the C struct
 * points into, and owns the child structs. release_array deletes it, and its destructor releases
 * any child whose callback is still set.
 */
#include "arrow/export.hpp"

#include <utility>

namespace tessark::arrow {

namespace {

// What an exported array owns. The destructor releases the children that
// the consumer has not moved out.
struct ArrayPrivate {
  std::vector<Buffer> buffers;
  std::unique_ptr<const void*[]> buffer_pointers;
  std::unique_ptr<ArrowArray[]> children;
  std::unique_ptr<ArrowArray*[]> child_pointers;
  // Grows only as each child finishes exporting. If a later child throws, the destructor run by
  // the unique_ptr then releases only the children that were fully built.
  size_t n_children = 0;

  ~ArrayPrivate() {
    for (size_t i = 0; i < n_children; ++i)
      if (children[i].release != nullptr) children[i].release(&children[i]);
  }
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<ArrayPrivate*>(array->private_data);
  array->release = nullptr;
  array->private_data = nullptr;
}

}  // namespace

void export_array(BuiltArray array, ArrowArray* out) {
  auto owner = std::make_unique<ArrayPrivate>();
  ArrayPrivate& p = *owner;
  const size_t n_buffers = array.buffers.size();
  const size_t n_children = array.children.size();
  p.buffer_pointers = std::make_unique<const void*[]>(n_buffers);
  for (size_t i = 0; i < n_buffers; ++i) p.buffer_pointers[i] = array.buffers[i].data;
  p.buffers = std::move(array.buffers);
  p.children = std::make_unique<ArrowArray[]>(n_children);
  p.child_pointers = std::make_unique<ArrowArray*[]>(n_children);
  for (size_t i = 0; i < n_children; ++i) {
    export_array(std::move(array.children[i]), &p.children[i]);
    p.n_children = i + 1;
    p.child_pointers[i] = &p.children[i];
  }

  ArrowArray a{};
  a.length = array.length;
  a.null_count = array.null_count;
  a.offset = 0;
  a.n_buffers = static_cast<int64_t>(n_buffers);
  a.n_children = static_cast<int64_t>(n_children);
  a.buffers = n_buffers > 0 ? p.buffer_pointers.get() : nullptr;
  a.children = n_children > 0 ? p.child_pointers.get() : nullptr;
  a.dictionary = nullptr;
  a.release = &release_array;
  a.private_data = owner.release();
  *out = a;
}

}  // namespace tessark::arrow

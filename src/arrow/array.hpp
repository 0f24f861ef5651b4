// Import of an ArrowArray against a data type: full validation, then a
// read-only view of the producer's buffers. The producer's structure is
// held by a shared owner, so its release callback runs exactly once, when
// the last view goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tessark/tessark.h>

#include "arrow/data_type.hpp"

namespace tessark::arrow {

// The producer's array, moved into our care. Calls `release` (if set) once
// when destroyed.
struct OwnedArrowArray {
  ArrowArray raw{};

  OwnedArrowArray() = default;
  OwnedArrowArray(const OwnedArrowArray&) = delete;
  OwnedArrowArray& operator=(const OwnedArrowArray&) = delete;
  ~OwnedArrowArray();
};

using ArrayOwner = std::shared_ptr<OwnedArrowArray>;

// Moves the structure at `source` (non-null) into a new owner and zeroes all
// of the caller's bytes, so the caller's copy counts as released. If
// allocating the owner fails, `source` is left untouched.
ArrayOwner take_array(ArrowArray* source);

// A validated view of one array (or child) of an imported array. Positions
// are logical: element i lives at buffer position offset + i. The children
// of a struct are already shifted by the struct's offset and cut to its
// length, and the child of a fixed-size list of size n to the n values of
// each of its elements; the child of a list is the whole child array.
struct ArrayData {
  const DataType* type = nullptr;  // points into the type given to import_array
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  const uint8_t* validity = nullptr;  // null: every element is valid
  std::vector<const void*> buffers;   // as the producer gave them, validity first
  std::vector<ArrayData> children;
  ArrayOwner owner;

  bool is_valid(int64_t i) const {
    const int64_t bit = offset + i;
    return validity == nullptr || ((validity[bit >> 3] >> (bit & 7)) & 1) != 0;
  }
  // Float64 values: `length` values from the logical start.
  std::span<const double> float64_values() const;
  // List offsets: length + 1 entries from the logical start; empty for an
  // empty array whose producer gave no offsets buffer.
  std::span<const int32_t> offsets32() const;
  std::span<const int64_t> offsets64() const;
};

// Validates the owned array against `type` and returns its view. Checks
// buffer and child counts, lengths, offset and null count, buffer presence
// and alignment, validity bitmaps against the null count, and that offsets
// start at 0 or above, never decrease and stay inside the child. `type`
// must outlive the view. On failure the owner is dropped here; the producer's
// release runs once no other reference remains.
Result<ArrayData> import_array(ArrayOwner owner, const DataType& type);

}  // namespace tessark::arrow

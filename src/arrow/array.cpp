/*
 * Imports a producer's ArrowArray into a validated ArrayData tree. take_array moves the raw
 * structure into a shared owner, and import_array then walks it recursively through import_at
 * against the expected DataType. At each level import_at checks the raw header, copies the buffer
 * pointers and imports the children first. It then recomputes the null count from the validity
 * bitmap, and check_layout verifies buffers and offsets and re-slices struct and fixed-size list
 * children to the parent's logical range. Every view holds a reference to the same owner, so the
 * producer's release callback runs from the owner's destructor once the last view is gone.
 */
#include "arrow/array.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace tessark::arrow {

OwnedArrowArray::~OwnedArrowArray() {
  // A zeroed structure (already released, or never filled) has a null release and is not released
  // again.
  if (raw.release != nullptr) raw.release(&raw);
}

ArrayOwner take_array(ArrowArray* source) {
  // The owner is allocated before anything is copied, so a failed allocation leaves the caller's
  // structure as it was.
  auto owner = std::make_shared<OwnedArrowArray>();
  std::memcpy(&owner->raw, source, sizeof(ArrowArray));
  // Zeroing sets the caller's release pointer to null, which the C data interface reads as
  // released, so only the owner ever calls release.
  std::memset(static_cast<void*>(source), 0, sizeof(ArrowArray));
  return owner;
}

std::span<const double> ArrayData::float64_values() const {
  // An empty array returns before touching buffers[1], which a producer may leave null when there
  // are no values.
  if (length == 0) return {};
  return {static_cast<const double*>(buffers[1]) + offset, static_cast<size_t>(length)};
}

std::span<const int32_t> ArrayData::offsets32() const {
  // A null offsets buffer passes check_offsets only when the length is 0, so callers get an empty
  // span instead of a null read.
  if (buffers[1] == nullptr) return {};
  return {static_cast<const int32_t*>(buffers[1]) + offset, static_cast<size_t>(length) + 1};
}

std::span<const int64_t> ArrayData::offsets64() const {
  if (buffers[1] == nullptr) return {};
  return {static_cast<const int64_t*>(buffers[1]) + offset, static_cast<size_t>(length) + 1};
}

namespace {

Error fail(const DataType& type, const std::string& what) {
  return Error{"invalid " + debug_string(type) + " array: " + what};
}

// Counts set (valid) bits in three passes: bit by bit until i reaches a byte boundary, whole bytes
// by popcount, then the tail bits. Example: start 3, length 14 (end 17) counts bits 3..7 singly,
// byte 1 by popcount and bit 16 singly, giving 5 + 8 + 1 bits.
int64_t count_nulls(const uint8_t* bitmap, int64_t start, int64_t length) {
  int64_t valid = 0;
  int64_t i = start;
  const int64_t end = start + length;
  for (; i < end && (i & 7) != 0; ++i) valid += (bitmap[i >> 3] >> (i & 7)) & 1;
  for (; i + 8 <= end; i += 8) valid += std::popcount(static_cast<unsigned>(bitmap[i >> 3]));
  for (; i < end; ++i) valid += (bitmap[i >> 3] >> (i & 7)) & 1;
  return length - valid;
}

bool aligned(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// Offsets of a list or binary array: from the logical start, non-negative,
// never decreasing, the last at most `limit` (when limit >= 0).
template <class Offset>
std::optional<std::string> check_offsets(const ArrayData& a, int64_t limit) {
  const void* buffer = a.buffers[1];
  if (buffer == nullptr) {
    if (a.length == 0) return std::nullopt;
    return "offsets buffer is null";
  }
  if (!aligned(buffer, alignof(Offset))) return "offsets buffer is not aligned";
  const Offset* offsets = static_cast<const Offset*>(buffer) + a.offset;
  // Only the first offset is tested for sign, because the non-decreasing check that follows keeps
  // every later offset at or above it.
  if (offsets[0] < 0) return "first offset is negative";
  for (int64_t i = 0; i < a.length; ++i)
    if (offsets[i + 1] < offsets[i]) return "offsets decrease at entry " + std::to_string(i);
  // Binary and Utf8 pass -1 because the C data interface carries no buffer sizes, so the data
  // buffer's extent cannot be checked here.
  if (limit >= 0 && offsets[a.length] > limit)
    return "last offset " + std::to_string(offsets[a.length]) + " exceeds the child length " +
           std::to_string(limit);
  return std::nullopt;
}

// A view of `child` restricted to elements [start, start + count) of its
// own logical range; the caller has checked the bounds.
// Struct and fixed-size list children follow their parent's range.
ArrayData slice(ArrayData child, int64_t start, int64_t count) {
  // start is relative to the child's own logical range, so it is added to the child's existing
  // offset. The null count is then recounted over the new window, and a Null child counts every
  // element as null.
  child.offset += start;
  child.length = count;
  if (child.type->id != TypeId::Null)
    child.null_count = child.validity != nullptr ? count_nulls(child.validity, child.offset, count) : 0;
  else
    child.null_count = count;
  if (child.type->id == TypeId::Struct) {
    for (ArrayData& c : child.children) c = slice(std::move(c), start, count);
  } else if (child.type->id == TypeId::FixedSizeList) {
    const int64_t n = child.type->list_size;
    // Each fixed-size list element covers n child values. Example: n 2, start 3, count 4 gives
    // child values [6, 14).
    child.children[0] = slice(std::move(child.children[0]), start * n, count * n);
  }
  return child;
}

Result<ArrayData> import_at(const ArrowArray* raw, const DataType& type, const ArrayOwner& owner);

std::optional<Error> import_children(const ArrowArray* raw, const DataType& type, const ArrayOwner& owner,
                                     ArrayData& out) {
  const auto n = static_cast<int64_t>(type.children.size());
  // The child count must equal the type's exactly. Children are imported in order and share the
  // parent's owner, and the first error is returned as it is.
  if (raw->n_children != n)
    return fail(type, "expected " + std::to_string(n) + " children, got " + std::to_string(raw->n_children));
  if (n > 0 && raw->children == nullptr) return fail(type, "children pointer is null");
  out.children.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Children are imported before the parent's layout is checked, because check_layout reads
    // children[0].length and replaces the children with slices.
    auto child = import_at(raw->children[i], type.children[static_cast<size_t>(i)].type, owner);
    if (auto* e = std::get_if<Error>(&child)) return std::move(*e);
    out.children.push_back(std::move(std::get<ArrayData>(child)));
  }
  return std::nullopt;
}

std::optional<std::string> check_layout(ArrayData& a, const DataType& type) {
  // end is the furthest buffer position the array reaches, which every length check below compares
  // against.
  const int64_t end = a.offset + a.length;
  switch (type.id) {
    case TypeId::Null:
      a.null_count = a.length;
      return std::nullopt;
    case TypeId::Boolean:
      // A Boolean values buffer is needed only when some position is in range. Its alignment is
      // not checked because the values are bit-packed.
      if (end > 0 && a.buffers[1] == nullptr) return "values buffer is null";
      return std::nullopt;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const bool large = type.id == TypeId::LargeBinary || type.id == TypeId::LargeUtf8;
      auto e = large ? check_offsets<int64_t>(a, -1) : check_offsets<int32_t>(a, -1);
      if (e) return e;
      // The data buffer may be null when the last offset is 0, that is, when every string is
      // empty.
      const int64_t last = a.length == 0 || a.buffers[1] == nullptr ? 0
                           : large ? a.offsets64().back()
                                   : a.offsets32().back();
      if (last > 0 && a.buffers[2] == nullptr) return "data buffer is null";
      return std::nullopt;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
      // List, LargeList and Map offsets are bounded by the whole child's length, and the child is
      // left unsliced. Map shares the 32-bit path.
      return type.id == TypeId::LargeList ? check_offsets<int64_t>(a, a.children[0].length)
                                          : check_offsets<int32_t>(a, a.children[0].length);
    case TypeId::FixedSizeList: {
      const int64_t n = type.list_size;
      int64_t need = 0;
      // need = end * n with an overflow check, then the child is cut to the parent's window.
      // Example: offset 1, length 2, n 3 gives end 3 and need 9, and the child is sliced to [3,
      // 9).
      if (__builtin_mul_overflow(end, n, &need) || a.children[0].length < need)
        return "child holds fewer than " + std::to_string(n) + " values per element";
      a.children[0] = slice(std::move(a.children[0]), a.offset * n, a.length * n);
      return std::nullopt;
    }
    case TypeId::Struct:
      for (ArrayData& child : a.children) {
        // Each child must reach end before it is cut to the struct's window, so element i of the
        // struct is element i of each child afterwards.
        if (child.length < end) return "a child is shorter than the struct";
        child = slice(std::move(child), a.offset, a.length);
      }
      return std::nullopt;
    default: {
      const int32_t width = fixed_value_width(type);
      if (end > 0 && width > 0 && a.buffers[1] == nullptr) return "values buffer is null";
      // The alignment demanded is the value width, capped at 8, with 1 for types that have no
      // fixed width.
      const size_t alignment = width >= 8 ? 8 : width > 0 ? static_cast<size_t>(width) : 1;
      if (a.buffers[1] != nullptr && !aligned(a.buffers[1], alignment)) return "values buffer is not aligned";
      return std::nullopt;
    }
  }
}

Result<ArrayData> import_at(const ArrowArray* raw, const DataType& type, const ArrayOwner& owner) {
  if (raw == nullptr) return fail(type, "null array structure");
  if (raw->release == nullptr) return fail(type, "array has been released");
  if (raw->length < 0 || raw->offset < 0) return fail(type, "negative length or offset");
  // This is checked before check_layout, which computes offset + length as end.
  if (raw->offset > INT64_MAX - raw->length) return fail(type, "offset + length overflows");
  if (raw->dictionary != nullptr) return fail(type, "unexpected dictionary");
  const int64_t n_buffers = buffer_count(type);
  if (raw->n_buffers != n_buffers)
    return fail(type, "expected " + std::to_string(n_buffers) + " buffers, got " + std::to_string(raw->n_buffers));
  if (n_buffers > 0 && raw->buffers == nullptr) return fail(type, "buffers pointer is null");

  ArrayData a;
  a.type = &type;
  a.length = raw->length;
  a.offset = raw->offset;
  a.owner = owner;
  // Only the n_buffers pointers that matched the type's count are copied.
  a.buffers.assign(raw->buffers, raw->buffers + n_buffers);
  if (auto e = import_children(raw, type, owner, a)) return std::move(*e);

  // Null arrays carry no buffers, so there is no validity slot to read; every other type has its
  // validity at buffers[0].
  if (type.id != TypeId::Null) {
    a.validity = static_cast<const uint8_t*>(a.buffers[0]);
    if (a.validity == nullptr) {
      // Without a bitmap, a null count of 0 or a negative one is accepted.
      if (raw->null_count > 0) return fail(type, "null count is positive but there is no validity bitmap");
      a.null_count = 0;
    } else {
      a.null_count = count_nulls(a.validity, a.offset, a.length);
      // A negative raw null count is accepted and replaced by the recomputed one; any other value
      // must match it.
      if (raw->null_count >= 0 && raw->null_count != a.null_count)
        return fail(type, "null count " + std::to_string(raw->null_count) + " does not match the validity bitmap (" +
                              std::to_string(a.null_count) + " nulls)");
    }
  }
  if (auto e = check_layout(a, type)) return fail(type, *e);
  return a;
}

}  // namespace

Result<ArrayData> import_array(ArrayOwner owner, const DataType& type) {
  // A null owner becomes an Error instead of a dereference.
  if (owner == nullptr) return Error{"no array to import"};
  return import_at(&owner->raw, type, owner);
}

}  // namespace tessark::arrow

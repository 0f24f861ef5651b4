/*
 * Builds Arrow C data interface schemas and arrays from literal specs for tests. Each produced
 * structure owns a heap private record that holds its strings, buffers and children, and its
 * pointers point into that record. The release callbacks first release the children, then free the
 * record and clear `release`, which marks the structure as released. Holder builds one schema and
 * one array and releases whichever of them is still live when it is destroyed; only the root array
 * counts its releases.
 */
#include "arrow_fixtures.hpp"

#include <cstring>
#include <memory>

namespace fixtures {

namespace {

template <class T>
Buf bytes_of(const std::vector<T>& values) {
  Buf b;
  b.bytes.resize(values.size() * sizeof(T));
  // memcpy is skipped for an empty vector, whose data() may be null.
  if (!values.empty()) std::memcpy(b.bytes.data(), values.data(), b.bytes.size());
  return b;
}

// The strings must outlive the schema, because `format`, `name` and `metadata` point into them.
struct SchemaPrivate {
  std::string format, name, metadata;
  bool has_name = true;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

void release_schema(ArrowSchema* s) {
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  // Children that were already released have a null `release` and are skipped.
  for (ArrowSchema& c : p->children)
    if (c.release) c.release(&c);
  delete p;
  s->release = nullptr;
}

struct ArrayPrivate {
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  int* releases = nullptr;
};

void release_array(ArrowArray* a) {
  auto* p = static_cast<ArrayPrivate*>(a->private_data);
  for (ArrowArray& c : p->children)
    if (c.release) c.release(&c);
  // Only the root has a counter, because nested arrays are built without one.
  if (p->releases) ++*p->releases;
  delete p;
  a->release = nullptr;
}

}  // namespace

// A null buffer pointer, as for an absent validity bitmap.
Buf none() { return Buf{{}, true, false}; }
Buf f64(std::vector<double> v) { return bytes_of(v); }
Buf f32(std::vector<float> v) { return bytes_of(v); }
Buf i32(std::vector<int32_t> v) { return bytes_of(v); }
Buf i64(std::vector<int64_t> v) { return bytes_of(v); }

Buf bits(std::vector<int> valid) {
  Buf b;
  // LSB-first bitmap with one spare byte: 9 entries take 2 bytes plus 1, and entry 8 sets bit 0 of
  // byte 1.
  b.bytes.assign((valid.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) b.bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return b;
}

void make_schema(const SchemaSpec& spec, ArrowSchema* out) {
  auto* p = new SchemaPrivate;
  p->format = spec.format;
  p->has_name = spec.name.has_value();
  p->name = spec.name.value_or("");
  if (!spec.metadata.empty()) {
    // Metadata is laid out as an int32 pair count, then for each pair the key length, the key
    // bytes, the value length and the value bytes. Integers are stored in native byte order; with
    // no pairs the metadata pointer stays null.
    auto put = [p](int32_t v) { p->metadata.append(reinterpret_cast<const char*>(&v), 4); };
    put(static_cast<int32_t>(spec.metadata.size()));
    for (const auto& [k, v] : spec.metadata) {
      put(static_cast<int32_t>(k.size()));
      p->metadata += k;
      put(static_cast<int32_t>(v.size()));
      p->metadata += v;
    }
  }
  // Children are sized once before their addresses are taken, so the stored pointers stay valid.
  p->children.resize(spec.children.size());
  for (size_t i = 0; i < spec.children.size(); ++i) {
    make_schema(spec.children[i], &p->children[i]);
    p->pointers.push_back(&p->children[i]);
  }
  *out = ArrowSchema{};
  out->format = p->format.c_str();
  // A spec without a name yields a null name pointer, not an empty string.
  out->name = p->has_name ? p->name.c_str() : nullptr;
  out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
  out->flags = spec.flags;
  out->n_children = static_cast<int64_t>(spec.children.size());
  out->children = p->pointers.empty() ? nullptr : p->pointers.data();
  out->release = &release_schema;
  out->private_data = p;
}

void make_array(const ArraySpec& spec, ArrowArray* out, int* releases) {
  auto* p = new ArrayPrivate;
  p->releases = releases;
  for (const Buf& b : spec.buffers) {
    if (b.is_null) {
      p->buffers.push_back(nullptr);
      continue;
    }
    // 16 extra bytes: room to misalign, and never a zero-size allocation.
    auto storage = std::make_unique<uint8_t[]>(b.bytes.size() + 16);
    // The extra bytes are enough to shift the data by one byte and still fit it.
    uint8_t* data = storage.get() + (b.misalign ? 1 : 0);
    if (!b.bytes.empty()) std::memcpy(data, b.bytes.data(), b.bytes.size());
    p->buffers.push_back(data);
    p->storage.push_back(std::move(storage));
  }
  p->children.resize(spec.children.size());
  for (size_t i = 0; i < spec.children.size(); ++i) {
    // Nested arrays get no counter, so the count covers the root release only.
    make_array(spec.children[i], &p->children[i]);
    p->pointers.push_back(&p->children[i]);
  }
  *out = ArrowArray{};
  out->length = spec.length;
  out->null_count = spec.null_count;
  out->offset = spec.offset;
  out->n_buffers = static_cast<int64_t>(spec.buffers.size());
  out->n_children = static_cast<int64_t>(spec.children.size());
  out->buffers = p->buffers.empty() ? nullptr : p->buffers.data();
  out->children = p->pointers.empty() ? nullptr : p->pointers.data();
  out->release = &release_array;
  out->private_data = p;
}

SchemaSpec float64_field(const std::string& name) { return SchemaSpec{"g", name, ARROW_FLAG_NULLABLE, {}, {}}; }

// Offsets hold the running point count: lines of 2 and 3 points give offsets 0, 2, 5.
Input list_of_xy(const std::vector<Line>& lines, bool large, std::vector<int> valid) {
  std::vector<double> xs, ys;
  std::vector<int64_t> offsets{0};
  for (const Line& line : lines) {
    for (const auto& [x, y] : line) {
      xs.push_back(x);
      ys.push_back(y);
    }
    offsets.push_back(static_cast<int64_t>(xs.size()));
  }
  const auto n = static_cast<int64_t>(xs.size());
  ArraySpec x{n, 0, 0, {none(), f64(xs)}, {}};
  ArraySpec y{n, 0, 0, {none(), f64(ys)}, {}};
  ArraySpec vertices{n, 0, 0, {none()}, {x, y}};
  // Narrowed to int32 offsets unless the list is large, which matches the "+l" and "+L" formats
  // chosen below.
  Buf offset_buffer = large ? i64(offsets) : i32(std::vector<int32_t>(offsets.begin(), offsets.end()));
  int64_t nulls = 0;
  for (int v : valid) nulls += v ? 0 : 1;
  // An empty `valid` yields no bitmap and a null count of 0; null entries still keep their
  // offsets.
  ArraySpec list{static_cast<int64_t>(lines.size()), nulls, 0,
                 {valid.empty() ? none() : bits(valid), offset_buffer}, {vertices}};
  SchemaSpec vertex_schema{"+s", "item", ARROW_FLAG_NULLABLE, {}, {float64_field("x"), float64_field("y")}};
  SchemaSpec schema{large ? "+L" : "+l", "lines", ARROW_FLAG_NULLABLE, {}, {vertex_schema}};
  return Input{schema, list};
}

Holder::Holder(const Input& input) {
  make_schema(input.schema, &schema);
  make_array(input.array, &array, &releases);
}

Holder::~Holder() {
  // A structure whose `release` was cleared, for example by a consumer that released it, is left
  // alone.
  if (array.release) array.release(&array);
  if (schema.release) schema.release(&schema);
}

bool Holder::array_zeroed() const {
  // Every byte counts, including padding, so the check passes only when the whole struct has been
  // zeroed.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&array);
  for (size_t i = 0; i < sizeof(ArrowArray); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace fixtures

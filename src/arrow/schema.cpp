/*
 * Converts between the C data interface's ArrowSchema and this library's Field and DataType.
 * Import walks the schema tree depth-first under a depth cap and imports children before parsing
 * the parent's format string, so nested formats can check them; it then decodes the binary
 * metadata. Export first runs check_exportable over the whole tree, so that fill_schema, which
 * cannot report errors, only has to allocate. Each exported node owns its strings and children in
 * a SchemaPrivate freed by release_schema. parse_format and format_string share the kSimple table.
 */
#include "arrow/schema.hpp"

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "utils/utf8.hpp"

namespace tessark::arrow {

namespace {

// Deeper schemas are refused rather than risking the stack on a malformed
// (or cyclic) producer structure.
constexpr int kMaxDepth = 64;

Error fail(std::string message) { return Error{std::move(message)}; }

// Accepts only a whole decimal int32: "12" gives 12, while "", "12x", " 12" or an out-of-range
// value give nullopt. A leading minus is accepted, so callers check the sign themselves.
std::optional<int32_t> parse_int(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

struct SimpleFormat {
  std::string_view format;
  TypeId id;
  TimeUnit unit = TimeUnit::Second;
};

// Types with no unit take the default Second here. format_string relies on this, because it
// matches on id and unit together.
constexpr SimpleFormat kSimple[] = {
    {"n", TypeId::Null},         {"b", TypeId::Boolean},
    {"c", TypeId::Int8},         {"C", TypeId::UInt8},
    {"s", TypeId::Int16},        {"S", TypeId::UInt16},
    {"i", TypeId::Int32},        {"I", TypeId::UInt32},
    {"l", TypeId::Int64},        {"L", TypeId::UInt64},
    {"e", TypeId::Float16},      {"f", TypeId::Float32},
    {"g", TypeId::Float64},      {"z", TypeId::Binary},
    {"Z", TypeId::LargeBinary},  {"u", TypeId::Utf8},
    {"U", TypeId::LargeUtf8},    {"tdD", TypeId::Date32},
    {"tdm", TypeId::Date64},     {"tts", TypeId::Time32, TimeUnit::Second},
    {"ttm", TypeId::Time32, TimeUnit::Millisecond},
    {"ttu", TypeId::Time64, TimeUnit::Microsecond},
    {"ttn", TypeId::Time64, TimeUnit::Nanosecond},
    {"tDs", TypeId::Duration, TimeUnit::Second},
    {"tDm", TypeId::Duration, TimeUnit::Millisecond},
    {"tDu", TypeId::Duration, TimeUnit::Microsecond},
    {"tDn", TypeId::Duration, TimeUnit::Nanosecond},
    {"tiM", TypeId::IntervalYearMonth},
    {"tiD", TypeId::IntervalDayTime},
    {"tin", TypeId::IntervalMonthDayNano},
};

// The third character of a timestamp format selects the unit: "tsm:UTC" is milliseconds with
// timezone "UTC".
constexpr std::pair<char, TimeUnit> kTimestampUnits[] = {
    {'s', TimeUnit::Second}, {'m', TimeUnit::Millisecond},
    {'u', TimeUnit::Microsecond}, {'n', TimeUnit::Nanosecond}};

Result<DataType> unsupported(std::string_view format) {
  std::string msg = "unsupported format string \"";
  msg += format;
  msg += "\"";
  return fail(std::move(msg));
}

Result<DataType> parse_nested(std::string_view format, std::vector<Field> children, int64_t flags) {
  DataType type;
  // List, large list and map all need exactly one child; a map additionally needs that child to be
  // a two-field struct.
  if (format == "+l" || format == "+L" || format == "+m") {
    type.id = format == "+l" ? TypeId::List : format == "+L" ? TypeId::LargeList : TypeId::Map;
  } else if (format.starts_with("+w:")) {
    // "+w:3" gives a fixed-size list of 3; a negative or non-numeric size is unsupported.
    const auto size = parse_int(format.substr(3));
    if (!size || *size < 0) return unsupported(format);
    type.id = TypeId::FixedSizeList;
    type.list_size = *size;
  } else if (format == "+s") {
    type.id = TypeId::Struct;
    type.children = std::move(children);
    return type;
  } else {
    return unsupported(format);
  }
  if (children.size() != 1)
    return fail("format \"" + std::string(format) + "\" needs exactly one child, got " +
                std::to_string(children.size()));
  if (type.id == TypeId::Map) {
    const DataType& entries = children[0].type;
    if (entries.id != TypeId::Struct || entries.children.size() != 2)
      return fail("map entries must be a struct of two fields");
    // The sorted-keys flag is recorded only for maps and ignored on every other type.
    type.keys_sorted = (flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0;
  }
  type.children = std::move(children);
  return type;
}

}  // namespace

Result<DataType> parse_format(std::string_view format, std::vector<Field> children, int64_t flags) {
  // Formats starting with '+' are nested; any other format is a leaf and must come with no
  // children.
  if (format.starts_with("+")) return parse_nested(format, std::move(children), flags);
  if (!children.empty())
    return fail("format \"" + std::string(format) + "\" takes no children, got " +
                std::to_string(children.size()));
  DataType type;
  for (const SimpleFormat& s : kSimple) {
    if (s.format == format) {
      type.id = s.id;
      type.unit = s.unit;
      return type;
    }
  }
  if (format.starts_with("w:")) {
    const auto width = parse_int(format.substr(2));
    if (!width || *width < 0) return unsupported(format);
    type.id = TypeId::FixedSizeBinary;
    type.byte_width = *width;
    return type;
  }
  if (format.starts_with("d:")) {
    // d:precision,scale[,bitwidth]
    std::string_view rest = format.substr(2);
    // The bit width defaults to 128. Trace "d:10,2": parts become {10, 2, 128} with count 2.
    // "d:10,2,64" gives bits 64 and byte_width 8. A fourth number, as in "d:1,2,3,4", is refused
    // inside the loop once count reaches 3.
    int32_t parts[3] = {0, 0, 128};
    size_t count = 0;
    while (count < 3) {
      const size_t comma = rest.find(',');
      const auto value = parse_int(rest.substr(0, comma));
      if (!value) return unsupported(format);
      parts[count++] = *value;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
      if (count == 3) return unsupported(format);
    }
    const int32_t bits = parts[2];
    // Precision must be positive; scale takes any int32 value.
    if (count < 2 || parts[0] <= 0 || (bits != 32 && bits != 64 && bits != 128 && bits != 256))
      return unsupported(format);
    type.id = TypeId::Decimal;
    type.precision = parts[0];
    type.scale = parts[1];
    type.byte_width = bits / 8;
    return type;
  }
  // Timestamp formats are "ts", a unit letter, ':' and a timezone that may be empty: "tsu:" is
  // microseconds with no timezone.
  if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':') {
    for (const auto& [c, unit] : kTimestampUnits) {
      if (format[2] == c) {
        type.id = TypeId::Timestamp;
        type.unit = unit;
        type.timezone = std::string(format.substr(4));
        return type;
      }
    }
  }
  return unsupported(format);
}

// An id handled by neither the table nor the switch, or a timestamp whose unit has no letter,
// yields "n", the null format.
std::string format_string(const DataType& type) {
  for (const SimpleFormat& s : kSimple)
    if (s.id == type.id && s.unit == type.unit) return std::string(s.format);
  switch (type.id) {
    case TypeId::FixedSizeBinary: return "w:" + std::to_string(type.byte_width);
    case TypeId::Decimal:
      // byte_width is stored in bytes, so 16 becomes bit width 128 here.
      return "d:" + std::to_string(type.precision) + "," + std::to_string(type.scale) + "," +
             std::to_string(type.byte_width * 8);
    case TypeId::Timestamp:
      for (const auto& [c, unit] : kTimestampUnits)
        if (unit == type.unit) return std::string("ts") + c + ":" + type.timezone;
      break;
    case TypeId::List: return "+l";
    case TypeId::LargeList: return "+L";
    case TypeId::Map: return "+m";
    case TypeId::FixedSizeList: return "+w:" + std::to_string(type.list_size);
    case TypeId::Struct: return "+s";
    default: break;
  }
  return "n";
}

namespace {

// Decodes the interface's metadata layout: an int32 entry count, then for each entry an int32 key
// length, the key bytes, an int32 value length and the value bytes, all in native byte order.
// Negative counts or lengths and non-UTF-8 text fail. A later duplicate key replaces an earlier
// one.
Result<Metadata> read_metadata(const char* data) {
  Metadata metadata;
  if (data == nullptr) return metadata;
  auto read_i32 = [&data]() {
    int32_t v;
    // memcpy is used because the buffer gives no alignment guarantee for the int32 fields.
    std::memcpy(&v, data, sizeof v);
    data += sizeof v;
    return v;
  };
  auto read_text = [&](std::string& out) -> bool {
    const int32_t len = read_i32();
    if (len < 0) return false;
    out.assign(data, static_cast<size_t>(len));
    data += len;
    return is_valid_utf8(out);
  };
  const int32_t count = read_i32();
  if (count < 0) return fail("negative metadata entry count");
  for (int32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!read_text(key) || !read_text(value)) return fail("malformed metadata entry");
    metadata.insert_or_assign(std::move(key), std::move(value));
  }
  return metadata;
}

Result<Field> import_field_at(const ArrowSchema* schema, int depth) {
  if (schema == nullptr) return fail("null schema");
  if (schema->release == nullptr) return fail("schema has been released");
  if (depth > kMaxDepth) return fail("schema nested too deeply");
  if (schema->format == nullptr) return fail("schema has no format string");
  if (schema->dictionary != nullptr) return fail("dictionary-encoded fields are not supported");
  if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr))
    return fail("schema children are malformed");

  Field field;
  if (schema->name != nullptr) field.name = schema->name;
  if (!is_valid_utf8(field.name)) return fail("field name is not UTF-8");
  field.nullable = (schema->flags & ARROW_FLAG_NULLABLE) != 0;

  std::vector<Field> children;
  // Children are imported before the parent's format is parsed, because parse_format needs them.
  // The first failing child's error is returned unchanged.
  children.reserve(static_cast<size_t>(schema->n_children));
  for (int64_t i = 0; i < schema->n_children; ++i) {
    auto child = import_field_at(schema->children[i], depth + 1);
    if (auto* e = std::get_if<Error>(&child)) return std::move(*e);
    children.push_back(std::move(std::get<Field>(child)));
  }
  auto type = parse_format(schema->format, std::move(children), schema->flags);
  if (auto* e = std::get_if<Error>(&type)) return std::move(*e);
  field.type = std::move(std::get<DataType>(type));

  auto metadata = read_metadata(schema->metadata);
  if (auto* e = std::get_if<Error>(&metadata)) return std::move(*e);
  field.metadata = std::move(std::get<Metadata>(metadata));
  return field;
}

// What an exported schema owns. The destructor releases the children that
// the consumer has not moved out.
struct SchemaPrivate {
  // The exported struct's char pointers point into these strings. They stay valid until release
  // because the SchemaPrivate is never moved once it is on the heap.
  std::string format;
  std::string name;
  std::string metadata;
  // Tells an absent name, exported as a null pointer, apart from an empty one; the top-level
  // schema exports no name.
  bool has_name = false;
  std::unique_ptr<ArrowSchema[]> children;
  std::unique_ptr<ArrowSchema*[]> child_pointers;
  // Grows as each child is filled, so the destructor releases only children that were completely
  // built.
  int64_t n_children = 0;

  ~SchemaPrivate() {
    for (int64_t i = 0; i < n_children; ++i)
      if (children[i].release != nullptr) children[i].release(&children[i]);
  }
};

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  delete static_cast<SchemaPrivate*>(schema->private_data);
  schema->release = nullptr;
  schema->private_data = nullptr;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Produces the layout read_metadata decodes. An empty map gives an empty string, which fill_schema
// exports as a null metadata pointer. Lengths are cast to int32, and check_exportable has bounded
// the text lengths beforehand.
std::string encode_metadata(const Metadata& metadata) {
  std::string out;
  if (metadata.empty()) return out;
  auto put_i32 = [&out](size_t v) {
    const auto n = static_cast<int32_t>(v);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  put_i32(metadata.size());
  for (const auto& [key, value] : metadata) {
    put_i32(key.size());
    out += key;
    put_i32(value.size());
    out += value;
  }
  return out;
}

// Walks the whole tree for what fill_schema cannot report. A NUL byte would cut a C string short,
// and text longer than INT32_MAX does not fit an int32 metadata length.
std::optional<Error> check_exportable(const Field& field) {
  if (has_nul(field.name)) return fail("field name holds a NUL byte");
  if (field.name.size() > INT32_MAX) return fail("field name too long");
  for (const auto& [key, value] : field.metadata)
    if (key.size() > INT32_MAX || value.size() > INT32_MAX) return fail("metadata text too long");
  for (const Field& child : field.type.children)
    if (auto e = check_exportable(child)) return e;
  if (has_nul(field.type.timezone)) return fail("timezone holds a NUL byte");
  return std::nullopt;
}

// Fills `out`; nothing in here fails once check_exportable has passed,
// apart from running out of memory, and `owner` cleans up then.
void fill_schema(const Field& field, bool has_name, int64_t flags, ArrowSchema* out) {
  auto owner = std::make_unique<SchemaPrivate>();
  SchemaPrivate& p = *owner;
  p.format = format_string(field.type);
  p.name = field.name;
  p.has_name = has_name;
  p.metadata = encode_metadata(field.metadata);
  const size_t n = field.type.children.size();
  p.children = std::make_unique<ArrowSchema[]>(n);
  p.child_pointers = std::make_unique<ArrowSchema*[]>(n);
  for (size_t i = 0; i < n; ++i) {
    const Field& child = field.type.children[i];
    // A child's flags come from its own field: nullable, plus sorted keys only when it is a map.
    // The top level gets whatever flags its caller passes.
    const int64_t child_flags = (child.nullable ? ARROW_FLAG_NULLABLE : 0) |
                                (child.type.id == TypeId::Map && child.type.keys_sorted
                                     ? ARROW_FLAG_MAP_KEYS_SORTED
                                     : 0);
    // Filled in place inside the children array, whose address does not change, so child_pointers
    // can point straight at it.
    fill_schema(child, true, child_flags, &p.children[i]);
    p.n_children = static_cast<int64_t>(i + 1);
    p.child_pointers[i] = &p.children[i];
  }

  ArrowSchema s{};
  s.format = p.format.c_str();
  s.name = p.has_name ? p.name.c_str() : nullptr;
  s.metadata = p.metadata.empty() ? nullptr : p.metadata.data();
  s.flags = flags;
  s.n_children = static_cast<int64_t>(n);
  s.children = n > 0 ? p.child_pointers.get() : nullptr;
  s.dictionary = nullptr;
  s.release = &release_schema;
  s.private_data = owner.release();
  *out = s;
}

}  // namespace

Result<Field> import_field(const ArrowSchema* schema) { return import_field_at(schema, 0); }

std::optional<Error> export_schema(const DataType& type, ArrowSchema* out) {
  Field top;
  top.type = type;
  // The top field has an empty name and no metadata, so only nested children or a timezone can
  // fail the check.
  if (auto e = check_exportable(top)) return e;
  // Built in a local and copied to `out` only after fill_schema returns, so a throw leaves `out`
  // unwritten.
  ArrowSchema built{};
  fill_schema(top, false, 0, &built);
  *out = built;
  return std::nullopt;
}

}  // namespace tessark::arrow

// Arrow data types and fields as this library sees them: what a schema's
// format string and children describe, with readable debug texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessark::arrow {

// A failure of the Arrow layer (a malformed or unsupported structure).
struct Error {
  std::string message;
};

template <class T>
using Result = std::variant<T, Error>;

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float16,
  Float32,
  Float64,
  Binary,
  LargeBinary,
  Utf8,
  LargeUtf8,
  FixedSizeBinary,
  Decimal,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  IntervalYearMonth,
  IntervalDayTime,
  IntervalMonthDayNano,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

struct Field;

// Parameters not used by a type stay at their defaults.
struct DataType {
  TypeId id = TypeId::Null;
  int32_t byte_width = 0;      // FixedSizeBinary; Decimal (4, 8, 16 or 32)
  int32_t list_size = 0;       // FixedSizeList
  int32_t precision = 0;       // Decimal
  int32_t scale = 0;           // Decimal
  TimeUnit unit = TimeUnit::Second;  // Time32/64, Timestamp, Duration
  std::string timezone;        // Timestamp; empty for none
  bool keys_sorted = false;    // Map
  std::vector<Field> children; // List, LargeList, FixedSizeList, Map: one; Struct: any

  bool is_list() const { return id == TypeId::List || id == TypeId::LargeList; }
  const Field& child(size_t i) const { return children[i]; }
};

using Metadata = std::map<std::string, std::string, std::less<>>;

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  Metadata metadata;
};

// Debug texts: "Float64", "List(Field { name: \"item\", ... })",
// "Struct([Field { ... }, ...])", "FixedSizeList(Field { ... }, 2)", ...
std::string debug_string(const DataType& type);
std::string debug_string(const Field& field);

// Buffers an array of this type carries in the C data interface (validity
// included), and the width in bytes of one fixed-width value (0 for types
// without a fixed-width value buffer; booleans are bit-packed and report 0).
int64_t buffer_count(const DataType& type);
int32_t fixed_value_width(const DataType& type);

}  // namespace tessark::arrow

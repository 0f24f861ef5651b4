/*
 * Renders DataType and Field values as nested debug texts and answers two layout questions that
 * the array import asks. These are how many C data interface buffers a type carries and how wide
 * its fixed-size values are. append_type and append_field recurse into each other for nested
 * types. simple_name covers the types without parameters, so the switch in append_type handles
 * only those with parameters.
 */
#include "arrow/data_type.hpp"

#include "error.hpp"

namespace tessark::arrow {

namespace {

const char* unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  // Fallback for an enum value outside the switch.
  return "Second";
}

const char* simple_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::UInt8: return "UInt8";
    case TypeId::Int16: return "Int16";
    case TypeId::UInt16: return "UInt16";
    case TypeId::Int32: return "Int32";
    case TypeId::UInt32: return "UInt32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::IntervalYearMonth: return "Interval(YearMonth)";
    case TypeId::IntervalDayTime: return "Interval(DayTime)";
    case TypeId::IntervalMonthDayNano: return "Interval(MonthDayNano)";
    // nullptr tells append_type that the type has parameters, sending it on to its own switch.
    default: return nullptr;
  }
}

// Declared ahead because append_field and append_type call each other.
void append_type(std::string& out, const DataType& type);

void append_field(std::string& out, const Field& field) {
  out += "Field { name: ";
  append_debug_quoted(out, field.name);
  out += ", data_type: ";
  append_type(out, field.type);
  out += field.nullable ? ", nullable: true" : ", nullable: false";
  // The metadata part is left out entirely when empty. Entries come out in the map's sorted key
  // order.
  if (!field.metadata.empty()) {
    out += ", metadata: {";
    bool first = true;
    for (const auto& [key, value] : field.metadata) {
      if (!first) out += ", ";
      first = false;
      append_debug_quoted(out, key);
      out += ": ";
      append_debug_quoted(out, value);
    }
    out += "}";
  }
  out += " }";
}

void append_type(std::string& out, const DataType& type) {
  if (const char* name = simple_name(type.id)) {
    out += name;
    return;
  }
  switch (type.id) {
    case TypeId::FixedSizeBinary:
      out += "FixedSizeBinary(" + std::to_string(type.byte_width) + ")";
      return;
    case TypeId::Decimal:
      // The name uses the bit width, so byte_width 16 with precision 10 and scale 2 gives
      // "Decimal128(10, 2)".
      out += "Decimal" + std::to_string(type.byte_width * 8) + "(" + std::to_string(type.precision) +
             ", " + std::to_string(type.scale) + ")";
      return;
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      // Time32, Time64 and Duration share the unit formatting, differing only in the prefix.
      out += type.id == TypeId::Time32 ? "Time32(" : type.id == TypeId::Time64 ? "Time64(" : "Duration(";
      out += unit_name(type.unit);
      out += ")";
      return;
    case TypeId::Timestamp:
      out += "Timestamp(";
      out += unit_name(type.unit);
      // The timezone is shown only when non-empty, so a timestamp without one renders as
      // "Timestamp(Second)".
      if (!type.timezone.empty()) {
        out += ", ";
        append_debug_quoted(out, type.timezone);
      }
      out += ")";
      return;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map:
      out += type.id == TypeId::List ? "List(" : type.id == TypeId::LargeList ? "LargeList(" : "Map(";
      // child(0) requires that these types carry their one child field. Map alone adds its key
      // ordering.
      append_field(out, type.child(0));
      if (type.id == TypeId::Map) out += type.keys_sorted ? ", sorted" : ", unsorted";
      out += ")";
      return;
    case TypeId::FixedSizeList:
      out += "FixedSizeList(";
      append_field(out, type.child(0));
      out += ", " + std::to_string(type.list_size) + ")";
      return;
    case TypeId::Struct:
      out += "Struct([";
      // A struct with no children renders as "Struct([])".
      for (size_t i = 0; i < type.children.size(); ++i) {
        if (i > 0) out += ", ";
        append_field(out, type.children[i]);
      }
      out += "])";
      return;
    default:
      // Any id not handled above renders as "Unknown".
      out += "Unknown";
      return;
  }
}

}  // namespace

std::string debug_string(const DataType& type) {
  std::string out;
  append_type(out, type);
  return out;
}

std::string debug_string(const Field& field) {
  std::string out;
  append_field(out, field);
  return out;
}

int64_t buffer_count(const DataType& type) {
  switch (type.id) {
    // Null has no buffers at all. Binary and Utf8 carry validity, offsets and data. FixedSizeList
    // and Struct carry only validity because their values live in children. All others carry
    // validity plus one values or offsets buffer.
    case TypeId::Null: return 0;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return 3;
    case TypeId::FixedSizeList:
    case TypeId::Struct: return 1;
    default: return 2;
  }
}

// check_layout uses this width to decide whether a values buffer must be present and how it must
// be aligned. FixedSizeBinary and Decimal take it from byte_width.
int32_t fixed_value_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalYearMonth: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::IntervalDayTime: return 8;
    case TypeId::IntervalMonthDayNano: return 16;
    case TypeId::FixedSizeBinary:
    case TypeId::Decimal: return type.byte_width;
    // Boolean, Null, variable-size and nested types report 0.
    default: return 0;
  }
}

}  // namespace tessark::arrow

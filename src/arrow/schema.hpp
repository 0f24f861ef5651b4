// Reading an ArrowSchema into a Field, and exporting a DataType as an
// ArrowSchema that owns everything it points to.
#pragma once

#include <optional>
#include <string_view>

#include <tessark/tessark.h>

#include "arrow/data_type.hpp"

namespace tessark::arrow {

// Parses one format string. `children` are the already parsed child fields
// (a nested type checks their count and shape).
Result<DataType> parse_format(std::string_view format, std::vector<Field> children, int64_t flags);

// The format string of a type (the inverse of parse_format).
std::string format_string(const DataType& type);

// Reads name, type (format string and children, recursively), nullability
// and metadata. Only reads the schema; it stays the caller's. Fails on a
// null or released schema, an unsupported or malformed format string, a
// dictionary-encoded field, malformed children or metadata, and texts that
// are not UTF-8.
Result<Field> import_field(const ArrowSchema* schema);

// Exports `type` as a schema with no name, no metadata and no flags; child
// fields keep their names, nullability and metadata. On success writes all
// 72 bytes of `out`, which then owns its memory and frees it (children
// included) in its release callback. On failure `out` is not written.
std::optional<Error> export_schema(const DataType& type, ArrowSchema* out);

}  // namespace tessark::arrow

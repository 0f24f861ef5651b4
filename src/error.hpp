// The one error enumeration of the system, its debug form, and the exception
// that a broken internal invariant throws.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessark {

// Variant numbers are fixed: they index the C status table.
enum class ErrorKind : uint8_t {
  InvalidArgumentType = 0,
  InvalidGeometry = 1,
  InvalidBufferShape = 2,
  UnsupportedOptionCombination = 3,
  TopologyFailure = 4,
  InternalInvariantViolation = 5,
  ArrowError = 6,
  NullPointer = 7,
  Panic = 8,
};

const char* kind_name(ErrorKind kind);

// InvalidArgumentType carries field/expected/actual; every other variant
// carries one text (`reason`; the last three variants have it unnamed).
struct PolygonizeError {
  ErrorKind kind = ErrorKind::Panic;
  std::string field;
  std::string expected;
  std::string actual;
  std::string reason;

  static PolygonizeError invalid_argument_type(std::string field, std::string expected, std::string actual);
  static PolygonizeError invalid_geometry(std::string reason);
  static PolygonizeError invalid_buffer_shape(std::string reason);
  static PolygonizeError unsupported_option_combination(std::string reason);
  static PolygonizeError topology_failure(std::string reason);
  static PolygonizeError internal_invariant_violation(std::string reason);
  static PolygonizeError arrow_error(std::string text);
  static PolygonizeError null_pointer(std::string text);
  static PolygonizeError panic(std::string text);

  uint8_t number() const { return static_cast<uint8_t>(kind); }

  // Writes the debug form into `sink`, compact (one line) or multi-line. Stops
  // and returns false as soon as the sink reports a failed write.
  bool write_debug(const std::function<bool(std::string_view)>& sink, bool multiline = false) const;
  std::string debug_string(bool multiline = false) const;
};

// Appends `text` in double quotes with the debug escapes: \\ \" \t \r \n \0,
// and \u{hex} for other control, grapheme-extending and non-printable
// characters. Invalid UTF-8 bytes are written as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);

// Appends one Unicode scalar value (not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The text of the Panic error that a guard makes of an internal failure
// caught around the pipeline call.
inline constexpr std::string_view kPanicMessage = "A panic occurred in the tessark core.";

// Thrown when an internal invariant breaks (index out of range, a second
// borrow of a per-thread scratch vector, ...). Front-end guards catch it.
class InternalFailure : public std::logic_error {
 public:
  explicit InternalFailure(const std::string& what) : std::logic_error(what) {}
};

// Throws InternalFailure with `what` when `ok` is false.
inline void invariant(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    throw InternalFailure(what);
}

}  // namespace tessark

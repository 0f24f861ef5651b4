// Byte-level JSON reading for the options reader: a cursor over the text,
// the scalar values, strings with their escapes, and the skipping of values
// under unknown keys. One pass, no document tree, no recursion.
//
// Every read function returns false once it has recorded a failure in the
// Reader; callers return at once, so the recorded failure is the first one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "options.hpp"

namespace tessark::json {

// The reader's messages; users see them inside PolygonizeOptionsError.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaBracket = "expected `,` or `]`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

std::string concat(std::initializer_list<std::string_view> parts);

// Cursor over the text plus the first failure. Every read function returns
// false once it has recorded a failure; its callers return at once, so the
// recorded failure is the first one the reader met.
//
// A failure's point is kept as `error_end`, the number of bytes up to and
// including the byte at the point (0 when there is no such byte).
struct Reader {
  std::string_view text;
  size_t pos = 0;
  std::string message;
  size_t error_end = 0;
  std::string scratch;  // keys and skipped strings

  // Skips whitespace; the next byte, or -1 at the end of the text.
  int peek() {
    while (pos < text.size()) {
      const char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++pos;
    }
    return -1;
  }

  bool fail_at(size_t end, std::string_view msg) {
    message = msg;
    error_end = end;
    return false;
  }
  // The point is the byte at `pos`, or the last byte at the end of the text.
  bool fail_peek(std::string_view msg) { return fail_at(std::min(pos + 1, text.size()), msg); }
  // The point is the last byte consumed.
  bool fail_here(std::string_view msg) { return fail_at(pos, msg); }

  // The failure with its line and column.
  JsonError error() const;
};

// The rest of `true`, `false` or `null`; `pos` is on the first letter.
bool read_literal(Reader& r, std::string_view word);

// A string with its escapes resolved into `out`; `pos` is on the opening
// quote. Other bytes are copied unchanged (the text is UTF-8 by contract).
bool read_string(Reader& r, std::string& out);

// "invalid type: <found>, expected <expected>" for the value at `pos`. The
// value is read first, so a malformed one reports its own error instead. An
// array or object is not entered: the point is the byte before its bracket.
bool fail_invalid_type(Reader& r, std::string_view expected);

// Field values: `true`/`false`; any JSON number as the nearest double; a
// string or null (none).
bool read_bool(Reader& r, bool& out);
bool read_f64(Reader& r, double& out);
bool read_optional_string(Reader& r, std::optional<std::string>& out);

// The colon after an object key.
bool read_colon(Reader& r);

// Skips one well-formed value of any kind and any depth.
bool skip_value(Reader& r);

}  // namespace tessark::json

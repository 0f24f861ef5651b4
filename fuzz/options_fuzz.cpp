// libFuzzer target for the options JSON reader. Every byte sequence must give
// either options or one error whose text ends with " at line L column C",
// where L and C point inside the text; the sanitizers catch reads past the
// text and undefined behaviour. Built by scripts/fuzz_options.sh.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "options.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "options_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The reader's messages, whole or (for the ones with a value) their start.
constexpr std::string_view kMessages[] = {
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "expected ident",
    "expected value",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
};
constexpr std::string_view kMessageStarts[] = {
    "missing field `", "duplicate field `", "unknown variant `", "invalid length ", "invalid type: ",
};

bool known_message(std::string_view m) {
  for (std::string_view k : kMessages)
    if (m == k) return true;
  for (std::string_view k : kMessageStarts)
    if (m.substr(0, k.size()) == k) return true;
  return false;
}

// Parses the decimal number at the start of `s`, advancing it.
bool take_number(std::string_view& s, uint64_t& out) {
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ec != std::errc{} || res.ptr == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(res.ptr - s.data()));
  return true;
}

void check_error(std::string_view text, const tessark::JsonError& e) {
  const std::string full = e.to_string();
  if (!known_message(e.message)) fail("unknown message", full);

  // The text must end with " at line L column C" and nothing after it.
  const size_t at = full.rfind(" at line ");
  if (at == std::string::npos || at != e.message.size()) fail("no position suffix", full);
  std::string_view rest = std::string_view(full).substr(at + 9);
  uint64_t line = 0, column = 0;
  if (!take_number(rest, line) || rest.substr(0, 8) != " column ") fail("malformed line", full);
  rest.remove_prefix(8);
  if (!take_number(rest, column) || !rest.empty()) fail("malformed column", full);

  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (line < 1 || line > lines) fail("line outside the text", full);
  size_t start = 0;
  for (uint64_t l = 1; l < line; ++l) start = text.find('\n', start) + 1;
  const size_t end = std::min(text.find('\n', start), text.size());
  if (column > end - start) fail("column outside its line", full);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = tessark::PolygonizerOptions::from_json(text);
  if (const auto* e = std::get_if<tessark::JsonError>(&result)) {
    check_error(text, *e);
    return 0;
  }
  // Only an object or an array can be read as options.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '['))
    fail("options from a text that is no object or array", std::string(text));
  return 0;
}

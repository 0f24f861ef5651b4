#include "options_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "diagnostics.hpp"
#include "error.hpp"

namespace tessark::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

JsonError Reader::error() const {
  JsonError e{message, 1, 0};
  size_t line_start = 0;
  for (size_t i = 0; i < error_end; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = error_end - line_start;
  return e;
}

// --- scalars -----------------------------------------------------------------

bool read_literal(Reader& r, std::string_view word) {
  ++r.pos;
  for (char c : word.substr(1)) {
    if (r.pos >= r.text.size()) return r.fail_peek(kEofValue);
    if (r.text[r.pos] != c) return r.fail_peek(kExpectedIdent);
    ++r.pos;
  }
  return true;
}

namespace {

struct Number {
  std::string_view text;
  double value = 0.0;
  bool integer = false;  // fits a signed or unsigned 64-bit integer
};

// Decimal exponent of the leading non-zero digit of a number whose digits are
// int_digits.frac_digits times ten to `exponent`; only its sign is used, to
// tell overflow from underflow. Zero when every digit is zero.
int64_t leading_exponent(std::string_view int_digits, std::string_view frac_digits, int64_t exponent) {
  const size_t i = int_digits.find_first_not_of('0');
  if (i != std::string_view::npos) return static_cast<int64_t>(int_digits.size() - i - 1) + exponent;
  const size_t j = frac_digits.find_first_not_of('0');
  if (j != std::string_view::npos) return exponent - static_cast<int64_t>(j + 1);
  return 0;
}

// A number under the JSON grammar; `pos` is on its first byte ('-' or a
// digit). The value is the nearest double; a value beyond the double range
// fails with "number out of range" when `check_range` is set, and one below
// it becomes zero of its sign.
bool read_number(Reader& r, Number& out, bool check_range) {
  const std::string_view t = r.text;
  size_t& p = r.pos;
  const size_t start = p;
  const bool negative = t[p] == '-';
  if (negative) ++p;
  auto digit_at = [&](size_t i) { return i < t.size() && is_digit(t[i]); };

  const size_t int_begin = p;
  if (p >= t.size()) return r.fail_peek(kEofValue);
  if (t[p] == '0') {
    ++p;
    if (digit_at(p)) return r.fail_peek(kInvalidNumber);
  } else if (is_digit(t[p])) {
    while (digit_at(p)) ++p;
  } else {
    return r.fail_peek(kInvalidNumber);
  }
  const size_t int_end = p;

  size_t frac_begin = p, frac_end = p;
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (p >= t.size()) return r.fail_peek(kEofValue);
    if (!is_digit(t[p])) return r.fail_peek(kInvalidNumber);
    frac_begin = p;
    while (digit_at(p)) ++p;
    frac_end = p;
  }
  int64_t exponent = 0;
  bool has_exponent = false;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    has_exponent = true;
    ++p;
    bool negative_exponent = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) negative_exponent = t[p++] == '-';
    if (p >= t.size()) return r.fail_peek(kEofValue);
    if (!is_digit(t[p])) return r.fail_peek(kInvalidNumber);
    // Saturates far beyond any exponent that a double can use.
    for (; digit_at(p); ++p)
      if (exponent < 1'000'000'000'000'000) exponent = exponent * 10 + (t[p] - '0');
    if (negative_exponent) exponent = -exponent;
  }

  out.text = t.substr(start, p - start);
  out.integer = false;
  if (frac_begin == frac_end && !has_exponent) {
    uint64_t magnitude = 0;
    const auto res = std::from_chars(t.data() + int_begin, t.data() + int_end, magnitude);
    if (res.ec == std::errc{})
      out.integer = !negative || (magnitude != 0 && magnitude <= (uint64_t{1} << 63));
  }

  const auto res = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.value);
  if (res.ec == std::errc::result_out_of_range) {
    const int64_t lead = leading_exponent(t.substr(int_begin, int_end - int_begin),
                                          t.substr(frac_begin, frac_end - frac_begin), exponent);
    if (lead > 0 && check_range) return r.fail_here(kNumberOutOfRange);
    out.value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != out.text.data() + out.text.size()) {
    // Unreachable for text that passed the grammar above; kept as a plain
    // error so that no input can bring down the caller.
    return r.fail_here(kInvalidNumber);
  }
  return true;
}

// A `\u` escape's four hexadecimal digits; `pos` is on the first of them.
bool read_hex4(Reader& r, uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (r.pos >= r.text.size()) return r.fail_peek(kEofString);
    const int d = hex_value(r.text[r.pos]);
    if (d < 0) return r.fail_peek(kInvalidEscape);
    unit = unit * 16 + static_cast<uint32_t>(d);
    ++r.pos;
  }
  return true;
}

// One escape; `pos` is just past the backslash. Surrogates must come as a
// high-low pair of `\u` escapes, so the result is always valid UTF-8.
bool read_escape(Reader& r, std::string& out) {
  const std::string_view t = r.text;
  size_t& p = r.pos;
  if (p >= t.size()) return r.fail_peek(kEofString);
  switch (t[p++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return r.fail_here(kInvalidEscape);
  }
  uint32_t cp = 0;
  if (!read_hex4(r, cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return r.fail_here(kLoneSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (p >= t.size()) return r.fail_peek(kEofString);
      if (t[p++] != expected) return r.fail_here(kUnexpectedEndOfHex);
    }
    uint32_t low = 0;
    if (!read_hex4(r, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return r.fail_here(kLoneSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

}  // namespace

bool read_string(Reader& r, std::string& out) {
  const std::string_view t = r.text;
  size_t& p = r.pos;
  out.clear();
  ++p;
  for (;;) {
    const size_t run = p;
    while (p < t.size() && t[p] != '"' && t[p] != '\\' && static_cast<unsigned char>(t[p]) >= 0x20) ++p;
    out.append(t.data() + run, p - run);
    if (p >= t.size()) return r.fail_peek(kEofString);
    const char c = t[p++];
    if (c == '"') return true;
    if (c != '\\') return r.fail_here(kControlCharacter);
    if (!read_escape(r, out)) return false;
  }
}

bool fail_invalid_type(Reader& r, std::string_view expected) {
  std::string found;
  const int c = r.peek();
  switch (c) {
    case 'n':
      if (!read_literal(r, "null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal(r, "true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal(r, "false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!read_string(r, s)) return false;
      found = "string ";
      append_debug_quoted(found, s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return r.fail_peek(c < 0 ? kEofValue : kExpectedValue);
      Number n;
      if (!read_number(r, n, true)) return false;
      if (n.integer) {
        found = concat({"integer `", n.text, "`"});
      } else {
        found = "floating point `";
        append_float(found, n.value);
        found.push_back('`');
      }
    }
  }
  return r.fail_here(concat({"invalid type: ", found, ", expected ", expected}));
}

bool read_bool(Reader& r, bool& out) {
  const int c = r.peek();
  if (c < 0) return r.fail_peek(kEofValue);
  if (c != 't' && c != 'f') return fail_invalid_type(r, "a boolean");
  out = c == 't';
  return read_literal(r, out ? "true" : "false");
}

bool read_f64(Reader& r, double& out) {
  const int c = r.peek();
  if (c < 0) return r.fail_peek(kEofValue);
  if (c != '-' && !is_digit(c)) return fail_invalid_type(r, "f64");
  Number n;
  if (!read_number(r, n, true)) return false;
  out = n.value;
  return true;
}

// A string, or null for none.
bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  const int c = r.peek();
  if (c < 0) return r.fail_peek(kEofValue);
  if (c == 'n') {
    out.reset();
    return read_literal(r, "null");
  }
  if (c != '"') return fail_invalid_type(r, "a string");
  std::string s;
  if (!read_string(r, s)) return false;
  out = std::move(s);
  return true;
}

bool read_colon(Reader& r) {
  const int c = r.peek();
  if (c == ':') {
    ++r.pos;
    return true;
  }
  return r.fail_peek(c < 0 ? kEofObject : kExpectedColon);
}

// --- skipped values ----------------------------------------------------------

namespace {

bool skip_scalar(Reader& r, int c) {
  switch (c) {
    case 'n': return read_literal(r, "null");
    case 't': return read_literal(r, "true");
    case 'f': return read_literal(r, "false");
    case '"': return read_string(r, r.scratch);
    default: break;
  }
  if (c < 0) return r.fail_peek(kEofValue);
  if (c != '-' && !is_digit(c)) return r.fail_peek(kExpectedValue);
  Number n;
  return read_number(r, n, false);  // the value is unused: no range check
}

// A key and its colon inside a skipped object; `c` is the byte at `pos`.
bool skip_key(Reader& r, int c) {
  if (c != '"') return r.fail_peek(c < 0 ? kEofObject : kKeyMustBeString);
  return read_string(r, r.scratch) && read_colon(r);
}

}  // namespace

// No recursion: the open brackets live on an explicit stack of one byte
// each, so any depth costs at most one byte of memory per byte of text.
bool skip_value(Reader& r) {
  std::vector<char> open;
  for (;;) {
    // A value starts here.
    const int c = r.peek();
    bool after_value = true;
    if (c == '[' || c == '{') {
      ++r.pos;
      open.push_back(static_cast<char>(c));
      after_value = false;
    } else if (!skip_scalar(r, c)) {
      return false;
    }
    // Close what can be closed until the next value starts.
    for (;;) {
      if (open.empty()) return true;
      const bool list = open.back() == '[';
      const int close = list ? ']' : '}';
      const int d = r.peek();
      if (d == close) {
        ++r.pos;
        open.pop_back();
        after_value = true;
        continue;
      }
      if (d < 0) return r.fail_peek(list ? kEofList : kEofObject);
      if (!after_value) {
        if (!list && !skip_key(r, d)) return false;
        break;
      }
      if (d != ',') return r.fail_peek(list ? kExpectedCommaBracket : kExpectedCommaBrace);
      ++r.pos;
      if (!list) {
        const int k = r.peek();
        if (k < 0) return r.fail_peek(kEofValue);
        if (!skip_key(r, k)) return false;
      }
      break;
    }
  }
}

}  // namespace tessark::json

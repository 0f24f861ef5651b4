#include "error.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tessark {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgumentType: return "InvalidArgumentType";
    case ErrorKind::InvalidGeometry: return "InvalidGeometry";
    case ErrorKind::InvalidBufferShape: return "InvalidBufferShape";
    case ErrorKind::UnsupportedOptionCombination: return "UnsupportedOptionCombination";
    case ErrorKind::TopologyFailure: return "TopologyFailure";
    case ErrorKind::InternalInvariantViolation: return "InternalInvariantViolation";
    case ErrorKind::ArrowError: return "ArrowError";
    case ErrorKind::NullPointer: return "NullPointer";
    case ErrorKind::Panic: return "Panic";
  }
  return "Panic";
}

namespace {

PolygonizeError with_reason(ErrorKind kind, std::string reason) {
  PolygonizeError e;
  e.kind = kind;
  e.reason = std::move(reason);
  return e;
}

struct Range {
  char32_t lo, hi;
};

// Combining (grapheme-extending) characters: the blocks that occur in
// practice. Written as \u{...} so they cannot fuse with the quote before them.
constexpr std::array<Range, 33> kExtend{{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
}};

// Characters that are not printable: controls, format characters, line and
// paragraph separators, surrogates, private use, non-characters, unassigned
// planes.
constexpr std::array<Range, 21> kNonPrintable{{
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x206F}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE001F}, {0xE01F0, 0x10FFFF},
}};

template <size_t N>
bool in_ranges(const std::array<Range, N>& table, char32_t c) {
  return std::any_of(table.begin(), table.end(), [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

// Decodes one UTF-8 character at text[i]; returns its length (at least 1).
// Malformed sequences decode as U+FFFD, one byte at a time.
size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

void append_hex_escape(std::string& out, char32_t cp) {
  static const char* hex = "0123456789abcdef";
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = hex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_utf8(text, i, cp);
    switch (cp) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (in_ranges(kNonPrintable, cp) || in_ranges(kExtend, cp))
      append_hex_escape(out, cp);
    else
      append_utf8(out, cp);
  }
  out.push_back('"');
}

PolygonizeError PolygonizeError::invalid_argument_type(std::string field, std::string expected,
                                                       std::string actual) {
  PolygonizeError e;
  e.kind = ErrorKind::InvalidArgumentType;
  e.field = std::move(field);
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}
PolygonizeError PolygonizeError::invalid_geometry(std::string r) { return with_reason(ErrorKind::InvalidGeometry, std::move(r)); }
PolygonizeError PolygonizeError::invalid_buffer_shape(std::string r) { return with_reason(ErrorKind::InvalidBufferShape, std::move(r)); }
PolygonizeError PolygonizeError::unsupported_option_combination(std::string r) {
  return with_reason(ErrorKind::UnsupportedOptionCombination, std::move(r));
}
PolygonizeError PolygonizeError::topology_failure(std::string r) { return with_reason(ErrorKind::TopologyFailure, std::move(r)); }
PolygonizeError PolygonizeError::internal_invariant_violation(std::string r) {
  return with_reason(ErrorKind::InternalInvariantViolation, std::move(r));
}
PolygonizeError PolygonizeError::arrow_error(std::string t) { return with_reason(ErrorKind::ArrowError, std::move(t)); }
PolygonizeError PolygonizeError::null_pointer(std::string t) { return with_reason(ErrorKind::NullPointer, std::move(t)); }
PolygonizeError PolygonizeError::panic(std::string t) { return with_reason(ErrorKind::Panic, std::move(t)); }

bool PolygonizeError::write_debug(const std::function<bool(std::string_view)>& sink, bool multiline) const {
  const char* name = kind_name(kind);
  const bool record = kind <= ErrorKind::InternalInvariantViolation;
  std::string quoted;
  auto quote = [&](const std::string& s) -> std::string_view {
    quoted.clear();
    append_debug_quoted(quoted, s);
    return quoted;
  };

  if (!sink(name)) return false;
  if (record) {
    std::pair<const char*, const std::string*> fields[3];
    int n = 0;
    if (kind == ErrorKind::InvalidArgumentType) {
      fields[n++] = {"field", &field};
      fields[n++] = {"expected", &expected};
      fields[n++] = {"actual", &actual};
    } else {
      fields[n++] = {"reason", &reason};
    }
    if (!sink(multiline ? " {\n" : " { ")) return false;
    for (int i = 0; i < n; ++i) {
      if (multiline && !sink("    ")) return false;
      if (!sink(fields[i].first) || !sink(": ") || !sink(quote(*fields[i].second))) return false;
      if (multiline) {
        if (!sink(",\n")) return false;
      } else if (i + 1 < n && !sink(", ")) {
        return false;
      }
    }
    return sink(multiline ? "}" : " }");
  }
  if (!sink(multiline ? "(\n    " : "(")) return false;
  if (!sink(quote(reason))) return false;
  return sink(multiline ? ",\n)" : ")");
}

std::string PolygonizeError::debug_string(bool multiline) const {
  std::string out;
  write_debug([&](std::string_view s) {
    out.append(s);
    return true;
  }, multiline);
  return out;
}

}  // namespace tessark

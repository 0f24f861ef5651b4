#include "error.hpp"

#include "unicode_escapes.hpp"

#include <algorithm>
#include <utility>

namespace tessark {

// Any value outside the enumerators falls through the switch and is named "Panic".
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

// Only kind and reason are set; the field, expected and actual strings stay empty.
PolygonizeError with_reason(ErrorKind kind, std::string reason) {
  PolygonizeError e;
  e.kind = kind;
  e.reason = std::move(reason);
  return e;
}

// Grapheme-extending and non-printable characters are written as \u{...}, so
// they cannot fuse with the quote before them or hide in the text.
bool needs_hex_escape(char32_t c) {
  // lower_bound finds the first range whose hi is at least c. This assumes the table is sorted
  // ascending with no overlapping ranges. c then lies in that range exactly when lo <= c.
  const auto& table = unicode::kEscaped;
  const auto r = std::lower_bound(table.begin(), table.end(), c,
                                  [](const unicode::CodeRange& range, char32_t v) { return range.hi < v; });
  return r != table.end() && r->lo <= c;
}

// Decodes one UTF-8 character at text[i]; returns its length (at least 1).
// Malformed sequences decode as U+FFFD, one byte at a time.
size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  // The lead byte sets the sequence length, the payload bits it carries, and the smallest code
  // point that length may encode.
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
  // A truncated sequence consumes only its lead byte, so the bytes after it are decoded on their
  // own.
  if (i + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Each continuation byte must have the form 10xxxxxx and adds six bits.
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes
  // to 0, which is below min 0x80, so it becomes U+FFFD and only one byte is consumed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

// Encodes in one to four bytes by range. For example, U+00E9 becomes C3 A9.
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

// The short escapes are checked before the table, so those characters always get their backslash
// form. continue moves on to the next character of the loop.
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
    if (needs_hex_escape(cp))
      append_hex_escape(out, cp);
    else
      append_utf8(out, cp);
  }
  out.push_back('"');
}

// reason stays empty for this kind; only the three named fields are set.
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
  // This depends on ErrorKind's declared order: every kind declared up to
  // InternalInvariantViolation prints as a record.
  const bool record = kind <= ErrorKind::InternalInvariantViolation;
  std::string quoted;
  // All calls share one buffer, so a returned view is valid only until the next quote call. Each
  // view is passed to sink before that happens.
  auto quote = [&](const std::string& s) -> std::string_view {
    quoted.clear();
    append_debug_quoted(quoted, s);
    return quoted;
  };

  // Every sink call is checked, and the first false stops the output and returns false.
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
    // In multiline form each field has its own line, indented four spaces, and ends with ",\n"
    // (the last too). The single-line form puts ", " only between fields, as in InvalidGeometry {
    // reason: "x" }.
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
  // The other kinds print only the reason, as in Panic("x"). The multiline form is Panic(\n
  // "x",\n).
  if (!sink(multiline ? "(\n    " : "(")) return false;
  if (!sink(quote(reason))) return false;
  return sink(multiline ? ",\n)" : ")");
}

// The sink always accepts, so the whole text is collected and write_debug's result can be ignored.
std::string PolygonizeError::debug_string(bool multiline) const {
  std::string out;
  write_debug([&](std::string_view s) {
    out.append(s);
    return true;
  }, multiline);
  return out;
}

}  // namespace tessark

#include <gtest/gtest.h>

#include <cstdio>

#include "error.hpp"

using namespace tessark;

// The numbers 0 to 8 are pinned one per factory, so adding a variant must not shift any existing
// number.
TEST(PolygonizeError, VariantNumbersAreFixed) {
  EXPECT_EQ(PolygonizeError::invalid_argument_type("x", "Float64", "Int32").number(), 0);
  EXPECT_EQ(PolygonizeError::invalid_geometry("").number(), 1);
  EXPECT_EQ(PolygonizeError::invalid_buffer_shape("").number(), 2);
  EXPECT_EQ(PolygonizeError::unsupported_option_combination("").number(), 3);
  EXPECT_EQ(PolygonizeError::topology_failure("").number(), 4);
  EXPECT_EQ(PolygonizeError::internal_invariant_violation("").number(), 5);
  EXPECT_EQ(PolygonizeError::arrow_error("").number(), 6);
  EXPECT_EQ(PolygonizeError::null_pointer("").number(), 7);
  EXPECT_EQ(PolygonizeError::panic("").number(), 8);
}

// invalid_argument_type has three named fields. The geometry, buffer-shape, option, topology and
// invariant errors have one reason field. arrow_error, null_pointer and panic use the tuple form.
// The last case nests one debug string inside another's reason, so the inner quotes are escaped
// once more.
TEST(PolygonizeError, CompactDebugForm) {
  const struct {
    PolygonizeError e;
    const char* text;
  } cases[] = {
      {PolygonizeError::invalid_argument_type("x", "Float64", "Int32"),
       R"(InvalidArgumentType { field: "x", expected: "Float64", actual: "Int32" })"},
      {PolygonizeError::invalid_geometry("NaN or Inf coordinates detected in list array"),
       R"(InvalidGeometry { reason: "NaN or Inf coordinates detected in list array" })"},
      {PolygonizeError::invalid_buffer_shape(""), R"(InvalidBufferShape { reason: "" })"},
      {PolygonizeError::unsupported_option_combination("u"), R"(UnsupportedOptionCombination { reason: "u" })"},
      {PolygonizeError::internal_invariant_violation("i"), R"(InternalInvariantViolation { reason: "i" })"},
      {PolygonizeError::arrow_error("bad"), R"(ArrowError("bad"))"},
      {PolygonizeError::null_pointer("np"), R"(NullPointer("np"))"},
      {PolygonizeError::panic(""), R"(Panic(""))"},
      {PolygonizeError::topology_failure("a\"b\\c\nd"), R"(TopologyFailure { reason: "a\"b\\c\nd" })"},
      {PolygonizeError::topology_failure("Polygonization error: " +
                                         PolygonizeError::invalid_geometry("x").debug_string()),
       R"(TopologyFailure { reason: "Polygonization error: InvalidGeometry { reason: \"x\" }" })"},
  };
  // Each case is compared in the compact form, the default when no argument is passed.
  for (const auto& c : cases) EXPECT_EQ(c.e.debug_string(), c.text);
}

// With true, each field goes on its own line, indented four spaces and ending in a comma, and the
// closing bracket stands alone. The tuple form follows the same layout with parentheses.
TEST(PolygonizeError, MultiLineDebugForm) {
  EXPECT_EQ(PolygonizeError::invalid_argument_type("x", "Float64", "Int32").debug_string(true),
            "InvalidArgumentType {\n    field: \"x\",\n    expected: \"Float64\",\n    actual: \"Int32\",\n}");
  EXPECT_EQ(PolygonizeError::invalid_geometry("a\nb").debug_string(true),
            "InvalidGeometry {\n    reason: \"a\\nb\",\n}");
  EXPECT_EQ(PolygonizeError::panic("p").debug_string(true), "Panic(\n    \"p\",\n)");
}

TEST(PolygonizeError, QuotedTextEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain 'single' \xc3\xa9\xe6\x97\xa5", "\"plain 'single' \xc3\xa9\xe6\x97\xa5\""},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},           // combining acute accent
      {"\xe2\x80\x8b", R"("\u{200b}")"},         // zero-width space
      {"\xc2\xa0\xf0\x9f\x98\x80", "\"\\u{a0}\xf0\x9f\x98\x80\""},  // nbsp escaped, emoji raw
      {"\xef\xbb\xbf", R"("\u{feff}")"},
  };
  for (const auto& c : cases) {
    std::string s;
    // The output is appended to a fresh string each time, so it holds only the quoted text of this
    // case.
    append_debug_quoted(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

// One character of each class that is written as \u{hex}, and printable
// neighbours that stay raw.
TEST(PolygonizeError, QuotedTextEscapesByUnicodeClass) {
  const struct {
    char32_t cp;
    bool escaped;
    const char* what;
  } cases[] = {
      {0x0300, true, "Mn combining grave accent"},
      {0x0951, true, "Mn devanagari stress sign udatta"},
      {0x1E94A, true, "Mn adlam nukta"},
      {0xE01EF, true, "Mn variation selector-256"},
      {0x20DD, true, "Me combining enclosing circle"},
      {0xA670, true, "Me combining cyrillic ten millions sign"},
      {0x09BE, true, "Mc that extends graphemes"},
      {0xFF9E, true, "Lm that extends graphemes"},
      {0x0085, true, "Cc next line"},
      {0x00AD, true, "Cf soft hyphen"},
      {0x0890, true, "Cf arabic pound mark above"},
      {0x110BD, true, "Cf kaithi number sign"},
      {0x13430, true, "Cf egyptian hieroglyph vertical joiner"},
      {0xE0001, true, "Cf language tag"},
      {0x00A0, true, "Zs no-break space"},
      {0x2000, true, "Zs en quad"},
      {0x3000, true, "Zs ideographic space"},
      {0x2028, true, "Zl"},
      {0x2029, true, "Zp"},
      {0xE000, true, "Co"},
      {0x10FFFD, true, "Co plane 16"},
      {0x0378, true, "Cn"},
      {0xFFFF, true, "Cn noncharacter"},
      {0x50000, true, "Cn plane 5"},
      {0x10FFFF, true, "Cn last code point"},
      {0x0020, false, "space"},
      {0x00A1, false, "inverted exclamation mark after no-break space"},
      {0x0377, false, "greek letter before an unassigned gap"},
      {0x037A, false, "greek letter after an unassigned gap"},
      {0x0903, false, "Mc that does not extend graphemes"},
      {0x0950, false, "devanagari om before a mark"},
      {0x02B0, false, "Lm modifier letter"},
      {0x1F3FB, false, "Sk emoji modifier"},
      {0xFFFD, false, "replacement character"},
      {0x323AF, false, "last ideograph of the pinned version"},
  };
  for (const auto& c : cases) {
    std::string raw, quoted;
    append_utf8(raw, c.cp);
    append_debug_quoted(quoted, raw);
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c.cp));
    EXPECT_EQ(quoted, "\"" + (c.escaped ? std::string(hex) : raw) + "\"") << c.what;
  }
  EXPECT_EQ(PolygonizeError::panic("\xe0\xa5\x91").debug_string(), R"(Panic("\u{951}"))");
}

TEST(PolygonizeError, DebugStopsWhenSinkFails) {
  int writes = 0;
  // The sink returns false on its second call. write_debug must then report false and make no
  // further calls, which leaves writes at exactly 2.
  const bool ok = PolygonizeError::invalid_geometry("x").write_debug([&](std::string_view) {
    ++writes;
    return writes < 2;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(writes, 2);
}

TEST(InternalFailure, InvariantThrows) {
  // invariant throws InternalFailure only when its condition is false.
  EXPECT_NO_THROW(invariant(true, "fine"));
  EXPECT_THROW(invariant(false, "broken"), InternalFailure);
}

#include <gtest/gtest.h>

#include "error.hpp"

using namespace tessark;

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
  for (const auto& c : cases) EXPECT_EQ(c.e.debug_string(), c.text);
}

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
      {"\xc2\xa0\xf0\x9f\x98\x80", "\"\xc2\xa0\xf0\x9f\x98\x80\""},  // nbsp, emoji printable
      {"\xef\xbb\xbf", R"("\u{feff}")"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_debug_quoted(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

TEST(PolygonizeError, DebugStopsWhenSinkFails) {
  int writes = 0;
  const bool ok = PolygonizeError::invalid_geometry("x").write_debug([&](std::string_view) {
    ++writes;
    return writes < 2;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(writes, 2);
}

TEST(InternalFailure, InvariantThrows) {
  EXPECT_NO_THROW(invariant(true, "fine"));
  EXPECT_THROW(invariant(false, "broken"), InternalFailure);
}

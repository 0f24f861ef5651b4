/*
 * Checks PolygonizerOptions: its built-in defaults, the numeric values of its enumerations, the
 * text of JsonError, and from_json, which reads the options either as an object keyed by field
 * name or as an array in field order. reader_cases pairs each input text with either the exact
 * error text expected or a function that edits a copy of the defaults into the options expected;
 * obj and kDefaultsArray supply the default texts most cases start from. The table test runs every
 * case, and two sweep tests cut off or alter valid texts byte by byte to check where errors point.
 * Error positions count bytes, not characters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"

using namespace tessark;

// kDefaultMembers and kDefaultsArray are expected to read back as exactly these values, so a
// change here must be made there too.
TEST(OptionsDefaults, AreTheBuiltInValues) {
  const PolygonizerOptions o = PolygonizerOptions::defaults();
  EXPECT_FALSE(o.node_input);
  // An exact comparison of doubles: the literal 1e-10 parses to the same double as the built-in
  // default.
  EXPECT_EQ(o.snap_grid_size, 1e-10);
  EXPECT_EQ(o.pre_snap_tolerance, 0.0);
  EXPECT_FALSE(o.extract_only_polygonal);
  EXPECT_EQ(o.snap_strategy, SnapStrategy::Grid);
  EXPECT_EQ(o.noding.backend, NodingBackend::Snap);
  EXPECT_EQ(o.containment.touch_policy, TouchPolicy::AllowPointTouchDisallowEdgeShare);
  EXPECT_TRUE(o.determinism.canonical_sort);
  EXPECT_TRUE(o.determinism.canonical_ring_rotation);
  EXPECT_TRUE(o.determinism.stable_tie_breaks);
  EXPECT_FALSE(o.diagnostics.enabled);
  EXPECT_FALSE(o.diagnostics.report_mode);
  EXPECT_FALSE(o.provenance.enabled);
  EXPECT_FALSE(o.provenance.include_boundary_line_ids);
  EXPECT_FALSE(o.input_profile_id.has_value());
}

// Casts pin each enumerator's number, so reordering or inserting one fails here.
TEST(OptionsDefaults, EnumerationsKeepDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(SnapStrategy::Grid), 0);
  EXPECT_EQ(static_cast<int>(SnapStrategy::GeosCompat), 1);
  EXPECT_EQ(static_cast<int>(NodingBackend::Snap), 0);
  EXPECT_EQ(static_cast<int>(NodingBackend::Advanced), 1);
  EXPECT_EQ(static_cast<int>(TouchPolicy::AllowPointTouchDisallowEdgeShare), 0);
  EXPECT_EQ(static_cast<int>(TouchPolicy::TreatAnyTouchAsDisjoint), 1);
  EXPECT_EQ(static_cast<int>(TouchPolicy::AllowEdgeShare), 2);
}

// to_string appends " at line L column C" to the message.
TEST(JsonErrorText, AppendsLineAndColumn) {
  EXPECT_EQ((JsonError{"missing field `node_input`", 2, 1}).to_string(),
            "missing field `node_input` at line 2 column 1");
}

namespace {

// The members of an object text that reads as exactly the built-in defaults.
const std::vector<std::pair<std::string, std::string>> kDefaultMembers = {
    {"node_input", "false"},
    {"snap_grid_size", "1e-10"},
    {"extract_only_polygonal", "false"},
    {"snap_strategy", R"("Grid")"},
    {"noding", R"({"backend": "Snap"})"},
    {"containment", R"({"touch_policy": "AllowPointTouchDisallowEdgeShare"})"},
    {"determinism", R"({"canonical_sort": true, "canonical_ring_rotation": true, "stable_tie_breaks": true})"},
    {"diagnostics", R"({"enabled": false, "report_mode": false})"},
    {"provenance", R"({"enabled": false, "include_boundary_line_ids": false})"},
};

// The same defaults as an array in field order, 11 elements: node_input, snap_grid_size,
// pre_snap_tolerance (0), extract_only_polygonal, snap_strategy, then noding and containment as
// one-element arrays, determinism's three flags, diagnostics' two, provenance's two, and null for
// input_profile_id.
const std::string kDefaultsArray =
    R"([false, 1e-10, 0, false, "Grid", ["Snap"], ["AllowPointTouchDisallowEdgeShare"], )"
    R"([true, true, true], [false, false], [false, false], null])";

// The defaults object with `changes` applied: each change sets a member's
// value text (an empty text drops the member). Changed and new members come
// first, in the order given, so that errors in them have small columns.
std::string obj(std::vector<std::pair<std::string, std::string>> changes = {}) {
  // A worked example: obj({{"snap_strategy", "1"}}) gives {"snap_strategy": 1, "node_input":
  // false, ...}, putting the value at byte 19, the column that case expects.
  std::string out = "{";
  auto add = [&](const std::string& key, const std::string& value) {
    if (value.empty()) return;
    // out holds only "{" until the first member is added, so the separator goes before every
    // member but the first.
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  };
  // Changes are added in the given order, and a key given twice is added twice, which is how
  // duplicate-field texts could be built.
  for (const auto& [key, value] : changes) add(key, value);
  for (const auto& [key, value] : kDefaultMembers) {
    bool changed = false;
    // A default member is skipped when any change names its key, whether that change replaces it
    // or drops it with an empty value.
    for (const auto& c : changes) changed = changed || c.first == key;
    if (!changed) add(key, value);
  }
  return out + "}";
}

// `base` with its first `from` replaced by `to`.
std::string replaced(std::string base, const std::string& from, const std::string& to) {
  const size_t at = base.find(from);
  // Throwing makes a mistyped fixture fail loudly instead of quietly testing the unchanged text.
  if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
  return base.replace(at, from.size(), to);
}

// The column equals the text's length, i.e. the error sits on the last byte; this holds only for
// texts without a line feed.
std::string at_end(const std::string& message, const std::string& text) {
  return message + " at line 1 column " + std::to_string(text.size());
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The raw bit pattern tells -0.0 from 0.0, which == cannot.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// When error is empty, the text must parse to the defaults with expect applied; otherwise
// from_json must fail with exactly that error text.
struct Case {
  std::string text;
  std::string error;  // the full error text; empty when the text must be read
  std::function<void(PolygonizerOptions&)> expect = {};  // changes from the defaults
};

std::vector<Case> reader_cases() {
  using O = PolygonizerOptions&;
  const std::string defaults = obj();
  // With determinism dropped the reader only notices at the closing brace, so the missing field is
  // reported at the end of the text.
  const std::string no_determinism = obj({{"determinism", ""}});
  // eleven holds all 11 elements but lacks the closing bracket; twelve adds a twelfth element,
  // reported as trailing characters at the column of that "1", one before the final bracket.
  const std::string eleven = kDefaultsArray.substr(0, kDefaultsArray.size() - 1);
  const std::string twelve = eleven + ", 1]";
  // These nest far deeper than ordinary texts; their expected results require the reader to reach
  // the end of each one and report accordingly.
  const std::string deep_skip = obj({{"x", repeat("[", 100000) + repeat("]", 100000)}});
  const std::string deep_open = "{\"x\": " + repeat("[", 1000000);
  // Each repeat ends just after a colon, so the text runs out while a value is awaited rather than
  // inside an object.
  const std::string deep_objects = "{\"x\": " + repeat("{\"a\": ", 300000);
  // The list of choices shared by the unknown touch_policy case.
  const std::string touch3 =
      "expected one of `AllowPointTouchDisallowEdgeShare`, `TreatAnyTouchAsDisjoint`, `AllowEdgeShare`";

  // Accepted forms shown below: keys in any order, unknown keys skipped at any depth and without
  // range checks, enums as a string or as {"Variant": null}, each nested struct as an object or an
  // array, and underflow to a zero that keeps its sign (1e-400 gives 0.0, -1e-400 gives -0.0).
  // Rejected texts must fail with the exact message and position, and a malformed value reports
  // its own fault before any type mismatch.
  return {
      // --- accepted texts --------------------------------------------------
      {defaults, ""},
      {kDefaultsArray, ""},
      {"\t\r\n " + replaced(replaced(kDefaultsArray, "[", "[ \n"), ",", "\r\n,\t") + " \n", ""},
      // Any key order, an unknown key with a nested value (repeated), and a
      // trailing line feed.
      {R"({"provenance": {"include_boundary_line_ids": false, "enabled": false}, "comment": {"a": [1, 2, {"b": null}]},)"
       R"( "diagnostics": {"report_mode": false, "enabled": false}, "comment": [-0.5e-3, "\"}", true, {}, []],)"
       R"( "determinism": {"stable_tie_breaks": true, "canonical_ring_rotation": true, "canonical_sort": true},)"
       R"( "containment": {"touch_policy": "AllowPointTouchDisallowEdgeShare"}, "noding": {"backend": "Snap"},)"
       R"( "snap_strategy": "Grid", "extract_only_polygonal": false, "snap_grid_size": 1e-10, "node_input": false})"
       "\n",
       ""},
      {obj({{"snap_grid_size", "0"}}), "", [](O o) { o.snap_grid_size = 0.0; }},
      {obj({{"snap_grid_size", "-1"}}), "", [](O o) { o.snap_grid_size = -1.0; }},
      {obj({{"snap_grid_size", "-0"}}), "", [](O o) { o.snap_grid_size = -0.0; }},
      {obj({{"snap_grid_size", "-0.0e5"}}), "", [](O o) { o.snap_grid_size = -0.0; }},
      {obj({{"snap_grid_size", "1e-400"}}), "", [](O o) { o.snap_grid_size = 0.0; }},
      {obj({{"snap_grid_size", "-1e-400"}}), "", [](O o) { o.snap_grid_size = -0.0; }},
      {obj({{"snap_grid_size", "4.9406564584124654e-324"}}), "", [](O o) { o.snap_grid_size = 4.9406564584124654e-324; }},
      {obj({{"snap_grid_size", "1.7976931348623157e308"}}), "", [](O o) { o.snap_grid_size = 1.7976931348623157e308; }},
      {obj({{"snap_grid_size", "1.5E+3"}}), "", [](O o) { o.snap_grid_size = 1500.0; }},
      {obj({{"snap_grid_size", "0.1"}}), "", [](O o) { o.snap_grid_size = 0.1; }},
      // Correct rounding: 2^53 + 1 ties to even; many digits round as one.
      {obj({{"snap_grid_size", "9007199254740993"}}), "", [](O o) { o.snap_grid_size = 9007199254740992.0; }},
      {obj({{"snap_grid_size", "123456789012345678901234567890"}}), "",
       [](O o) { o.snap_grid_size = 1.2345678901234568e29; }},
      {obj({{"snap_grid_size", "0." + std::string(400, '0') + "1e401"}}), "", [](O o) { o.snap_grid_size = 1.0; }},
      {obj({{"pre_snap_tolerance", "0.25"}}), "", [](O o) { o.pre_snap_tolerance = 0.25; }},
      {obj({{"node_input", "true"}, {"extract_only_polygonal", "true"}}), "",
       [](O o) { o.node_input = o.extract_only_polygonal = true; }},
      {obj({{"snap_strategy", R"({"GeosCompat": null})"}}), "", [](O o) { o.snap_strategy = SnapStrategy::GeosCompat; }},
      {obj({{"snap_strategy", R"( { "GeosCompat" : null } )"}}), "",
       [](O o) { o.snap_strategy = SnapStrategy::GeosCompat; }},
      {obj({{"noding", R"({"backend": {"Advanced": null}})"}}), "", [](O o) { o.noding.backend = NodingBackend::Advanced; }},
      {obj({{"noding", R"(["Advanced"])"}}), "", [](O o) { o.noding.backend = NodingBackend::Advanced; }},
      {obj({{"containment", R"({"touch_policy": "TreatAnyTouchAsDisjoint"})"}}), "",
       [](O o) { o.containment.touch_policy = TouchPolicy::TreatAnyTouchAsDisjoint; }},
      {obj({{"containment", R"([{"AllowEdgeShare": null}])"}}), "",
       [](O o) { o.containment.touch_policy = TouchPolicy::AllowEdgeShare; }},
      {obj({{"determinism", "[false, true, false]"}}), "",
       [](O o) { o.determinism.canonical_sort = o.determinism.stable_tie_breaks = false; }},
      {obj({{"diagnostics", R"({"report_mode": true, "enabled": true})"}}), "",
       [](O o) { o.diagnostics.enabled = o.diagnostics.report_mode = true; }},
      {obj({{"provenance", "[true, true]"}}), "",
       [](O o) { o.provenance.enabled = o.provenance.include_boundary_line_ids = true; }},
      {obj({{"input_profile_id", R"("")"}}), "", [](O o) { o.input_profile_id = ""; }},
      {obj({{"input_profile_id", "null"}}), ""},
      {obj({{"input_profile_id", R"("a\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000é")"}}), "",
       [](O o) { o.input_profile_id = std::string("a\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t") + '\0' + "\xC3\xA9"; }},
      // Keys are matched after their escapes are resolved.
      {replaced(defaults, "\"node_input\"", R"("node\u005finput")"), ""},
      // Unknown values are skipped at any depth and without range checks.
      {deep_skip, ""},
      {obj({{"x", "1e999"}, {"y", R"(["\uD800\uDC00", -0.0E-0])"}}), ""},
      {R"([true, 0.5, 2, true, "GeosCompat", [{"Advanced": null}], {"touch_policy": "AllowEdgeShare"},)"
       R"( {"canonical_sort": false, "canonical_ring_rotation": false, "stable_tie_breaks": false},)"
       R"( [true, false], {"enabled": false, "include_boundary_line_ids": true}, "run-7"])",
       "",
       [](O o) {
         // This case mixes forms field by field: an array at the top, an externally tagged variant
         // inside the noding array, and objects for containment, determinism and provenance.
         o.node_input = o.extract_only_polygonal = true;
         o.snap_grid_size = 0.5;
         // The integer 2 is accepted for an f64 field and read as 2.0.
         o.pre_snap_tolerance = 2.0;
         o.snap_strategy = SnapStrategy::GeosCompat;
         o.noding.backend = NodingBackend::Advanced;
         o.containment.touch_policy = TouchPolicy::AllowEdgeShare;
         // All three flags are false, so the order of the aggregate's members does not matter
         // here.
         o.determinism = {false, false, false};
         // diagnostics [true, false] sets enabled and leaves report_mode, so the array order is
         // enabled then report_mode.
         o.diagnostics.enabled = true;
         // provenance as an object: enabled stays false, include_boundary_line_ids becomes true.
         o.provenance.include_boundary_line_ids = true;
         o.input_profile_id = "run-7";
       }},

      // --- the documented examples ------------------------------------------
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `node_input` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PolygonizerOptions with 11 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct PolygonizerOptions at line 1 column 4"},
      {R"({"node_input": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"snap_strategy": "grid"})", "unknown variant `grid`, expected `Grid` or `GeosCompat` at line 1 column 24"},
      {"{\n}", "missing field `node_input` at line 2 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {no_determinism, at_end("missing field `determinism`", no_determinism)},
      {R"({"node_input": false, "node_input": false})", "duplicate field `node_input` at line 1 column 34"},
      {R"({"snap_strategy": "geoscompat"})",
       "unknown variant `geoscompat`, expected `Grid` or `GeosCompat` at line 1 column 30"},
      {obj({{"snap_strategy", "1"}}), "expected value at line 1 column 19"},
      {"[false, 1e-10]", "invalid length 3, expected struct PolygonizerOptions with 11 elements at line 1 column 14"},
      {replaced(kDefaultsArray, ", null]", "]"),
       "invalid length 10, expected struct PolygonizerOptions with 11 elements at line 1 column 132"},
      {twelve, "trailing characters at line 1 column " + std::to_string(twelve.size() - 1)},
      {obj({{"determinism", "[true, true]"}}),
       "invalid length 2, expected struct DeterminismOptions with 3 elements at line 1 column 28"},
      {obj({{"noding", "[]"}}), "invalid length 0, expected struct NodingOptions with 1 element at line 1 column 13"},
      // Columns count bytes: the two-byte é moves the column by two.
      {R"({"": x})", "expected value at line 1 column 6"},
      {R"({"é": x})", "expected value at line 1 column 8"},

      // --- every message ------------------------------------------------------
      {R"({"node_input":)", "EOF while parsing a value at line 1 column 14"},
      {R"({"node_input": true,)", "EOF while parsing a value at line 1 column 20"},
      {R"({"node_input": tr)", "EOF while parsing a value at line 1 column 17"},
      {R"({"snap_grid_size": -)", "EOF while parsing a value at line 1 column 20"},
      {R"({"snap_grid_size": 1.)", "EOF while parsing a value at line 1 column 21"},
      {R"({"snap_grid_size": 1e+)", "EOF while parsing a value at line 1 column 22"},
      {R"({"x": 1e)", "EOF while parsing a value at line 1 column 8"},
      {R"({"x": {"a":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"x": [1,)", "EOF while parsing a value at line 1 column 9"},
      {R"({"x": {"a": 1,)", "EOF while parsing a value at line 1 column 14"},
      {"[true, 1, 0, true, \"Grid\", [\"Snap\",", "EOF while parsing a value at line 1 column 35"},
      {eleven + ",", at_end("EOF while parsing a value", eleven + ",")},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"node_input")", "EOF while parsing an object at line 1 column 13"},
      {"{\"node_input\": true \n", "EOF while parsing an object at line 2 column 0"},
      {R"({"x": {)", "EOF while parsing an object at line 1 column 7"},
      {R"({"x": {"a")", "EOF while parsing an object at line 1 column 10"},
      {R"({"x": {"a": 1)", "EOF while parsing an object at line 1 column 13"},
      {R"({"snap_strategy": {)", "EOF while parsing an object at line 1 column 19"},
      {R"({"snap_strategy": {"Grid": null)", "EOF while parsing an object at line 1 column 31"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[true", "EOF while parsing a list at line 1 column 5"},
      {eleven, at_end("EOF while parsing a list", eleven)},
      {R"({"x": [1)", "EOF while parsing a list at line 1 column 8"},
      {deep_open, at_end("EOF while parsing a list", deep_open)},
      {deep_objects, at_end("EOF while parsing a value", deep_objects)},
      {R"({"node_)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a\)", "EOF while parsing a string at line 1 column 4"},
      {R"({"\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"({"\ud800)", "EOF while parsing a string at line 1 column 8"},
      {R"({"\ud800\)", "EOF while parsing a string at line 1 column 9"},
      {R"({"node_input" true})", "expected `:` at line 1 column 15"},
      {R"({"snap_strategy": {"Grid" null}})", "expected `:` at line 1 column 27"},
      {R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"node_input": true "x": 1})", "expected `,` or `}` at line 1 column 21"},
      {R"({"x": {"a": 1 "b": 2}})", "expected `,` or `}` at line 1 column 15"},
      {R"({"x": [1}})", "expected `,` or `]` at line 1 column 9"},
      {"[true false]", "expected `,` or `]` at line 1 column 7"},
      {R"({"node_input": ture})", "expected ident at line 1 column 17"},
      {R"({"x": nul})", "expected ident at line 1 column 10"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  +1", "expected value at line 3 column 3"},
      {R"({"node_input": })", "expected value at line 1 column 16"},
      {R"({"x": [1,]})", "expected value at line 1 column 10"},
      {R"({"x": [}})", "expected value at line 1 column 8"},
      {R"({"x": @})", "expected value at line 1 column 7"},
      {obj({{"snap_strategy", "null"}}), "expected value at line 1 column 19"},
      {obj({{"snap_strategy", "[\"Grid\"]"}}), "expected value at line 1 column 19"},
      {obj({{"snap_strategy", "{}"}}), "expected value at line 1 column 20"},
      {obj({{"snap_strategy", R"({"Grid": null, "x": 1})"}}), "expected value at line 1 column 31"},
      {obj({{"snap_strategy", R"({"Grid": null  "x": 1})"}}), "expected value at line 1 column 33"},
      {R"({1: 2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"x": {"a": 1,}})", "key must be a string at line 1 column 15"},
      {R"({"x": {]})", "key must be a string at line 1 column 8"},
      {R"({"node_input": true,})", "trailing comma at line 1 column 21"},
      {"[true,]", "trailing comma at line 1 column 7"},
      {eleven + ", ]", at_end("trailing comma", eleven + ", ]")},
      {obj({{"noding", R"(["Snap",])"}}), "trailing comma at line 1 column 20"},
      {defaults + " x", at_end("trailing characters", defaults + " x")},
      {kDefaultsArray + "]", at_end("trailing characters", kDefaultsArray + "]")},
      {obj({{"noding", R"(["Snap", "Snap"])"}}), "trailing characters at line 1 column 21"},
      {obj({{"noding", R"(["Snap" "Snap"])"}}), "trailing characters at line 1 column 20"},
      {R"({"snap_grid_size": 01})", "invalid number at line 1 column 21"},
      {R"({"snap_grid_size": 1.x})", "invalid number at line 1 column 22"},
      {R"({"snap_grid_size": -x})", "invalid number at line 1 column 21"},
      {R"({"snap_grid_size": 1e})", "invalid number at line 1 column 22"},
      {R"({"x": -.5})", "invalid number at line 1 column 8"},
      {R"({"x": 00})", "invalid number at line 1 column 8"},
      {R"({"snap_grid_size": 1e309})", "number out of range at line 1 column 24"},
      {R"({"snap_grid_size": -1.8e308})", "number out of range at line 1 column 27"},
      {R"({"snap_grid_size": 1e99999999999999999999999})", "number out of range at line 1 column 44"},
      {R"({"node_input": 1e400})", "number out of range at line 1 column 20"},
      {R"({"a\x": 1})", "invalid escape at line 1 column 5"},
      {R"({"\u12G4": 1})", "invalid escape at line 1 column 7"},
      {R"({"\u12": 1})", "invalid escape at line 1 column 7"},
      {R"({"x": "\'"})", "invalid escape at line 1 column 9"},
      {"{\"a\tb\": 1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"x\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("{\"x\": \"\0\"}", 10), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"\udc00": 1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"\ud800\u0041": 1})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"x": "\ud800\ud800"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"x": "\uDEAD"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"\ud800x": 1})", "unexpected end of hex escape at line 1 column 9"},
      {R"({"\ud800\n": 1})", "unexpected end of hex escape at line 1 column 10"},
      {R"({"\ud800": 1})", "unexpected end of hex escape at line 1 column 9"},
      {R"({"noding": {}})", "missing field `backend` at line 1 column 13"},
      {R"({"determinism": {"canonical_sort": true, "x": 0}})",
       "missing field `canonical_ring_rotation` at line 1 column 48"},
      {R"({"provenance": {"enabled": true, "enabled": true}})", "duplicate field `enabled` at line 1 column 42"},
      {R"({"x": 1, "x": 2, "input_profile_id": null, "input_profile_id": "a"})",
       "duplicate field `input_profile_id` at line 1 column 61"},
      {R"({"pre_snap_tolerance": 1, "pre_snap_tolerance": 1})", "duplicate field `pre_snap_tolerance` at line 1 column 46"},
      {R"({"containment": {"touch_policy": "X"}})", "unknown variant `X`, " + touch3 + " at line 1 column 36"},
      {R"({"noding": [{"snap": null}]})", "unknown variant `snap`, expected `Snap` or `Advanced` at line 1 column 19"},
      {R"({"snap_strategy": "a\nb"})", "unknown variant `a\nb`, expected `Grid` or `GeosCompat` at line 1 column 24"},
      {R"({"provenance": [true]})", "invalid length 1, expected struct ProvenanceOptions with 2 elements at line 1 column 21"},
      {R"({"diagnostics": [true]})", "invalid length 1, expected struct DiagnosticsOptions with 2 elements at line 1 column 22"},
      {R"({"containment": []})", "invalid length 0, expected struct ContainmentOptions with 1 element at line 1 column 18"},

      // --- invalid type: every found value and every expected kind -------------
      {"true", "invalid type: boolean `true`, expected struct PolygonizerOptions at line 1 column 4"},
      {"-12", "invalid type: integer `-12`, expected struct PolygonizerOptions at line 1 column 3"},
      {R"("opts")", "invalid type: string \"opts\", expected struct PolygonizerOptions at line 1 column 6"},
      {R"({"node_input": "a\"b\\\u0001\té"})",
       "invalid type: string \"a\\\"b\\\\\\u{1}\\té\", expected a boolean at line 1 column 33"},
      {R"({"node_input": "\u0951"})", R"(invalid type: string "\u{951}", expected a boolean at line 1 column 23)"},
      {"{\"node_input\": \"\xc2\xa0\"}", R"(invalid type: string "\u{a0}", expected a boolean at line 1 column 19)"},
      {R"({"node_input": -0})", "invalid type: floating point `-0.0`, expected a boolean at line 1 column 17"},
      {R"({"node_input": 1E2})", "invalid type: floating point `100.0`, expected a boolean at line 1 column 18"},
      {R"({"node_input": 1e20})", "invalid type: floating point `1e+20`, expected a boolean at line 1 column 19"},
      {R"({"node_input": 1.5})", "invalid type: floating point `1.5`, expected a boolean at line 1 column 18"},
      {R"({"node_input": 18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a boolean at line 1 column 35"},
      {R"({"node_input": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected a boolean at line 1 column 35"},
      {R"({"node_input": -9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected a boolean at line 1 column 35"},
      {R"({"node_input": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected a boolean at line 1 column 35"},
      {R"({"node_input": null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"node_input": [true]})", "invalid type: sequence, expected a boolean at line 1 column 15"},
      {"{\"node_input\":\n{}}", "invalid type: map, expected a boolean at line 2 column 0"},
      {R"({"snap_grid_size": true})", "invalid type: boolean `true`, expected f64 at line 1 column 23"},
      {R"({"snap_grid_size": "1"})", "invalid type: string \"1\", expected f64 at line 1 column 22"},
      {R"({"input_profile_id": 5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"input_profile_id": false})", "invalid type: boolean `false`, expected a string at line 1 column 26"},
      {R"({"snap_strategy": {"Grid": 1.5}})", "invalid type: floating point `1.5`, expected unit at line 1 column 30"},
      {R"({"snap_strategy": {"Grid": {}}})", "invalid type: map, expected unit at line 1 column 27"},
      {R"({"snap_strategy": {1: null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 20"},
      {R"({"snap_strategy": {null: null}})", "invalid type: null, expected variant identifier at line 1 column 23"},
      {R"({"noding": "Snap"})", "invalid type: string \"Snap\", expected struct NodingOptions at line 1 column 17"},
      {R"({"containment": null})", "invalid type: null, expected struct ContainmentOptions at line 1 column 20"},
      {R"({"determinism": true})", "invalid type: boolean `true`, expected struct DeterminismOptions at line 1 column 20"},
      {R"({"diagnostics": 0})", "invalid type: integer `0`, expected struct DiagnosticsOptions at line 1 column 17"},
      {R"({"provenance": 0.5})", "invalid type: floating point `0.5`, expected struct ProvenanceOptions at line 1 column 18"},
      // A malformed value reports its own error, not the type mismatch.
      {R"({"node_input": "a\q"})", "invalid escape at line 1 column 19"},
      {R"({"node_input": 1e999})", "number out of range at line 1 column 20"},
      // Deep nesting where a scalar is expected: the array is never entered.
      {repeat("[", 1000000), "invalid type: sequence, expected a boolean at line 1 column 1"},
  };
}

// Each case runs on its own; a wrong alternative stops that case with the full expected or actual
// error text, and a right one compares the whole value.
TEST(OptionsFromJson, ReadsEveryFormAndReportsEveryError) {
  for (const Case& c : reader_cases()) {
    // Some texts are a million bytes, so the trace shows at most the first 160 of them.
    const std::string shown = c.text.size() > 160 ? c.text.substr(0, 160) + "..." : c.text;
    SCOPED_TRACE(shown);
    const auto result = PolygonizerOptions::from_json(c.text);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<JsonError>(result)) << "expected: " << c.error;
      EXPECT_EQ(std::get<JsonError>(result).to_string(), c.error);
      continue;
    }
    // On an unexpected failure the reader's own error text is printed, which is what a maintainer
    // needs to see.
    ASSERT_TRUE(std::holds_alternative<PolygonizerOptions>(result)) << std::get<JsonError>(result).to_string();
    PolygonizerOptions want = PolygonizerOptions::defaults();
    // Cases without expect must read back as exactly the defaults.
    if (c.expect) c.expect(want);
    const PolygonizerOptions& got = std::get<PolygonizerOptions>(result);
    EXPECT_TRUE(got == want);
    // == treats the zeros as equal; the sign must survive.
    EXPECT_EQ(bits(got.snap_grid_size), bits(want.snap_grid_size));
    EXPECT_EQ(bits(got.pre_snap_tolerance), bits(want.pre_snap_tolerance));
  }
}

// The error's line and column name a byte of the text, or the start of the
// line after a line feed at the point.
void expect_position_inside(const std::string& text, const JsonError& e) {
  // One line per line feed plus the first, so a text ending in a line feed has an empty last line
  // that an error may name.
  const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_GE(e.line, 1u);
  ASSERT_LE(e.line, lines) << e.to_string();
  size_t start = 0;
  // Walks to the start of the named line; since e.line was just bounded by the line count, each
  // find lands on a real line feed.
  for (size_t l = 1; l < e.line; ++l) start = text.find('\n', start) + 1;
  // The line ends at the next line feed or at the text's end; std::min turns npos into the text's
  // size.
  const size_t end = std::min(text.find('\n', start), text.size());
  EXPECT_LE(e.column, end - start) << e.to_string();
}

// Every cut-off valid text fails at its last byte: the reader never reads
// past the end and never reports success early.
TEST(OptionsFromJson, EveryTruncationFailsAtTheEnd) {
  const std::string texts[] = {obj({{"input_profile_id", R"("\ud83d\ude00")"}, {"x", R"([{"a": -1.5e3}])"}}),
                               "\n" + kDefaultsArray};
  for (const std::string& text : texts) {
    // n stops before text.size(), so every proper prefix is tried, the empty one included.
    for (size_t n = 0; n < text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      const auto result = PolygonizerOptions::from_json(cut);
      ASSERT_TRUE(std::holds_alternative<JsonError>(result)) << cut;
      const JsonError& e = std::get<JsonError>(result);
      // rfind with position 0 tests only for the prefix "EOF while parsing", accepting its value,
      // object, list and string forms.
      EXPECT_EQ(e.message.rfind("EOF while parsing", 0), 0u) << cut << " -> " << e.to_string();
      const size_t line_start = cut.rfind('\n') == std::string::npos ? 0 : cut.rfind('\n') + 1;
      EXPECT_EQ(e.line, 1 + static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'))) << cut;
      EXPECT_EQ(e.column, n - line_start) << cut;
    }
  }
}

// Any byte at any place of a valid text gives options or one error that
// points inside the text (run under the sanitizers by make test-sanitize).
TEST(OptionsFromJson, EverySingleByteChangeGivesOptionsOrAnErrorInsideTheText) {
  // A valid base mixing escapes, a nested unknown object, numbers, a quote inside a string and
  // null, so replacements hit every kind of token.
  const std::string base = obj({{"input_profile_id", R"("\u00e9\n")"}, {"x", R"({"a": [1, -2.5e-3, "\"", null]})"}});
  // Structural bytes, digits, escape and keyword letters, NUL, a line feed, and \x80, which cannot
  // begin a UTF-8 character.
  const char bytes[] = {'\0', '\n', ' ', '"', '\\', ',', ':', '[', ']', '{', '}', '-', '0', '9', 'e', 'u', 'n', '\x80'};
  for (size_t i = 0; i < base.size(); ++i) {
    for (char b : bytes) {
      std::string text = base;
      text[i] = b;
      const auto result = PolygonizerOptions::from_json(text);
      // A changed text may still read as options, whose value is not checked; only an error's
      // position is required to lie inside the text.
      if (const auto* e = std::get_if<JsonError>(&result)) expect_position_inside(text, *e);
    }
  }
}

}  // namespace

/*
 * Tests for importing and exporting Arrow C data interface schemas and arrays, for reading
 * GeoArrow line strings, for building polygon arrays, and for the adapter that turns Arrow input
 * into segments or polygonization results. Fixtures describe each input as a SchemaSpec and an
 * ArraySpec. make_schema and make_array turn these into raw C structs, and Imported passes them
 * through import_field and import_array while counting producer releases. Import tests check both
 * the refusal message and the release count after success or failure. Adapter tests feed imported
 * views to process_list_array, read_linestrings with process_linestring_array, or
 * polygonize_arrow, and compare segment endpoints or error debug strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>

#include "arrow/array.hpp"
#include "arrow/export.hpp"
#include "arrow/geoarrow.hpp"
#include "arrow/schema.hpp"
#include "arrow_api.hpp"
#include "arrow_fixtures.hpp"

using namespace tessark;
using namespace tessark::arrow;
using namespace fixtures;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Imports the raw schema built from spec and releases that raw schema before returning, so callers
// use the Field only after its source is gone. An import error is reported as a test failure.
Field field_of(const SchemaSpec& spec) {
  ArrowSchema schema;
  make_schema(spec, &schema);
  auto field = import_field(&schema);
  schema.release(&schema);
  if (auto* e = std::get_if<Error>(&field)) ADD_FAILURE() << e->message;
  return std::get<Field>(field);
}

// Runs the same import as field_of but returns the error message, or an empty string when the
// schema imports, so refusal tests can compare messages directly.
std::string field_error(const SchemaSpec& spec) {
  ArrowSchema schema;
  make_schema(spec, &schema);
  auto field = import_field(&schema);
  schema.release(&schema);
  return std::holds_alternative<Error>(field) ? std::get<Error>(field).message : "";
}

// Imports `input.array` against the type of `input.schema`; the producer's
// releases are counted into `releases`.
struct Imported {
  // Declared before data so that it is built from input.schema before the constructor body passes
  // field.type to import_array.
  Field field;
  // Starts as an empty Error and is replaced by the import result. Assigning Error{} later drops
  // the view, and with it this holder's share of the imported array.
  Result<ArrayData> data = Error{};
  // Incremented by the release callback that make_array installs. Tests read it to see when the
  // producer array was released.
  int releases = 0;

  explicit Imported(const Input& input) : field(field_of(input.schema)) {
    ArrowArray raw;
    // take_array hands raw to the import. The refusal tests expect the producer to be released
    // once even when import_array fails.
    make_array(input.array, &raw, &releases);
    data = import_array(take_array(&raw), field.type);
  }
  bool ok() const { return std::holds_alternative<ArrayData>(data); }
  const ArrayData& view() const { return std::get<ArrayData>(data); }
  std::string error() const { return ok() ? "" : std::get<Error>(data).message; }
};

// Nullable list schema named "lines" with a single child. Passing "+L" instead gives the
// large-list form with 64-bit offsets.
SchemaSpec list_of(SchemaSpec child, const char* format = "+l") {
  return SchemaSpec{format, "lines", ARROW_FLAG_NULLABLE, {}, {std::move(child)}};
}

// Nullable struct schema named "vertices", with one child per column.
SchemaSpec struct_of(std::vector<SchemaSpec> children) {
  return SchemaSpec{"+s", "vertices", ARROW_FLAG_NULLABLE, {}, std::move(children)};
}

// Extension metadata naming a GeoArrow line string. geoarrow_lines adds it when tagged, and
// read_linestrings refuses an otherwise valid layout that lacks it.
const std::vector<std::pair<std::string, std::string>> kLineStringTag{{"ARROW:extension:name",
                                                                       "geoarrow.linestring"}};

}  // namespace

// Each format string must parse to a type whose debug_string matches the text. The nested cases
// show nullability following the child's flag: ARROW_FLAG_NULLABLE gives true and 0 gives false.
// Field metadata is printed only when it is present.
TEST(ArrowSchema, FormatStringsParseToReadableTypes) {
  const struct {
    SchemaSpec spec;
    const char* text;
  } cases[] = {
      {{"g"}, "Float64"},
      {{"f"}, "Float32"},
      {{"i"}, "Int32"},
      {{"U"}, "LargeUtf8"},
      {{"w:16"}, "FixedSizeBinary(16)"},
      {{"d:10,2"}, "Decimal128(10, 2)"},
      {{"d:40,-3,256"}, "Decimal256(40, -3)"},
      {{"tsu:Europe/Paris"}, "Timestamp(Microsecond, \"Europe/Paris\")"},
      {{"tsn:"}, "Timestamp(Nanosecond)"},
      {{"ttm"}, "Time32(Millisecond)"},
      {{"tDs"}, "Duration(Second)"},
      {{"tin"}, "Interval(MonthDayNano)"},
      {list_of(float64_field("item")), R"(List(Field { name: "item", data_type: Float64, nullable: true }))"},
      {SchemaSpec{"+w:3", "", 0, {}, {SchemaSpec{"g", "xyz", 0, {}, {}}}},
       R"(FixedSizeList(Field { name: "xyz", data_type: Float64, nullable: false }, 3))"},
      {struct_of({float64_field("x"), SchemaSpec{"i", "id", 0, {{"k", "v"}}, {}}}),
       R"(Struct([Field { name: "x", data_type: Float64, nullable: true }, )"
       R"(Field { name: "id", data_type: Int32, nullable: false, metadata: {"k": "v"} }]))"},
  };
  // The format is streamed into the failure output so that a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(debug_string(field_of(c.spec).type), c.text) << c.spec.format;
}

// Unknown formats, a decimal without a scale or with an unsupported width, wrong child counts, and
// a map whose entries are not a two-field struct are each refused with a fixed message rather than
// parsed partially.
TEST(ArrowSchema, MalformedSchemasAreRefused) {
  const struct {
    SchemaSpec spec;
    const char* message;
  } cases[] = {
      {{""}, "unsupported format string \"\""},
      {{"q"}, "unsupported format string \"q\""},
      {{"+w:"}, "unsupported format string \"+w:\""},
      {{"w:-1"}, "unsupported format string \"w:-1\""},
      {{"d:10"}, "unsupported format string \"d:10\""},
      {{"d:10,2,100"}, "unsupported format string \"d:10,2,100\""},
      {{"tsx:"}, "unsupported format string \"tsx:\""},
      {{"+ud:0"}, "unsupported format string \"+ud:0\""},
      {{"+l"}, "format \"+l\" needs exactly one child, got 0"},
      {SchemaSpec{"g", "", 0, {}, {float64_field("x")}}, "format \"g\" takes no children, got 1"},
      {SchemaSpec{"+m", "", 0, {}, {float64_field("entries")}}, "map entries must be a struct of two fields"},
      {SchemaSpec{"g", std::string("\xff\xfe")}, "field name is not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(field_error(c.spec), c.message) << c.spec.format;
}

TEST(ArrowSchema, ReadsNameNullabilityAndMetadata) {
  // Flags 0 means not nullable. Metadata keys keep their values, including the extension name.
  Field f = field_of(SchemaSpec{"g", "value", 0, {{"a", "1"}, {"ARROW:extension:name", "geoarrow.linestring"}}, {}});
  EXPECT_EQ(f.name, "value");
  EXPECT_FALSE(f.nullable);
  EXPECT_EQ(f.metadata.at("a"), "1");
  EXPECT_EQ(f.metadata.at("ARROW:extension:name"), "geoarrow.linestring");
  EXPECT_EQ(field_of(SchemaSpec{"g", std::nullopt}).name, "");  // a null name reads as empty
}

TEST(ArrowSchema, StructuralFaultsAreErrorsNotCrashes) {
  // Each case below copies a valid schema and breaks one field. The copies share the original's
  // strings and callback and are never released themselves.
  EXPECT_FALSE(std::holds_alternative<Field>(import_field(nullptr)));

  ArrowSchema schema;
  make_schema(SchemaSpec{"g"}, &schema);
  ArrowSchema released = schema;
  released.release = nullptr;
  EXPECT_EQ(std::get<Error>(import_field(&released)).message, "schema has been released");
  ArrowSchema no_format = schema;
  no_format.format = nullptr;
  EXPECT_EQ(std::get<Error>(import_field(&no_format)).message, "schema has no format string");
  ArrowSchema dictionary = schema;
  dictionary.dictionary = &schema;
  EXPECT_EQ(std::get<Error>(import_field(&dictionary)).message, "dictionary-encoded fields are not supported");
  ArrowSchema bad_children = schema;
  bad_children.n_children = 2;
  EXPECT_EQ(std::get<Error>(import_field(&bad_children)).message, "schema children are malformed");

  // A schema that is its own child: refused by depth instead of recursing forever.
  ArrowSchema* self = &schema;
  // cyclic copies schema first, and self is then pointed at the copy, so cyclic's only child is
  // cyclic itself.
  ArrowSchema cyclic = schema;
  cyclic.format = "+l";
  cyclic.n_children = 1;
  cyclic.children = &self;
  self = &cyclic;
  EXPECT_EQ(std::get<Error>(import_field(&cyclic)).message, "schema nested too deeply");

  // Metadata with a negative text length.
  const int32_t bad_metadata[] = {1, -4};
  ArrowSchema with_metadata = schema;
  // The blob holds an entry count of 1 followed by a key length of -4, which import must reject
  // before reading any key text.
  with_metadata.metadata = reinterpret_cast<const char*>(bad_metadata);
  EXPECT_EQ(std::get<Error>(import_field(&with_metadata)).message, "malformed metadata entry");
  // Only the original is released, once. Releasing a copy as well would free the same buffers
  // twice.
  schema.release(&schema);
}

TEST(ArrowSchema, ExportedSchemaReadsBackAndReleasesEverything) {
  const DataType type = polygon_type();
  ArrowSchema out;
  // Filling out with a non-zero byte pattern means a field that export_schema leaves unset would
  // not pass as null or zero.
  std::memset(&out, 0xAB, sizeof out);
  // export_schema returns an empty optional on success.
  ASSERT_FALSE(export_schema(type, &out).has_value());
  EXPECT_STREQ(out.format, "+l");
  // The top-level polygon field has no name, no metadata and flags 0. Names start at the "rings"
  // child and go down to "vertices", "x" and "y".
  EXPECT_EQ(out.name, nullptr);
  EXPECT_EQ(out.metadata, nullptr);
  EXPECT_EQ(out.flags, 0);
  ASSERT_EQ(out.n_children, 1);
  const ArrowSchema& rings = *out.children[0];
  EXPECT_STREQ(rings.name, "rings");
  EXPECT_STREQ(rings.format, "+l");
  EXPECT_EQ(rings.flags, 0);
  const ArrowSchema& vertices = *rings.children[0];
  EXPECT_STREQ(vertices.name, "vertices");
  EXPECT_STREQ(vertices.format, "+s");
  ASSERT_EQ(vertices.n_children, 2);
  EXPECT_STREQ(vertices.children[0]->name, "x");
  EXPECT_STREQ(vertices.children[0]->format, "g");
  EXPECT_STREQ(vertices.children[1]->name, "y");

  auto back = import_field(&out);
  ASSERT_TRUE(std::holds_alternative<Field>(back));
  EXPECT_EQ(debug_string(std::get<Field>(back).type), debug_string(type));
  out.release(&out);
  // A null release after releasing marks the struct as released, as the C data interface requires.
  EXPECT_EQ(out.release, nullptr);

  // Every parsed type writes back to the format it came from, metadata kept.
  Field rich = field_of(struct_of({SchemaSpec{"tsm:UTC", "t", 0, {{"k", "v"}}, {}},
                                   SchemaSpec{"d:5,1,64"}, SchemaSpec{"+w:2", "p", 2, {}, {float64_field("xy")}}}));
  // The struct mixes a timestamp with a time zone and metadata, a decimal with an explicit 64-bit
  // width, and a fixed-size list with flags 2 (nullable). Each must come back identical after
  // export and re-import.
  ASSERT_FALSE(export_schema(rich.type, &out).has_value());
  EXPECT_EQ(debug_string(std::get<Field>(import_field(&out)).type), debug_string(rich.type));
  // A consumer may move a child out; the parent's release leaves it alone.
  ArrowSchema moved = *out.children[0];
  out.children[0]->release = nullptr;
  out.release(&out);
  EXPECT_STREQ(moved.format, "tsm:UTC");
  // The moved child is freed on its own, after the parent has already gone.
  moved.release(&moved);
}

TEST(ArrowImport, ValidArrayGivesViewAndReleasesOnce) {
  int releases = 0;
  {
    // Validity bits 1, 0, 1 make the middle entry null. It holds no vertices, so the offsets run
    // 0, 2, 2, 5 and the vertex child has 5 rows.
    Imported in(list_of_xy({{{0, 0}, {1, 0}}, {}, {{2, 2}, {3, 3}, {4, 4}}}, false, {1, 0, 1}));
    ASSERT_TRUE(in.ok()) << in.error();
    const ArrayData& list = in.view();
    EXPECT_EQ(list.length, 3);
    EXPECT_EQ(list.null_count, 1);
    EXPECT_TRUE(list.is_valid(0));
    EXPECT_FALSE(list.is_valid(1));
    EXPECT_EQ(std::vector<int32_t>(list.offsets32().begin(), list.offsets32().end()),
              (std::vector<int32_t>{0, 2, 2, 5}));
    // The path goes from the list to its struct child and then to the struct's first column, x.
    const auto xs = list.children[0].children[0].float64_values();
    EXPECT_EQ(xs.size(), 5u);
    EXPECT_EQ(xs[4], 4.0);
    EXPECT_EQ(in.releases, 0);  // still held by the view

    // Dropping in.data leaves releases at 0 and clearing copy brings it to 1. The producer array
    // lives as long as any parent or child view does.
    ArrayData copy = list.children[0];  // a child view keeps the whole array alive
    in.data = Error{};
    EXPECT_EQ(in.releases, 0);
    copy = ArrayData{};
    // Captured while in is still in scope, so the outer check sees the count that the views'
    // release produced.
    releases = in.releases;
  }
  EXPECT_EQ(releases, 1);
}

TEST(ArrowImport, StructOffsetShiftsItsChildren) {
  // struct<x, y> with offset 1 and length 2 over children of length 3.
  Input in{struct_of({float64_field("x"), float64_field("y")}),
           ArraySpec{2, 0, 1, {none()},
                     {ArraySpec{3, 0, 0, {none(), f64({10, 11, 12})}, {}},
                      ArraySpec{4, 0, 1, {none(), f64({0, 20, 21, 22})}, {}}}}};
  Imported imported(in);
  ASSERT_TRUE(imported.ok()) << imported.error();
  // x starts at struct offset 1 plus child offset 0, which is index 1, giving 11 and 12. y starts
  // at 1 + 1 = 2 in 0, 20, 21, 22, giving 21 and 22.
  const auto xs = imported.view().children[0].float64_values();
  const auto ys = imported.view().children[1].float64_values();
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_EQ(xs[0], 11);
  EXPECT_EQ(xs[1], 12);
  EXPECT_EQ(ys[0], 21);  // the child's own offset adds to the struct's
  EXPECT_EQ(ys[1], 22);
}

TEST(ArrowImport, MalformedArraysAreRefusedAndReleasedOnce) {
  // base has two entries of two vertices each, so its offsets are 0, 2, 4 over a vertex child of
  // length 4. In the cases, offsets 0, 2, 5 end past 4. With array offset 1 and length 2, the
  // entries read offsets 2, 4, 9, and 9 is checked against 4. Bits 1, 1 hold no nulls while
  // null_count claims 1.
  auto base = [] { return list_of_xy({{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}}); };
  // Reaches the x column: array, then list child (the vertex struct), then its first child.
  auto vertex_x = [](Input& in) -> ArraySpec& { return in.array.children[0].children[0]; };
  const struct {
    const char* name;
    std::function<void(Input&)> change;
    const char* message_part;
  } cases[] = {
      {"extra buffer", [](Input& in) { in.array.buffers.push_back(i32({0})); }, "expected 2 buffers, got 3"},
      {"missing child", [](Input& in) { in.array.children.clear(); }, "expected 1 children, got 0"},
      {"negative length", [](Input& in) { in.array.length = -1; }, "negative length or offset"},
      {"decreasing offsets", [](Input& in) { in.array.buffers[1] = i32({0, 3, 2}); }, "offsets decrease at entry 1"},
      {"negative first offset", [](Input& in) { in.array.buffers[1] = i32({-1, 2, 4}); }, "first offset is negative"},
      {"offset past child", [](Input& in) { in.array.buffers[1] = i32({0, 2, 5}); },
       "last offset 5 exceeds the child length 4"},
      {"array offset past offsets", [](Input& in) { in.array.offset = 1, in.array.buffers[1] = i32({0, 2, 4, 9}); },
       "last offset 9 exceeds the child length 4"},
      {"null count mismatch", [](Input& in) { in.array.buffers[0] = bits({1, 1}), in.array.null_count = 1; },
       "null count 1 does not match the validity bitmap (0 nulls)"},
      {"nulls without bitmap", [](Input& in) { in.array.null_count = 1; }, "no validity bitmap"},
      {"null offsets", [](Input& in) { in.array.buffers[1] = none(); }, "offsets buffer is null"},
      {"short struct child", [&](Input& in) { vertex_x(in).length = 3; }, "a child is shorter than the struct"},
      {"null values", [&](Input& in) { vertex_x(in).buffers[1] = none(); }, "values buffer is null"},
      {"misaligned values", [&](Input& in) { vertex_x(in).buffers[1].misalign = true; },
       "values buffer is not aligned"},
      {"misaligned offsets", [](Input& in) { in.array.buffers[1].misalign = true; }, "offsets buffer is not aligned"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh base, so mutations never leak between cases.
    Input in = base();
    c.change(in);
    int releases = 0;
    {
      Imported imported(in);
      EXPECT_FALSE(imported.ok()) << c.name;
      // Only a substring is matched, since the full message may carry a prefix naming the type
      // being imported.
      EXPECT_NE(imported.error().find(c.message_part), std::string::npos) << c.name << ": " << imported.error();
      releases = imported.releases;
    }
    // Even a refused import must release the producer exactly once.
    EXPECT_EQ(releases, 1) << c.name;
  }
}

TEST(ArrowImport, ReleasedArrayAndShortFixedSizeListAreRefused) {
  Field field = field_of(float64_field("v"));
  // A zero-initialized ArrowArray has a null release, which the C data interface treats as already
  // released.
  ArrowArray raw{};  // release is null: a released array
  EXPECT_EQ(std::get<Error>(import_array(take_array(&raw), field.type)).message,
            "invalid Float64 array: array has been released");

  // Two elements of fixed size 2 need 4 child values, but the child holds only 3.
  Input fsl{SchemaSpec{"+w:2", "v", 2, {}, {float64_field("xy")}},
            ArraySpec{2, 0, 0, {none()}, {ArraySpec{3, 0, 0, {none(), f64({1, 2, 3})}, {}}}}};
  Imported imported(fsl);
  EXPECT_NE(imported.error().find("child holds fewer than 2 values per element"), std::string::npos);
}

namespace {

// A GeoArrow line-string input: offsets over vertices given as one row of
// values per vertex (x, y[, z][, m]).
Input geoarrow_lines(const std::vector<std::vector<std::vector<double>>>& lines, bool interleaved,
                     std::vector<std::string> dims, bool tagged = true, bool large = false) {
  // For example, lines {{a, b}, {c}} give offsets 0, 2, 3 and n = 3. columns holds one vector per
  // dimension, and flat holds the same values row by row for the interleaved layout.
  const size_t d = dims.size();
  std::vector<int64_t> offsets{0};
  std::vector<std::vector<double>> columns(d);
  std::vector<double> flat;
  for (const auto& line : lines) {
    for (const auto& v : line) {
      for (size_t k = 0; k < d; ++k) columns[k].push_back(v[k]), flat.push_back(v[k]);
    }
    offsets.push_back(offsets.back() + static_cast<int64_t>(line.size()));
  }
  const int64_t n = offsets.back();
  ArraySpec vertices;
  SchemaSpec vertex_schema;
  // Interleaved layout: a "+w:d" fixed-size list whose single Float64 child is named by the joined
  // dimensions, for example "xyz" holding 9 values for 3 vertices.
  if (interleaved) {
    std::string name;
    for (const auto& s : dims) name += s;
    vertex_schema = SchemaSpec{"+w:" + std::to_string(d), "vertices", 0, {}, {SchemaSpec{"g", name, 0, {}, {}}}};
    vertices = ArraySpec{n, 0, 0, {none()}, {ArraySpec{n * static_cast<int64_t>(d), 0, 0, {none(), f64(flat)}, {}}}};
  } else {
    // Separated layout: a struct with one Float64 child of length n per dimension, in the order
    // given.
    vertex_schema = SchemaSpec{"+s", "vertices", 0, {}, {}};
    vertices = ArraySpec{n, 0, 0, {none()}, {}};
    for (size_t k = 0; k < d; ++k) {
      vertex_schema.children.push_back(SchemaSpec{"g", dims[k], 0, {}, {}});
      vertices.children.push_back(ArraySpec{n, 0, 0, {none(), f64(columns[k])}, {}});
    }
  }
  // large selects 64-bit offsets with format "+L". Otherwise the offsets are narrowed to int32 for
  // "+l".
  Buf offset_buffer = large ? i64(offsets) : i32(std::vector<int32_t>(offsets.begin(), offsets.end()));
  SchemaSpec schema{large ? "+L" : "+l", "geometry", ARROW_FLAG_NULLABLE, {}, {vertex_schema}};
  if (tagged) schema.metadata = kLineStringTag;
  // There is no validity bitmap and the null count is 0. Tests that need null lines set buffers[0]
  // and null_count afterwards.
  return Input{schema, ArraySpec{static_cast<int64_t>(lines.size()), 0, 0, {none(), offset_buffer}, {vertices}}};
}

// Flattens every line into (x, y) pairs, visiting vertex indices from start(i) up to end(i). The
// vertices of null lines are still listed.
std::vector<std::pair<double, double>> vertices_of(const LineStringView& view) {
  std::vector<std::pair<double, double>> out;
  for (int64_t i = 0; i < view.size(); ++i)
    for (int64_t k = view.start(i); k < view.end(i); ++k) out.emplace_back(view.x(k), view.y(k));
  return out;
}

}  // namespace

TEST(GeoArrowRead, AcceptsEveryNativeLineStringLayout) {
  // Each vertex row starts with x, y, so truncating the rows to 2, 3 or 4 values keeps the
  // expected pairs the same across all 16 combinations of layout, offset width and dimensions.
  const std::vector<std::vector<std::vector<double>>> lines{{{0, 1, 7, 8}, {2, 3, 7, 8}}, {{4, 5, 7, 8}}};
  const std::vector<std::pair<double, double>> expected{{0, 1}, {2, 3}, {4, 5}};
  const std::vector<std::vector<std::string>> dims{{"x", "y"}, {"x", "y", "z"}, {"x", "y", "m"}, {"x", "y", "z", "m"}};
  for (bool interleaved : {false, true}) {
    for (bool large : {false, true}) {
      for (const auto& d : dims) {
        std::vector<std::vector<std::vector<double>>> cut = lines;
        for (auto& line : cut)
          for (auto& v : line) v.resize(d.size());
        Imported in(geoarrow_lines(cut, interleaved, d, true, large));
        ASSERT_TRUE(in.ok()) << in.error();
        auto view = read_linestrings(in.view(), in.field);
        ASSERT_TRUE(view.has_value()) << d.size() << interleaved << large;
        EXPECT_EQ(vertices_of(*view), expected);
      }
    }
  }
}

TEST(GeoArrowRead, RefusesUntaggedFieldsAndOtherLayouts) {
  Imported untagged(geoarrow_lines({{{0, 0}, {1, 1}}}, false, {"x", "y"}, false));
  EXPECT_FALSE(read_linestrings(untagged.view(), untagged.field).has_value());

  // Refused dimension lists: swapped x and y, an unknown name, m before z, and x alone. Each gets
  // one all-zero vertex.
  const std::vector<std::vector<std::string>> wrong{{"y", "x"}, {"x", "y", "q"}, {"x", "y", "m", "z"}, {"x"}};
  for (const auto& d : wrong) {
    std::vector<std::vector<std::vector<double>>> lines{{std::vector<double>(d.size(), 0.0)}};
    Imported in(geoarrow_lines(lines, false, d));
    EXPECT_FALSE(read_linestrings(in.view(), in.field).has_value()) << d[0] << d.size();
  }
  // Five interleaved dimensions are refused even when x and y come first.
  Imported five(geoarrow_lines({{{0, 0, 0, 0, 0}}}, true, {"x", "y", "z", "m", "q"}));
  EXPECT_FALSE(read_linestrings(five.view(), five.field).has_value());

  // A tagged x/y list whose x column is Float32 imports fine as Arrow, but read_linestrings still
  // refuses it.
  Input floats = list_of_xy({{{0, 0}, {1, 1}}});
  floats.schema.metadata = kLineStringTag;
  floats.schema.children[0].children[0].format = "f";
  floats.array.children[0].children[0].buffers[1] = f32({0, 1});
  Imported f(floats);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_FALSE(read_linestrings(f.view(), f.field).has_value());
}

TEST(GeoArrowBuild, PolygonArrayOffsetsAndChildren) {
  auto square = [](double x0, double size) {
    return geom::Ring2D{{x0, 0}, {x0 + size, 0}, {x0 + size, size}, {x0, size}, {x0, 0}};
  };
  PolygonBuilder builder;
  // The first polygon is a 10-unit square with a 4-vertex hole, giving two rings of 5 and 4
  // vertices.
  builder.push({square(0, 10), {{{1, 1}, {2, 1}, {1, 2}, {1, 1}}}});
  builder.push({square(20, 1), {}});
  builder.push({{}, {square(0, 1)}});  // no exterior: no rings at all
  PolygonArray polygons = std::move(builder).finish();

  ArrowArray exported;
  export_array(std::move(polygons.array), &exported);
  const auto* polygon_offsets = static_cast<const int32_t*>(exported.buffers[1]);
  EXPECT_EQ(exported.length, 3);
  EXPECT_EQ(exported.buffers[0], nullptr);
  // Polygon 0 owns rings 0 and 1, polygon 1 owns ring 2, and the ringless third polygon repeats
  // offset 3.
  EXPECT_EQ(std::vector<int32_t>(polygon_offsets, polygon_offsets + 4), (std::vector<int32_t>{0, 2, 3, 3}));
  const ArrowArray& rings = *exported.children[0];
  const auto* ring_offsets = static_cast<const int32_t*>(rings.buffers[1]);
  // The ring sizes 5, 4 and 5 accumulate to offsets 0, 5, 9, 14.
  EXPECT_EQ(std::vector<int32_t>(ring_offsets, ring_offsets + 4), (std::vector<int32_t>{0, 5, 9, 14}));
  const ArrowArray& vertices = *rings.children[0];
  EXPECT_EQ(vertices.length, 14);
  EXPECT_EQ(vertices.n_buffers, 1);
  ASSERT_EQ(vertices.n_children, 2);
  // Vertices 9 to 13 are square(20, 1), so index 10 is its second vertex with x 21. Index 7 is the
  // hole's third vertex (1, 2), with y 2.
  EXPECT_EQ(static_cast<const double*>(vertices.children[0]->buffers[1])[10], 21.0);
  EXPECT_EQ(static_cast<const double*>(vertices.children[1]->buffers[1])[7], 2.0);

  // Our own importer accepts the export against the polygon type.
  const DataType type = polygon_type();
  // take_array moves exported into the importer, so it is not released separately here.
  auto back = import_array(take_array(&exported), type);
  ASSERT_TRUE(std::holds_alternative<ArrayData>(back)) << std::get<Error>(back).message;
  EXPECT_EQ(std::get<ArrayData>(back).children[0].children[0].length, 14);
}

TEST(GeoArrowBuild, EmptyResultIsOneZeroOffset) {
  // With no polygons the offsets buffer still holds a single 0 and the leaf values buffer is
  // non-null, so a reader of offsets[0] finds 0.
  PolygonArray polygons = PolygonBuilder().finish();
  ArrowArray exported;
  export_array(std::move(polygons.array), &exported);
  EXPECT_EQ(exported.length, 0);
  ASSERT_NE(exported.buffers[1], nullptr);
  EXPECT_EQ(static_cast<const int32_t*>(exported.buffers[1])[0], 0);
  EXPECT_NE(exported.children[0]->children[0]->children[0]->buffers[1], nullptr);
  // Releasing a child first (a consumer that moved it out) is allowed.
  ArrowArray rings = *exported.children[0];
  exported.children[0]->release = nullptr;
  exported.release(&exported);
  EXPECT_EQ(exported.release, nullptr);
  rings.release(&rings);
}

// ---- the adapter -------------------------------------------------------------

namespace {

struct Collected {
  // Empty when the list was processed without error.
  std::optional<PolygonizeError> error;
  std::vector<Line3D> segments;
};

Collected collect_list(const Input& input) {
  Imported in(input);
  EXPECT_TRUE(in.ok()) << in.error();
  Collected out;
  if (!in.ok()) return out;
  // The offset width must match the list type: LargeList uses int64_t offsets and every other list
  // uses int32_t.
  out.error = in.view().type->id == TypeId::LargeList ? process_list_array<int64_t>(in.view(), out.segments)
                                                      : process_list_array<int32_t>(in.view(), out.segments);
  return out;
}

// Returns "ok" for a PolygonArray, the error's debug text otherwise, and an empty string if the
// Arrow import itself failed.
std::string arrow_error_of(const Input& input) {
  Imported in(input);
  EXPECT_TRUE(in.ok()) << in.error();
  if (!in.ok()) return "";
  auto out = polygonize_arrow(in.view(), in.field, PolygonizerOptions::defaults());
  if (std::holds_alternative<PolygonArray>(out)) return "ok";
  return std::get<PolygonizeError>(out).debug_string();
}

// Also checks that every segment has z 0 and line id 0, since list input carries neither.
std::vector<std::pair<double, double>> starts_and_ends(const std::vector<Line3D>& segments) {
  std::vector<std::pair<double, double>> out;
  for (const Line3D& s : segments) {
    out.emplace_back(s.start.x, s.start.y);
    out.emplace_back(s.end.x, s.end.y);
    EXPECT_EQ(s.start.z, 0.0);
    EXPECT_EQ(s.line_id, 0u);
  }
  return out;
}

// Keeps list_of_xy's single entry of two vertices but replaces the vertex struct's columns with
// the given schemas. Each value buffer becomes a length-2 child.
Input with_columns(std::vector<SchemaSpec> columns, std::vector<Buf> values) {
  Input in = list_of_xy({{{0, 0}, {1, 1}}});
  in.schema.children[0].children = std::move(columns);
  auto& children = in.array.children[0].children;
  children.clear();
  for (Buf& b : values) children.push_back(ArraySpec{2, 0, 0, {none(), std::move(b)}, {}});
  return in;
}

}  // namespace

TEST(ArrowAdapter, ListEntriesBecomeSegmentsInOrder) {
  for (bool large : {false, true}) {
    // valid, null, one vertex, empty, valid
    Collected c = collect_list(list_of_xy({{{0, 0}, {1, 0}, {1, 1}}, {{5, 5}, {6, 6}}, {{kNaN, 0}}, {}, {{2, 2}, {3, 2}}},
                                          large, {1, 0, 1, 1, 1}));
    // The one-vertex entry holds a NaN yet raises no error: a lone vertex makes no segment, so its
    // coordinate is never checked. The three-vertex entry gives two segments that share (1, 0).
    ASSERT_FALSE(c.error.has_value()) << c.error->debug_string();
    EXPECT_EQ(starts_and_ends(c.segments),
              (std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {1, 0}, {1, 1}, {2, 2}, {3, 2}}));
  }
}

TEST(ArrowAdapter, ColumnsByNameElseByPosition) {
  // With columns a and b, x and y come by position, giving (1, 3) and (2, 4). With y and x named,
  // x is the second column, giving (3, 1) and (4, 2).
  Collected ab = collect_list(with_columns({float64_field("a"), float64_field("b")}, {f64({1, 2}), f64({3, 4})}));
  EXPECT_EQ(starts_and_ends(ab.segments), (std::vector<std::pair<double, double>>{{1, 3}, {2, 4}}));
  Collected yx = collect_list(with_columns({float64_field("y"), float64_field("x")}, {f64({1, 2}), f64({3, 4})}));
  EXPECT_EQ(starts_and_ends(yx.segments), (std::vector<std::pair<double, double>>{{3, 1}, {4, 2}}));
  // A single column "y" serves as x (first column) and y (by name).
  Collected y_only = collect_list(with_columns({float64_field("y")}, {f64({1, 2})}));
  EXPECT_EQ(starts_and_ends(y_only.segments), (std::vector<std::pair<double, double>>{{1, 1}, {2, 2}}));
}

TEST(ArrowAdapter, ListShapeAndTypeErrorsInOrder) {
  // The list's child is replaced by a bare Float64 column instead of a struct.
  Input float_values = list_of_xy({});
  float_values.schema.children[0] = float64_field("item");
  float_values.array.children[0] = ArraySpec{0, 0, 0, {none(), f64({})}, {}};

  const struct {
    Input input;
    const char* debug;
  } cases[] = {
      {float_values, R"(InvalidBufferShape { reason: "List values must be Struct" })"},
      {with_columns({}, {}), R"(InvalidBufferShape { reason: "Struct missing 'x' column" })"},
      {with_columns({float64_field("a")}, {f64({1, 2})}), R"(InvalidBufferShape { reason: "Struct missing 'y' column" })"},
      {with_columns({SchemaSpec{"f", "x"}, SchemaSpec{"i", "y"}}, {f32({1, 2}), i32({1, 2})}),
       R"(InvalidArgumentType { field: "x", expected: "Float64", actual: "Float32" })"},
      {with_columns({float64_field("x"), SchemaSpec{"l", "y"}}, {f64({1, 2}), i64({1, 2})}),
       R"(InvalidArgumentType { field: "y", expected: "Float64", actual: "Int64" })"},
      // Columns that are not named x/y: the list path, not the line-string reading.
      {with_columns({float64_field("a"), float64_field("b")}, {f64({0, 1}), f64({0, kNaN})}),
       R"(InvalidGeometry { reason: "NaN or Inf coordinates detected in list array" })"},
      {with_columns({float64_field("x"), float64_field("y"), float64_field("t")}, {f64({0, -INFINITY}), f64({0, 1}), f64({0, 1})}),
       R"(InvalidGeometry { reason: "NaN or Inf coordinates detected in list array" })"},
      // x/y structs are also a native line-string layout, read as such.
      {list_of_xy({{{0, 0}, {1, kNaN}}}, true),
       R"(InvalidGeometry { reason: "NaN or Inf coordinates detected in LineStringArray" })"},
  };
  // The cases fix the check order. With no columns, x is reported missing. With one unnamed
  // column, x falls back to position and y is missing. With Float32 x and Int32 y, only x is
  // reported. NaN and -inf checks run after the type checks.
  for (const auto& c : cases) EXPECT_EQ(arrow_error_of(c.input), c.debug);
}

TEST(ArrowAdapter, GeoArrowReadWithOrWithoutTheExtensionName) {
  // The NaN makes the error text tell which reading took the input.
  const std::vector<std::vector<std::vector<double>>> lines{{{0, 0, 9}, {kNaN, 0, 9}}};
  const char* line_string_nan = R"(InvalidGeometry { reason: "NaN or Inf coordinates detected in LineStringArray" })";
  // polygonize_arrow reads all three as line strings: tagged and separated, untagged and
  // interleaved, and tagged with another extension. read_linestrings alone refuses the untagged
  // one.
  Input tagged = geoarrow_lines(lines, false, {"x", "y", "z"});
  Input untagged = geoarrow_lines(lines, true, {"x", "y", "z"}, false);
  Input other_extension = geoarrow_lines(lines, false, {"x", "y", "z"}, false);
  other_extension.schema.metadata = {{"ARROW:extension:name", "geoarrow.multipoint"},
                                     {"ARROW:extension:metadata", "{}"}};
  for (const Input& input : {tagged, untagged, other_extension}) EXPECT_EQ(arrow_error_of(input), line_string_nan);

  // Alone in its line a NaN vertex makes no segment and is not checked.
  EXPECT_EQ(arrow_error_of(geoarrow_lines({{{kNaN, 1}}, {}}, true, {"x", "y"})), "ok");
}

TEST(ArrowAdapter, LineStringSegmentsDropZAndSkipNulls) {
  Input input = geoarrow_lines({{{0, 0, 5}, {1, 0, 5}}, {{7, 7, 5}, {8, 8, 5}}, {{2, 2, 5}, {3, 3, 5}}}, true,
                               {"x", "y", "z"});
  input.array.buffers[0] = bits({1, 0, 1});
  input.array.null_count = 1;
  Imported in(input);
  ASSERT_TRUE(in.ok()) << in.error();
  std::vector<Line3D> segments;
  EXPECT_FALSE(process_linestring_array(*read_linestrings(in.view(), in.field), segments).has_value());
  EXPECT_EQ(starts_and_ends(segments), (std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {2, 2}, {3, 3}}));
}

TEST(ArrowAdapter, NeitherLineStringsNorListIsAnArrowError) {
  // A plain Float64 column fits neither the line-string reading nor the list path. The error text
  // then carries the full field, metadata included.
  Input plain{SchemaSpec{"g", "values", 0, {{"k", "v"}}, {}}, ArraySpec{2, 0, 0, {none(), f64({1, 2})}, {}}};
  EXPECT_EQ(arrow_error_of(plain),
            R"(ArrowError("Failed to convert input array to LineStringArray and fallback failed. DataType: Float64, )"
            R"(Field: Field { name: \"values\", data_type: Float64, nullable: false, metadata: {\"k\": \"v\"} }."))");
}

TEST(ArrowAdapter, EmptyInputGivesEmptyPolygonArray) {
  // One entry is empty and the other is a null one-vertex line. Neither yields a segment, so the
  // result has length 0 and a single offset 0.
  Imported in(list_of_xy({{}, {{1, 1}}}, false, {0, 1}));
  auto out = polygonize_arrow(in.view(), in.field, PolygonizerOptions::defaults());
  ASSERT_TRUE(std::holds_alternative<PolygonArray>(out));
  const BuiltArray& array = std::get<PolygonArray>(out).array;
  EXPECT_EQ(array.length, 0);
  EXPECT_EQ(static_cast<const int32_t*>(array.buffers[1].data)[0], 0);
}

TEST(ArrowAdapter, PipelineFailuresComeBackAsTopologyFailure) {
  using Outcome = std::variant<PolygonizerResult, PolygonizeError>;
  const std::string panic_reason = R"(Polygonization error: Panic("A panic occurred in the tessark core."))";
  const struct {
    std::function<Outcome()> run;
    std::string reason;
    bool reported;
  } cases[] = {
      {[]() -> Outcome { throw InternalFailure("index out of range"); }, panic_reason, true},
      {[]() -> Outcome { throw std::length_error("vector"); }, panic_reason, true},
      {[]() -> Outcome { throw 42; }, panic_reason, true},
      {[]() -> Outcome { return PolygonizeError::invalid_geometry("x"); },
       R"(Polygonization error: InvalidGeometry { reason: "x" })", false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // stderr is captured around the call to check whether the guard reported an internal failure.
    Outcome out = guard_arrow_pipeline(c.run);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<PolygonizeError>(out));
    const PolygonizeError& e = std::get<PolygonizeError>(out);
    // Every outcome becomes error number 4, a topology failure. Any thrown value, even an int,
    // gets the same panic reason and is reported on stderr. A returned error is wrapped with its
    // own debug text and is not reported.
    EXPECT_EQ(e.number(), 4u) << e.debug_string();
    EXPECT_EQ(e.debug_string(), PolygonizeError::topology_failure(c.reason).debug_string());
    EXPECT_EQ(err.find("internal failure") != std::string::npos, c.reported) << err;
  }
  // bad_alloc is rethrown rather than converted, and a successful result passes through unchanged.
  EXPECT_THROW(guard_arrow_pipeline([]() -> Outcome { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_TRUE(std::holds_alternative<PolygonizerResult>(guard_arrow_pipeline([] { return Outcome{PolygonizerResult{}}; })));
}

// A small Arrow producer for tests: schemas and arrays built from literal
// specs, whose release callbacks free everything and count their calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tessark/tessark.h>

namespace fixtures {

struct SchemaSpec {
  std::string format;
  std::optional<std::string> name = std::string();
  int64_t flags = ARROW_FLAG_NULLABLE;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<SchemaSpec> children;
};

// One buffer: raw bytes, or a null pointer. `misalign` shifts the data by
// one byte from an aligned allocation.
struct Buf {
  std::vector<uint8_t> bytes;
  bool is_null = false;
  bool misalign = false;
};

Buf none();
Buf f64(std::vector<double> values);
Buf f32(std::vector<float> values);
Buf i32(std::vector<int32_t> values);
Buf i64(std::vector<int64_t> values);
Buf bits(std::vector<int> valid);  // validity bitmap, one entry per element

struct ArraySpec {
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<Buf> buffers;
  std::vector<ArraySpec> children;
};

// The producer's release callbacks count into `*releases` (root only) when
// the pointer is given.
void make_schema(const SchemaSpec& spec, ArrowSchema* out);
void make_array(const ArraySpec& spec, ArrowArray* out, int* releases = nullptr);

// Line strings as lists of x/y pairs.
using Line = std::vector<std::pair<double, double>>;

struct Input {
  SchemaSpec schema;
  ArraySpec array;
};

// list<struct<x: Float64, y: Float64>> (or large_list), with nulls where
// `valid` says 0.
Input list_of_xy(const std::vector<Line>& lines, bool large = false, std::vector<int> valid = {});

SchemaSpec float64_field(const std::string& name);

// An owner of producer structures for a test: releases what is still live.
struct Holder {
  ArrowArray array{};
  ArrowSchema schema{};
  int releases = 0;

  explicit Holder(const Input& input);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder();
  bool array_zeroed() const;
};

}  // namespace fixtures

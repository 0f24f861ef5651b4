#include "options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "options_json.hpp"

namespace tessark {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

using namespace json;

// --- records -----------------------------------------------------------------

struct RecordForm {
  std::string_view expecting;        // found where the record is expected
  std::string_view expecting_array;  // for an array form that is too short
  std::span<const std::string_view> fields;
  uint32_t optional_in_object = 0;  // one bit per field
  uint32_t default_in_array = 0;    // the array may end before these fields
};

// The object form: members in any order, unknown keys skipped, a repeated
// key fails once it has been read, absent required keys fail at the closing
// brace in field order. `pos` is on the brace.
template <class ReadField>
bool read_object(Reader& r, const RecordForm& form, ReadField& read_field) {
  ++r.pos;
  uint32_t seen = 0;
  for (bool first = true;; first = false) {
    int c = r.peek();
    if (c == '}') break;
    if (c < 0) return r.fail_peek(kEofObject);
    if (!first) {
      if (c != ',') return r.fail_peek(kExpectedCommaBrace);
      ++r.pos;
      c = r.peek();
      if (c == '}') return r.fail_peek(kTrailingComma);
      if (c < 0) return r.fail_peek(kEofValue);
    }
    if (c != '"') return r.fail_peek(kKeyMustBeString);
    if (!read_string(r, r.scratch)) return false;
    const auto it = std::find(form.fields.begin(), form.fields.end(), std::string_view(r.scratch));
    const size_t field = static_cast<size_t>(it - form.fields.begin());
    if (it != form.fields.end()) {
      if (seen & (1u << field)) return r.fail_here(concat({"duplicate field `", *it, "`"}));
      seen |= 1u << field;
    }
    if (!read_colon(r)) return false;
    if (!(it != form.fields.end() ? read_field(r, field) : skip_value(r))) return false;
  }
  ++r.pos;
  for (size_t i = 0; i < form.fields.size(); ++i) {
    const uint32_t bit = 1u << i;
    if (!(seen & bit) && !(form.optional_in_object & bit))
      return r.fail_here(concat({"missing field `", form.fields[i], "`"}));
  }
  return true;
}

// The array form: exactly the record's values in field order. `pos` is on
// the bracket.
template <class ReadField>
bool read_array(Reader& r, const RecordForm& form, ReadField& read_field) {
  ++r.pos;
  for (size_t i = 0; i < form.fields.size(); ++i) {
    int c = r.peek();
    if (c == ']') {
      if (form.default_in_array & (1u << i)) continue;
      return r.fail_peek(concat({"invalid length ", std::to_string(i), ", expected ", form.expecting_array}));
    }
    if (c < 0) return r.fail_peek(kEofList);
    if (i > 0) {
      if (c != ',') return r.fail_peek(kExpectedCommaBracket);
      ++r.pos;
      c = r.peek();
      if (c == ']') return r.fail_peek(kTrailingComma);
      if (c < 0) return r.fail_peek(kEofValue);
    }
    if (!read_field(r, i)) return false;
  }
  // Every field is read: only the closing bracket may follow.
  const int c = r.peek();
  if (c == ']') {
    ++r.pos;
    return true;
  }
  if (c < 0) return r.fail_peek(kEofList);
  if (c == ',') {
    ++r.pos;
    const int d = r.peek();
    if (d == ']') return r.fail_peek(kTrailingComma);
    if (d < 0) return r.fail_peek(kEofValue);
  }
  return r.fail_peek(kTrailingCharacters);
}

// `read_field(reader, field_index)` reads the value of one field.
template <class ReadField>
bool read_record(Reader& r, const RecordForm& form, ReadField&& read_field) {
  const int c = r.peek();
  if (c == '{') return read_object(r, form, read_field);
  if (c == '[') return read_array(r, form, read_field);
  if (c < 0) return r.fail_peek(kEofValue);
  return fail_invalid_type(r, form.expecting);
}

// --- enumerations -------------------------------------------------------------

struct EnumForm {
  std::span<const std::string_view> names;  // in declaration order
  std::string_view expected;                // the list for "unknown variant"
};

// A variant name; `pos` is on its opening quote.
template <class E>
bool read_variant_name(Reader& r, const EnumForm& form, E& out) {
  if (!read_string(r, r.scratch)) return false;
  const auto it = std::find(form.names.begin(), form.names.end(), std::string_view(r.scratch));
  if (it == form.names.end())
    return r.fail_here(concat({"unknown variant `", r.scratch, "`, expected ", form.expected}));
  out = static_cast<E>(it - form.names.begin());
  return true;
}

// `"Name"` or `{"Name": null}`.
template <class E>
bool read_enum(Reader& r, const EnumForm& form, E& out) {
  int c = r.peek();
  if (c == '"') return read_variant_name(r, form, out);
  if (c != '{') return r.fail_peek(c < 0 ? kEofValue : kExpectedValue);
  ++r.pos;
  c = r.peek();
  if (c < 0) return r.fail_peek(kEofObject);
  if (c != '"') return fail_invalid_type(r, "variant identifier");
  if (!read_variant_name(r, form, out) || !read_colon(r)) return false;
  c = r.peek();
  if (c < 0) return r.fail_peek(kEofValue);
  if (c != 'n') return fail_invalid_type(r, "unit");
  if (!read_literal(r, "null")) return false;
  c = r.peek();
  if (c == '}') {
    ++r.pos;
    return true;
  }
  if (c < 0) return r.fail_peek(kEofObject);
  return r.fail_here(kExpectedValue);  // the point is the byte before the stray one
}

// --- the options record ---------------------------------------------------------

constexpr std::array<std::string_view, 2> kSnapStrategyNames{"Grid", "GeosCompat"};
constexpr std::array<std::string_view, 2> kNodingBackendNames{"Snap", "Advanced"};
constexpr std::array<std::string_view, 3> kTouchPolicyNames{
    "AllowPointTouchDisallowEdgeShare", "TreatAnyTouchAsDisjoint", "AllowEdgeShare"};
const EnumForm kSnapStrategy{kSnapStrategyNames, "`Grid` or `GeosCompat`"};
const EnumForm kNodingBackend{kNodingBackendNames, "`Snap` or `Advanced`"};
const EnumForm kTouchPolicy{
    kTouchPolicyNames, "one of `AllowPointTouchDisallowEdgeShare`, `TreatAnyTouchAsDisjoint`, `AllowEdgeShare`"};

constexpr std::array<std::string_view, 11> kOptionsFields{
    "node_input", "snap_grid_size",  "pre_snap_tolerance", "extract_only_polygonal",
    "snap_strategy", "noding", "containment", "determinism", "diagnostics", "provenance", "input_profile_id"};
constexpr std::array<std::string_view, 1> kNodingFields{"backend"};
constexpr std::array<std::string_view, 1> kContainmentFields{"touch_policy"};
constexpr std::array<std::string_view, 3> kDeterminismFields{"canonical_sort", "canonical_ring_rotation",
                                                             "stable_tie_breaks"};
constexpr std::array<std::string_view, 2> kDiagnosticsFields{"enabled", "report_mode"};
constexpr std::array<std::string_view, 2> kProvenanceFields{"enabled", "include_boundary_line_ids"};

// pre_snap_tolerance (2) may be absent from an object and may be cut off an
// array; input_profile_id (10) may be absent from an object only.
const RecordForm kOptionsForm{"struct PolygonizerOptions", "struct PolygonizerOptions with 11 elements",
                              kOptionsFields, (1u << 2) | (1u << 10), 1u << 2};
const RecordForm kNodingForm{"struct NodingOptions", "struct NodingOptions with 1 element", kNodingFields};
const RecordForm kContainmentForm{"struct ContainmentOptions", "struct ContainmentOptions with 1 element",
                                  kContainmentFields};
const RecordForm kDeterminismForm{"struct DeterminismOptions", "struct DeterminismOptions with 3 elements",
                                  kDeterminismFields};
const RecordForm kDiagnosticsForm{"struct DiagnosticsOptions", "struct DiagnosticsOptions with 2 elements",
                                  kDiagnosticsFields};
const RecordForm kProvenanceForm{"struct ProvenanceOptions", "struct ProvenanceOptions with 2 elements",
                                 kProvenanceFields};

bool read_options(Reader& r, PolygonizerOptions& o) {
  return read_record(r, kOptionsForm, [&o](Reader& r, size_t field) {
    switch (field) {
      case 0: return read_bool(r, o.node_input);
      case 1: return read_f64(r, o.snap_grid_size);
      case 2: return read_f64(r, o.pre_snap_tolerance);
      case 3: return read_bool(r, o.extract_only_polygonal);
      case 4: return read_enum(r, kSnapStrategy, o.snap_strategy);
      case 5:
        return read_record(r, kNodingForm,
                           [&o](Reader& r, size_t) { return read_enum(r, kNodingBackend, o.noding.backend); });
      case 6:
        return read_record(r, kContainmentForm, [&o](Reader& r, size_t) {
          return read_enum(r, kTouchPolicy, o.containment.touch_policy);
        });
      case 7:
        return read_record(r, kDeterminismForm, [&o](Reader& r, size_t f) {
          DeterminismOptions& d = o.determinism;
          return read_bool(r, f == 0 ? d.canonical_sort : f == 1 ? d.canonical_ring_rotation : d.stable_tie_breaks);
        });
      case 8:
        return read_record(r, kDiagnosticsForm, [&o](Reader& r, size_t f) {
          return read_bool(r, f == 0 ? o.diagnostics.enabled : o.diagnostics.report_mode);
        });
      case 9:
        return read_record(r, kProvenanceForm, [&o](Reader& r, size_t f) {
          return read_bool(r, f == 0 ? o.provenance.enabled : o.provenance.include_boundary_line_ids);
        });
      default: return read_optional_string(r, o.input_profile_id);
    }
  });
}

}  // namespace

std::variant<PolygonizerOptions, JsonError> PolygonizerOptions::from_json(std::string_view text) {
  Reader r;
  r.text = text;
  PolygonizerOptions o;
  // The two keys that may be absent take these values; every other field is
  // overwritten, since a JSON text never falls back to the built-in defaults.
  o.pre_snap_tolerance = 0.0;
  o.input_profile_id.reset();
  if (!read_options(r, o)) return r.error();
  if (r.peek() >= 0) {
    r.fail_peek(kTrailingCharacters);
    return r.error();
  }
  return o;
}

}  // namespace tessark

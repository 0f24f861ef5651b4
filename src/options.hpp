// The configuration of one polygonization call, its built-in defaults and
// its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessark {

enum class SnapStrategy : uint8_t { Grid, GeosCompat };
enum class NodingBackend : uint8_t { Snap, Advanced };
enum class TouchPolicy : uint8_t {
  AllowPointTouchDisallowEdgeShare,
  TreatAnyTouchAsDisjoint,
  AllowEdgeShare,
};

struct NodingOptions {
  NodingBackend backend = NodingBackend::Snap;

  bool operator==(const NodingOptions&) const = default;
};

struct ContainmentOptions {
  TouchPolicy touch_policy = TouchPolicy::AllowPointTouchDisallowEdgeShare;

  bool operator==(const ContainmentOptions&) const = default;
};

struct DeterminismOptions {
  bool canonical_sort = true;
  bool canonical_ring_rotation = true;
  bool stable_tie_breaks = true;

  bool operator==(const DeterminismOptions&) const = default;
};

struct DiagnosticsOptions {
  bool enabled = false;
  bool report_mode = false;

  bool operator==(const DiagnosticsOptions&) const = default;
};

struct ProvenanceOptions {
  bool enabled = false;
  bool include_boundary_line_ids = false;

  bool operator==(const ProvenanceOptions&) const = default;
};

// A failure of the options JSON reader: message plus the 1-based line and the
// byte column of the point where reading stopped.
struct JsonError {
  std::string message;
  uint64_t line = 1;
  uint64_t column = 0;

  // "<message> at line L column C"
  std::string to_string() const;
};

// Field order is the declaration order of the JSON array form. The member
// initialisers are the built-in defaults shared by every front end.
struct PolygonizerOptions {
  bool node_input = false;
  double snap_grid_size = 1e-10;
  double pre_snap_tolerance = 0.0;
  bool extract_only_polygonal = false;
  SnapStrategy snap_strategy = SnapStrategy::Grid;
  NodingOptions noding;
  ContainmentOptions containment;
  DeterminismOptions determinism;
  DiagnosticsOptions diagnostics;
  ProvenanceOptions provenance;
  std::optional<std::string> input_profile_id;

  // The built-in defaults; every front end starts from them.
  static PolygonizerOptions defaults() { return PolygonizerOptions{}; }

  // Reads the options JSON text (object or array form). Never throws on bad
  // input: any byte sequence yields options or exactly one error.
  static std::variant<PolygonizerOptions, JsonError> from_json(std::string_view text);

  bool operator==(const PolygonizerOptions&) const = default;
};

}  // namespace tessark

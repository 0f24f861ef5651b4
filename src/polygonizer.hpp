// The pipeline object: options, segments and the planar graph of one run,
// and Polygonizer::polygonize, which turns segments into polygons.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "diagnostics.hpp"
#include "error.hpp"
#include "options.hpp"
#include "types.hpp"

namespace tessark {

struct PolygonizerResult {
  std::vector<Polygon3D> polygons;
  std::vector<std::vector<Coord3D>> dangles;        // two-point lines
  std::vector<std::vector<Coord3D>> cut_edges;      // always empty
  std::vector<std::vector<Coord3D>> invalid_rings;  // closed rings
  std::optional<PolygonizerDiagnostics> diagnostics;  // iff diagnostics.enabled
};

class Polygonizer {
 public:
  explicit Polygonizer(PolygonizerOptions options);

  // Appends segments in order and marks the graph out of date.
  void add_lines(std::span<const Line3D> lines);

  // Runs the pipeline. The error alternative is part of the contract but the
  // pipeline never produces it; a broken invariant throws InternalFailure.
  std::variant<PolygonizerResult, PolygonizeError> polygonize();

  const PolygonizerOptions& options() const { return options_; }
  const std::vector<Line3D>& lines() const { return lines_; }

 private:
  PolygonizerOptions options_;
  std::vector<Line3D> lines_;
  bool graph_dirty_ = false;
};

}  // namespace tessark

// The pipeline object: options, segments and the planar graph of one run,
// and Polygonizer::polygonize, which turns segments into polygons.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "diagnostics.hpp"
#include "error.hpp"
#include "graph/planar_graph.hpp"
#include "options.hpp"
#include "rings.hpp"
#include "types.hpp"

namespace tessark {

struct PolygonizerResult {
  std::vector<Polygon3D> polygons;
  std::vector<Ring3D> dangles;        // two-point lines
  std::vector<Ring3D> cut_edges;      // two-point lines, edges with one face on both sides
  std::vector<Ring3D> invalid_rings;  // closed rings
  std::optional<PolygonizerDiagnostics> diagnostics;  // iff diagnostics.enabled
};

// Empties `result`, freeing its polygons and lines on the worker pool (a
// result of a million rings holds millions of small blocks). Never throws.
void free_result(PolygonizerResult& result) noexcept;

class Polygonizer {
 public:
  explicit Polygonizer(PolygonizerOptions options);

  // Appends segments in order and marks the graph out of date. The list
  // form takes the caller's storage when nothing was added before. Adding
  // after polygonize throws InternalFailure: the earlier segments are gone.
  void add_lines(std::span<const Line3D> lines);
  void add_lines(std::vector<Line3D>&& lines);

  // Runs the pipeline. The error alternative is part of the contract but the
  // pipeline never produces it; a broken invariant throws InternalFailure.
  std::variant<PolygonizerResult, PolygonizeError> polygonize();

  const PolygonizerOptions& options() const { return options_; }
  // The segments added; empty after polygonize, which hands them over to
  // the graph (or the noder) rather than copying them.
  const std::vector<Line3D>& lines() const { return lines_; }
  const graph::PlanarGraph& graph() const { return graph_; }

  // Sorts traced rings by signed area into shells (> 0), holes (<= -1e-9)
  // and degenerate rings (non-finite or |area| < 1e-9), keeping ring order
  // and orientation. With `node_input`, shells and holes carry their graph
  // identity. Each ring's lists are moved out; the emptied records stay in
  // `rings` for the caller to drop (polygonize drops them on a worker while
  // the containment phase runs).
  static ClassifiedRings classify_rings(std::vector<graph::ExtractedRing>& rings, bool node_input);

 private:
  struct GraphBuild {
    std::vector<graph::ExtractedRing> rings;
    std::vector<Ring3D> dangles;
    std::vector<Ring3D> cut_edges;
  };

  void ingest_and_node(PolygonizerDiagnostics* diagnostics);
  std::vector<Line3D> node_segments(std::vector<Line3D> working, PolygonizerDiagnostics* diagnostics) const;
  GraphBuild build_graph_faces();

  graph::PlanarGraph graph_;
  PolygonizerOptions options_;
  std::vector<Line3D> lines_;
  bool graph_dirty_ = false;
  bool lines_handed_over_ = false;  // polygonize moved lines_ into the graph
};

}  // namespace tessark

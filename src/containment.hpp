// The containment phase: which shell takes which hole, invalid rings, final
// polygons and canonical order.
#pragma once

#include <vector>

#include "diagnostics.hpp"
#include "options.hpp"
#include "rings.hpp"
#include "types.hpp"

namespace tessark {

struct ContainmentPhaseResult {
  std::vector<Polygon3D> polygons;
  std::vector<std::vector<Coord3D>> invalid_rings;
};

// Runs the containment phase on the classified rings: containment forest,
// optional polygonal-only filter, hole assignment, invalid-ring processing,
// final polygons and, with canonical_sort, the canonical order (which also
// orders `dangles` and `cut_edges` in place). With `diagnostics` given, fills
// unassigned_hole_count/area and containment_stats.
ContainmentPhaseResult run_containment_phase(ClassifiedRings rings,
                                             std::vector<std::vector<Coord3D>>& dangles,
                                             std::vector<std::vector<Coord3D>>& cut_edges,
                                             const PolygonizerOptions& options,
                                             PolygonizerDiagnostics* diagnostics);

}  // namespace tessark

// The steps of the containment phase, from classified rings to the final,
// ordered polygons. run_containment_phase (declared in containment.hpp) runs
// them in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containment.hpp"
#include "diagnostics.hpp"
#include "options.hpp"
#include "rings.hpp"
#include "types.hpp"

namespace tessark {

// Per shell, in shell order: the attached hole rings and their line ids, in
// the order of the holes list; and the holes no shell took.
struct Topology {
  std::vector<ScalableVector<Ring3D>> hole_rings;
  std::vector<ScalableVector<LineIds>> hole_ids;
  uint64_t unassigned_hole_count = 0;
  double unassigned_hole_area = 0.0;  // sum of |area|
};

// Adds every counter of `from` to `into`; the per-shell maximum takes the
// larger value.
void add_stats(ContainmentStats& into, const ContainmentStats& from);

// Builds the forest over `shells` for assigning `holes` (it prepares only the
// shells some hole can take as its parent, and with few holes builds nothing
// when there is none);
// with extract_only_polygonal, the forest prepares every shell for the
// polygonal-only filter and, when the filter drops a shell, `shells` is
// filtered and the forest rebuilt (the replaced forest's counters are folded
// first). Counts into `stats` when given.
ContainmentForest build_containment_forest(ShellSet& shells, std::span<const ClassifiedRing> holes,
                                           const PolygonizerOptions& options, ContainmentStats* stats);

// One hole-assignment task per hole on the worker pool, then the attachment
// of each hole to its parent in hole order. Holes without a parent are
// counted and left where they are; the attached ones' rings and ids are
// moved out, and the emptied records stay in `holes` for the caller to drop.
Topology establish_topology(const ContainmentForest& forest, std::span<const Polygon3D> shells,
                            std::vector<ClassifiedRing>& holes, TouchPolicy policy, ContainmentStats* stats);

// The degenerate rings to report: finite rings that contain no shell and no
// smaller reported ring, by ascending envelope area, then every ring with a
// non-finite x or y, in input order.
std::vector<Ring3D> process_invalid_rings(std::vector<Polygon3D> degenerate, std::span<const Polygon3D> shells);

// One polygon per shell with its holes: rings rotated (canonical_ring_rotation),
// holes ordered (canonical_sort), provenance attached, and polygons whose net
// area is not above 1e-6 dropped. Output in shell order, or with
// canonical_sort in the canonical order (order_polygons).
std::vector<Polygon3D> construct_final_polygons(std::vector<Polygon3D> shells, Topology topology,
                                                const PolygonizerOptions& options);

}  // namespace tessark

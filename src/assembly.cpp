#include "assembly.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "canonical.hpp"
#include "error.hpp"
#include "geom/relate.hpp"
#include "index.hpp"
#include "utils/parallel.hpp"

namespace tessark {

void add_stats(ContainmentStats& into, const ContainmentStats& from) {
  into.prepared_shells += from.prepared_shells;
  into.envelope_candidates += from.envelope_candidates;
  into.area_rejections += from.area_rejections;
  into.point_in_ring_calls += from.point_in_ring_calls;
  into.max_point_in_ring_calls_per_shell =
      std::max(into.max_point_in_ring_calls_per_shell, from.max_point_in_ring_calls_per_shell);
  into.shells_with_64_plus_point_in_ring_calls += from.shells_with_64_plus_point_in_ring_calls;
  into.shared_edge_checks += from.shared_edge_checks;
  into.shared_edge_pair_checks += from.shared_edge_pair_checks;
  into.graph_edge_key_checks += from.graph_edge_key_checks;
  into.shared_vertex_checks += from.shared_vertex_checks;
  into.shared_vertex_pair_checks += from.shared_vertex_pair_checks;
  into.graph_vertex_id_checks += from.graph_vertex_id_checks;
}

// ---------------------------------------------------------------------------
// Forest and polygonal-only filter

ContainmentForest build_containment_forest(ShellSet& shells, std::span<const ClassifiedRing> holes,
                                           const PolygonizerOptions& options, ContainmentStats* stats) {
  if (!options.extract_only_polygonal) {
    ContainmentForest forest = ContainmentForest::new_for_holes(shells, holes);
    if (stats) stats->prepared_shells += forest.size();
    return forest;
  }

  ContainmentForest forest = ContainmentForest::new_with_graph_ids(shells.polygons, shells.identities);
  if (stats) stats->prepared_shells += forest.size();
  ContainmentStats filter_stats;
  const std::vector<bool> keep =
      forest.filter_polygonal_impl(shells.polygons, options.containment.touch_policy, stats ? &filter_stats : nullptr);
  if (stats) add_stats(*stats, filter_stats);
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return forest;

  if (stats) forest.fold_counters(*stats);
  ShellSet kept;
  for (size_t k = 0; k < keep.size(); ++k)
    if (keep[k])
      kept.add({std::move(shells.polygons[k]),
                shells.identities.empty() ? std::nullopt : std::move(shells.identities[k])});
  shells = std::move(kept);
  forest = ContainmentForest::new_for_holes(shells.polygons, shells.identities, holes);
  if (stats) stats->prepared_shells += forest.size();
  return forest;
}

// ---------------------------------------------------------------------------
// Hole assignment

Topology establish_topology(const ContainmentForest& forest, std::span<const Polygon3D> shells,
                            std::vector<ClassifiedRing>& holes, TouchPolicy policy, ContainmentStats* stats) {
  // Tasks share the forest read-only (apart from its counters and build-once
  // cells) and count into their own records; results land in hole order.
  // The records exist only when counting. The per-shell lists are made
  // meanwhile, on tasks of their own.
  //
  // With few holes, or with one worker, the lists are then filled in hole
  // order here (one pass reading the holes in order costs less than sorting
  // them by parent: on the grid of a million segments about 12 against 17
  // ms). With many, the holes are counted per shell as they are decided; a
  // shell's only hole is moved into its lists on the pool straight away, in
  // a pass over the holes in order, and the holes of shells with several
  // are sorted by (parent, hole) on the pool and filled shell by shell, so
  // that each shell's holes come together in hole order.
  const bool few = holes.size() < 4096 || parallel::worker_count() == 1;
  std::vector<std::optional<uint64_t>> parents(holes.size());
  std::vector<ContainmentStats> task_stats(stats ? holes.size() : 0);
  std::vector<uint32_t> holes_of(few ? 0 : shells.size(), 0);  // holes per shell
  const auto decide = [&](size_t h) {
    ContainmentStats* counts = stats ? &task_stats[h] : nullptr;
    parents[h] = forest.has_hole_candidates()
                     ? forest.assign_hole(h, holes[h].polygon, holes[h].identity, shells, policy, counts)
                     : forest.assign_hole_impl(holes[h].polygon, holes[h].identity, shells, policy, counts);
    if (!few && parents[h] && *parents[h] < holes_of.size())
      std::atomic_ref<uint32_t>(holes_of[*parents[h]]).fetch_add(1, std::memory_order_relaxed);
  };
  // A hole's candidates lie anywhere in memory: what deciding it reads is
  // fetched a few holes ahead, in two steps, since the first loads lead to
  // the next (on the grid of a million segments a third less time).
  constexpr size_t kAhead = 8;
  const bool ahead = forest.has_hole_candidates();
  Topology topology;
  parallel::invoke([&] { parallel::resize_filled(topology.hole_rings, shells.size()); },
                   [&] { parallel::resize_filled(topology.hole_ids, shells.size()); },
                   [&] {
                     parallel::for_range(holes.size(), [&](size_t b, size_t e) {
                       for (size_t h = b; h < e; ++h) {
                         if (ahead && h + kAhead < e)
                           forest.prefetch_hole(h + kAhead, 0, holes[h + kAhead].polygon, shells);
                         if (ahead && h + kAhead / 2 < e)
                           forest.prefetch_hole(h + kAhead / 2, 1, holes[h + kAhead / 2].polygon, shells);
                         decide(h);
                       }
                     }, 8);
                   });
  if (stats)
    for (const ContainmentStats& s : task_stats) add_stats(*stats, s);

  // The lists are filled in hole order, so in the order of no shell: each
  // hole's lists are fetched a few holes ahead.
  const auto fetch_lists = [&](size_t h) {
    if (h >= holes.size() || !parents[h] || *parents[h] >= shells.size()) return;
    __builtin_prefetch(&topology.hole_rings[*parents[h]], 1);
    __builtin_prefetch(&topology.hole_ids[*parents[h]], 1);
    if (!few) __builtin_prefetch(&holes_of[*parents[h]]);
  };
  if (few) {
    for (size_t h = 0; h < holes.size(); ++h) {
      fetch_lists(h + kAhead);
      if (const std::optional<uint64_t> parent = parents[h]) {
        invariant(*parent < shells.size(), "hole assignment: parent index out of range");
        topology.hole_rings[*parent].push_back(std::move(holes[h].polygon.exterior));
        topology.hole_ids[*parent].push_back(std::move(holes[h].polygon.exterior_line_ids));
      } else {
        topology.unassigned_hole_count += 1;
        topology.unassigned_hole_area += std::abs(ring_area(holes[h].polygon.exterior));
      }
    }
    return topology;
  }

  // The holes left to sort: those of shells with several, and those without
  // a shell, which sort last (in hole order).
  struct Attached {
    uint64_t parent, hole;
  };
  constexpr uint64_t kNoParent = ~uint64_t{0};
  std::vector<Attached> attached;
  parallel::concat_chunks(holes.size(), size_t{1} << 12, attached, [&](size_t b, size_t e, std::vector<Attached>& part) {
    for (size_t h = b; h < e; ++h) {
      fetch_lists(h + kAhead);
      if (!parents[h]) {
        part.push_back({kNoParent, h});
        continue;
      }
      invariant(*parents[h] < shells.size(), "hole assignment: parent index out of range");
      if (holes_of[*parents[h]] > 1) {
        part.push_back({*parents[h], h});
      } else {  // the shell's only hole
        Polygon3D& hole = holes[h].polygon;
        topology.hole_rings[*parents[h]].push_back(std::move(hole.exterior));
        topology.hole_ids[*parents[h]].push_back(std::move(hole.exterior_line_ids));
      }
    }
  });
  std::vector<Attached> scratch(attached.size());
  parallel::sort_by_key(
      attached.data(), scratch.data(), attached.size(), [](const Attached& a) { return a.parent; },
      [](const Attached& a, const Attached& b) { return a.parent != b.parent ? a.parent < b.parent : a.hole < b.hole; });
  size_t count = attached.size();
  while (count > 0 && attached[count - 1].parent == kNoParent) --count;
  topology.unassigned_hole_count = attached.size() - count;
  for (size_t i = count; i < attached.size(); ++i)
    topology.unassigned_hole_area += std::abs(ring_area(holes[attached[i].hole].polygon.exterior));
  // Each run of one parent is filled by the task that holds its first entry.
  parallel::for_each_index(count, [&](size_t i) {
    if (i > 0 && attached[i - 1].parent == attached[i].parent) return;
    size_t end = i + 1;
    while (end < count && attached[end].parent == attached[i].parent) ++end;
    ScalableVector<Ring3D>& rings = topology.hole_rings[attached[i].parent];
    ScalableVector<LineIds>& ids = topology.hole_ids[attached[i].parent];
    rings.reserve(end - i);
    ids.reserve(end - i);
    for (size_t j = i; j < end; ++j) {
      Polygon3D& hole = holes[attached[j].hole].polygon;
      rings.push_back(std::move(hole.exterior));
      ids.push_back(std::move(hole.exterior_line_ids));
    }
  }, 1024);
  return topology;
}

// ---------------------------------------------------------------------------
// Invalid rings

namespace {

bool has_non_finite_xy(const Ring3D& ring) {
  return std::any_of(ring.begin(), ring.end(),
                     [](const Coord3D& c) { return !std::isfinite(c.x) || !std::isfinite(c.y); });
}

bool rect_within(const geom::Rect& inner, const geom::Rect& outer) {
  return outer.min_x <= inner.min_x && outer.min_y <= inner.min_y && outer.max_x >= inner.max_x &&
         outer.max_y >= inner.max_y;
}

// A 2-D polygon with its envelope (none for an empty ring).
struct Relatable {
  geom::Polygon2D polygon;
  std::optional<geom::Rect> envelope;
};

// Whether `candidate` contains `other` (T*****FF*). A polygon contained in
// another lies inside its envelope, so the envelopes decide most pairs
// without computing a matrix.
bool candidate_contains(const Relatable& candidate, const Relatable& other) {
  if (!candidate.envelope || !other.envelope || !rect_within(*other.envelope, *candidate.envelope)) return false;
  return geom::relate_contains(candidate.polygon, other.polygon);
}

}  // namespace

std::vector<Ring3D> process_invalid_rings(std::vector<Polygon3D> degenerate, std::span<const Polygon3D> shells) {
  std::vector<Ring3D> out;
  if (degenerate.empty()) return out;
  std::vector<Relatable> shells_2d;
  shells_2d.reserve(shells.size());
  for (const Polygon3D& s : shells) shells_2d.push_back({s.to_polygon_2d(), ring_envelope(s.exterior)});

  std::vector<Polygon3D> candidates, non_finite;
  std::vector<SortKey> keys;
  for (Polygon3D& ring : degenerate) {
    if (has_non_finite_xy(ring.exterior)) {
      non_finite.push_back(std::move(ring));
      continue;
    }
    const geom::Rect e = ring_envelope(ring.exterior).value_or(geom::Rect{});
    keys.push_back({ascending_key((e.max_x - e.min_x) * (e.max_y - e.min_y)), 0, 0, 0});
    candidates.push_back(std::move(ring));
  }
  apply_key_order(candidates, keys);

  // A candidate can contain only rings whose envelopes lie within its own,
  // so both searches go through an envelope index: the shells' is built
  // once, the accepted rings' grows with each acceptance.
  std::vector<IndexedEnvelope> shell_entries;
  for (size_t k = 0; k < shells_2d.size(); ++k)
    if (shells_2d[k].envelope) shell_entries.push_back({*shells_2d[k].envelope, k});
  const RStarBackend shell_index(shell_entries);
  RStarBackend accepted_index;

  struct RingPair {
    Polygon3D polygon;
    Relatable polygon_2d;
  };
  std::vector<RingPair> accepted;
  std::vector<IndexedEnvelope> found;
  // Whether the candidate contains one of the rings that `index` finds
  // within its envelope.
  const auto contains_one = [&](const Relatable& c2d, const RStarBackend& index, auto&& ring_2d) {
    index.locate_within_envelope(*c2d.envelope, found);
    return std::any_of(found.begin(), found.end(),
                       [&](const IndexedEnvelope& e) { return candidate_contains(c2d, ring_2d(e.index)); });
  };
  for (Polygon3D& candidate : candidates) {
    Relatable c2d{candidate.to_polygon_2d(), ring_envelope(candidate.exterior)};
    const bool contains_any =
        c2d.envelope &&
        (contains_one(c2d, accepted_index, [&](uint64_t k) -> const Relatable& { return accepted[k].polygon_2d; }) ||
         contains_one(c2d, shell_index, [&](uint64_t k) -> const Relatable& { return shells_2d[k]; }));
    if (contains_any) continue;
    if (c2d.envelope) accepted_index.insert({*c2d.envelope, accepted.size()});
    accepted.push_back({std::move(candidate), std::move(c2d)});
  }

  out.reserve(accepted.size() + non_finite.size());
  for (RingPair& a : accepted) out.push_back(std::move(a.polygon.exterior));
  for (Polygon3D& r : non_finite) out.push_back(std::move(r.exterior));
  return out;
}

// ---------------------------------------------------------------------------
// Final polygons

namespace {

PolygonProvenance make_provenance(const Polygon3D& polygon, const PolygonizerOptions& options) {
  PolygonProvenance p;
  if (options.provenance.include_boundary_line_ids) {
    auto add = [&](const LineIds& ids) {
      for (uint32_t id : ids)
        if (id != 0) p.boundary_line_ids.push_back(id);
    };
    add(polygon.exterior_line_ids);
    for (const LineIds& ids : polygon.interior_line_ids) add(ids);
    std::sort(p.boundary_line_ids.begin(), p.boundary_line_ids.end());
    p.boundary_line_ids.erase(std::unique(p.boundary_line_ids.begin(), p.boundary_line_ids.end()),
                              p.boundary_line_ids.end());
  }
  p.input_profile_id = options.input_profile_id;
  return p;
}

}  // namespace

std::vector<Polygon3D> construct_final_polygons(std::vector<Polygon3D> shells, Topology topology,
                                                const PolygonizerOptions& options) {
  invariant(topology.hole_rings.size() == shells.size() && topology.hole_ids.size() == shells.size(),
            "final polygons: one hole list per shell");
  const DeterminismOptions& det = options.determinism;
  // Each polygon is finished in its own slot on the worker pool, where it
  // also gets its key of the canonical order while its rings are in cache.
  // Both lists are written for every polygon (keys for the kept ones only,
  // and only those are read), so their storage is mapped on the pool and
  // not zeroed.
  parallel::Buffer<uint8_t> kept;
  parallel::Buffer<SortKey> keys;
  parallel::resize_for_overwrite(kept, shells.size());
  parallel::resize_for_overwrite(keys, det.canonical_sort ? shells.size() : 0);
  parallel::for_each_index(shells.size(), [&](size_t k) {
    Polygon3D& polygon = shells[k];
    polygon.interiors = std::move(topology.hole_rings[k]);
    polygon.interior_line_ids = std::move(topology.hole_ids[k]);
    invariant(polygon.interior_line_ids.size() == polygon.interiors.size(), "final polygons: one id list per hole");

    if (det.canonical_ring_rotation) {
      canonicalize_ring(polygon.exterior, &polygon.exterior_line_ids);
      for (size_t h = 0; h < polygon.interiors.size(); ++h)
        canonicalize_ring(polygon.interiors[h], &polygon.interior_line_ids[h]);
    }
    if (det.canonical_sort && polygon.interiors.size() >= 2) {
      std::vector<SortKey> hole_keys;
      hole_keys.reserve(polygon.interiors.size());
      for (const Ring3D& hole : polygon.interiors) {
        SortKey key{descending_key(std::abs(ring_area(hole))), 0, 0, 0};
        if (det.stable_tie_breaks) {
          const geom::Rect e = ring_envelope(hole).value_or(geom::Rect{});
          key[1] = ascending_key(e.min_x);
          key[2] = ascending_key(e.min_y);
          key[3] = hole.size();
        }
        hole_keys.push_back(key);
      }
      const std::vector<size_t> order = order_by_keys(hole_keys);
      apply_order(polygon.interiors, order);
      apply_order(polygon.interior_line_ids, order);
    }
    if (options.provenance.enabled)
      polygon.provenance = make_provenance(polygon, options);
    else
      polygon.provenance.reset();

    // Net area after rotation and hole order; a NaN net fails the test.
    // The exterior's |area| is also the first word of the polygon's key.
    const double exterior_area = std::abs(ring_area(polygon.exterior));
    double net = exterior_area;
    for (const Ring3D& hole : polygon.interiors) net -= std::abs(ring_area(hole));
    kept[k] = net > 1e-6;
    if (det.canonical_sort && kept[k]) keys[k] = polygon_key(polygon, exterior_area, det.stable_tie_breaks);
  }, 64);

  // The emptied hole lists (two records per shell) are dropped on a worker
  // while the kept polygons are put in order.
  parallel::invoke(
      [&] {
        std::vector<ScalableVector<Ring3D>>().swap(topology.hole_rings);
        std::vector<ScalableVector<LineIds>>().swap(topology.hole_ids);
      },
      [&] {
        // The kept polygons close ranks (few are dropped), then take the
        // canonical order; ties of the key are broken by position among the
        // kept ones, as order_polygons would on the list in shell order.
        // The polygons before the first dropped one (found on the pool)
        // stay where they are.
        const size_t first_dropped = parallel::reduce_chunks(
            shells.size(), size_t{1} << 14, shells.size(),
            [&](size_t& first, size_t k) { first = kept[k] || first < k ? first : k; },
            [](size_t a, size_t b) { return std::min(a, b); });
        size_t count = first_dropped;
        for (size_t k = first_dropped; k < shells.size(); ++k) {
          if (!kept[k]) continue;
          if (count != k) {
            shells[count] = std::move(shells[k]);
            if (det.canonical_sort) keys[count] = keys[k];
          }
          ++count;
        }
        shells.resize(count);
        if (det.canonical_sort && count >= 2) {
          keys.resize(count);
          apply_key_order(shells, keys);
        }
      });
  return shells;
}

// ---------------------------------------------------------------------------
// The phase

ContainmentPhaseResult run_containment_phase(ClassifiedRings rings, std::vector<Ring3D>& dangles,
                                             std::vector<Ring3D>& cut_edges,
                                             const PolygonizerOptions& options, PolygonizerDiagnostics* diagnostics) {
  ContainmentStats stats;
  ContainmentStats* counting = diagnostics ? &stats : nullptr;
  ShellSet& shells = rings.shells;
  std::optional<ContainmentForest> forest(build_containment_forest(shells, rings.holes, options, counting));
  Topology topology =
      establish_topology(*forest, shells.polygons, rings.holes, options.containment.touch_policy, counting);
  // The counters are read just before the forest is released.
  if (counting && forest->size() > 0) forest->fold_counters(stats);

  const uint64_t unassigned_count = topology.unassigned_hole_count;
  const double unassigned_area = topology.unassigned_hole_area;

  ContainmentPhaseResult result;
  const auto release = [&] {
    forest.reset();
    shells.identities.clear();
    std::vector<ClassifiedRing>().swap(rings.holes);
  };
  const auto finish = [&] {
    result.invalid_rings = process_invalid_rings(std::move(rings.degenerate), shells.polygons);
    result.polygons = construct_final_polygons(std::move(shells.polygons), std::move(topology), options);
  };
  // The forest (a few allocations per shell), the identities and the
  // emptied hole records are released while the invalid rings and the final
  // polygons are made; neither reads them. With one worker the two run one
  // after the other anyway: the release goes first, so that the final
  // polygons' buffers are made from the memory it gives back rather than
  // from fresh pages (on a grid of a million segments their loop then takes
  // about a third less).
  if (parallel::worker_count() == 1) {
    release();
    finish();
  } else {
    parallel::invoke(release, finish);
  }
  // The final polygons come in the canonical order already.
  if (options.determinism.canonical_sort)
    order_lines_and_rings(dangles, cut_edges, result.invalid_rings, options.determinism);

  if (diagnostics) {
    diagnostics->unassigned_hole_count = unassigned_count;
    diagnostics->unassigned_hole_area = unassigned_area;
    diagnostics->containment_stats = stats;
  }
  return result;
}

}  // namespace tessark

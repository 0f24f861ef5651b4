#include "containment.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "error.hpp"
#include "rings.hpp"
#include "utils/parallel.hpp"
#include "utils/per_thread.hpp"

namespace tessark {

namespace {

// Holes are assigned by the thousand from the worker pool: each thread keeps
// its crossing-test ring and candidate list from hole to hole.
struct HoleScratch {
  SimdRing ring;
  std::vector<IndexedEnvelope> candidates;
};
PerThread<HoleScratch> hole_scratch;

}  // namespace

// ---------------------------------------------------------------------------
// PreparedRing

std::optional<geom::Rect> ring_envelope(std::span<const Coord3D> ring) {
  if (ring.empty()) return std::nullopt;
  geom::Rect r{ring[0].x, ring[0].y, ring[0].x, ring[0].y};
  for (const Coord3D& c : ring) {
    if (c.x < r.min_x) r.min_x = c.x;
    if (c.y < r.min_y) r.min_y = c.y;
    if (c.x > r.max_x) r.max_x = c.x;
    if (c.y > r.max_y) r.max_y = c.y;
  }
  return r;
}

PreparedRing::PreparedRing(std::span<const Coord3D> ring, std::optional<RingGraphIdentity> identity) {
  assign(ring, std::move(identity));
}

void PreparedRing::assign(std::span<const Coord3D> ring, std::optional<RingGraphIdentity> identity) {
  assign(ring, ring_envelope(ring), std::move(identity));
}

void PreparedRing::assign(std::span<const Coord3D> ring, std::optional<geom::Rect> envelope,
                          std::optional<RingGraphIdentity> identity) {
  assign(envelope, ring_area(ring), std::move(identity));
}

void PreparedRing::assign(std::optional<geom::Rect> envelope, double area, std::optional<RingGraphIdentity> identity) {
  signed_area = area;
  graph_identity = std::move(identity);
  bbox = envelope;
  bbox_diag = 1.0;
  if (bbox) {
    const double w = bbox->max_x - bbox->min_x, h = bbox->max_y - bbox->min_y;
    bbox_diag = std::sqrt(w * w + h * h);
  }
}

std::optional<geom::Point2> compute_probe_point(std::span<const Coord3D> p, double area, double diag,
                                                SimdRingView simd) {
  const size_t n = p.size();
  if (n < 4 || !std::isfinite(area) || std::abs(area) < 1e-12) return std::nullopt;
  // The offset follows the ring's size; a NaN diagonal falls back to 1e-10.
  const double scaled = diag * 1e-9;
  const double eps = scaled > 1e-10 ? scaled : 1e-10;
  // Each distinct vertex of the closed ring once; the repeated last point is
  // not visited.
  for (size_t i = 0; i + 1 < n; ++i) {
    const Coord3D& cur = p[i];
    const Coord3D& prev = p[(i + n - 2) % (n - 1)];
    const Coord3D& next = i < n - 2 ? p[i + 1] : p[0];
    const double ax = cur.x - prev.x, ay = cur.y - prev.y;
    const double bx = next.x - cur.x, by = next.y - cur.y;
    const double la = std::sqrt(ax * ax + ay * ay), lb = std::sqrt(bx * bx + by * by);
    if (la < 1e-12 || lb < 1e-12) continue;
    const double w = ax * by - ay * bx;
    const bool convex = area > 0 ? w > 1e-12 : w < -1e-12;
    if (!convex) continue;
    // Inner bisector: the sum of the unit vectors towards both neighbours.
    const double ux = (prev.x - cur.x) / la + (next.x - cur.x) / lb;
    const double uy = (prev.y - cur.y) / la + (next.y - cur.y) / lb;
    const double lu = std::sqrt(ux * ux + uy * uy);
    if (lu < 1e-12) continue;
    const double dx = ux / lu, dy = uy / lu;
    const geom::Point2 q1{cur.x + eps * dx, cur.y + eps * dy};
    if (simd.contains(q1.x, q1.y)) return q1;
    const geom::Point2 q2{cur.x - eps * dx, cur.y - eps * dy};
    if (simd.contains(q2.x, q2.y)) return q2;
  }
  return geom::Point2{p[0].x, p[0].y};
}

std::optional<geom::Point2> PreparedRing::probe(std::span<const Coord3D> ring, SimdRingView simd) const {
  return probe_point.get([&] { return compute_probe_point(ring, signed_area, bbox_diag, simd); });
}

bool PreparedRing::inside_by_index(const Polygon3D& polygon, geom::Point2 q) const {
  const uint64_t old = pip_calls.fetch_add(1, std::memory_order_relaxed);
  // The index costs a build, so only rings that are large and tested often
  // get one. It can only add answers of "inside": boundary and outside are
  // left to the crossing test.
  if (old >= 63 && polygon.exterior.size() >= 65) {
    const geom::IntervalLocator& locator =
        interval_tree.get([&] { return geom::IntervalLocator(polygon.to_polygon_2d()); });
    return locator.has_edges() && locator.locate(q.x, q.y) == geom::Location::Interior;
  }
  return false;
}

bool PreparedRing::contains(const Polygon3D& polygon, SimdRingView simd, geom::Point2 q) const {
  return inside_by_index(polygon, q) || simd.contains(q.x, q.y);
}

bool PreparedRing::contains(const Polygon3D& polygon, geom::Point2 q) const {
  return inside_by_index(polygon, q) || ring_contains(polygon.exterior, q.x, q.y);
}

PreparedRings::PreparedRings(size_t n) {
  if (n == 0) return;
  data_ = static_cast<PreparedRing*>(::operator new(n * sizeof(PreparedRing)));
  size_ = n;
  // Not prefaulted: the records' first touch is spread over the pool
  // anyway, and asking for huge pages here made some calls several
  // milliseconds slower.
  try {
    parallel::for_range(n, [&](size_t b, size_t e) { std::uninitialized_value_construct(data_ + b, data_ + e); });
  } catch (...) {
    // The pool could not take the work: every record is made here. A record
    // made already holds nothing to release, so it is simply made again.
    std::uninitialized_value_construct(data_, data_ + n);
  }
}

PreparedRings& PreparedRings::operator=(PreparedRings&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PreparedRings::release() noexcept {
  if (!data_) return;
  // The records are destroyed on the pool, chunks taken from a shared
  // counter; whatever the pool cannot take is destroyed here.
  constexpr size_t kChunk = 4096;
  const size_t chunks = (size_ + kChunk - 1) / kChunk;
  std::atomic<size_t> next{0};
  const auto destroy_chunks = [&]() noexcept {
    for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
      std::destroy(data_ + c * kChunk, data_ + std::min(size_, (c + 1) * kChunk));
  };
  try {
    if (chunks > 1) parallel::on_every_worker(destroy_chunks);
  } catch (...) {
  }
  destroy_chunks();
  ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
}

// ---------------------------------------------------------------------------
// Touch policy

namespace {

// An identity's list; an identity built without one reads as empty.
template <class T>
const std::vector<T>& ids_of(const std::shared_ptr<const std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// Walks two sorted lists together; true when they share an element. Counts
// the comparisons made.
template <class T>
bool sorted_lists_meet(const std::vector<T>& a, const std::vector<T>& b, uint64_t& comparisons) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    ++comparisons;
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

// A collinear overlap longer than 1e-10 between a segment of a and one of b.
// Container segments shorter than 1e-10 are skipped. `pairs` is the position
// of the deciding pair in row order (skipped rows included), or all pairs.
bool rings_share_edge_geometric(std::span<const Coord3D> a, std::span<const Coord3D> b, uint64_t& pairs) {
  if (a.size() < 2 || b.size() < 2) return false;
  const uint64_t row = b.size() - 1;
  for (size_t k = 0; k + 1 < a.size(); ++k) {
    const double dx = a[k + 1].x - a[k].x, dy = a[k + 1].y - a[k].y;
    const double len2 = dx * dx + dy * dy;
    if (len2 <= 1e-20) continue;
    const double tol = len2 * 1e-20;
    for (size_t m = 0; m + 1 < b.size(); ++m) {
      const Coord3D& b0 = b[m];
      const Coord3D& b1 = b[m + 1];
      const double c0 = dx * (b0.y - a[k].y) - dy * (b0.x - a[k].x);
      const double c1 = dx * (b1.y - a[k].y) - dy * (b1.x - a[k].x);
      if (!(c1 * c1 <= tol && c0 * c0 <= tol)) continue;
      const double t0 = (dx * (b0.x - a[k].x) + dy * (b0.y - a[k].y)) / len2;
      const double t1 = (dx * (b1.x - a[k].x) + dy * (b1.y - a[k].y)) / len2;
      const double lo = std::max(std::min(t0, t1), 0.0);
      const double hi = std::min(std::max(t0, t1), 1.0);
      if (hi > lo && len2 * (hi - lo) * (hi - lo) > 1e-20) {
        pairs += k * row + m + 1;
        return true;
      }
    }
  }
  pairs += (a.size() - 1) * row;
  return false;
}

// Two points closer than 1e-10 (squared 1e-20), closing points included.
bool rings_share_vertex_geometric(std::span<const Coord3D> a, std::span<const Coord3D> b, uint64_t& pairs) {
  for (const Coord3D& p : a) {
    for (const Coord3D& q : b) {
      ++pairs;
      const double dx = p.x - q.x, dy = p.y - q.y;
      if (dx * dx + dy * dy <= 1e-20) return true;
    }
  }
  return false;
}

}  // namespace

bool touch_allowed(std::span<const Coord3D> a, const std::optional<RingGraphIdentity>& ida,
                   std::span<const Coord3D> b, const std::optional<RingGraphIdentity>& idb, TouchPolicy policy,
                   ContainmentStats* stats) {
  if (policy == TouchPolicy::AllowEdgeShare) return true;
  ContainmentStats scratch;
  ContainmentStats& s = stats ? *stats : scratch;
  const bool by_graph = ida.has_value() && idb.has_value();

  s.shared_edge_checks += 1;
  const bool shared_edge = by_graph ? sorted_lists_meet(ids_of(ida->edge_keys), ids_of(idb->edge_keys),
                                                        s.graph_edge_key_checks)
                                    : rings_share_edge_geometric(a, b, s.shared_edge_pair_checks);
  if (policy == TouchPolicy::AllowPointTouchDisallowEdgeShare || shared_edge) return !shared_edge;

  s.shared_vertex_checks += 1;
  const bool shared_vertex = by_graph ? sorted_lists_meet(ids_of(ida->vertex_ids), ids_of(idb->vertex_ids),
                                                          s.graph_vertex_id_checks)
                                      : rings_share_vertex_geometric(a, b, s.shared_vertex_pair_checks);
  return !shared_vertex;
}

// ---------------------------------------------------------------------------
// ContainmentForest

namespace {

// Up to this many holes, the shells that are some hole's candidate are found
// by checking every shell's envelope against every hole's, without an index.
// With more holes that check costs more than the holes' index queries.
constexpr size_t kFewHoles = 64;

// The shells whose envelope contains the envelope of one of `holes`, by the
// envelope query's rule: the shells that the holes' queries yield. Ascending.
std::vector<uint64_t> shells_around(std::span<const std::optional<geom::Rect>> shell_envelopes,
                                    std::span<const ClassifiedRing> holes) {
  std::vector<SelectContainingEnvelope> queries;
  for (const ClassifiedRing& h : holes)
    if (const std::optional<geom::Rect> e = ring_envelope(h.polygon.exterior)) queries.push_back({*e});
  std::vector<uint64_t> out;
  if (queries.empty()) return out;
  parallel::concat_chunks(shell_envelopes.size(), size_t{1} << 14, out,
                          [&](size_t b, size_t e, std::vector<uint64_t>& part) {
                            for (size_t k = b; k < e; ++k) {
                              const std::optional<geom::Rect>& envelope = shell_envelopes[k];
                              if (envelope && std::any_of(queries.begin(), queries.end(),
                                                          [&](const SelectContainingEnvelope& q) {
                                                            return q.selects(*envelope);
                                                          }))
                                part.push_back(k);
                            }
                          });
  return out;
}

}  // namespace

ContainmentForest ContainmentForest::new_with_graph_ids(std::span<const Polygon3D> shells,
                                                        std::span<const std::optional<RingGraphIdentity>> identities) {
  return new_impl(shells, identities);
}

ContainmentForest ContainmentForest::new_for_holes(std::span<const Polygon3D> shells,
                                                   std::span<const std::optional<RingGraphIdentity>> identities,
                                                   std::span<const ClassifiedRing> holes) {
  return new_impl(shells, identities, holes);
}

ContainmentForest ContainmentForest::new_for_holes(ShellSet& shells, std::span<const ClassifiedRing> holes) {
  return new_impl(shells.polygons, shells.identities, holes, shells.measured() ? &shells : nullptr);
}

namespace {

// The index over every shell that has an envelope, in shell order, so that
// its shape, and with it the order of every query's answer, is that of a
// forest over every shell whichever of them are prepared.
RStarBackend index_of(std::span<const std::optional<geom::Rect>> envelopes) {
  const size_t n = envelopes.size();
  const int every = parallel::reduce_chunks(
      n, size_t{1} << 14, 1, [&](int& acc, size_t k) { acc &= envelopes[k].has_value() ? 1 : 0; },
      [](int a, int b) { return a & b; });
  if (every) return n == 0 ? RStarBackend() : RStarBackend(envelopes);
  std::vector<IndexedEnvelope> entries;
  for (size_t k = 0; k < n; ++k)
    if (envelopes[k]) entries.push_back({*envelopes[k], k});
  return entries.empty() ? RStarBackend() : RStarBackend(entries);
}

// Queries the index for every hole, in parallel: records each hole's
// candidates in the forest (in query order) and returns the shells some hole
// can take as its parent, those whose |area| passes the hole's limit (the
// first test of decide_parent). Ascending.
std::vector<uint64_t> query_holes(ContainmentForest& forest, std::span<const ClassifiedRing> holes) {
  const std::vector<double>& areas = forest.areas;
  std::vector<uint8_t> hit(areas.size(), 0);
  forest.candidate_starts.assign(holes.size() + 1, 0);
  // Chunks of holes in hole order, so the lists land in hole order whatever
  // the scheduling.
  parallel::concat_chunks(holes.size(), 256, forest.candidate_shells,
                          [&](size_t b, size_t e, std::vector<uint64_t>& part) {
    std::vector<IndexedEnvelope>& candidates = hole_scratch.local().candidates;
    for (size_t h = b; h < e; ++h) {
      const Ring3D& ring = holes[h].polygon.exterior;
      const std::optional<geom::Rect> envelope = ring_envelope(ring);
      if (!envelope) continue;
      forest.index.locate_containing_envelope(*envelope, candidates);
      forest.candidate_starts[h + 1] = candidates.size();
      if (candidates.empty()) continue;
      const double limit = std::abs(ring_area(ring)) + ring_area_rounding(ring);
      for (const IndexedEnvelope& c : candidates) {
        part.push_back(c.index);
        if (std::abs(areas[c.index]) > limit)
          std::atomic_ref<uint8_t>(hit[c.index]).store(1, std::memory_order_relaxed);
      }
    }
  });
  for (size_t h = 0; h < holes.size(); ++h) forest.candidate_starts[h + 1] += forest.candidate_starts[h];
  std::vector<uint64_t> out;
  parallel::concat_chunks(hit.size(), size_t{1} << 14, out, [&](size_t b, size_t e, std::vector<uint64_t>& part) {
    for (size_t k = b; k < e; ++k)
      if (hit[k]) part.push_back(k);
  });
  return out;
}

}  // namespace

ContainmentForest ContainmentForest::new_impl(
    std::span<const Polygon3D> shells, std::optional<std::span<const std::optional<RingGraphIdentity>>> identities,
    std::optional<std::span<const ClassifiedRing>> holes, ShellSet* measured) {
  invariant(!identities || identities->empty() || identities->size() == shells.size(),
            "containment forest: one identity per shell");
  if (identities && identities->empty()) identities.reset();
  ContainmentForest forest;
  const size_t n = shells.size();
  forest.shell_count = n;
  // With holes, every shell's envelope is taken first, then the shells the
  // holes can reach are found and only they are prepared: with few holes by
  // checking every shell's envelope against every hole's, before any index
  // is built; with more through the index, which also gives every shell's
  // area to the holes' area test.
  std::vector<std::optional<geom::Rect>> envelopes;
  if (holes) {
    if (measured) {
      envelopes = std::exchange(measured->envelopes, {});
      std::vector<double> areas = std::exchange(measured->areas, {});
      if (holes->size() > kFewHoles) forest.areas = std::move(areas);
    } else {
      parallel::resize_for_overwrite(envelopes, n);
      if (holes->size() > kFewHoles) parallel::resize_for_overwrite(forest.areas, n);
      parallel::for_each_index(n, [&](size_t k) {
        envelopes[k] = ring_envelope(shells[k].exterior);
        if (!forest.areas.empty()) forest.areas[k] = ring_area(shells[k].exterior);
      }, 1024);
    }
    if (forest.areas.empty()) {
      forest.members = shells_around(envelopes, *holes);
      if (forest.members.empty()) return forest;
    } else {
      forest.index = index_of(envelopes);
      forest.members = query_holes(forest, *holes);
    }
    parallel::resize_for_overwrite(forest.slot_of, n);
    parallel::for_each_index(n, [&](size_t k) { forest.slot_of[k] = kNotPrepared; }, 4096);
    parallel::for_each_index(forest.members.size(), [&](size_t s) { forest.slot_of[forest.members[s]] = s; }, 4096);
  }

  const size_t m = holes ? forest.members.size() : n;
  forest.shells = PreparedRings(m);
  if (holes) {
    parallel::for_each_index(m, [&](size_t s) {
      const uint64_t k = forest.member(s);
      const std::optional<RingGraphIdentity>& identity = identities ? (*identities)[k] : std::nullopt;
      if (forest.areas.empty())
        forest.shells[s].assign(shells[k].exterior, envelopes[k], identity);
      else
        forest.shells[s].assign(envelopes[k], forest.areas[k], identity);
    }, 256);
    if (forest.areas.empty()) forest.index = index_of(envelopes);
    return forest;
  }

  // The crossing-test layouts' places.
  parallel::resize_for_overwrite(forest.simd_lens, m);
  parallel::for_each_index(m, [&](size_t s) { forest.simd_lens[s] = shells[forest.member(s)].exterior.size(); }, 4096);
  parallel::resize_for_overwrite(forest.simd_starts, m + 1);
  const uint64_t total = parallel::exclusive_scan(
      m, forest.simd_starts.data(), [&](size_t s) { return (forest.simd_lens[s] + 3) / 4 * 4; });
  forest.simd_starts.pop_back();
  parallel::resize_for_overwrite(forest.simd_xs, total);
  parallel::resize_for_overwrite(forest.simd_ys, total);
  // Each shell is prepared into its own slot, so the result is in shell order
  // whatever the scheduling.
  parallel::for_each_index(m, [&](size_t s) {
    const Ring3D& ring = shells[s].exterior;
    forest.shells[s].assign(ring, identities ? (*identities)[s] : std::nullopt);
    if (ring.empty()) return;
    double* xs = forest.simd_xs.data() + forest.simd_starts[s];
    double* ys = forest.simd_ys.data() + forest.simd_starts[s];
    const size_t padded = (ring.size() + 3) / 4 * 4;
    for (size_t i = 0; i < padded; ++i) {
      const Coord3D& c = ring[std::min(i, ring.size() - 1)];
      xs[i] = c.x;
      ys[i] = c.y;
    }
  }, 64);

  parallel::resize_for_overwrite(envelopes, n);
  parallel::for_each_index(n, [&](size_t k) { envelopes[k] = forest.shells[k].bbox; }, 4096);
  forest.index = index_of(envelopes);
  return forest;
}

std::vector<bool> ContainmentForest::filter_polygonal_impl(std::span<const Polygon3D> polys, TouchPolicy policy,
                                                           ContainmentStats* stats) const {
  invariant(polys.size() == size(), "polygonal filter: shell list differs from the forest");
  invariant(shells.size() == size(), "polygonal filter: a shell is not prepared");
  const size_t n = shells.size();
  std::vector<bool> keep(n, true);
  std::vector<uint64_t> counts(n, 0);
  std::vector<IndexedEnvelope> candidates;
  ContainmentStats scratch;
  ContainmentStats& s = stats ? *stats : scratch;
  for (size_t i = 0; i < n; ++i) {
    const PreparedRing& ring = shells[i];
    if (!ring.bbox) {
      keep[i] = false;
      continue;
    }
    index.locate_containing_envelope(*ring.bbox, candidates);
    const std::optional<geom::Point2> probe = ring.probe(polys[i].exterior, simd_ring(i));
    if (!probe) {
      keep[i] = false;
      continue;
    }
    const double ai = std::abs(ring.signed_area);
    for (const IndexedEnvelope& c : candidates) {
      s.envelope_candidates += 1;
      const size_t j = c.index;
      invariant(j < n, "polygonal filter: candidate index out of range");
      if (j == i) continue;
      const double aj = std::abs(shells[j].signed_area);
      // Rings of equal area within 1e-9: only the later one counts the
      // earlier one as its container.
      if (!(aj > ai || (j < i && std::abs(aj - ai) < 1e-9))) {
        s.area_rejections += 1;
        continue;
      }
      s.point_in_ring_calls += 1;
      if (!shells[j].contains(polys[j], simd_ring(j), *probe)) continue;
      if (touch_allowed(polys[j].exterior, shells[j].graph_identity, polys[i].exterior, ring.graph_identity, policy,
                        stats))
        counts[i] += 1;
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (counts[i] % 2 == 1) keep[i] = false;
  return keep;
}

std::optional<uint64_t> ContainmentForest::assign_hole_impl(const Polygon3D& hole,
                                                            const std::optional<RingGraphIdentity>& identity,
                                                            std::span<const Polygon3D> polys, TouchPolicy policy,
                                                            ContainmentStats* stats) const {
  const std::optional<geom::Rect> envelope = ring_envelope(hole.exterior);
  if (!envelope) return std::nullopt;
  std::vector<IndexedEnvelope>& found = hole_scratch.local().candidates;
  index.locate_containing_envelope(*envelope, found);
  return decide_parent(hole, identity, found, polys, policy, stats);
}

std::optional<uint64_t> ContainmentForest::assign_hole(size_t h, const Polygon3D& hole,
                                                       const std::optional<RingGraphIdentity>& identity,
                                                       std::span<const Polygon3D> polys, TouchPolicy policy,
                                                       ContainmentStats* stats) const {
  invariant(h + 1 < candidate_starts.size(), "hole assignment: hole not queried by the forest");
  const std::span<const uint64_t> found(candidate_shells.data() + candidate_starts[h],
                                        candidate_starts[h + 1] - candidate_starts[h]);
  return decide_parent(hole, identity, found, polys, policy, stats);
}

void ContainmentForest::prefetch_hole(size_t h, int stage, const Polygon3D& hole,
                                      std::span<const Polygon3D> polys) const {
  const uint64_t* const first = candidate_shells.data() + candidate_starts[h];
  const uint64_t* const last = candidate_shells.data() + candidate_starts[h + 1];
  // A candidate out of range is left to the decision, which stops there.
  if (stage == 0) {
    __builtin_prefetch(hole.exterior.data());
    for (const uint64_t* c = first; c != last; ++c) {
      if (*c >= polys.size() || *c >= areas.size()) continue;
      __builtin_prefetch(&areas[*c]);
      if (!slot_of.empty()) __builtin_prefetch(&slot_of[*c]);
      __builtin_prefetch(&polys[*c]);
    }
    return;
  }
  for (const uint64_t* c = first; c != last; ++c) {
    if (*c >= polys.size() || (!slot_of.empty() && *c >= slot_of.size())) continue;
    const uint64_t s = slot(*c);
    if (s < shells.size()) {
      __builtin_prefetch(&shells[s]);
      __builtin_prefetch(&shells[s].pip_calls, 1);
    }
    __builtin_prefetch(polys[*c].exterior.data());
  }
}

template <class Candidates>
std::optional<uint64_t> ContainmentForest::decide_parent(const Polygon3D& hole,
                                                         const std::optional<RingGraphIdentity>& identity,
                                                         const Candidates& candidates,
                                                         std::span<const Polygon3D> polys, TouchPolicy policy,
                                                         ContainmentStats* stats) const {
  invariant(polys.size() == size(), "hole assignment: shell list differs from the forest");
  // Without a candidate the answer is none whatever the probe point.
  if (candidates.empty()) return std::nullopt;
  const Ring3D& h = hole.exterior;
  // The hole's facts as PreparedRing would hold them; its probe point is
  // needed once, so it is computed straight away.
  PreparedRing prepared;
  prepared.assign(h, std::nullopt);
  SimdRing& hole_simd = hole_scratch.local().ring;
  hole_simd.assign_3d(h);
  const std::optional<geom::Point2> probe = compute_probe_point(h, prepared.signed_area, prepared.bbox_diag, hole_simd);
  if (!probe) return std::nullopt;

  ContainmentStats scratch;
  ContainmentStats& s = stats ? *stats : scratch;
  // The hole's own shell (the same ring walked the other way round) has its
  // area up to rounding and must not take it; every larger shell may.
  const double limit = std::abs(prepared.signed_area) + ring_area_rounding(h);
  double best_area = std::numeric_limits<double>::max();
  std::optional<uint64_t> parent;
  for (const auto& c : candidates) {
    s.envelope_candidates += 1;
    const uint64_t k = candidate_shell(c);
    invariant(k < shell_count, "hole assignment: candidate index out of range");
    if (areas.empty()) invariant(this->slot(k) < shells.size(), "hole assignment: candidate not prepared");
    const double a = std::abs(signed_area(k));
    // Only a strictly smaller area replaces the best: among equal areas the
    // first candidate wins.
    if (!(a > limit && a < best_area)) {
      s.area_rejections += 1;
      continue;
    }
    const uint64_t slot = this->slot(k);
    invariant(slot < shells.size(), "hole assignment: candidate not prepared");
    s.point_in_ring_calls += 1;
    if (!shells[slot].contains(polys[k], *probe)) continue;
    if (touch_allowed(polys[k].exterior, shells[slot].graph_identity, h, identity, policy, stats)) {
      parent = k;
      best_area = a;
    }
  }
  return parent;
}

void ContainmentForest::fold_counters(ContainmentStats& stats) const {
  for (const PreparedRing& r : shells) {
    const uint64_t calls = r.pip_calls.load(std::memory_order_relaxed);
    stats.max_point_in_ring_calls_per_shell = std::max(stats.max_point_in_ring_calls_per_shell, calls);
    if (calls > 63) stats.shells_with_64_plus_point_in_ring_calls += 1;
  }
}

}  // namespace tessark

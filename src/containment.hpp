// The containment forest: the shells of one run prepared so that "which
// shells contain this ring" can be asked many times, from many threads; and
// the two decisions made with it, the polygonal-only filter and the parent
// shell of a hole, under the touch policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics.hpp"
#include "geom/locate.hpp"
#include "geom/polygon2d.hpp"
#include "index.hpp"
#include "options.hpp"
#include "rings.hpp"
#include "types.hpp"
#include "utils/parallel.hpp"
#include "utils/simd.hpp"

namespace tessark {

// A value computed at most once, by the first caller; concurrent callers wait
// for it and then all read the one value.
template <class T>
class BuildOnce {
 public:
  template <class Build>
  const T& get(Build&& build) const {
    std::call_once(flag_, [&] { value_.emplace(build()); });
    return *value_;
  }

 private:
  mutable std::once_flag flag_;
  mutable std::optional<T> value_;
};

// Cached facts and lazily built aids of one ring. Not movable (it holds a
// shared counter and build-once cells): a forest allocates its rings once.
struct PreparedRing {
  std::optional<geom::Rect> bbox;  // absent for a ring without points
  double signed_area = 0.0;        // ring_area
  double bbox_diag = 1.0;          // 1.0 for a ring without points
  BuildOnce<std::optional<geom::Point2>> probe_point;
  mutable std::atomic<uint64_t> pip_calls{0};  // point-in-ring tests made against this ring
  BuildOnce<geom::IntervalLocator> interval_tree;
  std::optional<RingGraphIdentity> graph_identity;

  PreparedRing() = default;
  PreparedRing(std::span<const Coord3D> ring, std::optional<RingGraphIdentity> identity);
  PreparedRing(const PreparedRing&) = delete;
  PreparedRing& operator=(const PreparedRing&) = delete;

  // Sets the plain facts (area, envelope, diagonal, identity) of `ring`; the
  // other forms are handed the ring's envelope (ring_envelope) and its area
  // (ring_area) ready made.
  void assign(std::span<const Coord3D> ring, std::optional<RingGraphIdentity> identity);
  void assign(std::span<const Coord3D> ring, std::optional<geom::Rect> envelope,
              std::optional<RingGraphIdentity> identity);
  void assign(std::optional<geom::Rect> envelope, double area, std::optional<RingGraphIdentity> identity);

  // Interior probe point of the ring: a point just inside a convex vertex,
  // found on the first call and cached. None for rings of fewer than 4 points
  // or |area| below 1e-12. REQUIRES: `ring` and `simd` are this ring's.
  std::optional<geom::Point2> probe(std::span<const Coord3D> ring, SimdRingView simd) const;

  // Counts one test and answers whether the ring contains q. From the 64th
  // test on, a ring of at least 65 points also consults an interval index of
  // its edges, which can only add "inside" answers. REQUIRES: `polygon` and
  // `simd` are this ring's.
  bool contains(const Polygon3D& polygon, SimdRingView simd, geom::Point2 q) const;
  // The same, with the crossing test made on the polygon's points in place.
  bool contains(const Polygon3D& polygon, geom::Point2 q) const;

 private:
  // Counts the test; true when the interval index finds q inside.
  bool inside_by_index(const Polygon3D& polygon, geom::Point2 q) const;
};

// The prepared rings of a forest, each made once in place and never moved.
// The records are made on the worker pool: a forest can hold a hundred
// thousand of them, whose first touch would otherwise fall on one thread.
class PreparedRings {
 public:
  PreparedRings() = default;
  explicit PreparedRings(size_t n);
  PreparedRings(PreparedRings&& other) noexcept { *this = std::move(other); }
  PreparedRings& operator=(PreparedRings&& other) noexcept;
  ~PreparedRings() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  PreparedRing& operator[](size_t i) { return data_[i]; }
  const PreparedRing& operator[](size_t i) const { return data_[i]; }
  const PreparedRing* begin() const { return data_; }
  const PreparedRing* end() const { return data_ + size_; }

 private:
  void release() noexcept;
  PreparedRing* data_ = nullptr;
  size_t size_ = 0;
};

// Envelope of a ring's points (x and y); none for a ring without points. A
// point replaces a running bound only when strictly beyond it.
std::optional<geom::Rect> ring_envelope(std::span<const Coord3D> ring);

// Interior probe point of a ring (the computation behind PreparedRing::probe).
std::optional<geom::Point2> compute_probe_point(std::span<const Coord3D> ring, double signed_area, double bbox_diag,
                                                SimdRingView simd);

// Whether a containment of ring b in ring a is allowed under the policy.
// Sharing is decided on graph ids when both identities are present, else on
// coordinates with squared tolerance 1e-20. Counts into `stats` when given.
bool touch_allowed(std::span<const Coord3D> a, const std::optional<RingGraphIdentity>& ida,
                   std::span<const Coord3D> b, const std::optional<RingGraphIdentity>& idb, TouchPolicy policy,
                   ContainmentStats* stats);

// The forest indexes every shell of the caller's list that has an envelope,
// but may prepare only some of them: prepared slot s is the caller's shell
// member(s) (entry s of `shells` and crossing-test ring s), and shell k has
// slot slot(k). The forest does not keep the polygons: every call that needs
// coordinates gets the same shell list again. Built once, then read from any
// threads.
struct ContainmentForest {
  static constexpr uint64_t kNotPrepared = ~uint64_t{0};

  RStarBackend index;  // yields the caller's shell positions
  uint64_t shell_count = 0;
  // Only in a forest built for holes: the shell of each slot (ascending) and
  // the slot of each shell (kNotPrepared for those left out). Both empty in a
  // forest of every shell, slot s then being shell s, and in a forest for few
  // holes that prepares none, which has no slots and an empty index.
  std::vector<uint64_t> members, slot_of;
  // Only when built for many holes: the signed area of every shell, prepared
  // or not, for the holes' area test; and each hole's candidates (the shells
  // its envelope query yields, in its order): hole h's are
  // candidate_shells[candidate_starts[h] .. candidate_starts[h + 1]).
  std::vector<double> areas;
  std::vector<uint64_t> candidate_starts, candidate_shells;
  // The prepared shells' crossing-test layouts (the SimdRing layout, padded
  // to four points) one after the other in one pair of arrays, so that a
  // forest costs a few allocations rather than two per shell: slot s starts
  // at simd_starts[s] and has simd_lens[s] real points. Only in a forest of
  // every shell: a forest built for holes tests each shell once or twice on
  // average, and tests it on the shell's own points.
  parallel::Buffer<double> simd_xs, simd_ys;
  parallel::Buffer<uint64_t> simd_starts, simd_lens;
  PreparedRings shells;

  // Prepares every shell's exterior in parallel. `identities` holds one entry
  // per shell, or none at all when no shell has one.
  static ContainmentForest new_with_graph_ids(std::span<const Polygon3D> shells,
                                              std::span<const std::optional<RingGraphIdentity>> identities);
  // The forest for assigning `holes`: only the shells some hole can take as
  // its parent are prepared. With few holes these are the shells whose
  // envelope contains some hole's envelope, and nothing is built, not even
  // the index, when there is none; with more, the shells that the holes'
  // envelope queries yield and whose |area| passes the hole's limit. The
  // index holds every shell all the same, so each query yields what, and in
  // the order, a forest of new_with_graph_ids would.
  static ContainmentForest new_for_holes(std::span<const Polygon3D> shells,
                                         std::span<const std::optional<RingGraphIdentity>> identities,
                                         std::span<const ClassifiedRing> holes);
  // The same for a measured shell set, whose envelopes and areas it takes
  // over (they are left empty) instead of measuring the rings again.
  static ContainmentForest new_for_holes(ShellSet& shells, std::span<const ClassifiedRing> holes);
  static ContainmentForest new_impl(std::span<const Polygon3D> shells,
                                    std::optional<std::span<const std::optional<RingGraphIdentity>>> identities,
                                    std::optional<std::span<const ClassifiedRing>> holes = std::nullopt,
                                    ShellSet* measured = nullptr);

  // Shells of the caller's list, prepared or not.
  size_t size() const { return shell_count; }
  uint64_t member(size_t slot) const { return members.empty() ? slot : members[slot]; }
  uint64_t slot(uint64_t shell) const { return slot_of.empty() ? shell : slot_of[shell]; }
  // ring_area of a shell. REQUIRES: the shell is prepared or areas is filled.
  double signed_area(uint64_t shell) const { return areas.empty() ? shells[slot(shell)].signed_area : areas[shell]; }

  SimdRingView simd_ring(size_t slot) const {
    return {simd_xs.data() + simd_starts[slot], simd_ys.data() + simd_starts[slot], simd_lens[slot]};
  }

  // Keep mask of the polygonal-only filter: a shell is kept when it has an
  // envelope and a probe point and lies inside an even number of larger
  // shells (or equal within 1e-9 and earlier) whose touch the policy allows.
  // Runs on the caller's thread; fills the shells' probe-point cells.
  // REQUIRES: every shell is prepared.
  std::vector<bool> filter_polygonal_impl(std::span<const Polygon3D> shells, TouchPolicy policy,
                                          ContainmentStats* stats) const;

  // Parent of a hole: the containing, allowed shell of smallest |area| that
  // exceeds the hole's |area| by more than its rounding (ring_area_rounding),
  // so never the hole's own shell; none when no shell qualifies.
  // Safe to call from many threads at once. REQUIRES: every shell the hole's
  // envelope query yields and whose |area| passes the limit is prepared (a
  // forest built for this hole).
  std::optional<uint64_t> assign_hole_impl(const Polygon3D& hole, const std::optional<RingGraphIdentity>& identity,
                                           std::span<const Polygon3D> shells, TouchPolicy policy,
                                           ContainmentStats* stats) const;
  // The same for hole h of the list the forest was built for, from the
  // candidates it recorded. REQUIRES: has_hole_candidates().
  std::optional<uint64_t> assign_hole(size_t h, const Polygon3D& hole, const std::optional<RingGraphIdentity>& identity,
                                      std::span<const Polygon3D> shells, TouchPolicy policy,
                                      ContainmentStats* stats) const;
  bool has_hole_candidates() const { return !candidate_starts.empty(); }
  // Fetches ahead what assign_hole(h, ...) will read first: the hole's
  // points and, of each candidate, its area, slot and polygon record
  // (stage 0); then each candidate's prepared ring and points, which those
  // lead to (stage 1, a few holes later). Only a hint; safe to call from
  // many threads. REQUIRES: has_hole_candidates() and h is a hole of it.
  void prefetch_hole(size_t h, int stage, const Polygon3D& hole, std::span<const Polygon3D> shells) const;

  // Folds the per-shell test counters into `stats`: the largest one, and the
  // number of shells tested 64 times or more.
  void fold_counters(ContainmentStats& stats) const;

 private:
  static uint64_t candidate_shell(uint64_t shell) { return shell; }
  static uint64_t candidate_shell(const IndexedEnvelope& e) { return e.index; }
  template <class Candidates>
  std::optional<uint64_t> decide_parent(const Polygon3D& hole, const std::optional<RingGraphIdentity>& identity,
                                        const Candidates& candidates, std::span<const Polygon3D> shells,
                                        TouchPolicy policy, ContainmentStats* stats) const;
};

struct ContainmentPhaseResult {
  std::vector<Polygon3D> polygons;
  std::vector<Ring3D> invalid_rings;
};

// Runs the containment phase on the classified rings (defined in
// assembly.cpp with its sub-steps): containment forest and optional
// polygonal-only filter, hole assignment, invalid-ring processing, final
// polygons and, with canonical_sort, the canonical order (which also orders
// `dangles` and `cut_edges` in place). Pass `diagnostics` exactly when
// diagnostics are enabled: the containment statistics are counted only then,
// and unassigned_hole_count/area and containment_stats are written to it.
ContainmentPhaseResult run_containment_phase(ClassifiedRings rings,
                                             std::vector<Ring3D>& dangles,
                                             std::vector<Ring3D>& cut_edges,
                                             const PolygonizerOptions& options,
                                             PolygonizerDiagnostics* diagnostics);

}  // namespace tessark

/*
 * Exercises the assembly stage that follows face building. The stage rotates rings to a canonical
 * start, builds final polygons with ordered holes and provenance, filters degenerate rings, orders
 * every output deterministically, and assigns holes to shells in the containment phase. Inputs are
 * built from coordinate text through the fixture helpers `ring`, `polygon`, `classified` and
 * `edge_ids`. Outputs are compared as text, bit for bit, or as counter vectors. Several tests
 * repeat the same work under `parallel::with_workers` with different worker counts and require
 * identical results, so orderings and counters must not depend on the thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "assembly.hpp"
#include "canonical.hpp"
#include "containment.hpp"
#include "polygonizer.hpp"
#include "error.hpp"
#include "geom/relate.hpp"
#include "ring_text.hpp"
#include "utils/parallel.hpp"

using namespace tessark;
using tessark::testing::classified;
using tessark::testing::edge_ids;
using tessark::testing::NodeTable;
using tessark::testing::polygon;
using tessark::testing::ring;

namespace {

// Quiet NaN written into coordinates after a fixture is parsed, so non-finite handling can be
// tested on otherwise valid rings.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares two rings byte by byte with memcmp rather than ==, so -0.0 differs from +0.0 and a NaN
// matches an identical NaN. Plain == would report every ring holding a NaN as unequal.
bool same_bits(const Ring3D& a, const Ring3D& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(Coord3D)) != 0) return false;
  return true;
}

// Flattens the twelve listed ContainmentStats counters into one vector in a fixed order. Two stats
// objects can then be compared in one EXPECT_EQ, and a mismatch prints every value side by side.
std::vector<uint64_t> fields(const ContainmentStats& s) {
  return {s.prepared_shells,        s.envelope_candidates,
          s.area_rejections,        s.point_in_ring_calls,
          s.max_point_in_ring_calls_per_shell, s.shells_with_64_plus_point_in_ring_calls,
          s.shared_edge_checks,     s.shared_edge_pair_checks,
          s.graph_edge_key_checks,  s.shared_vertex_checks,
          s.shared_vertex_pair_checks, s.graph_vertex_id_checks};
}

using fixtures::text;
using fixtures::texts;

// Default options with only the three determinism switches set, in the order canonical sort,
// rotation, tie-breaks.
PolygonizerOptions options_with(bool sort, bool rotate, bool ties) {
  PolygonizerOptions o;
  o.determinism = {sort, rotate, ties};
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ring rotation

TEST(CanonicalizeRing, Rotation) {
  // Each case gives the input ring text, the expected canonical text, and m, the number of places
  // the per-edge ids must rotate left along with the vertices.
  struct Case {
    const char* in;
    const char* out;
    size_t m;  // expected rotation of the ids
  } cases[] = {
      {"0 0, 1 0, 1 1, 0 1, 0 0", "0 0, 1 0, 1 1, 0 1, 0 0", 0},
      {"1 1, 0 1, 0 0, 1 0, 1 1", "0 0, 1 0, 1 1, 0 1, 0 0", 2},
      {"2 2, 2 2", "2 2, 2 2", 0},                        // closed, one position
      {"1 1 5, 0 0 2, 0 0 1, 1 1 5", "0 0 1, 1 1 5, 0 0 2, 0 0 1", 2},  // smaller z first
      {"1 1, 0 0, 2 2, 0 0, 1 1", "0 0, 2 2, 0 0, 1 1, 0 0", 1},        // first of equal ones
      {"1 0, 0 0, 2 0", "0 0, 2 0, 1 0", 1},                // open: rotated, stays open
      {"0 0, 2 0, 1 0", "0 0, 2 0, 1 0", 0},                // open, already first
      // NaN repeating NaN closes a ring: it keeps its count and its ids.
      {"0 1 nan, 0 0, 1 0, 1 1, 0 1 nan", "0 0, 1 0, 1 1, 0 1 nan, 0 0", 1},
      {"nan 1, 0 0, 1 0, nan 1", "0 0, 1 0, nan 1, 0 0", 1},
      {"5 5", "5 5", 0},
  };
  // For each case, ids are built one per edge and the result is checked three ways: same bits,
  // same vertex count, and ids rotated by exactly m.
  for (const Case& c : cases) {
    Ring3D r = ring(c.in);
    // edge_ids numbers the edges consecutively from 10. A ring with no edges gets an empty list,
    // so it is given a single id and the modulo on the expected rotation never divides by zero.
    LineIds ids = edge_ids(r, 10);
    if (ids.empty()) ids = {10};
    const LineIds before = ids;
    canonicalize_ring(r, &ids);
    // same_bits, not text, so the sign of zero and the position of NaN coordinates are part of the
    // check.
    EXPECT_TRUE(same_bits(r, ring(c.out))) << c.in << " gave " << text(r);
    // Rotation never adds or removes vertices. A closed ring keeps its repeated closing vertex,
    // and an open one stays open with the same count.
    EXPECT_EQ(r.size(), ring(c.in).size()) << c.in;
    LineIds expect = before;
    // Expected ids are the originals rotated left by m. In the second case, ids {10,11,12,13} with
    // m = 2 become {12,13,10,11}, because the ring now starts at its third vertex, 0 0.
    std::rotate(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(c.m % expect.size()), expect.end());
    EXPECT_EQ(ids, expect) << c.in;
  }
}

// Checks that the vertex ordering distinguishes signed zeros, that NaN endpoints still close a
// ring, and how too-short or empty id lists are handled.
TEST(CanonicalizeRing, TotalOrderAndNaN) {
  // -0.0 is below +0.0, and -0.0 == +0.0 closes the ring.
  Ring3D r = {{0, 1, 0}, {1, 1, 0}, {-0.0, 1, 0}, {0, 1, 0}};
  // -0.0 sorts below +0.0, so the ring starts at the -0.0 vertex. Because -0.0 == +0.0 also made
  // the input count as closed, the result keeps four vertices with -0.0 at both ends.
  canonicalize_ring(r, nullptr);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(std::signbit(r.front().x));
  EXPECT_TRUE(std::signbit(r.back().x));

  // A NaN first vertex repeated last closes the ring like any other.
  Ring3D n = {{kNaN, 0, 0}, {1, 0, 0}, {0, 0, 0}, {kNaN, 0, 0}};
  // Positions NaN, 1, 0 rotate to start at 0, the old NaN start moves to index 1, and the closing
  // copy of 0 is appended, so the count stays 4.
  canonicalize_ring(n, nullptr);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].x, 0.0);
  EXPECT_TRUE(std::isnan(n[1].x));
  EXPECT_EQ(n[2].x, 1.0);
  EXPECT_EQ(n[3].x, 0.0);

  // An id list shorter than the rotation is a caller's broken invariant.
  Ring3D sq = ring("1 1, 0 1, 0 0, 1 0, 1 1");
  // The square needs a rotation of 2, but only one id is supplied. Rotating it would run past the
  // list, so an InternalFailure is expected instead.
  LineIds short_ids = {7};
  EXPECT_THROW(canonicalize_ring(sq, &short_ids), InternalFailure);
  // An empty id list does not throw, and the ring itself is still rotated to its smallest vertex.
  LineIds empty_ids;
  Ring3D sq2 = ring("1 1, 0 1, 0 0, 1 0, 1 1");
  canonicalize_ring(sq2, &empty_ids);
  EXPECT_EQ(text(sq2), "0 0, 1 0, 1 1, 0 1, 0 0");
}

// ---------------------------------------------------------------------------
// Final polygons

Topology topology_of(size_t shells) {
  // Gives each shell index an empty hole-ring list and an empty hole-id list, so the topology
  // lines up with the shell vector passed to construct_final_polygons.
  Topology t;
  t.hole_rings.resize(shells);
  t.hole_ids.resize(shells);
  return t;
}

// Appends the hole ring and its consecutive edge ids from first_id together, keeping
// hole_rings[shell] and hole_ids[shell] parallel entry for entry.
void attach(Topology& t, size_t shell, const char* hole, uint32_t first_id) {
  t.hole_rings[shell].push_back(ring(hole));
  t.hole_ids[shell].push_back(edge_ids(ring(hole), first_id));
}

// Runs all four combinations of hole sorting and rotation with tie-breaks on. Ids must stay
// attached to their edges, and the hole order must depend only on sorting.
TEST(FinalPolygons, RotationHoleOrderAndAlignedIds) {
  const char* shell = "10 10, 0 10, 0 0, 10 0, 10 10";
  const char* small = "2 2, 1 2, 1 1, 2 1, 2 2";
  const char* large = "8 8, 8 5, 5 5, 5 8, 8 8";
  for (bool sort : {false, true}) {
    for (bool rotate : {false, true}) {
      Topology t = topology_of(1);
      attach(t, 0, small, 20);
      attach(t, 0, large, 30);
      const std::vector<Polygon3D> out =
          construct_final_polygons({polygon(shell, 1)}, std::move(t), options_with(sort, rotate, true));
      ASSERT_EQ(out.size(), 1u);
      const Polygon3D& p = out[0];
      ASSERT_EQ(p.interiors.size(), 2u);
      // Holes have areas 1 (small) and 9 (large). With sorting the larger hole comes first,
      // putting small at index 1; without sorting, input order keeps small at index 0.
      const size_t small_at = sort ? 1 : 0;
      if (rotate) {
        EXPECT_EQ(text(p.exterior), "0 0, 10 0, 10 10, 0 10, 0 0");
        // The shell's ids 1..4 follow its vertices. Its smallest vertex, 0 0, is at index 2, so
        // the ids rotate to {3,4,1,2}.
        EXPECT_EQ(p.exterior_line_ids, (LineIds{3, 4, 1, 2}));
        // Each hole starts at its own smallest vertex, 1 1, found at index 2 of "2 2, 1 2, 1 1, 2
        // 1". Its winding direction is kept and its ids 20..23 rotate to {22,23,20,21}.
        EXPECT_EQ(text(p.interiors[small_at]), "1 1, 2 1, 2 2, 1 2, 1 1");
        EXPECT_EQ(p.interior_line_ids[small_at], (LineIds{22, 23, 20, 21}));
        EXPECT_EQ(text(p.interiors[1 - small_at]), "5 5, 5 8, 8 8, 8 5, 5 5");
        EXPECT_EQ(p.interior_line_ids[1 - small_at], (LineIds{32, 33, 30, 31}));
      } else {
        EXPECT_EQ(text(p.exterior), text(ring(shell)));
        EXPECT_EQ(p.exterior_line_ids, (LineIds{1, 2, 3, 4}));
        EXPECT_EQ(text(p.interiors[small_at]), text(ring(small)));
        EXPECT_EQ(p.interior_line_ids[small_at], (LineIds{20, 21, 22, 23}));
      }
      // Provenance is off in default options, so no provenance record is attached.
      EXPECT_FALSE(p.provenance.has_value());
    }
  }
}

// Four holes of equal area 1 leave only the tie-break keys to decide their order.
TEST(FinalPolygons, HoleTieBreaks) {
  // Equal areas: smaller min x first, then smaller min y, then fewer vertices.
  Topology t = topology_of(1);
  attach(t, 0, "6 1, 6 2, 7 2, 7 1, 6 1", 0);
  attach(t, 0, "1 5, 1 6, 1.5 6, 2 6, 2 5, 1 5", 0);
  attach(t, 0, "1 1, 1 2, 2 2, 2 1, 1 1", 0);
  attach(t, 0, "1 5, 1 6, 2 6, 2 5, 1 5", 0);
  // Rotation is off here, so the expected texts match the inputs exactly and only the order is
  // under test.
  const std::vector<Polygon3D> out = construct_final_polygons({polygon("0 0, 10 0, 10 10, 0 10, 0 0")}, std::move(t),
                                                              options_with(true, false, true));
  ASSERT_EQ(out.size(), 1u);
  // Order is min x 1 before 6; among min x 1, min y 1 before 5; and the five-vertex ring before
  // the six-vertex ring of the same envelope.
  EXPECT_EQ(texts(out[0].interiors), (std::vector<std::string>{"1 1, 1 2, 2 2, 2 1, 1 1", "1 5, 1 6, 2 6, 2 5, 1 5",
                                                               "1 5, 1 6, 1.5 6, 2 6, 2 5, 1 5",
                                                               "6 1, 6 2, 7 2, 7 1, 6 1"}));
}

// Each case sets whether provenance is on, whether ids are included, the profile id to pass
// through, and the expected boundary id list (nullopt meaning no provenance at all).
TEST(FinalPolygons, Provenance) {
  struct Case {
    bool enabled, include_ids;
    std::optional<std::string> profile;
    std::optional<std::vector<uint64_t>> expect_ids;
  } cases[] = {
      {false, true, "p", std::nullopt},
      {true, false, "profile-7", std::vector<uint64_t>{}},
      {true, true, std::nullopt, std::vector<uint64_t>{3, 5, 9}},
      {true, true, std::string(), std::vector<uint64_t>{3, 5, 9}},
  };
  // With ids included, the exterior ids {9,0,3,9} and the hole ids {5,3,0,5} give {3,5,9}: sorted,
  // repeats merged, and 0 left out. With ids excluded the list is empty, but a record is still
  // attached.
  for (const Case& c : cases) {
    PolygonizerOptions o;
    o.provenance = {c.enabled, c.include_ids};
    o.input_profile_id = c.profile;
    Polygon3D shell = polygon("0 0, 10 0, 10 10, 0 10, 0 0");
    shell.exterior_line_ids = {9, 0, 3, 9};  // ids repeat and 0 means "no id"
    Topology t = topology_of(1);
    t.hole_rings[0].push_back(ring("1 1, 1 2, 2 2, 2 1, 1 1"));
    t.hole_ids[0].push_back({5, 3, 0, 5});
    const std::vector<Polygon3D> out = construct_final_polygons({shell}, std::move(t), o);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].provenance.has_value(), c.expect_ids.has_value());
    if (!c.expect_ids) continue;
    EXPECT_EQ(out[0].provenance->boundary_line_ids, *c.expect_ids);
    // The profile is copied as given. No profile stays nullopt and an empty string stays an empty
    // string.
    EXPECT_EQ(out[0].provenance->input_profile_id, c.profile);
  }
}

// Four shells: 0 has area 5e-7; 1 has area 1 with a hole of 0.9999995; 2 has area 2e-6; 3 has area
// 1 with a hole of 0.5. Only shells 2 and 3 survive, so net area (shell minus holes) decides the
// drop.
TEST(FinalPolygons, NetAreaDrop) {
  Topology t = topology_of(4);
  // 1: covered by its hole to within 5e-7: dropped with the hole.
  attach(t, 1, "0 0, 0 0.9999995, 1 0.9999995, 1 0, 0 0", 0);
  // 3: a hole leaves 0.5.
  attach(t, 3, "0 0, 0 0.5, 1 0.5, 1 0, 0 0", 0);
  const std::vector<Polygon3D> out = construct_final_polygons(
      {polygon("0 0, 1e-3 0, 1e-3 5e-4, 0 5e-4, 0 0"),  // |area| 5e-7
       polygon("0 0, 1 0, 1 1, 0 1, 0 0"),
       polygon("5 5, 5.002 5, 5.002 5.001, 5 5.001, 5 5"),  // 2e-6: kept
       polygon("0 0, 1 0, 1 1, 0 1, 0 0")},
      std::move(t), options_with(false, false, false));
  // Sorting is off, so the survivors keep input order: shell 2, found by its x of 5, then shell 3
  // with its single hole.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].exterior[0].x, 5.0);
  EXPECT_EQ(out[1].interiors.size(), 1u);
}

// ---------------------------------------------------------------------------
// Invalid rings

TEST(InvalidRings, AcceptanceAndOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Polygon3D> shells = {polygon("11 0.3, 11.5 0.3, 11.5 0.7, 11 0.3")};
  std::vector<Polygon3D> input = {
      polygon("0 0, 1 0, 2 1, 0 0"),                     // y made NaN below: reported last
      polygon("0 0, 4 4, 4 0, 0 4, 0 0"),                // bow-tie around the small one: dropped
      polygon("0 0, 1 1, 0 0"),                          // x made infinite below
      polygon("0 0, 3 0, 0 0"),                          // key 0
      polygon("3 1.5, 3.6 2.1, 3.6 1.5, 3 2.1, 3 1.5"),  // small bow-tie in the right lobe: key 0.36
      polygon("9 -1, 12 2, 12 -1, 9 2, 9 -1"),           // bow-tie around the shell: dropped
      polygon("11.2 0.35, 11.4 0.35, 11.2 0.35"),        // inside the shell: kept, key 0
      polygon("1 1, 2 2, 1 1"),                          // z made NaN below: a candidate, key 1
  };
  // Coordinates are poisoned after parsing: y of ring 0 becomes NaN, x of ring 2 becomes infinite,
  // and z of ring 7 becomes NaN.
  input[0].exterior[1].y = kNaN;
  input[2].exterior[1].x = inf;
  input[7].exterior[0].z = kNaN;
  // Eight rings go in and six come out. The two bow-ties that enclose another accepted ring or the
  // shell are dropped.
  const std::vector<Ring3D> out = process_invalid_rings(input, shells);
  ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(texts(out));
  // Finite rings by ascending envelope area (the two of key 0 in any order),
  // then the non-finite ones in input order.
  std::vector<std::string> zero_keys = {text(out[0]), text(out[1])};
  std::sort(zero_keys.begin(), zero_keys.end());
  EXPECT_EQ(zero_keys, (std::vector<std::string>{"0 0, 3 0, 0 0", "11.2 0.35, 11.4 0.35, 11.2 0.35"}));
  EXPECT_EQ(text(out[2]), "3 1.5, 3.6 2.1, 3.6 1.5, 3 2.1, 3 1.5");
  // The ring with a NaN only in z still has a finite envelope of area 1, so it sorts with the
  // finite rings after key 0.36. The NaN-y and infinite-x rings follow in input order.
  EXPECT_TRUE(std::isnan(out[3][0].z));
  EXPECT_TRUE(std::isnan(out[4][1].y));
  EXPECT_TRUE(std::isinf(out[5][1].x));

  // With no candidate rings the output is empty, even though shells exist.
  EXPECT_TRUE(process_invalid_rings({}, shells).empty());
  // A ring without vertices has key 0 and comes first.
  const std::vector<Ring3D> with_empty =
      process_invalid_rings({polygon("0 0, 1 1, 0 0"), Polygon3D{}}, {});
  ASSERT_EQ(with_empty.size(), 2u);
  EXPECT_TRUE(with_empty[0].empty());
}

// The large bow-tie has envelope area 16 and the small one 0.36, lying inside it. The small one is
// processed first and accepted, and the large one is then dropped for containing it.
TEST(InvalidRings, LargerRingNeverDropsTheSmaller) {
  // The larger bow-tie comes first in the input; the smaller is still
  // accepted first and the larger dropped.
  const std::vector<Ring3D> out = process_invalid_rings(
      {polygon("0 0, 4 4, 4 0, 0 4, 0 0"), polygon("3 1.5, 3.6 2.1, 3.6 1.5, 3 2.1, 3 1.5")}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), "3 1.5, 3.6 2.1, 3.6 1.5, 3 2.1, 3 1.5");
  // Touching or overlapping rings do not drop each other.
  EXPECT_EQ(process_invalid_rings({polygon("0 0, 2 2, 2 0, 0 2, 0 0"), polygon("2 0, 4 2, 4 0, 2 2, 2 0")}, {}).size(),
            2u);
}

// Many degenerate rings nested in each other and in shells: the envelope
// indexes find exactly what comparing every pair finds.
TEST(InvalidRings, IndexedSearchMatchesComparingEveryPair) {
  // Fixed seeds make the random layout and the expected list the same on every run.
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> at(0, 100), size(0.1, 30);
  // Builds a closed four-corner ring. With bow_tie, the second and third corners are swapped, so
  // the ring crosses itself in the middle.
  const auto rect = [](double x0, double y0, double x1, double y1, bool bow_tie) {
    std::ostringstream t;
    if (bow_tie)
      t << x0 << " " << y0 << ", " << x1 << " " << y1 << ", " << x1 << " " << y0 << ", " << x0 << " " << y1;
    else
      t << x0 << " " << y0 << ", " << x1 << " " << y0 << ", " << x1 << " " << y1 << ", " << x0 << " " << y1;
    t << ", " << x0 << " " << y0;
    return polygon(t.str());
  };
  std::vector<Polygon3D> rings, shells;
  for (int i = 0; i < 400; ++i) {
    const double x = at(rng), y = at(rng), s = size(rng);
    // Bow-ties are s wide and s times a factor between about 0.0067 and 2 tall, giving thin and
    // tall shapes that nest in many ways.
    rings.push_back(rect(x, y, x + s, y + s * size(rng) / 15, true));
  }
  for (int i = 0; i < 60; ++i) {
    const double x = at(rng), y = at(rng), s = size(rng) / 10;
    // Shells are squares of side 0.01 to 3, so some lie inside bow-ties and make them drop.
    shells.push_back(rect(x, y, x + s, y + s, false));
  }
  // Every candidate against every ring accepted before it and every shell.
  std::vector<Polygon3D> order = rings;
  // Reference order by envelope area, the same key the ordering of the finite rings is tested on
  // above. std::sort is not stable, so this relies on the random envelopes having distinct areas.
  std::sort(order.begin(), order.end(), [](const Polygon3D& a, const Polygon3D& b) {
    const geom::Rect ea = *ring_envelope(a.exterior), eb = *ring_envelope(b.exterior);
    return (ea.max_x - ea.min_x) * (ea.max_y - ea.min_y) < (eb.max_x - eb.min_x) * (eb.max_y - eb.min_y);
  });
  std::vector<geom::Polygon2D> accepted;
  std::vector<std::string> want;
  // Brute force: a candidate is dropped if, per relate_contains, it contains any earlier accepted
  // ring or any shell; otherwise it is accepted and recorded.
  for (const Polygon3D& c : order) {
    const geom::Polygon2D c2d = c.to_polygon_2d();
    const auto contains = [&](const geom::Polygon2D& other) { return geom::relate_contains(c2d, other); };
    if (std::any_of(accepted.begin(), accepted.end(), contains)) continue;
    if (std::any_of(shells.begin(), shells.end(), [&](const Polygon3D& s) { return contains(s.to_polygon_2d()); }))
      continue;
    accepted.push_back(c2d);
    want.push_back(text(c.exterior));
  }
  // Requires at least 51 of the 400 rings to be dropped, so the comparison exercises the dropping
  // path and not just pass-through.
  ASSERT_LT(want.size(), rings.size() - 50);  // many are dropped
  EXPECT_EQ(texts(process_invalid_rings(rings, shells)), want);
}

// ---------------------------------------------------------------------------
// Canonical order

TEST(Determinism, PolygonOrder) {
  // Five polygons: one of area 4, three unit squares, and two squares with the same envelope at 0
  // 3, one of which gets a small hole.
  auto polys = [] {
    std::vector<Polygon3D> p = {polygon("5 0, 6 0, 6 1, 5 1, 5 0"), polygon("0 0, 2 0, 2 2, 0 2, 0 0"),
                                polygon("0 5, 1 5, 1 6, 0 6, 0 5"), polygon("0 3, 1 3, 1 4, 0 4, 0 3"),
                                polygon("0 3, 1 3, 1 4, 0 4, 0 3")};
    p[3].interiors.push_back(ring("0.1 3.1, 0.1 3.2, 0.2 3.2, 0.1 3.1"));
    return p;
  };
  std::vector<Polygon3D> p = polys();
  std::vector<Ring3D> none, none2, invalid;
  // Expected order: largest area first, then min x, then min y, then the polygon without holes
  // before the one with a hole on the same envelope.
  apply_determinism(p, none, none2, invalid, {true, true, true});
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].exterior[2].x, 2.0);         // largest first
  EXPECT_EQ(p[1].exterior[0].y, 3.0);         // min x 0, min y 3, no holes
  EXPECT_TRUE(p[1].interiors.empty());
  EXPECT_EQ(p[2].interiors.size(), 1u);       // same envelope, one hole
  EXPECT_EQ(p[3].exterior[0].y, 5.0);         // min x 0, min y 5
  EXPECT_EQ(p[4].exterior[0].x, 5.0);         // min x 5

  // Without tie-breaks only the area orders.
  std::vector<Polygon3D> q = polys();
  // With tie-breaks off, only the largest polygon's position is asserted, since the order among
  // the equal unit squares is left open.
  apply_determinism(q, none, none2, invalid, {true, true, false});
  EXPECT_EQ(q[0].exterior[2].x, 2.0);
}

// apply_order moves items so that new item i is old item order[i]. Here positions 0..2 form a
// 3-cycle (0 gets old 2, 1 gets old 0, 2 gets old 1), 3 and 4 swap, and 5 stays.
TEST(Determinism, ReorderFollowsEveryCycle) {
  // Cycles of length 3 and 2 and a fixed point: new item i is old item order[i].
  std::vector<std::vector<int>> items = {{0}, {1, 1}, {2}, {3}, {4, 4}, {5}};
  const std::vector<size_t> order = {2, 0, 1, 4, 3, 5};
  apply_order(items, order);
  EXPECT_EQ(items, (std::vector<std::vector<int>>{{2}, {0}, {1, 1}, {4, 4}, {3}, {5}}));
  std::vector<std::vector<int>> empty;
  // An empty order on an empty list is accepted and changes nothing.
  apply_order(empty, std::span<const size_t>());
  EXPECT_TRUE(empty.empty());
}

TEST(Determinism, ReorderOfLongListsOnThePool) {
  // Long lists are moved in pieces in parallel: one long cycle, pairs,
  // cycles across piece boundaries, fixed points, a random permutation.
  const size_t n = 50000;
  std::mt19937_64 rng(5);
  std::vector<std::vector<size_t>> orders(5, std::vector<size_t>(n));
  for (size_t i = 0; i < n; ++i) {
    // orders[0] shifts everything by one, forming a single cycle through all n items.
    orders[0][i] = (i + 1) % n;
    // orders[1] swaps neighbours 2k and 2k+1. n is even, so every index stays in range.
    orders[1][i] = i ^ 1;
    // orders[2] forms cycles inside blocks of 4099: each index takes its successor, and a block's
    // last index (or n-1 for the short final block) wraps to the block's first.
    orders[2][i] = i % 4099 == 4098 || i + 1 == n ? i - i % 4099 : i + 1;
    // orders[3] leaves multiples of 3 in place and swaps each 3k+1 with 3k+2.
    orders[3][i] = i % 3 == 0 ? i : (i % 3 == 1 ? i + 1 : i - 1);
    orders[4][i] = i;
  }
  // 50000 % 3 is 2, so index 49999 is 3k+1 with no partner at 50000; it is made a fixed point to
  // keep the order a permutation.
  if (n % 3 == 2) orders[3][n - 1] = n - 1;
  std::shuffle(orders[4].begin(), orders[4].end(), rng);
  for (const std::vector<size_t>& order : orders) {
    // Every order runs with one worker and with four, and both must give the same moved contents.
    for (size_t threads : {size_t{1}, size_t{4}}) {
      std::vector<std::vector<size_t>> items(n);
      // Each item is a heap-owning vector {i, 7i}, so a lost, duplicated or misplaced move shows
      // up in both values.
      for (size_t i = 0; i < n; ++i) items[i] = {i, i * 7};
      tessark::parallel::with_workers(threads, [&] { apply_order(items, order); });
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(items[i], (std::vector<size_t>{order[i], order[i] * 7})) << i << " with " << threads;
    }
  }
  std::vector<std::vector<size_t>> items(n);
  // All zeros is not a permutation, so apply_order must throw rather than move anything.
  std::vector<size_t> twice(n, 0);  // not a permutation
  EXPECT_THROW(apply_order(items, twice), InternalFailure);
  // A long order is checked in parts at once: one position reached twice
  // (from different parts) or one out of range is caught all the same.
  const size_t m = 300000;
  std::vector<size_t> order(m);
  for (size_t i = 0; i < m; ++i) order[i] = m - 1 - i;
  std::vector<std::vector<size_t>> long_items(m);
  // Setting position 0 to 5 makes the value 5 appear twice, at positions 0 and 299994, far apart
  // in the list. Setting position m-1 to m puts one value out of range. Both must throw under four
  // workers.
  for (const auto& [at, value] : {std::pair{size_t{0}, size_t{5}}, std::pair{m - 1, m}}) {
    std::vector<size_t> broken = order;
    broken[at] = value;
    tessark::parallel::with_workers(4, [&] { EXPECT_THROW(apply_order(long_items, broken), InternalFailure) << at; });
  }
  // The unbroken reversed order still applies without error on the same list.
  tessark::parallel::with_workers(4, [&] { apply_order(long_items, order); });
}

TEST(Determinism, KeyOrderIsTheSameAtEveryThreadCount) {
  // Many ties on the first word, decided by the later words or by position.
  std::mt19937_64 rng(9);
  // 100000 keys with 50 values in the first word and 12 combinations in the rest leave many exact
  // ties, which must be resolved by original position.
  std::vector<SortKey> keys(100000);
  for (SortKey& k : keys) k = {rng() % 50, rng() % 3, rng() % 2, rng() % 2};
  std::vector<size_t> one, many;
  // The same keys are ordered with one worker and with eight, and the two index lists must match
  // exactly.
  tessark::parallel::with_workers(1, [&] { one = order_by_keys(keys); });
  tessark::parallel::with_workers(8, [&] { many = order_by_keys(keys); });
  ASSERT_EQ(one, many);
  std::vector<size_t> want(keys.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  // Reference: a stable sort of the indices by key, so equal keys keep ascending index.
  // order_by_keys must reproduce this, not just a valid sort.
  std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  EXPECT_EQ(one, want);
}

TEST(Determinism, OpenLines) {
  // Four open lines, one of them empty, built fresh for each case so earlier runs cannot affect
  // later ones.
  auto lines = [] {
    return std::vector<Ring3D>{ring("1 0.5, 0 5"), ring("0 0, 0 1"), ring("3 3, 2 2"), ring("")};
  };
  struct Case {
    bool rotate, ties;
    std::vector<std::string> expect;
  } cases[] = {
      {true, true, {"", "0 0, 0 1", "0 5, 1 0.5", "2 2, 3 3"}},
      {true, false, {"0 5, 1 0.5", "0 0, 0 1", "2 2, 3 3", ""}},
      {false, true, {"", "0 0, 0 1", "1 0.5, 0 5", "3 3, 2 2"}},
      {false, false, {"1 0.5, 0 5", "0 0, 0 1", "3 3, 2 2", ""}},
  };
  for (const Case& c : cases) {
    std::vector<Polygon3D> polys;
    // Dangles and cut edges get identical lines and must come out identically ordered.
    std::vector<Ring3D> dangles = lines(), cuts = lines(), invalid;
    apply_determinism(polys, dangles, cuts, invalid, {true, c.rotate, c.ties});
    EXPECT_EQ(texts(dangles), c.expect) << c.rotate << c.ties;
    EXPECT_EQ(texts(cuts), c.expect) << c.rotate << c.ties;
  }
}

TEST(Determinism, InvalidRings) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Ring3D> rings = {
      ring("1 1, 0 1, 0 0, 1 1"),
      ring("0 0, 1e308 0, 1e308 1e308, 0 1e308, 0 0"),  // |area| overflows to infinity
      ring("5 5, 6 6, 5 5"),
      ring("2 2, 1 2, 1 1, 2 2"),
      ring("0 0, 2 0, 1 1, 0 0"),
  };
  // Vertex "1 1" of the last ring gets x = NaN, making its area NaN.
  rings[4][2].x = kNaN;  // NaN area sorts first
  std::vector<Polygon3D> polys;
  std::vector<Ring3D> d, c;
  // Expected order: NaN area first, then the infinite area, then the two rings of area 0.5 by min
  // x, and last the zero-area ring.
  apply_determinism(polys, d, c, rings, {true, true, true});
  ASSERT_EQ(rings.size(), 5u);
  EXPECT_TRUE(std::isnan(rings[0][2].x));
  // The 1e308 square's area overflows a double to infinity, and it still sorts as the largest
  // finite-or-not area after NaN.
  EXPECT_EQ(std::abs(ring_area(rings[1])), inf);
  // "1 1, 0 1, 0 0, 1 1" is rotated to start at its smallest vertex 0 0, keeping its direction.
  EXPECT_EQ(text(rings[2]), "0 0, 1 1, 0 1, 0 0");  // rotated; area 0.5, min x 0
  EXPECT_EQ(text(rings[3]), "1 1, 2 2, 1 2, 1 1");
  EXPECT_EQ(text(rings[4]), "5 5, 6 6, 5 5");
}

// ---------------------------------------------------------------------------
// The whole phase

TEST(ContainmentPhase, LoneSquareWithDiagnostics) {
  // The hole is the same square traced the other way. Its area equals the shell's, so it fails the
  // area test, adds one area rejection, and is counted as unassigned with area 1.
  ClassifiedRings rings;
  rings.shells.add(classified("0 0, 1 0, 1 1, 0 1, 0 0", 1));
  rings.holes.push_back(classified("0 0, 0 1, 1 1, 1 0, 0 0", 1));
  std::vector<Ring3D> dangles, cuts;
  PolygonizerOptions o;
  o.diagnostics.enabled = true;
  PolygonizerDiagnostics diag;
  const ContainmentPhaseResult r = run_containment_phase(std::move(rings), dangles, cuts, o, &diag);
  ASSERT_EQ(r.polygons.size(), 1u);
  EXPECT_TRUE(r.polygons[0].interiors.empty());
  EXPECT_TRUE(r.invalid_rings.empty());
  EXPECT_EQ(diag.unassigned_hole_count, 1u);
  EXPECT_EQ(diag.unassigned_hole_area, 1.0);
  // All other counters must stay zero, because a hole rejected on area needs no point-in-ring or
  // touch checks.
  ContainmentStats expect;
  expect.prepared_shells = 1;
  expect.envelope_candidates = 1;
  expect.area_rejections = 1;
  EXPECT_EQ(fields(diag.containment_stats), fields(expect));
}

TEST(ContainmentPhase, NoShellsOrNoHoles) {
  PolygonizerOptions o;
  o.diagnostics.enabled = true;
  std::vector<Ring3D> dangles, cuts;
  PolygonizerDiagnostics empty;
  // No shells and no holes: no polygons, and every diagnostic stays zero.
  EXPECT_TRUE(run_containment_phase({}, dangles, cuts, o, &empty).polygons.empty());
  EXPECT_EQ(empty.unassigned_hole_count, 0u);
  EXPECT_EQ(empty.unassigned_hole_area, 0.0);
  EXPECT_EQ(fields(empty.containment_stats), fields(ContainmentStats{}));

  ClassifiedRings holes_only;
  holes_only.holes.push_back(classified("0 0, 0 1, 1 1, 1 0, 0 0"));
  holes_only.holes.push_back(classified("5 5, 5 7, 7 7, 7 5, 5 5"));
  PolygonizerDiagnostics d;
  // Holes without shells are all unassigned. Their areas 1 and 4 sum to 5, and no envelope search
  // is made.
  EXPECT_TRUE(run_containment_phase(std::move(holes_only), dangles, cuts, o, &d).polygons.empty());
  EXPECT_EQ(d.unassigned_hole_count, 2u);
  EXPECT_EQ(d.unassigned_hole_area, 5.0);
  EXPECT_EQ(d.containment_stats.envelope_candidates, 0u);
}

// Runs every touch policy, with and without node ids. Only point touching decides whether the
// diamond's hole joins the annulus.
TEST(ContainmentPhase, NestedShellsWithHolesUnderEveryPolicy) {
  using P = TouchPolicy;
  // Square 0..10 with a square 2..8 inside: the outer boundary (unassigned),
  // the annulus (outer shell + inner boundary as hole) and the inner face.
  // A diamond touching the outer shell at (5, 0) sits in the annulus.
  const char* shells[] = {"0 0, 5 0, 10 0, 10 10, 0 10, 0 0", "2 2, 8 2, 8 8, 2 8, 2 2",
                          "5 0, 6 1, 5 1.5, 4 1, 5 0"};
  const char* holes[] = {"0 0, 0 10, 10 10, 10 0, 5 0, 0 0", "2 2, 2 8, 8 8, 8 2, 2 2",
                         "5 0, 4 1, 5 1.5, 6 1, 5 0"};
  for (bool with_ids : {false, true}) {
    for (P policy : {P::AllowEdgeShare, P::AllowPointTouchDisallowEdgeShare, P::TreatAnyTouchAsDisjoint}) {
      NodeTable nodes;
      ClassifiedRings rings;
      // With a NodeTable, the rings carry shared node ids, so touch checks can use graph keys
      // instead of comparing coordinates.
      for (const char* s : shells) rings.shells.add(classified(s, 1, with_ids ? &nodes : nullptr));
      for (const char* h : holes) rings.holes.push_back(classified(h, 1, with_ids ? &nodes : nullptr));
      PolygonizerOptions o;
      o.containment.touch_policy = policy;
      o.diagnostics.enabled = true;
      PolygonizerDiagnostics diag;
      std::vector<Ring3D> dangles, cuts;
      const ContainmentPhaseResult r = run_containment_phase(std::move(rings), dangles, cuts, o, &diag);
      ASSERT_EQ(r.polygons.size(), 3u);
      // The diamond's hole meets the outer shell only at vertex 5 0. It is assigned unless the
      // policy treats any touch as disjoint.
      const bool point_touch_ok = policy != P::TreatAnyTouchAsDisjoint;
      EXPECT_EQ(r.polygons[0].interiors.size(), point_touch_ok ? 2u : 1u) << int(policy) << with_ids;
      EXPECT_EQ(text(r.polygons[0].interiors[0]), "2 2, 2 8, 8 8, 8 2, 2 2");
      EXPECT_EQ(r.polygons[1].exterior[0].x, 2.0);
      EXPECT_EQ(diag.unassigned_hole_count, point_touch_ok ? 1u : 2u);
      // Unassigned area is the outer boundary's 100, plus the diamond's 1.5 (diagonals 2 and 1.5)
      // when the diamond's hole is refused.
      EXPECT_EQ(diag.unassigned_hole_area, point_touch_ok ? 100.0 : 101.5);
      // With node ids, touch checks count graph edge-key lookups; without them, geometric
      // edge-pair comparisons. AllowEdgeShare needs neither counter.
      EXPECT_EQ(diag.containment_stats.graph_edge_key_checks > 0, with_ids && policy != P::AllowEdgeShare);
      EXPECT_EQ(diag.containment_stats.shared_edge_pair_checks > 0, !with_ids && policy != P::AllowEdgeShare);
    }
  }
}

TEST(ContainmentPhase, PolygonalOnlyRebuildsTheForest) {
  // Runs only shells through the phase and returns its polygons, leaving the counters in the
  // caller's diagnostics.
  auto run = [](std::initializer_list<const char*> shells, bool only_polygonal, PolygonizerDiagnostics& diag) {
    ClassifiedRings rings;
    for (const char* s : shells) rings.shells.add(classified(s));
    PolygonizerOptions o;
    o.extract_only_polygonal = only_polygonal;
    o.diagnostics.enabled = true;
    std::vector<Ring3D> dangles, cuts;
    return run_containment_phase(std::move(rings), dangles, cuts, o, &diag).polygons;
  };
  const auto nested = {"0 0, 10 0, 10 10, 0 10, 0 0", "2 2, 8 2, 8 8, 2 8, 2 2", "4 4, 6 4, 6 6, 4 6, 4 4"};
  PolygonizerDiagnostics diag;
  // Only-polygonal keeps the outer square and the innermost one. The middle square is at an odd
  // nesting level and is dropped.
  const std::vector<Polygon3D> kept = run(nested, true, diag);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].exterior[2].x, 10.0);
  EXPECT_EQ(kept[1].exterior[0].x, 4.0);
  const ContainmentStats& s = diag.containment_stats;
  // Five shells prepared: three in the first forest and two more when the forest is rebuilt from
  // the kept shells.
  EXPECT_EQ(s.prepared_shells, 3u + 2u);
  // Three point-in-ring calls in total, and no shell reaches the 64-call mark.
  EXPECT_EQ(s.point_in_ring_calls, 3u);
  EXPECT_EQ(s.max_point_in_ring_calls_per_shell, 2u);  // the outer shell, in the first forest
  EXPECT_EQ(s.shells_with_64_plus_point_in_ring_calls, 0u);

  PolygonizerDiagnostics flat;
  EXPECT_EQ(run({"0 0, 1 0, 1 1, 0 1, 0 0", "5 5, 6 5, 6 6, 5 6, 5 5"}, true, flat).size(), 2u);
  // With no nesting nothing is dropped, so no rebuild happens and only the two original shells are
  // prepared.
  EXPECT_EQ(flat.containment_stats.prepared_shells, 2u);  // nothing dropped: no rebuild
  PolygonizerDiagnostics off;
  // With only-polygonal off, all three nested shells come out.
  EXPECT_EQ(run(nested, false, off).size(), 3u);
}

// Many holes against one large shell: the shared counter passes 63, the
// interval index is used, and the totals match the shells' counters.
TEST(ContainmentPhase, ForestCountersAndThreadIndependence) {
  // The big shell has 101 vertices along its bottom edge. Each of the 90 holes (ids 1000+i) is
  // clockwise, paired with a counterclockwise shell of the same 5x5 square (ids 2000+i).
  auto make = [] {
    ClassifiedRings rings;
    Ring3D big;
    for (int i = 0; i <= 100; ++i) big.push_back({double(i), 0, 0});
    big.push_back({100, 100, 0});
    big.push_back({0, 100, 0});
    big.push_back({0, 0, 0});
    ClassifiedRing shell;
    shell.polygon.exterior = big;
    shell.polygon.exterior_line_ids = edge_ids(big, 1);
    rings.shells.add(shell);
    for (int i = 0; i < 90; ++i) {
      const double x = 1 + (i % 10) * 9, y = 1 + (i / 10) * 9;
      char buf[160];
      // Clockwise 5x5 hole at grid step 9 from 1 1, so the holes never touch each other or the big
      // shell's border.
      std::snprintf(buf, sizeof buf, "%g %g, %g %g, %g %g, %g %g, %g %g", x, y, x, y + 5, x + 5, y + 5, x + 5, y, x, y);
      rings.holes.push_back(classified(buf, 1000 + i));
      std::snprintf(buf, sizeof buf, "%g %g, %g %g, %g %g, %g %g, %g %g", x, y, x + 5, y, x + 5, y + 5, x, y + 5, x, y);
      rings.shells.add(classified(buf, 2000 + i));
    }
    return rings;
  };
  PolygonizerOptions o;
  o.diagnostics.enabled = true;
  auto run = [&](PolygonizerDiagnostics& diag) {
    std::vector<Ring3D> dangles, cuts;
    return run_containment_phase(make(), dangles, cuts, o, &diag);
  };
  PolygonizerDiagnostics many, one;
  const ContainmentPhaseResult a = run(many);
  ContainmentPhaseResult b;
  // The same input is run once under default workers and once with one worker, to compare results
  // and counters.
  parallel::with_workers(1, [&] { b = run(one); });
  ASSERT_EQ(a.polygons.size(), 91u);
  EXPECT_EQ(a.polygons[0].interiors.size(), 90u);
  // Each hole's area equals its own small shell's area, so only the big shell runs point-in-ring
  // tests, one per hole: 90, above 63.
  EXPECT_EQ(many.containment_stats.point_in_ring_calls, 90u);  // the small shells fail the area test
  EXPECT_EQ(many.containment_stats.max_point_in_ring_calls_per_shell, 90u);
  EXPECT_EQ(many.containment_stats.shells_with_64_plus_point_in_ring_calls, 1u);
  // Every counter must match between the two worker counts.
  EXPECT_EQ(fields(many.containment_stats), fields(one.containment_stats));
  EXPECT_EQ(many.unassigned_hole_count, 0u);
  ASSERT_EQ(a.polygons.size(), b.polygons.size());
  for (size_t i = 0; i < a.polygons.size(); ++i) {
    // Exteriors and holes must be bit-identical and hole ids equal, so the hole order inside the
    // big polygon does not depend on threads.
    EXPECT_TRUE(same_bits(a.polygons[i].exterior, b.polygons[i].exterior));
    ASSERT_EQ(a.polygons[i].interiors.size(), b.polygons[i].interiors.size());
    for (size_t h = 0; h < a.polygons[i].interiors.size(); ++h)
      EXPECT_TRUE(same_bits(a.polygons[i].interiors[h], b.polygons[i].interiors[h]));
    EXPECT_EQ(a.polygons[i].interior_line_ids, b.polygons[i].interior_line_ids);
  }
}

TEST(ContainmentPhase, WithoutDiagnosticsOrCanonicalSort) {
  ClassifiedRings rings;
  rings.shells.add(classified("0 0, 1 0, 1 1, 0 1, 0 0", 1));
  rings.shells.add(classified("5 5, 9 5, 9 9, 5 9, 5 5", 5));
  rings.degenerate.push_back(polygon("3 3, 4 4, 3 3"));
  std::vector<Ring3D> dangles = {ring("1 0, 0 0")}, cuts;
  PolygonizerOptions o = options_with(false, true, true);
  o.provenance = {true, true};
  o.input_profile_id = "survey-3";
  // A null diagnostics pointer is accepted, and the phase runs without stats.
  const ContainmentPhaseResult r = run_containment_phase(std::move(rings), dangles, cuts, o, nullptr);
  ASSERT_EQ(r.polygons.size(), 2u);
  EXPECT_EQ(r.polygons[0].exterior[0].x, 0.0);  // shell order kept
  // Ids from classified(..., 5) are 5..8, one per edge, and they appear in provenance with the
  // profile.
  EXPECT_EQ(r.polygons[1].provenance->boundary_line_ids, (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(r.polygons[1].provenance->input_profile_id, "survey-3");
  // The degenerate input ring ends up among the invalid rings.
  ASSERT_EQ(r.invalid_rings.size(), 1u);
  EXPECT_EQ(text(dangles[0]), "1 0, 0 0");  // not oriented without canonical_sort
}

// ---------------------------------------------------------------------------
// Through the polygonizer

namespace {

// Adds the lines and polygonizes. A non-result alternative fails the test here, and std::get on
// the wrong alternative then throws std::bad_variant_access.
PolygonizerResult polygonize(const std::vector<Line3D>& lines, const PolygonizerOptions& o) {
  Polygonizer p(o);
  p.add_lines(lines);
  auto out = p.polygonize();
  EXPECT_TRUE(std::holds_alternative<PolygonizerResult>(out));
  return std::get<PolygonizerResult>(std::move(out));
}

}  // namespace

TEST(PolygonizerContainment, IslandWithProvenance) {
  // Square 0..10 (ids 1-4) with an island 2..8 (ids 5-8), listed from its
  // upper right corner.
  const std::vector<Line3D> lines =
      fixtures::segments({"0 0, 10 0, 10 10, 0 10, 0 0", "8 8, 2 8, 2 2, 8 2, 8 8"});
  // Each check must hold both with and without noding the input first.
  for (bool node_input : {false, true}) {
    PolygonizerOptions o;
    o.node_input = node_input;
    o.diagnostics.enabled = true;
    o.provenance = {true, true};
    o.input_profile_id = "parcels";
    const PolygonizerResult r = polygonize(lines, o);
    ASSERT_EQ(r.polygons.size(), 2u);
    const Polygon3D& annulus = r.polygons[0];
    EXPECT_EQ(text(annulus.exterior), "0 0, 10 0, 10 10, 0 10, 0 0");
    EXPECT_EQ(annulus.exterior_line_ids, (LineIds{1, 2, 3, 4}));
    ASSERT_EQ(annulus.interiors.size(), 1u);
    EXPECT_EQ(text(annulus.interiors[0]), "2 2, 2 8, 8 8, 8 2, 2 2");  // clockwise, from its smallest vertex
    // The island's segments 5..8 run 8 8→2 8, 2 8→2 2, 2 2→8 2, 8 2→8 8. The hole edges 2 2→2 8, 2
    // 8→8 8, 8 8→8 2, 8 2→2 2 therefore carry {6,5,8,7}.
    EXPECT_EQ(annulus.interior_line_ids[0], (LineIds{6, 5, 8, 7}));  // each edge keeps its id
    // Provenance joins the exterior and hole ids into one sorted list.
    EXPECT_EQ(annulus.provenance->boundary_line_ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(annulus.provenance->input_profile_id, "parcels");
    EXPECT_EQ(text(r.polygons[1].exterior), "2 2, 8 2, 8 8, 2 8, 2 2");
    // The island polygon runs 2 2→8 2→8 8→2 8, matching segments 7, 8, 5, 6.
    EXPECT_EQ(r.polygons[1].exterior_line_ids, (LineIds{7, 8, 5, 6}));
    const PolygonizerDiagnostics& d = *r.diagnostics;
    EXPECT_EQ(d.unassigned_hole_count, 1u);
    EXPECT_EQ(d.unassigned_hole_area, 100.0);
    EXPECT_EQ(d.containment_stats.prepared_shells, 2u);
    // The island's hole is tested against the outer square only (the island
    // shell has its area); the outer boundary against nothing.
    EXPECT_EQ(d.containment_stats.point_in_ring_calls, 1u);
    EXPECT_EQ(d.containment_stats.shared_edge_checks, 1u);
    // Graph edge-key checks occur only when the input was noded.
    EXPECT_EQ(d.containment_stats.graph_edge_key_checks > 0, node_input);
  }
}

TEST(PolygonizerContainment, PolygonalOnlyDropsOddLevels) {
  const std::vector<Line3D> lines = fixtures::segments(
      {"0 0, 10 0, 10 10, 0 10, 0 0", "2 2, 8 2, 8 8, 2 8, 2 2", "4 4, 6 4, 6 6, 4 6, 4 4"});
  PolygonizerOptions o;
  o.diagnostics.enabled = true;
  o.extract_only_polygonal = true;
  const PolygonizerResult r = polygonize(lines, o);
  ASSERT_EQ(r.polygons.size(), 2u);
  EXPECT_EQ(text(r.polygons[0].exterior), "0 0, 10 0, 10 10, 0 10, 0 0");
  EXPECT_EQ(text(r.polygons[1].exterior), "4 4, 6 4, 6 6, 4 6, 4 4");
  // Three shells are prepared, then two more after the middle square is dropped, as in the
  // containment-phase test.
  EXPECT_EQ(r.diagnostics->containment_stats.prepared_shells, 3u + 2u);
}

// An island inside a square, joined to it or touching it. A segment joining
// them has the face between them on both sides: it is a cut edge, and the
// face comes out with the island's outline as its hole, wherever the
// segment comes in the input. An island touching the square at one vertex
// leaves no such edge: the face comes out as one exterior passing the
// touching vertex twice, without holes.
TEST(PolygonizerContainment, FaceAroundAnIslandJoinedByOneSegment) {
  const std::string square = "0 0, 10 0, 10 10, 0 10, 0 0", island = "2 2, 8 2, 8 8, 2 8, 2 2";
  const std::string face = "0 0, 10 0, 10 10, 0 10, 0 0 / 2 2, 2 8, 8 8, 8 2, 2 2";
  const struct {
    const char* name;
    std::vector<Line3D> lines;
    std::vector<std::string> polygons;  // exterior / holes
    std::vector<std::string> cut_edges;
  } cases[] = {
      {"joining segment last", fixtures::segments({square, island, "0 0, 2 2"}), {face, island}, {"0 0, 2 2"}},
      {"joining segment first, against its direction", fixtures::segments({"2 2, 0 0", square, island}),
       {face, island}, {"0 0, 2 2"}},
      {"joining segment between the middles of two sides",
       fixtures::segments({"0 0, 5 0, 10 0, 10 10, 0 10, 0 0", "2 2, 5 2, 8 2, 8 8, 2 8, 2 2", "5 0, 5 2"}),
       {"0 0, 5 0, 10 0, 10 10, 0 10, 0 0 / 2 2, 2 8, 8 8, 8 2, 5 2, 2 2", "2 2, 5 2, 8 2, 8 8, 2 8, 2 2"},
       {"5 0, 5 2"}},
      {"island touching at one vertex",
       fixtures::segments({"0 0, 5 0, 10 0, 10 10, 0 10, 0 0", "5 0, 7 2, 5 4, 3 2, 5 0"}),
       {"0 0, 5 0, 3 2, 5 4, 7 2, 5 0, 10 0, 10 10, 0 10, 0 0", "3 2, 5 0, 7 2, 5 4, 3 2"},
       {}},
  };
  // Each case runs with and without noding and must produce the same polygons and cut edges.
  for (const auto& c : cases) {
    for (bool node_input : {false, true}) {
      PolygonizerOptions o;
      o.node_input = node_input;
      const PolygonizerResult r = polygonize(c.lines, o);
      std::vector<std::string> polygons;
      // polygon_text writes the exterior, then " / " and the holes, so each polygon is compared as
      // one string.
      for (const Polygon3D& p : r.polygons) polygons.push_back(fixtures::polygon_text(p));
      EXPECT_EQ(polygons, c.polygons) << c.name << " node_input " << node_input;
      EXPECT_EQ(texts(r.cut_edges), c.cut_edges) << c.name << " node_input " << node_input;
      // None of these layouts produces dangles or invalid rings.
      EXPECT_TRUE(r.dangles.empty() && r.invalid_rings.empty()) << c.name << " node_input " << node_input;
    }
  }
}

// Each shell's list holds its holes in hole order, with their ids, whether
// the lists are filled one hole after the other (few holes) or on the pool
// (many: a shell's only hole at once, several sorted by shell); holes
// outside every shell are counted.
TEST(HoleAssignment, EachShellsHolesInHoleOrder) {
  // Text for an axis-aligned square of side s at x, y: clockwise when used as a hole,
  // counterclockwise when used as a shell.
  const auto square = [](double x, double y, double s, bool clockwise) {
    std::ostringstream t;
    if (clockwise)
      t << x << " " << y << ", " << x << " " << y + s << ", " << x + s << " " << y + s << ", " << x + s << " " << y
        << ", " << x << " " << y;
    else
      t << x << " " << y << ", " << x + s << " " << y << ", " << x + s << " " << y + s << ", " << x << " " << y + s
        << ", " << x << " " << y;
    return t.str();
  };
  std::mt19937_64 rng(5);
  // 300 shells: every shell has several holes; 8000: most have none or one.
  for (auto [shell_count, hole_count] : {std::pair<size_t, size_t>{300, 10}, {300, 5000}, {8000, 5000}}) {
    std::vector<Polygon3D> shells;
    for (size_t k = 0; k < shell_count; ++k)
      shells.push_back(polygon(square(3.0 * static_cast<double>(k), 0, 2, false)));
    std::vector<ClassifiedRing> holes;
    std::vector<std::vector<uint32_t>> expect(shells.size());
    for (size_t h = 0; h < hole_count; ++h) {
      const size_t k = rng() % shells.size();
      // Hole sides range from 0.5 to 0.999 at offset 0.25, so each hole lies strictly inside its
      // chosen shell.
      const double s = 0.5 + 0.5 * static_cast<double>(rng() % 1000) / 1000;
      // Ids start at h+1, so a hole's first id identifies it and shows its position in hole order.
      holes.push_back(classified(square(3.0 * k + 0.25, 0.25, s, true), static_cast<uint32_t>(h + 1)));
      expect[k].push_back(static_cast<uint32_t>(h + 1));
    }
    // Area-1 hole at -10 -10 inside no shell: the single expected unassigned hole.
    holes.push_back(classified(square(-10, -10, 1, true), 1u << 30));  // inside no shell
    for (size_t workers : {1, 8}) {
      std::vector<ClassifiedRing> copy = holes;
      parallel::with_workers(workers, [&] {
        // The forest is built for the holes against the shells, then establish_topology assigns
        // each hole under AllowEdgeShare with no stats.
        const ContainmentForest forest = ContainmentForest::new_for_holes(shells, {}, copy);
        const Topology t = establish_topology(forest, shells, copy, TouchPolicy::AllowEdgeShare, nullptr);
        EXPECT_EQ(t.unassigned_hole_count, 1u);
        EXPECT_EQ(t.unassigned_hole_area, 1.0);
        for (size_t k = 0; k < shells.size(); ++k) {
          std::vector<uint32_t> got;
          for (size_t i = 0; i < t.hole_ids[k].size(); ++i) {
            ASSERT_EQ(t.hole_ids[k][i].size(), 4u);
            ASSERT_EQ(t.hole_rings[k][i].size(), 5u);
            // The first id of each assigned hole must be its original h+1, so assigned holes keep
            // their id lists unrotated and in hole order.
            got.push_back(t.hole_ids[k][i][0]);
          }
          ASSERT_EQ(got, expect[k]) << "shells " << shell_count << " holes " << hole_count << " shell " << k
                                    << " workers " << workers;
        }
      });
    }
  }
}

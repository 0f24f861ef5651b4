#include "canonical.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "containment.hpp"
#include "error.hpp"
#include "rings.hpp"
#include "utils/zorder.hpp"

namespace tessark {

bool vertex_less(const Coord3D& a, const Coord3D& b) {
  const uint64_t ax = total_order_image(a.x), bx = total_order_image(b.x);
  if (ax != bx) return ax < bx;
  const uint64_t ay = total_order_image(a.y), by = total_order_image(b.y);
  if (ay != by) return ay < by;
  return total_less(a.z, b.z);
}

namespace {

// IEEE equality, except that NaN repeats NaN: a traced ring's last vertex is
// a copy of its first, whatever values they hold.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void canonicalize_ring(Ring3D& ring, LineIds* ids) {
  if (ring.size() < 2) return;
  const Coord3D& first = ring.front();
  const Coord3D& last = ring.back();
  const bool closed = same_value(first.x, last.x) && same_value(first.y, last.y) && same_value(first.z, last.z);
  const size_t n = closed ? ring.size() - 1 : ring.size();
  if (n == 1) return;
  size_t m = 0;
  for (size_t i = 1; i < n; ++i)
    if (vertex_less(ring[i], ring[m])) m = i;
  if (m == 0) return;
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(m), ring.begin() + static_cast<std::ptrdiff_t>(n));
  if (closed) ring.back() = ring.front();
  if (ids && !ids->empty()) {
    invariant(ids->size() >= m, "ring rotation: fewer line ids than the rotation");
    const size_t k = ids->size();
    std::rotate(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(m % k), ids->end());
  }
}

uint64_t descending_key(double v) { return ~total_order_image(v); }
uint64_t ascending_key(double v) { return total_order_image(v); }

std::vector<size_t> order_by_keys(std::span<const SortKey> keys) {
  // A short list (a polygon's holes) is sorted here, by key then position,
  // the same total order as below.
  if (keys.size() <= 64) {
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
    return order;
  }
  parallel::Buffer<size_t> order;
  order_by_keys(keys, order);
  return std::vector<size_t>(order.begin(), order.end());
}

void order_by_keys(std::span<const SortKey> keys, parallel::Buffer<size_t>& order) {
  parallel::resize_for_overwrite(order, keys.size());
  if (order.size() < 2) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    return;
  }
  // Ties are broken by position, which is one of the orders left open. Key
  // and position together are a total order, so the sort gives the one
  // possible result at any thread count. The first key word nearly always
  // decides: the sort spreads (first word, position) records by that word
  // and looks up the other words only on a tie. The first word is mostly a
  // float's image, led by its exponent (a Voronoi diagram's cells share a
  // few exponents), so its buckets are cut from a sample.
  struct Keyed {
    uint64_t first;
    uint64_t pos;
  };
  parallel::Buffer<Keyed> keyed, scratch;
  parallel::resize_for_overwrite(keyed, keys.size());
  parallel::resize_for_overwrite(scratch, keys.size());
  parallel::for_each_index(keys.size(), [&](size_t i) { keyed[i] = {keys[i][0], i}; }, 4096);
  parallel::sort_by_sampled_key(keyed.data(), scratch.data(), keyed.size(), [](const Keyed& k) { return k.first; },
                                [&](const Keyed& a, const Keyed& b) {
                                  if (a.first != b.first) return a.first < b.first;
                                  const SortKey& ka = keys[a.pos];
                                  const SortKey& kb = keys[b.pos];
                                  for (size_t w = 1; w < ka.size(); ++w)
                                    if (ka[w] != kb[w]) return ka[w] < kb[w];
                                  return a.pos < b.pos;
                                });
  parallel::for_each_index(keys.size(), [&](size_t i) { order[i] = keyed[i].pos; }, 4096);
}

void check_permutation(std::span<const size_t> order) {
  // Each part of the order marks the positions it reaches in a bit table
  // of its own (random marks from many threads in one table would fight
  // over its cache lines); the tables are joined word by word, and with n
  // entries below n, reaching all n positions means reaching each once.
  const size_t n = order.size();
  const size_t words = (n + 63) / 64;
  const size_t parts = std::clamp<size_t>(n >> 16, 1, parallel::worker_count());
  parallel::Buffer<uint64_t> reached;
  parallel::resize_for_overwrite(reached, parts * words);
  parallel::for_each_index(parts, [&](size_t p) {
    uint64_t* const mine = reached.data() + p * words;
    std::fill(mine, mine + words, 0);
    for (size_t i = n * p / parts, e = n * (p + 1) / parts; i < e; ++i) {
      invariant(order[i] < n, "reorder: position out of range");
      mine[order[i] / 64] |= uint64_t{1} << (order[i] % 64);
    }
  }, 1);
  const size_t count = parallel::reduce_chunks(
      words, size_t{1} << 12, size_t{0},
      [&](size_t& sum, size_t w) {
        uint64_t any = 0;
        for (size_t p = 0; p < parts; ++p) any |= reached[p * words + w];
        sum += static_cast<size_t>(std::popcount(any));
      },
      [](size_t a, size_t b) { return a + b; });
  invariant(count == n, "reorder: not a permutation");
}

namespace {

// Envelope used as a sort key; a ring or line without vertices has
// (0, 0, 0, 0).
geom::Rect key_envelope(std::span<const Coord3D> ring) { return ring_envelope(ring).value_or(geom::Rect{}); }

// `area` (the ring's |area|) descending, then (with tie-breaks) envelope
// min x and min y ascending, then `count` ascending.
SortKey area_key(std::span<const Coord3D> ring, double area, uint64_t count, bool stable_tie_breaks) {
  SortKey key{descending_key(area), 0, 0, 0};
  if (stable_tie_breaks) {
    const geom::Rect e = key_envelope(ring);
    key[1] = ascending_key(e.min_x);
    key[2] = ascending_key(e.min_y);
    key[3] = count;
  }
  return key;
}

void orient_open_lines(std::vector<Ring3D>& lines) {
  parallel::for_each_index(lines.size(), [&](size_t i) {
    Ring3D& line = lines[i];
    if (line.size() >= 2 && vertex_less(line.back(), line.front())) std::reverse(line.begin(), line.end());
  }, 4096);
}

}  // namespace

void sort_open_lines(std::vector<Ring3D>& lines) {
  if (lines.size() < 2) return;
  const std::vector<SortKey> keys = parallel::map_index<SortKey>(lines.size(), [&](size_t i) -> SortKey {
    const geom::Rect e = key_envelope(lines[i]);
    return {ascending_key(e.min_x), ascending_key(e.min_y), lines[i].size(), 0};
  }, 4096);
  apply_key_order(lines, keys);
}

SortKey polygon_key(const Polygon3D& polygon, bool stable_tie_breaks) {
  return polygon_key(polygon, std::abs(ring_area(polygon.exterior)), stable_tie_breaks);
}

SortKey polygon_key(const Polygon3D& polygon, double exterior_area, bool stable_tie_breaks) {
  return area_key(polygon.exterior, exterior_area, polygon.interiors.size(), stable_tie_breaks);
}

void order_polygons(std::vector<Polygon3D>& polygons, bool stable_tie_breaks) {
  if (polygons.size() < 2) return;
  const std::vector<SortKey> keys = parallel::map_index<SortKey>(
      polygons.size(), [&](size_t i) { return polygon_key(polygons[i], stable_tie_breaks); });
  apply_key_order(polygons, keys);
}

void order_lines_and_rings(std::vector<Ring3D>& dangles, std::vector<Ring3D>& cut_edges,
                           std::vector<Ring3D>& invalid_rings, const DeterminismOptions& determinism) {
  const bool ties = determinism.stable_tie_breaks;
  if (determinism.canonical_ring_rotation) {
    orient_open_lines(dangles);
    orient_open_lines(cut_edges);
    parallel::for_each_index(invalid_rings.size(), [&](size_t i) { canonicalize_ring(invalid_rings[i], nullptr); });
  }
  if (ties) {
    sort_open_lines(dangles);
    sort_open_lines(cut_edges);
  }
  if (invalid_rings.size() >= 2) {
    const std::vector<SortKey> keys = parallel::map_index<SortKey>(invalid_rings.size(), [&](size_t i) {
      return area_key(invalid_rings[i], std::abs(ring_area(invalid_rings[i])), invalid_rings[i].size(), ties);
    });
    apply_key_order(invalid_rings, keys);
  }
}

void apply_determinism(std::vector<Polygon3D>& polygons, std::vector<Ring3D>& dangles,
                       std::vector<Ring3D>& cut_edges, std::vector<Ring3D>& invalid_rings,
                       const DeterminismOptions& determinism) {
  order_polygons(polygons, determinism.stable_tie_breaks);
  order_lines_and_rings(dangles, cut_edges, invalid_rings, determinism);
}

}  // namespace tessark

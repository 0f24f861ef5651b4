// Canonical order of the result: ring rotation to the smallest vertex, and
// the ordering of polygons, open lines and invalid rings, so that the output
// depends on the geometry and not on the order in which the graph was traced.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "options.hpp"
#include "types.hpp"
#include "utils/parallel.hpp"

namespace tessark {

// x, then y, then z, each in the IEEE total order.
bool vertex_less(const Coord3D& a, const Coord3D& b);

// Rotates `ring` to start at its smallest vertex (the first of equal ones),
// and `ids` (when given and not empty) by the same amount; the vertex count
// never changes, so each edge keeps its id. A ring is closed when its last
// vertex repeats its first (NaN repeating NaN); it stays closed. Throws
// InternalFailure when `ids` is not empty but shorter than the rotation.
void canonicalize_ring(Ring3D& ring, LineIds* ids);

// Orders the four result lists in place (run only with canonical_sort):
// polygons by exterior |area| (descending) with tie-breaks, open lines
// oriented and ordered, invalid rings rotated and ordered. The same as
// order_polygons followed by order_lines_and_rings.
void apply_determinism(std::vector<Polygon3D>& polygons, std::vector<Ring3D>& dangles,
                       std::vector<Ring3D>& cut_edges, std::vector<Ring3D>& invalid_rings,
                       const DeterminismOptions& determinism);

// Orders the polygons by polygon_key.
void order_polygons(std::vector<Polygon3D>& polygons, bool stable_tie_breaks);

// Orients and orders the open lines, rotates and orders the invalid rings.
void order_lines_and_rings(std::vector<Ring3D>& dangles, std::vector<Ring3D>& cut_edges,
                           std::vector<Ring3D>& invalid_rings, const DeterminismOptions& determinism);

// Orders open lines by envelope min x, then min y, then vertex count.
void sort_open_lines(std::vector<Ring3D>& lines);

// Sort keys compared lexicographically; every float key is mapped through the
// IEEE total order image, so the comparison is on integers.
using SortKey = std::array<uint64_t, 4>;

// Positions 0 .. keys.size()-1 ordered by key. Equal keys come in an order
// the caller must not rely on.
std::vector<size_t> order_by_keys(std::span<const SortKey> keys);

// The same into `order`, whose storage is mapped on the pool rather than
// zeroed on the caller's thread: for long lists.
void order_by_keys(std::span<const SortKey> keys, parallel::Buffer<size_t>& order);

// Throws InternalFailure unless `order` holds every position below its
// size once.
void check_permutation(std::span<const size_t> order);

// apply_order for short lists: one cycle of the permutation after the other.
template <class T, class A>
void apply_order_serially(std::vector<T, A>& items, std::span<const size_t> order) {
  std::vector<uint8_t> placed(order.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    if (placed[i]) continue;
    T first = std::move(items[i]);
    size_t j = i;
    for (;;) {
      placed[j] = 1;
      const size_t k = order[j];
      invariant(k < order.size() && (k == i || !placed[k]), "reorder: not a permutation");
      if (k == i) {
        items[j] = std::move(first);
        break;
      }
      items[j] = std::move(items[k]);
      j = k;
    }
  }
}

// Reorders `items` so that new item i is old item order[i], in place (a
// second list of items would be fresh memory, whose first touch costs more
// than the moves). Every position that is a multiple of 1024 is a mark; the
// values at the marks are put aside, then from every mark its cycle is
// followed, one move per step, up to the next mark, whose value comes from
// aside: these pieces are disjoint and run in parallel, with no serial walk
// of the permutation first. Cycles that hold no mark (short ones, for a
// random order about a thousand positions in all) are found on the pool
// and moved afterwards on the caller's thread. The order is checked to be
// a permutation first, on the pool, since a walk over anything else would
// not end.
template <class T, class A>
void apply_order(std::vector<T, A>& items, std::span<const size_t> order) {
  invariant(order.size() == items.size(), "reorder: one position per item");
  const size_t n = order.size();
  constexpr size_t kMark = 1024;
  if (n < 8 * kMark) {
    apply_order_serially(items, order);
    return;
  }
  check_permutation(order);
  // Per position: 2 once a move has taken its item, else 0.
  parallel::Buffer<uint8_t> state;
  parallel::resize_for_overwrite(state, n);
  parallel::for_range(n, [&](size_t b, size_t e) { std::fill(state.data() + b, state.data() + e, 0); }, 1 << 16);

  const size_t marks = (n + kMark - 1) / kMark;
  std::vector<T> aside(marks);
  parallel::for_each_index(marks, [&](size_t m) {
    if (order[m * kMark] != m * kMark) aside[m] = std::move(items[m * kMark]);
  }, 64);
  parallel::for_each_index(marks, [&](size_t m) {
    size_t j = m * kMark;
    if (order[j] == j) return;
    for (size_t k = order[j];; j = k, k = order[k]) {
      if (k % kMark == 0) {
        items[j] = std::move(aside[k / kMark]);
        break;
      }
      // The next source is a random place in a long list: ask for it
      // while this move runs.
      const char* ahead = reinterpret_cast<const char*>(&items[order[k]]);
      for (size_t line = 0; line < sizeof(T); line += 64) __builtin_prefetch(ahead + line);
      items[j] = std::move(items[k]);
      state[k] = 2;
    }
  }, 1);
  std::vector<size_t> unmoved;
  parallel::concat_chunks(n, size_t{1} << 16, unmoved, [&](size_t b, size_t e, std::vector<size_t>& part) {
    for (size_t i = b; i < e; ++i)
      if (i % kMark != 0 && state[i] != 2 && order[i] != i) part.push_back(i);
  });
  for (const size_t i : unmoved) {
    if (state[i] == 2) continue;  // on the cycle of an earlier one
    T first = std::move(items[i]);
    size_t j = i;
    for (size_t k; (k = order[j]) != i; j = k) {
      items[j] = std::move(items[k]);
      state[k] = 2;
    }
    items[j] = std::move(first);
  }
}

// Reorders `items` by their keys (order_by_keys, then apply_order).
template <class T, class A>
void apply_key_order(std::vector<T, A>& items, std::span<const SortKey> keys) {
  parallel::Buffer<size_t> order;
  order_by_keys(keys, order);
  apply_order(items, order);
}

// Key of a polygon in the canonical order: exterior |area| descending, then
// (with tie-breaks) exterior envelope min x and min y ascending, then hole
// count ascending.
SortKey polygon_key(const Polygon3D& polygon, bool stable_tie_breaks);

// The same, with the exterior's |area| (std::abs of ring_area) measured
// already.
SortKey polygon_key(const Polygon3D& polygon, double exterior_area, bool stable_tie_breaks);

// Key of an |area| sorted descending, and of a float sorted ascending.
uint64_t descending_key(double v);
uint64_t ascending_key(double v);

}  // namespace tessark

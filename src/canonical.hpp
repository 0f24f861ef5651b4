// Canonical order of the result: ring rotation to the smallest vertex, and
// the ordering of polygons, open lines and invalid rings, so that the output
// depends on the geometry and not on the order in which the graph was traced.
#pragma once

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
// oriented and ordered, invalid rings rotated and ordered.
void apply_determinism(std::vector<Polygon3D>& polygons, std::vector<Ring3D>& dangles,
                       std::vector<Ring3D>& cut_edges, std::vector<Ring3D>& invalid_rings,
                       const DeterminismOptions& determinism);

// Orders open lines by envelope min x, then min y, then vertex count.
void sort_open_lines(std::vector<Ring3D>& lines);

// Sort keys compared lexicographically; every float key is mapped through the
// IEEE total order image, so the comparison is on integers.
using SortKey = std::array<uint64_t, 4>;

// Positions 0 .. keys.size()-1 ordered by key. Equal keys come in an order
// the caller must not rely on.
std::vector<size_t> order_by_keys(std::span<const SortKey> keys);

// Reorders `items` so that new item i is old item order[i].
// In place, one cycle of the permutation after the other: a second list of
// items would be fresh memory, whose first touch costs more than the moves,
// and more than a parallel gather into it saves on eight threads.
template <class T, class A>
void apply_order(std::vector<T, A>& items, std::span<const size_t> order) {
  invariant(order.size() == items.size(), "reorder: one position per item");
  std::vector<uint8_t> placed(order.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    if (placed[i]) continue;
    T first = std::move(items[i]);
    size_t j = i;
    for (;;) {
      placed[j] = 1;
      const size_t k = order[j];
      if (k == i) {
        items[j] = std::move(first);
        break;
      }
      // The next source is a random place in a long list: ask for it (and
      // for its own successor) while this move runs.
      const size_t next = order[k];
      const char* ahead = reinterpret_cast<const char*>(&items[next]);
      for (size_t line = 0; line < sizeof(T); line += 64) __builtin_prefetch(ahead + line);
      __builtin_prefetch(&order[next]);
      items[j] = std::move(items[k]);
      j = k;
    }
  }
}

// Key of an |area| sorted descending, and of a float sorted ascending.
uint64_t descending_key(double v);
uint64_t ascending_key(double v);

}  // namespace tessark

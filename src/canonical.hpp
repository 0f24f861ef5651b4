// Canonical order of the result: ring rotation to the smallest vertex, and
// the ordering of polygons, open lines and invalid rings, so that the output
// depends on the geometry and not on the order in which the graph was traced.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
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

namespace detail {

// Lays the cycles of the permutation `order` out one after the other in
// `path`, each from its lowest position, with the step at which each starts
// in `firsts`; positions that stay put are left out. The walk is one
// dependent random access per step, so it follows a compact copy of the
// order (4 bytes a position when they fit) in which a visited position is
// marked: for a million items it stays in a core's cache.
template <class I>
void lay_out_cycles(std::span<const size_t> order, std::vector<size_t>& path, std::vector<size_t>& firsts) {
  const size_t n = order.size();
  constexpr I kVisited = std::numeric_limits<I>::max();
  std::vector<I> next(n);
  parallel::for_each_index(n, [&](size_t i) {
    invariant(order[i] < n, "reorder: position out of range");
    next[i] = static_cast<I>(order[i]);
  }, 4096);
  for (size_t i = 0; i < n; ++i) {
    if (next[i] == kVisited || next[i] == i) continue;
    firsts.push_back(path.size());
    size_t j = i;
    do {
      path.push_back(j);
      const I k = next[j];
      next[j] = kVisited;
      j = k;
    } while (next[j] != kVisited);
    invariant(j == i, "reorder: not a permutation");
  }
}

}  // namespace detail

// Reorders `items` so that new item i is old item order[i], in place (a
// second list of items would be fresh memory, whose first touch costs more
// than the moves). The permutation's cycles are laid out one after the other
// as the positions they visit; that path is cut into pieces moved in parallel,
// after the value each piece's last move needs from the next piece, and the
// value each cycle's last move needs from its first position, are put aside.
template <class T, class A>
void apply_order(std::vector<T, A>& items, std::span<const size_t> order) {
  invariant(order.size() == items.size(), "reorder: one position per item");
  const size_t n = order.size();
  constexpr size_t kPiece = 4096;
  if (n < 2 * kPiece) {
    apply_order_serially(items, order);
    return;
  }
  // The move at step t writes position path[t] from position order[path[t]]:
  // path[t + 1], or the cycle's first position at its last step. Positions
  // that stay put are left out.
  std::vector<size_t> path, firsts;  // firsts: step of each cycle's first position
  path.reserve(n);
  if (n < std::numeric_limits<uint32_t>::max())
    detail::lay_out_cycles<uint32_t>(order, path, firsts);
  else
    detail::lay_out_cycles<size_t>(order, path, firsts);
  if (path.empty()) return;
  const size_t pieces = (path.size() + kPiece - 1) / kPiece;
  // The steps whose position's value is put aside: every cycle's first and
  // every piece's first, ascending.
  std::vector<size_t> aside_steps;
  aside_steps.reserve(firsts.size() + pieces);
  for (size_t c = 0, p = 0; c < firsts.size() || p < pieces;) {
    const size_t piece_step = p < pieces ? p * kPiece : path.size();
    const size_t cycle_step = c < firsts.size() ? firsts[c] : path.size();
    aside_steps.push_back(std::min(piece_step, cycle_step));
    if (piece_step <= cycle_step) ++p;
    if (cycle_step <= piece_step) ++c;
  }
  std::vector<T> aside(aside_steps.size());
  parallel::for_each_index(aside.size(), [&](size_t a) { aside[a] = std::move(items[path[aside_steps[a]]]); }, 256);
  const auto aside_of = [&](size_t step) -> T& {
    const auto it = std::lower_bound(aside_steps.begin(), aside_steps.end(), step);
    return aside[static_cast<size_t>(it - aside_steps.begin())];
  };
  parallel::for_each_index(pieces, [&](size_t p) {
    const size_t b = p * kPiece, e = std::min(path.size(), b + kPiece);
    // The cycle of step b starts at the last cycle start not after it.
    size_t cycle = static_cast<size_t>(std::upper_bound(firsts.begin(), firsts.end(), b) - firsts.begin()) - 1;
    for (size_t t = b; t < e; ++t) {
      const size_t cycle_end = cycle + 1 < firsts.size() ? firsts[cycle + 1] : path.size();
      if (t + 1 == cycle_end) {
        items[path[t]] = std::move(aside_of(firsts[cycle]));
        ++cycle;
      } else if (t + 1 == e) {
        items[path[t]] = std::move(aside_of(t + 1));
      } else {
        // The next source is a random place in a long list: ask for it
        // while this move runs.
        if (t + 2 < e) {
          const char* ahead = reinterpret_cast<const char*>(&items[path[t + 2]]);
          for (size_t line = 0; line < sizeof(T); line += 64) __builtin_prefetch(ahead + line);
        }
        items[path[t]] = std::move(items[path[t + 1]]);
      }
    }
  }, 1);
}

// Key of a polygon in the canonical order: exterior |area| descending, then
// (with tie-breaks) exterior envelope min x and min y ascending, then hole
// count ascending.
SortKey polygon_key(const Polygon3D& polygon, bool stable_tie_breaks);

// Key of an |area| sorted descending, and of a float sorted ascending.
uint64_t descending_key(double v);
uint64_t ascending_key(double v);

}  // namespace tessark

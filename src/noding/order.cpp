#include "noding/order.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark {
namespace {

// A sort key made total by the position, so that the parallel sort gives
// the sequence of a stable sort whatever the thread count.
struct PositionKey {
  uint64_t first, second, index;
};

bool position_key_less(const PositionKey& a, const PositionKey& b) {
  if (a.first != b.first) return a.first < b.first;
  if (a.second != b.second) return a.second < b.second;
  return a.index < b.index;
}

constexpr size_t kChunk = size_t{1} << 14;

}  // namespace

std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines) {
  const size_t n = lines.size();
  if (n < 2) return lines;
  // Start sort; segments with equal starts keep their input order. The keys
  // are filled in parallel, not zeroed first on the caller's thread.
  std::unique_ptr<PositionKey[]> keys = parallel::make_for_overwrite<PositionKey>(n),
                                 scratch = parallel::make_for_overwrite<PositionKey>(n);
  const auto first_key = [](const PositionKey& k) { return k.first; };
  parallel::for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      keys[i] = {total_order_image(lines[i].start.x), total_order_image(lines[i].start.y), i};
  }, kChunk);
  parallel::sort_by_key(keys.get(), scratch.get(), n, first_key, position_key_less);
  // Drop repeats of the last segment kept.
  std::vector<Line3D> sorted;
  gather_without_repeats(lines, n, [&](size_t i) { return keys[i].index; }, sorted);
  const size_t kept = sorted.size();
  if (kept < 2) return sorted;

  // Z-order sort; equal keys keep the start order.
  parallel::for_range(kept, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) keys[i] = {zorder_key(sorted[i].start.x, sorted[i].start.y), 0, i};
  }, kChunk);
  parallel::sort_by_key(keys.get(), scratch.get(), kept, first_key, position_key_less);
  lines.resize(kept);
  parallel::for_range(kept, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) lines[i] = sorted[keys[i].index];
  }, kChunk);
  return lines;
}

}  // namespace tessark

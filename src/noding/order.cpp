#include "noding/order.hpp"

#include <algorithm>
#include <utility>

#include "utils/zorder.hpp"

namespace tessark {
namespace {

bool same_coords(const Line3D& a, const Line3D& b) {
  return a.start.x == b.start.x && a.start.y == b.start.y && a.start.z == b.start.z && a.end.x == b.end.x &&
         a.end.y == b.end.y && a.end.z == b.end.z;
}

}  // namespace

std::vector<Line3D> order_segments_for_noding(std::vector<Line3D> lines) {
  if (lines.size() < 2) return lines;
  std::sort(lines.begin(), lines.end(), [](const Line3D& a, const Line3D& b) {
    const uint64_t ax = total_order_image(a.start.x), bx = total_order_image(b.start.x);
    if (ax != bx) return ax < bx;
    return total_order_image(a.start.y) < total_order_image(b.start.y);
  });
  // Drop repeats of the last segment kept (IEEE equality, line id ignored).
  size_t kept = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!same_coords(lines[i], lines[kept - 1])) lines[kept++] = lines[i];
  }
  lines.resize(kept);
  if (kept < 2) return lines;

  std::vector<std::pair<uint64_t, Line3D>> keyed;
  keyed.reserve(kept);
  for (const Line3D& s : lines) keyed.emplace_back(zorder_key(s.start.x, s.start.y), s);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < kept; ++i) lines[i] = keyed[i].second;
  return lines;
}

}  // namespace tessark

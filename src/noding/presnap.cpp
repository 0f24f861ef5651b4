/*
 * Closes small gaps before noding. reference_vertices collects the distinct endpoints of a copy
 * noded without snapping and sorts them by x, so x_window can binary-search the few candidates
 * near an x range. nearest_reference_vertex moves each segment end onto the closest of those
 * candidates within the tolerance. pre_snap_to_reference_vertices then cuts each moved segment at
 * every reference vertex lying within the tolerance of it.
 */
#include "noding/presnap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "noding/snap.hpp"
#include "utils/zorder.hpp"

namespace tessark {
namespace {

// The x-first order is what lets x_window binary-search the sorted list by x.
bool xyz_less(const Coord3D& a, const Coord3D& b) {
  if (total_order_image(a.x) != total_order_image(b.x)) return total_less(a.x, b.x);
  if (total_order_image(a.y) != total_order_image(b.y)) return total_less(a.y, b.y);
  return total_less(a.z, b.z);
}

// Reference vertices whose x can lie within `reach` of [lo_x, hi_x]: a
// window of the list (sorted by x). The margin covers the rounding of the
// distance tests, so no vertex outside the window could pass them; a window
// that cannot be bounded is the whole list.
std::span<const Coord3D> x_window(std::span<const Coord3D> refs, double lo_x, double hi_x, double reach) {
  const double margin = reach * 1e-6 + (std::fabs(lo_x) + std::fabs(hi_x)) * 1e-14;
  const double lo = lo_x - reach - margin, hi = hi_x + reach + margin;
  // Bounds that overflow or come from infinite inputs cannot be searched, so every vertex stays a
  // candidate.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return refs;
  const auto first = std::lower_bound(refs.begin(), refs.end(), lo,
                                      [](const Coord3D& v, double x) { return total_less(v.x, x); });
  const auto last = std::upper_bound(first, refs.end(), hi,
                                     [](double x, const Coord3D& v) { return total_less(x, v.x); });
  return {first, last};
}

struct Placed {
  double t;
  Coord3D p;
};

}  // namespace

std::vector<Coord3D> reference_vertices(std::span<const Line3D> noded) {
  std::vector<Coord3D> v;
  v.reserve(noded.size() * 2);
  for (const Line3D& s : noded) {
    v.push_back(s.start);
    v.push_back(s.end);
  }
  if (v.size() < 2) return v;
  std::sort(v.begin(), v.end(), xyz_less);
  // A point is dropped when its x and y equal those of the last point kept; after the sort, the
  // kept one has the smallest z.
  size_t kept = 1;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i].x == v[kept - 1].x && v[i].y == v[kept - 1].y) continue;
    v[kept++] = v[i];
  }
  v.resize(kept);
  return v;
}

Coord3D nearest_reference_vertex(const Coord3D& p, std::span<const Coord3D> references, double tol2) {
  // A NaN coordinate, or a tol2 that is negative or NaN, returns p unchanged.
  if (std::isnan(p.x) || std::isnan(p.y) || !(tol2 >= 0.0)) return p;
  const Coord3D* best = nullptr;
  double best_d2 = 0.0;
  for (const Coord3D& v : x_window(references, p.x, p.x, std::sqrt(tol2))) {
    const double d2 = (v.x - p.x) * (v.x - p.x) + (v.y - p.y) * (v.y - p.y);
    // Requiring d2 > 0 skips a vertex at p's own x and y, so an end already on a vertex stays put;
    // a NaN d2 fails the test as well.
    if (!(d2 > 0.0 && d2 <= tol2)) continue;
    if (best == nullptr || d2 < best_d2 ||
        (d2 == best_d2 && std::pair(total_order_image(v.x), total_order_image(v.y)) <
                              std::pair(total_order_image(best->x), total_order_image(best->y)))) {
      best = &v;
      best_d2 = d2;
    }
  }
  return best ? *best : p;
}

std::vector<Line3D> SnapNoder::pre_snap_to_reference_vertices(const std::vector<Line3D>& lines,
                                                              double tolerance) {
  // Grid size 0.0 means no snapping, so the reference vertices are the exact crossing and end
  // points of the input.
  const SnapNoder plain{0.0, 10, PairSearch::Auto, SnapStrategy::Grid};
  const std::vector<Coord3D> refs = reference_vertices(plain.node_impl(lines, nullptr, nullptr));
  const double tol2 = tolerance * tolerance;

  std::vector<Line3D> out;
  std::vector<Placed> placed;
  for (const Line3D& s : lines) {
    const Coord3D a = nearest_reference_vertex(s.start, refs, tol2);
    const Coord3D b = nearest_reference_vertex(s.end, refs, tol2);
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // Both ends moved onto the same vertex leave nothing to cut.
    if (len2 == 0.0) continue;
    placed.clear();
    placed.push_back({0.0, a});
    placed.push_back({1.0, b});
    const std::span<const Coord3D> window =
        std::isnan(len2) ? std::span<const Coord3D>(refs)
                         : x_window(refs, std::fmin(a.x, b.x), std::fmax(a.x, b.x), std::sqrt(tol2));
    for (const Coord3D& v : window) {
      const double t = ((v.x - a.x) * dx + (v.y - a.y) * dy) / len2;
      // A projection outside [0, 1], or a NaN one, lies beyond the segment's ends.
      if (!(t >= 0.0 && t <= 1.0)) continue;
      const double qx = a.x + dx * t, qy = a.y + dy * t;
      const double d2 = (v.x - qx) * (v.x - qx) + (v.y - qy) * (v.y - qy);
      // Example: tolerance 0.5, a = (0,0), b = (10,0), v = (5,0.3). Then t = 50/100 = 0.5, q =
      // (5,0) and d2 = 0.09 <= 0.25, so v becomes a cut point.
      if (!(d2 <= tol2)) continue;
      placed.push_back({t, v});
    }
    // Along t; at equal t, across the segment's main direction.
    const bool along_x = std::fabs(dx) >= std::fabs(dy);
    std::sort(placed.begin(), placed.end(), [&](const Placed& l, const Placed& r) {
      if (total_order_image(l.t) != total_order_image(r.t)) return total_less(l.t, r.t);
      if (along_x) {
        if (total_order_image(l.p.y) != total_order_image(r.p.y)) return total_less(r.p.y, l.p.y);
        return total_less(l.p.x, r.p.x);
      }
      if (total_order_image(l.p.x) != total_order_image(r.p.x)) return total_less(r.p.x, l.p.x);
      return total_less(l.p.y, r.p.y);
    });
    size_t kept = 0;
    // Points within 1e-12 of the last kept one in both x and y are dropped. This includes an end
    // that is itself a reference vertex, found again at t 0 or 1.
    for (size_t k = 0; k < placed.size(); ++k) {
      if (kept > 0 && std::fabs(placed[k].p.x - placed[kept - 1].p.x) < 1e-12 &&
          std::fabs(placed[k].p.y - placed[kept - 1].p.y) < 1e-12)
        continue;
      placed[kept++] = placed[k];
    }
    // Each pair of neighbouring kept points becomes a piece with the original line id; the example
    // above gives (0,0)-(5,0.3) and (5,0.3)-(10,0).
    for (size_t k = 0; k + 1 < kept; ++k) out.push_back({placed[k].p, placed[k + 1].p, s.line_id});
  }
  return out;
}

}  // namespace tessark

#include "noding/snap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "error.hpp"
#include "noding/all_pairs.hpp"
#include "noding/grid.hpp"
#include "utils/zorder.hpp"

namespace tessark {
namespace {

bool finite_xy(const Line3D& s) {
  return std::isfinite(s.start.x) && std::isfinite(s.start.y) && std::isfinite(s.end.x) &&
         std::isfinite(s.end.y);
}

bool same_xy(const Coord3D& a, const Coord3D& b) { return a.x == b.x && a.y == b.y; }

bool same_coords(const Line3D& a, const Line3D& b) {
  return same_xy(a.start, b.start) && a.start.z == b.start.z && same_xy(a.end, b.end) && a.end.z == b.end.z;
}

// z of point p interpolated along s (projection clamped to the segment).
double interpolate_z(const Line3D& s, double px, double py) {
  const double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-18) return s.start.z;
  double t = (dx * (px - s.start.x) + dy * (py - s.start.y)) / len2;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  return s.start.z + (s.end.z - s.start.z) * t;
}

void record(uint64_t index, const Line3D& s, double px, double py, std::vector<SplitEvent>& out) {
  if ((px == s.start.x && py == s.start.y) || (px == s.end.x && py == s.end.y)) return;
  out.push_back({index, {px, py, interpolate_z(s, px, py)}});
}

bool event_less(const SplitEvent& a, const SplitEvent& b) {
  if (a.segment != b.segment) return a.segment < b.segment;
  const uint64_t ax = total_order_image(a.point.x), bx = total_order_image(b.point.x);
  if (ax != bx) return ax < bx;
  return total_order_image(a.point.y) < total_order_image(b.point.y);
}

}  // namespace

void sort_and_dedup_events(std::vector<SplitEvent>& events) {
  std::sort(events.begin(), events.end(), event_less);
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (kept > 0 && events[i].segment == events[kept - 1].segment &&
        same_xy(events[i].point, events[kept - 1].point))
      continue;
    events[kept++] = events[i];
  }
  events.resize(kept);
}

namespace {

// Replaces the segments with events by their pieces, in list order; `out`
// is cleared and refilled (its storage is reused).
void apply_splits(const std::vector<Line3D>& lines, std::span<const SplitEvent> events,
                  std::vector<Line3D>& out, std::vector<Coord3D>& points) {
  out.clear();
  out.reserve(lines.size() + events.size());
  size_t e = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line3D& s = lines[i];
    if (e >= events.size() || events[e].segment != i) {
      out.push_back(s);
      continue;
    }
    points.clear();
    for (; e < events.size() && events[e].segment == i; ++e) points.push_back(events[e].point);
    points.push_back(s.start);
    points.push_back(s.end);
    std::erase_if(points, [](const Coord3D& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
    const double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
    const double len2 = dx * dx + dy * dy;
    if (len2 <= 0.0) {
      std::sort(points.begin(), points.end(), [](const Coord3D& a, const Coord3D& b) {
        const uint64_t ax = total_order_image(a.x), bx = total_order_image(b.x);
        if (ax != bx) return ax < bx;
        return total_order_image(a.y) < total_order_image(b.y);
      });
    } else {
      const auto t = [&](const Coord3D& p) { return ((p.x - s.start.x) * dx + (p.y - s.start.y) * dy) / len2; };
      std::sort(points.begin(), points.end(),
                [&](const Coord3D& a, const Coord3D& b) { return total_less(t(a), t(b)); });
    }
    size_t kept = 0;
    for (size_t k = 0; k < points.size(); ++k) {
      if (kept > 0 && same_xy(points[k], points[kept - 1])) continue;
      points[kept++] = points[k];
    }
    for (size_t k = 0; k + 1 < kept; ++k) out.push_back({points[k], points[k + 1], s.line_id});
  }
  invariant(e == events.size(), "split event index outside the segment list");
}

}  // namespace

double snap_to_grid(double v, double grid_size, SnapStrategy strategy) {
  if (grid_size == 0.0) return v;
  const double q = v / grid_size;
  double r;
  if (strategy == SnapStrategy::Grid) {
    r = std::round(q);
  } else {
    const double sign = std::isnan(q) ? q : std::copysign(1.0, q);
    r = sign * std::floor(std::fabs(q) + 0.5);
  }
  return r * grid_size;
}

double SnapNoder::snap(double v) const { return snap_to_grid(v, grid_size, snap_strategy); }

void SnapNoder::record_splits(const geom::SegmentIntersection& hit, uint64_t ia, const Line3D& a, uint64_t ib,
                              const Line3D& b, std::vector<SplitEvent>& out) const {
  using geom::IntersectionKind;
  if (hit.kind == IntersectionKind::None) return;
  const double x1 = snap(hit.first.x), y1 = snap(hit.first.y);
  record(ia, a, x1, y1, out);
  record(ib, b, x1, y1, out);
  if (hit.kind == IntersectionKind::Collinear) {
    const double x2 = snap(hit.second.x), y2 = snap(hit.second.y);
    record(ia, a, x2, y2, out);
    record(ib, b, x2, y2, out);
  }
}

void SnapNoder::normalize_and_dedup(std::vector<Line3D>& lines) {
  std::erase_if(lines, [](const Line3D& s) { return !finite_xy(s); });
  for (Line3D& s : lines) {
    if (s.start.x > s.end.x || (std::fabs(s.start.x - s.end.x) < 1e-12 && s.start.y > s.end.y))
      std::swap(s.start, s.end);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line3D& a, const Line3D& b) {
    const double ka[4] = {a.start.x, a.start.y, a.end.x, a.end.y};
    const double kb[4] = {b.start.x, b.start.y, b.end.x, b.end.y};
    for (int k = 0; k < 4; ++k) {
      const uint64_t ia = total_order_image(ka[k]), ib = total_order_image(kb[k]);
      if (ia != ib) return ia < ib;
    }
    return false;
  });
  size_t kept = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kept > 0 && same_coords(lines[i], lines[kept - 1])) continue;
    lines[kept++] = lines[i];
  }
  lines.resize(kept);
}

std::vector<Line3D> SnapNoder::node_impl(std::vector<Line3D> lines, std::vector<NodingIteration>* iterations,
                                         NodingWorkStats* stats) const {
  if (grid_size != 0.0) {
    for (Line3D& s : lines) {
      s.start.x = snap(s.start.x);
      s.start.y = snap(s.start.y);
      s.end.x = snap(s.end.x);
      s.end.y = snap(s.end.y);
    }
  }
  std::erase_if(lines, [](const Line3D& s) { return !finite_xy(s) || same_xy(s.start, s.end); });
  normalize_and_dedup(lines);

  std::vector<Line3D> next;  // alternates with `lines` between iterations
  std::vector<Coord3D> points;
  for (uint64_t r = 0; r < max_iterations; ++r) {
    const size_t n = lines.size();
    std::vector<SplitEvent> events =
        n < kAllPairsLimit ? all_pairs_search(*this, lines, stats) : uniform_grid_search(*this, lines, stats);
    if (events.empty()) {
      if (iterations) iterations->push_back({r, 0, 0});
      return lines;
    }
    sort_and_dedup_events(events);
    const uint64_t k = events.size();
    invariant(events.back().segment < n, "split event index outside the segment list");
    if (stats) stats->split_events += k;
    apply_splits(lines, events, next, points);
    std::swap(lines, next);
    normalize_and_dedup(lines);
    if (iterations) iterations->push_back({r, k, lines.size() > n ? lines.size() - n : 0});
    if (k < 3) return lines;
  }
  return lines;
}

}  // namespace tessark

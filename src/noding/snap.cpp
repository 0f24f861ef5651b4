#include "noding/snap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "error.hpp"
#include "noding/all_pairs.hpp"
#include "noding/grid.hpp"
#include "utils/parallel.hpp"
#include "utils/zorder.hpp"

namespace tessark {
namespace {

// Segments per task of the list passes (filter, sort keys, splits).
constexpr size_t kChunk = size_t{1} << 14;

bool finite_xy(const Line3D& s) {
  return std::isfinite(s.start.x) && std::isfinite(s.start.y) && std::isfinite(s.end.x) &&
         std::isfinite(s.end.y);
}

bool same_xy(const Coord3D& a, const Coord3D& b) { return a.x == b.x && a.y == b.y; }

// Segments whose squared length is at least this (and finite) order points
// along them by their projection t; the products of t neither overflow nor
// lose bits below the normal range there.
constexpr double kMinProjectedLength2 = 0x1p-900;

// Whether a comes before b along direction (dx, dy): by the coordinate of
// the axis the direction runs more along, then by the other one, each in the
// direction of travel. Exact at any magnitude.
bool before_along_axis(const Coord3D& a, const Coord3D& b, double dx, double dy) {
  const bool along_x = std::fabs(dx) >= std::fabs(dy);
  const double a1 = along_x ? a.x : a.y, b1 = along_x ? b.x : b.y, d1 = along_x ? dx : dy;
  if (a1 != b1) return d1 > 0.0 ? a1 < b1 : a1 > b1;
  const double a2 = along_x ? a.y : a.x, b2 = along_x ? b.y : b.x, d2 = along_x ? dy : dx;
  if (a2 != b2) return d2 >= 0.0 ? a2 < b2 : a2 > b2;
  return false;
}

// z of point p interpolated along s (projection clamped to the segment).
// When the squared length overflows, the projection is taken on coordinates
// scaled by 2^-520, which only moves the exponent.
double interpolate_z(const Line3D& s, double px, double py) {
  const double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 < 1e-18) return s.start.z;
  double t;
  if (len2 <= std::numeric_limits<double>::max()) {
    t = (dx * (px - s.start.x) + dy * (py - s.start.y)) / len2;
  } else {
    constexpr double k = 0x1p-520;
    const double sx = s.start.x * k, sy = s.start.y * k;
    const double ex = s.end.x * k - sx, ey = s.end.y * k - sy;
    t = (ex * (px * k - sx) + ey * (py * k - sy)) / (ex * ex + ey * ey);
  }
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
  std::vector<SplitEvent> scratch;
  sort_and_dedup_events(events, scratch);
}

void sort_and_dedup_events(std::vector<SplitEvent>& events, std::vector<SplitEvent>& scratch) {
  // Events equal under event_less are equal in every bit (same segment and
  // point, hence the same z), so the sort gives one sequence whatever the
  // thread count.
  parallel::resize_for_overwrite(scratch, events.size());
  parallel::sort_by_key(events.data(), scratch.data(), events.size(), [](const SplitEvent& e) { return e.segment; },
                        event_less);
  // Equal xy is transitive among kept events (a dropped one has no NaN), so
  // comparing with the predecessor is comparing with the last kept.
  parallel::compact(events, scratch, [&](size_t i) {
    return i == 0 || events[i].segment != events[i - 1].segment || !same_xy(events[i].point, events[i - 1].point);
  });
  std::swap(events, scratch);
}

namespace {

// Pieces of segment s cut at the points of its events, written from `out`
// on (at most one more than there are events); returns the end of what was
// written. `points` is scratch.
Line3D* split_segment(const Line3D& s, std::span<const SplitEvent> events, Line3D* out,
                      std::vector<Coord3D>& points) {
  points.clear();
  for (const SplitEvent& ev : events) points.push_back(ev.point);
  points.push_back(s.start);
  points.push_back(s.end);
  std::erase_if(points, [](const Coord3D& p) { return !std::isfinite(p.x) || !std::isfinite(p.y); });
  const double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 >= kMinProjectedLength2 && len2 <= std::numeric_limits<double>::max()) {
    // Points of equal t (closer than t can tell apart) go by the axis order.
    const auto t = [&](const Coord3D& p) { return ((p.x - s.start.x) * dx + (p.y - s.start.y) * dy) / len2; };
    std::sort(points.begin(), points.end(), [&](const Coord3D& a, const Coord3D& b) {
      const uint64_t ta = total_order_image(t(a)), tb = total_order_image(t(b));
      if (ta != tb) return ta < tb;
      return before_along_axis(a, b, dx, dy);
    });
  } else {
    std::sort(points.begin(), points.end(),
              [&](const Coord3D& a, const Coord3D& b) { return before_along_axis(a, b, dx, dy); });
  }
  size_t kept = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    if (kept > 0 && same_xy(points[k], points[kept - 1])) continue;
    points[kept++] = points[k];
  }
  for (size_t k = 0; k + 1 < kept; ++k) *out++ = {points[k], points[k + 1], s.line_id};
  return out;
}

}  // namespace

// As each event adds at most one piece, chunk c of segments [b, e) writes
// its pieces straight into `out` from b plus the number of events before b;
// only when some segment gives fewer pieces than that room are the chunks
// moved together afterwards.
void apply_splits(const std::vector<Line3D>& lines, std::span<const SplitEvent> events,
                  std::vector<Line3D>& out) {
  const size_t n = lines.size(), chunks = (n + kChunk - 1) / kChunk;
  const auto by_segment = [](const SplitEvent& ev, uint64_t i) { return ev.segment < i; };
  std::vector<size_t> first_event(chunks + 1), written(chunks);
  for (size_t c = 0; c < chunks; ++c)
    first_event[c] =
        static_cast<size_t>(std::lower_bound(events.begin(), events.end(), c * kChunk, by_segment) - events.begin());
  first_event[chunks] = events.size();
  const auto room_at = [&](size_t c) { return c * kChunk + first_event[c]; };
  parallel::resize_for_overwrite(out, n + events.size());
  parallel::for_each_index(chunks, [&](size_t c) {
    std::vector<Coord3D> points;
    Line3D* const begin = out.data() + room_at(c);
    Line3D* at = begin;
    for (size_t i = c * kChunk, end = std::min(n, i + kChunk), e = first_event[c]; i < end; ++i) {
      if (e >= events.size() || events[e].segment != i) {
        *at++ = lines[i];
        continue;
      }
      const size_t first = e;
      while (e < events.size() && events[e].segment == i) ++e;
      at = split_segment(lines[i], events.subspan(first, e - first), at, points);
    }
    written[c] = static_cast<size_t>(at - begin);
  }, 1);
  size_t total = written.empty() ? 0 : written[0];
  for (size_t c = 1; c < chunks; ++c) {
    // Moves down only, so a forward copy is safe.
    if (total != room_at(c)) std::copy_n(out.data() + room_at(c), written[c], out.data() + total);
    total += written[c];
  }
  out.resize(total);
}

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
  std::vector<Line3D> scratch;
  normalize_and_dedup(lines, scratch);
}

namespace {

// Sort key of a segment: total-order images of its endpoints' x and y, then
// its position, which makes the order total and the sort stable.
struct SegmentKey {
  uint64_t k[4];
  uint64_t index;
};

bool key_less(const SegmentKey& a, const SegmentKey& b) {
  for (int i = 0; i < 4; ++i)
    if (a.k[i] != b.k[i]) return a.k[i] < b.k[i];
  return a.index < b.index;
}

}  // namespace

void SnapNoder::normalize_and_dedup(std::vector<Line3D>& lines, std::vector<Line3D>& scratch) {
  // Filter (in place when every segment is finite, the usual case), then
  // orient in place.
  const size_t non_finite = parallel::reduce_chunks(
      lines.size(), kChunk, size_t{0}, [&](size_t& bad, size_t i) { bad += !finite_xy(lines[i]); },
      [](size_t a, size_t b) { return a + b; });
  if (non_finite > 0) {
    parallel::compact(lines, scratch, [&](size_t i) { return finite_xy(lines[i]); });
    std::swap(lines, scratch);
  }
  const size_t n = lines.size();
  // Keys are filled in parallel: no zeroing on the caller's thread.
  std::unique_ptr<SegmentKey[]> keys = parallel::make_for_overwrite<SegmentKey>(n),
                                key_scratch = parallel::make_for_overwrite<SegmentKey>(n);
  parallel::for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      Line3D& s = lines[i];
      if (s.start.x > s.end.x || (std::fabs(s.start.x - s.end.x) < 1e-12 && s.start.y > s.end.y))
        std::swap(s.start, s.end);
      keys[i] = {{total_order_image(s.start.x), total_order_image(s.start.y), total_order_image(s.end.x),
                  total_order_image(s.end.y)},
                 i};
    }
  }, kChunk);
  parallel::sort_by_key(keys.get(), key_scratch.get(), n, [](const SegmentKey& k) { return k.k[0]; }, key_less);
  // In sorted order, without repeats: the first of a run keeps its id.
  gather_without_repeats(lines, n, [&](size_t i) { return keys[i].index; }, scratch);
  std::swap(lines, scratch);
}

void SnapNoder::snap_segments(std::vector<Line3D>& lines, std::vector<Line3D>& scratch) const {
  // In place; the segments left without a finite length, usually none, are
  // then filtered out.
  if (grid_size != 0.0) {
    parallel::for_range(lines.size(), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        Line3D& s = lines[i];
        s.start.x = snap(s.start.x);
        s.start.y = snap(s.start.y);
        s.end.x = snap(s.end.x);
        s.end.y = snap(s.end.y);
      }
    }, kChunk);
  }
  const auto keep = [&](size_t i) { return finite_xy(lines[i]) && !same_xy(lines[i].start, lines[i].end); };
  const size_t dropped = parallel::reduce_chunks(
      lines.size(), kChunk, size_t{0}, [&](size_t& d, size_t i) { d += !keep(i); },
      [](size_t a, size_t b) { return a + b; });
  if (dropped > 0) {
    parallel::compact(lines, scratch, keep);
    std::swap(lines, scratch);
  }
}

std::vector<Line3D> SnapNoder::node_impl(std::vector<Line3D> lines, std::vector<NodingIteration>* iterations,
                                         NodingWorkStats* stats) const {
  std::vector<Line3D> next;  // alternates with `lines` between steps and iterations
  snap_segments(lines, next);
  normalize_and_dedup(lines, next);

  std::vector<SplitEvent> event_scratch;
  for (uint64_t r = 0; r < max_iterations; ++r) {
    const size_t n = lines.size();
    std::vector<SplitEvent> events =
        n < kAllPairsLimit ? all_pairs_search(*this, lines, stats) : uniform_grid_search(*this, lines, stats);
    if (events.empty()) {
      if (iterations) iterations->push_back({r, 0, 0});
      return lines;
    }
    sort_and_dedup_events(events, event_scratch);
    const uint64_t k = events.size();
    invariant(events.back().segment < n, "split event index outside the segment list");
    if (stats) stats->split_events += k;
    apply_splits(lines, events, next);
    std::swap(lines, next);
    normalize_and_dedup(lines, next);
    if (iterations) iterations->push_back({r, k, lines.size() > n ? lines.size() - n : 0});
    if (k < 3) return lines;
  }
  return lines;
}

}  // namespace tessark

#include "noding/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "error.hpp"
#include "geom/orient2d.hpp"
#include "utils/parallel.hpp"

namespace tessark {
namespace {

constexpr double kCornerEps = 8.0 * 0x1p-52;

// ceil(q) as a count: NaN or negative gives 0, too large the largest value.
uint64_t to_count(double q) {
  const double c = std::ceil(q);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(c);
}

// floor(f) of a cell quotient f = (p - origin) / cs, saturating (NaN gives
// 0), clamped to the grid.
int64_t cell_of_quotient(double q, uint64_t count) {
  const uint64_t top = std::min<uint64_t>(count, std::numeric_limits<int64_t>::max()) - 1;
  // The usual case without a call to floor: truncation is floor for q >= 0.
  if (q >= 0.0 && q < 0x1p62) return static_cast<int64_t>(std::min(static_cast<uint64_t>(q), top));
  const double f = std::floor(q);
  int64_t c = 0;
  if (f >= 9223372036854775807.0) c = std::numeric_limits<int64_t>::max();
  else if (f <= -9223372036854775808.0) c = std::numeric_limits<int64_t>::min();
  else if (f == f) c = static_cast<int64_t>(f);
  return std::clamp<int64_t>(c, 0, static_cast<int64_t>(top));
}

// |f - round(f)| <= 1e-12. Below 2^52 the nearest integer is taken by
// adding and subtracting 2^52 (no call to round; ties, the only values where
// the two roundings differ, are 0.5 away either way); from there on every
// finite value is an integer.
bool on_grid_line(double f) {
  const double a = std::fabs(f);
  if (!(a < 0x1p52)) return a <= std::numeric_limits<double>::max();
  return std::fabs(a - ((a + 0x1p52) - 0x1p52)) <= 1e-12;
}

int sign(double v) { return (v > 0.0) - (v < 0.0); }

struct Bounds {
  double min_x, min_y, max_x, max_y;
};

Bounds bounding_box(std::span<const Line3D> lines) {
  constexpr double big = std::numeric_limits<double>::max();
  const Bounds init{big, big, -big, -big};
  return parallel::reduce_chunks(
      lines.size(), 16384, init,
      [&](Bounds& b, size_t i) {
        const Line3D& s = lines[i];
        b.min_x = std::fmin(b.min_x, std::fmin(s.start.x, s.end.x));
        b.min_y = std::fmin(b.min_y, std::fmin(s.start.y, s.end.y));
        b.max_x = std::fmax(b.max_x, std::fmax(s.start.x, s.end.x));
        b.max_y = std::fmax(b.max_y, std::fmax(s.start.y, s.end.y));
      },
      [](Bounds a, Bounds b) {
        return Bounds{std::fmin(a.min_x, b.min_x), std::fmin(a.min_y, b.min_y), std::fmax(a.max_x, b.max_x),
                      std::fmax(a.max_y, b.max_y)};
      });
}

// Whether a and b meet only at an end they share that lies on the snap
// grid. Their intersection is then that point, an end of both, which gives
// no event: one orientation test instead of the whole intersection. False
// (left to the full test) when the other end of b lies on a's line.
bool meet_only_at_shared_end(const SnapNoder& noder, const Line3D& a, const Line3D& b) {
  const auto same = [](const Coord3D& p, const Coord3D& q) { return p.x == q.x && p.y == q.y; };
  const Coord3D *shared, *other;
  if (same(a.start, b.start) || same(a.end, b.start)) {
    shared = &b.start;
    other = &b.end;
  } else if (same(a.start, b.end) || same(a.end, b.end)) {
    shared = &b.end;
    other = &b.start;
  } else {
    return false;
  }
  if (noder.snap(shared->x) != shared->x || noder.snap(shared->y) != shared->y) return false;
  return geom::orient2d(a.start.x, a.start.y, a.end.x, a.end.y, other->x, other->y) != 0;
}

template <bool kByColumn>
uint64_t cell_id(int64_t x, int64_t y, uint64_t cols, uint64_t rows) {
  const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
  return kByColumn ? ux * rows + uy : uy * cols + ux;
}

// segment_cells with the ids laid out row by row (y * cols + x) or, with
// kByColumn, column by column (x * rows + y), which the registrations use.
template <bool kByColumn>
void walk_cells(const Line3D& s, uint64_t cols, uint64_t rows, double min_x, double min_y, double cs,
                CellList& out) {
  out.clear();
  if (cols == 0 || rows == 0) return;
  const int64_t icols = static_cast<int64_t>(std::min<uint64_t>(cols, std::numeric_limits<int64_t>::max()));
  const int64_t irows = static_cast<int64_t>(std::min<uint64_t>(rows, std::numeric_limits<int64_t>::max()));
  const auto rec = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= icols || y >= irows) return;
    const uint64_t id = cell_id<kByColumn>(x, y, cols, rows);
    if (!out.empty() && out.back() == id) return;
    out.push_back(id);
  };
  // Each end's quotients serve both its cell and the grid-line tests.
  const double fx0 = (s.start.x - min_x) / cs, fy0 = (s.start.y - min_y) / cs;
  const double fx1 = (s.end.x - min_x) / cs, fy1 = (s.end.y - min_y) / cs;
  const int64_t cx0 = cell_of_quotient(fx0, cols), cy0 = cell_of_quotient(fy0, rows);
  const int64_t cx1 = cell_of_quotient(fx1, cols), cy1 = cell_of_quotient(fy1, rows);
  // Most segments lie inside one cell, away from its edges.
  if (cx0 == cx1 && cy0 == cy1 && !on_grid_line(fx0) && !on_grid_line(fy0) && !on_grid_line(fx1) &&
      !on_grid_line(fy1)) {
    out.push_back(cell_id<kByColumn>(cx0, cy0, cols, rows));
    return;
  }
  rec(cx0, cy0);

  const double dx = s.end.x - s.start.x, dy = s.end.y - s.start.y;
  const int sx = sign(dx), sy = sign(dy);
  const double inf = std::numeric_limits<double>::infinity();
  const double t_delta_x = dx == 0.0 ? inf : cs / std::fabs(dx);
  const double t_delta_y = dy == 0.0 ? inf : cs / std::fabs(dy);
  double t_max_x = inf, t_max_y = inf;
  if (dx != 0.0)
    t_max_x = std::max(((min_x + cs * static_cast<double>(dx > 0.0 ? cx0 + 1 : cx0)) - s.start.x) / dx, 0.0);
  if (dy != 0.0)
    t_max_y = std::max(((min_y + cs * static_cast<double>(dy > 0.0 ? cy0 + 1 : cy0)) - s.start.y) / dy, 0.0);

  int64_t cx = cx0, cy = cy0;
  while (cx != cx1 || cy != cy1) {
    if (std::isfinite(t_max_x) && std::isfinite(t_max_y) &&
        std::fabs(t_max_x - t_max_y) <= std::max({std::fabs(t_max_x), std::fabs(t_max_y), 1.0}) * kCornerEps) {
      // Within rounding of a grid corner: both side cells and the diagonal.
      rec(cx + sx, cy);
      rec(cx, cy + sy);
      cx += sx;
      cy += sy;
      t_max_x += t_delta_x;
      t_max_y += t_delta_y;
    } else if (sy == 0 || (sx != 0 && t_max_x < t_max_y)) {
      cx += sx;
      t_max_x += t_delta_x;
    } else {
      cy += sy;
      t_max_y += t_delta_y;
    }
    rec(cx, cy);
    // A corner step beside the end cell, or rounding, can carry the walk past
    // the end cell: stop there, keeping the end cell.
    if ((cx != cx1 || cy != cy1) && ((cx - cx1) * sx > 0 || (cy - cy1) * sy > 0)) {
      rec(cx1, cy1);
      break;
    }
  }

  // A segment lying on a grid line also belongs to the cells left of or below
  // it; so does an end on a grid line.
  // The neighbour to the left is one column back, the one below one row.
  const uint64_t left = kByColumn ? rows : 1, below = kByColumn ? 1 : cols;
  const size_t walked = out.size();
  if (dx == 0.0 && on_grid_line(fx0)) {
    for (size_t k = 0; k < walked; ++k)
      if ((kByColumn ? out[k] / rows : out[k] % cols) >= 1) out.push_back(out[k] - left);
  }
  if (dy == 0.0 && on_grid_line(fy0)) {
    for (size_t k = 0; k < walked; ++k)
      if ((kByColumn ? out[k] % rows : out[k] / cols) >= 1) out.push_back(out[k] - below);
  }
  const auto end_on_lines = [&](double fx, double fy, int64_t px, int64_t py) {
    const bool on_x = on_grid_line(fx), on_y = on_grid_line(fy);
    if (on_x && px >= 1) rec(px - 1, py);
    if (on_y && py >= 1) rec(px, py - 1);
    if (on_x && on_y && px >= 1 && py >= 1) rec(px - 1, py - 1);
  };
  end_on_lines(fx0, fy0, cx0, cy0);
  end_on_lines(fx1, fy1, cx1, cy1);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Segments per task when registering segments in their cells.
constexpr size_t kRegisterChunk = size_t{1} << 13;

// The registrations of one layout: every (cell, segment) pair as the key
// cell << 32 | segment, the cell by its index in column order, sorted: each
// cell's segments in ascending order, cell after cell; and the global
// lines, ascending.
struct Registrations {
  std::unique_ptr<uint64_t[]> keys;
  size_t count = 0;
  std::vector<uint64_t> global_lines;
};

// Walks every segment through the grid once, by fixed chunks in parallel,
// and sorts the pairs. The order of the pairs before the sort does not
// matter: every key is distinct.
Registrations register_segments(std::span<const Line3D> lines, const UniformGrid& g) {
  const size_t n = lines.size();
  const size_t chunks = (n + kRegisterChunk - 1) / kRegisterChunk;
  std::vector<std::vector<uint64_t>> keys(chunks), globals(chunks);
  parallel::for_each_index(chunks, [&](size_t c) {
    std::vector<uint64_t>& out = keys[c];
    out.reserve(4 * kRegisterChunk);
    CellList ids;
    for (size_t i = c * kRegisterChunk, e = std::min(n, i + kRegisterChunk); i < e; ++i) {
      walk_cells<true>(lines[i], g.cols, g.rows, g.min_x, g.min_y, g.cell_size, ids);
      if (ids.size() > kMaxCellsPerSegment) {
        globals[c].push_back(i);
        continue;
      }
      for (uint64_t v : ids) out.push_back(v << 32 | i);
    }
  }, 1);
  std::vector<size_t> at(chunks + 1, 0);
  for (size_t c = 0; c < chunks; ++c) at[c + 1] = at[c] + keys[c].size();
  Registrations r;
  r.count = at[chunks];
  r.keys = parallel::make_for_overwrite<uint64_t>(r.count);
  std::unique_ptr<uint64_t[]> scratch = parallel::make_for_overwrite<uint64_t>(r.count);
  parallel::for_each_index(chunks, [&](size_t c) {
    std::copy(keys[c].begin(), keys[c].end(), r.keys.get() + at[c]);
    keys[c] = {};
  }, 1);
  for (const auto& part : globals) r.global_lines.insert(r.global_lines.end(), part.begin(), part.end());
  const auto identity = [](uint64_t k) { return k; };
  parallel::sort_by_key(r.keys.get(), scratch.get(), r.count, identity, std::less<uint64_t>());
  return r;
}

// cell_start of the grid from its sorted registrations: each cell's row
// starts at the first key of a cell at or after it. Every entry is written
// by exactly one index, so the chunks run in parallel.
void fill_cell_starts(const Registrations& r, uint64_t cells, parallel::Buffer<uint64_t>& cell_start) {
  parallel::resize_for_overwrite(cell_start, cells + 1);
  const uint64_t* keys = r.keys.get();
  parallel::for_range(r.count + 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint64_t from = i == 0 ? 0 : (keys[i - 1] >> 32) + 1;
      const uint64_t to = i == r.count ? cells : keys[i] >> 32;
      for (uint64_t v = from; v <= to; ++v) cell_start[v] = i;
    }
  }, size_t{1} << 14);
}

// Splits [0, n) into about 32 tasks per worker, collects each task's events
// in its own list and concatenates them in task order.
template <class Body>
std::vector<SplitEvent> collect_parallel(size_t n, Body&& body) {
  const size_t tasks = std::min(n, parallel::worker_count() * 32);
  std::vector<std::vector<SplitEvent>> parts(tasks);
  parallel::for_each_index(tasks, [&](size_t t) {
    for (size_t i = n * t / tasks, e = n * (t + 1) / tasks; i < e; ++i) body(i, parts[t]);
  }, 1);
  std::vector<size_t> at(tasks + 1, 0);
  for (size_t t = 0; t < tasks; ++t) at[t + 1] = at[t] + parts[t].size();
  std::vector<SplitEvent> out;
  parallel::resize_for_overwrite(out, at[tasks]);
  parallel::for_each_index(tasks, [&](size_t t) { std::copy(parts[t].begin(), parts[t].end(), out.begin() + at[t]); }, 1);
  return out;
}

// The grid of `lines` laid out on their coordinates scaled by a power of two
// that brings every coordinate within 2^500, where extents and area are
// finite. Scaling only moves the exponent; a coordinate that turns subnormal
// loses low bits, but those lie some 2^500 times below the cell size.
UniformGrid build_scaled(std::span<const Line3D> lines, const Bounds& b) {
  const double m = std::fmax(std::fmax(std::fabs(b.min_x), std::fabs(b.max_x)),
                             std::fmax(std::fabs(b.min_y), std::fabs(b.max_y)));
  const double scale = std::ldexp(1.0, 499 - std::ilogb(m));
  std::vector<Line3D> scaled(lines.begin(), lines.end());
  for (Line3D& s : scaled) {
    s.start.x *= scale;
    s.start.y *= scale;
    s.end.x *= scale;
    s.end.y *= scale;
  }
  UniformGrid g = UniformGrid::build(scaled);
  g.scale = scale;
  return g;
}

}  // namespace

void segment_cells(const Line3D& s, uint64_t cols, uint64_t rows, double min_x, double min_y, double cs,
                   CellList& out) {
  walk_cells<false>(s, cols, rows, min_x, min_y, cs, out);
}

bool grid_needs_halving(int attempt, uint64_t max_count, uint64_t cells) {
  return attempt < 2 && max_count >= 501 && cells <= 999999 / 4;
}

UniformGrid UniformGrid::build(std::span<const Line3D> lines) {
  const size_t n = lines.size();
  invariant(n <= (uint64_t{1} << 32), "uniform grid holds at most 2^32 segments");
  UniformGrid g;
  if (n == 0) {
    g.cell_start.assign(1, 0);
    return g;
  }
  const Bounds b = bounding_box(lines);
  if (!std::isfinite((b.max_x - b.min_x) * (b.max_y - b.min_y))) return build_scaled(lines, b);
  g.min_x = b.min_x;
  g.min_y = b.min_y;
  const double w = b.max_x - b.min_x, h = b.max_y - b.min_y;
  double area = w * h;
  if (area < 1e-9) area = static_cast<double>(n);
  g.cell_size = std::fmax(std::fmax(std::sqrt(area / static_cast<double>(n)), std::fmax(w, h) / 1000.0), 1e-6);

  Registrations reg;
  for (int attempt = 0;; ++attempt) {
    g.cols = to_count((w + 1e-9) / g.cell_size);
    g.rows = to_count((h + 1e-9) / g.cell_size);
    invariant(g.rows == 0 || g.cols <= std::numeric_limits<uint64_t>::max() / g.rows, "grid too large");
    // Cells are at most about 4004 x 4004 (the cell size is at least a
    // thousandth of the extent, halved at most twice).
    invariant(g.cell_count() < (uint64_t{1} << 32), "grid has too many cells for its registrations");
    reg = register_segments(lines, g);
    if (g.cell_count() == 0) break;
    fill_cell_starts(reg, g.cell_count(), g.cell_start);
    const uint64_t m = parallel::reduce_chunks(
        g.cell_count(), size_t{1} << 14, uint64_t{0},
        [&](uint64_t& acc, size_t v) { acc = std::max(acc, g.cell_start[v + 1] - g.cell_start[v]); },
        [](uint64_t a, uint64_t b) { return std::max(a, b); });
    if (!grid_needs_halving(attempt, m, g.cell_count())) break;
    g.cell_size *= 0.5;
  }
  if (g.cell_count() == 0) g.cell_start.assign(1, 0);
  g.global_lines = std::move(reg.global_lines);
  parallel::resize_for_overwrite(g.entries, reg.count);
  parallel::for_range(reg.count, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) g.entries[k] = static_cast<uint32_t>(reg.keys[k]);
  }, size_t{1} << 14);
  return g;
}

std::vector<SplitEvent> UniformGrid::find_splits(const SnapNoder& noder, std::span<const Line3D> lines,
                                                 const SoALines& boxes) const {
  using geom::IntersectionKind;
  // Cells are visited column by column, in their index order: the segments
  // of one column lie close together in the list, which is sorted by x.
  return collect_parallel(cell_count(), [&](size_t v, std::vector<SplitEvent>& out) {
    const uint64_t b = cell_start[v], e = cell_start[v + 1];
    if (e - b < 2) return;
    const uint64_t cx = v / rows, cy = v % rows;
    const double x0 = min_x + cell_size * static_cast<double>(cx), x1 = x0 + cell_size;
    const double y0 = min_y + cell_size * static_cast<double>(cy), y1 = y0 + cell_size;
    const bool last_col = cx == cols - 1, last_row = cy == rows - 1;
    // Cells are half-open; the last column and row also own their far edge.
    const auto owns = [&](double px, double py) {
      return x0 <= px && (px < x1 || (px == x1 && last_col)) && y0 <= py && (py < y1 || (py == y1 && last_row));
    };
    const auto owns_scaled = [&](double px, double py) { return owns(px * scale, py * scale); };
    for (uint64_t k = b; k < e; ++k) {
      const uint32_t ia = entries[k];
      for (uint64_t l = k + 1; l < e; ++l) {
        const uint32_t ib = entries[l];
        if (!boxes_overlap(boxes, ia, ib) || meet_only_at_shared_end(noder, lines[ia], lines[ib])) continue;
        const geom::SegmentIntersection hit = intersect_lines(lines[ia], lines[ib]);
        if (hit.kind == IntersectionKind::None) continue;
        if (hit.kind == IntersectionKind::Point && !owns_scaled(hit.first.x, hit.first.y)) continue;
        if (hit.kind == IntersectionKind::Collinear && v != 0 &&
            !owns_scaled(noder.snap(hit.first.x), noder.snap(hit.first.y)))
          continue;
        noder.record_splits(hit, ia, lines[ia], ib, lines[ib], out);
      }
    }
  });
}

std::vector<SplitEvent> UniformGrid::process_global_lines(const SnapNoder& noder, std::span<const Line3D> lines,
                                                          const SoALines& boxes) const {
  const size_t n = lines.size();
  return collect_parallel(global_lines.size(), [&](size_t k, std::vector<SplitEvent>& out) {
    const uint64_t g = global_lines[k];
    invariant(g < n, "global line index out of range");
    const Box box_g = segment_box(lines[g]);
    for (size_t j0 = 0; j0 < boxes.padded_size(); j0 += 4) {
      unsigned mask = box_mask4(boxes, j0, box_g);
      while (mask) {
        const size_t j = j0 + static_cast<size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        if (j >= n || j == g) continue;
        // A pair of global lines belongs to the earlier one.
        if (j < g && std::binary_search(global_lines.begin(), global_lines.end(), j)) continue;
        noder.record_splits(intersect_lines(lines[g], lines[j]), g, lines[g], j, lines[j], out);
      }
    }
  });
}

void UniformGrid::count_work(std::span<const Line3D> lines, const SoALines& boxes, NodingWorkStats& stats) const {
  stats.grid_cells += cell_count();
  stats.grid_cell_entries += entries.size();
  stats.global_lines += global_lines.size();
  // Sums of counts: the chunking does not change them.
  struct PairCounts {
    uint64_t pairs = 0, overlapping = 0;
  };
  const auto add = [](PairCounts a, PairCounts b) { return PairCounts{a.pairs + b.pairs, a.overlapping + b.overlapping}; };
  const PairCounts in_cells = parallel::reduce_chunks(cell_count(), 4096, PairCounts{}, [&](PairCounts& c, size_t v) {
    for (uint64_t k = cell_start[v]; k < cell_start[v + 1]; ++k) {
      for (uint64_t l = k + 1; l < cell_start[v + 1]; ++l) {
        ++c.pairs;
        c.overlapping += boxes_overlap(boxes, entries[k], entries[l]);
      }
    }
  }, add);
  const PairCounts global = parallel::reduce_chunks(global_lines.size(), 1, PairCounts{}, [&](PairCounts& c, size_t k) {
    const uint64_t g = global_lines[k];
    for (size_t j = 0; j < lines.size(); ++j) {
      if (j == g || (j < g && std::binary_search(global_lines.begin(), global_lines.end(), j))) continue;
      ++c.pairs;
      c.overlapping += boxes_overlap(boxes, g, j);
    }
  }, add);
  const uint64_t pairs = in_cells.pairs + global.pairs, overlapping = in_cells.overlapping + global.overlapping;
  stats.candidate_pairs += pairs;
  stats.exact_intersection_calls += overlapping;
  stats.aabb_rejections += pairs - overlapping;
}

std::vector<SplitEvent> uniform_grid_search(const SnapNoder& noder, std::span<const Line3D> lines,
                                            NodingWorkStats* stats) {
  const UniformGrid grid = UniformGrid::build(lines);
  const SoALines boxes = SoALines::from_lines(lines);
  if (stats) grid.count_work(lines, boxes, *stats);
  std::vector<SplitEvent> events = grid.find_splits(noder, lines, boxes);
  if (!grid.global_lines.empty()) {
    std::vector<SplitEvent> global = grid.process_global_lines(noder, lines, boxes);
    events.insert(events.end(), global.begin(), global.end());
  }
  return events;
}

}  // namespace tessark

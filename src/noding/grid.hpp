// The uniform-grid candidate search of one noding iteration (large lists):
// segments are registered in the square cells they pass through, and only
// segments sharing a cell are tested against each other. A segment crossing
// more than 2048 cells is a global line, tested against every segment.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "noding/snap.hpp"
#include "utils/parallel.hpp"
#include "utils/soa.hpp"

namespace tessark {

using CellList = boost::container::small_vector<uint64_t, 64>;

inline constexpr size_t kMaxCellsPerSegment = 2048;

// Compressed rows from cell index (cx * rows + cy: column by column) to the
// segments registered there. Cell (cx, cy) spans [x0, x1) x [y0, y1) with x0 = min_x +
// cell_size * cx and x1 = x0 + cell_size, in coordinates multiplied by
// `scale`.
struct UniformGrid {
  parallel::Buffer<uint64_t> cell_start;  // cols * rows + 1 offsets into entries
  parallel::Buffer<uint32_t> entries;     // ascending segment index within a cell
  std::vector<uint64_t> global_lines;  // ascending
  double cell_size = 0.0;
  uint64_t cols = 0;
  uint64_t rows = 0;
  double min_x = 0.0;
  double min_y = 0.0;
  // 1.0, or the power of two that the cells are laid out in when the
  // extent's area overflows: the cell arithmetic then runs on scaled
  // coordinates, so no segment falls out of the grid.
  double scale = 1.0;

  // Bounding box, cell size, counting (halving crowded grids at most twice)
  // and filling. REQUIRES: at most 2^32 segments.
  static UniformGrid build(std::span<const Line3D> lines);

  uint64_t cell_count() const { return cols * rows; }

  // Events of the pairs sharing a cell, each point or overlap counted only in
  // the cell that owns it.
  std::vector<SplitEvent> find_splits(const SnapNoder& noder, std::span<const Line3D> lines,
                                      const SoALines& boxes) const;

  // Events of every global line against every other segment.
  std::vector<SplitEvent> process_global_lines(const SnapNoder& noder, std::span<const Line3D> lines,
                                               const SoALines& boxes) const;

  // Adds the grid's sizes and the pair counts of both passes to `stats`.
  void count_work(std::span<const Line3D> lines, const SoALines& boxes, NodingWorkStats& stats) const;
};

// Ids (cy * cols + cx) of the cells that segment s passes through,
// ascending and unique
// (also the neighbour to the left or below where s or an end lies on a grid
// line); empty when cols or rows is 0.
void segment_cells(const Line3D& s, uint64_t cols, uint64_t rows, double min_x, double min_y,
                   double cell_size, CellList& out);

// Whether a counting attempt (0, 1 or 2) whose fullest cell holds
// `max_count` segments in a grid of `cells` cells halves the cell size.
bool grid_needs_halving(int attempt, uint64_t max_count, uint64_t cells);

// One iteration's search: build the grid, then the cell and global passes.
std::vector<SplitEvent> uniform_grid_search(const SnapNoder& noder, std::span<const Line3D> lines,
                                            NodingWorkStats* stats);

}  // namespace tessark

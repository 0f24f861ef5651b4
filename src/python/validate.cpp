/*
 * Checks the flat buffers handed in from Python and cuts each line into segments. check_stride
 * tests the stride and the coordinate count; build_segments runs it first, then the line-id count,
 * then each line's offsets in turn, and returns the first failure as an InvalidBufferShape error,
 * otherwise one Line3D per pair of consecutive vertices.
 */
#include "python/validate.hpp"

#include <string>

namespace tessark::python {

namespace {

PolygonizeError shape_error(std::string text) {
  return PolygonizeError::invalid_buffer_shape(std::move(text));
}

}  // namespace

std::optional<PolygonizeError> check_stride(size_t coord_count, unsigned stride) {
  if (stride != 2 && stride != 3) return shape_error("stride must be 2 or 3");
  if (coord_count % stride != 0)
    return shape_error("Coordinates array length " + std::to_string(coord_count) +
                       " is not a multiple of stride " + std::to_string(stride));
  return std::nullopt;
}

std::variant<std::vector<Line3D>, PolygonizeError> build_segments(
    std::span<const double> coords, std::span<const uint32_t> offsets, unsigned stride,
    std::optional<std::span<const uint32_t>> line_ids) {
  if (auto e = check_stride(coords.size(), stride)) return std::move(*e);
  // The id count is compared only when there are lines, so with empty offsets any line_ids length
  // passes.
  if (line_ids && !offsets.empty() && line_ids->size() != offsets.size())
    return shape_error("line_ids length " + std::to_string(line_ids->size()) +
                       " does not match line count " + std::to_string(offsets.size()));

  const uint64_t vertex_count = coords.size() / stride;
  const double* c = coords.data();
  auto vertex = [&](uint64_t v) {
    const double* p = c + v * stride;
    return Coord3D{p[0], p[1], stride == 3 ? p[2] : 0.0};
  };

  std::vector<Line3D> segments;
  // A line makes one segment fewer than it has vertices, and offsets that pass the check never
  // decrease, so the lines do not overlap and the vertex count bounds the segment count.
  segments.reserve(vertex_count);
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t start = offsets[i];
    const uint64_t end = i + 1 < offsets.size() ? uint64_t{offsets[i + 1]} : vertex_count;
    if (end < start)
      return shape_error("Invalid offsets: start offset (" + std::to_string(start) +
                         ") is greater than end offset (" + std::to_string(end) + ") at index " +
                         std::to_string(i));
    if (end * stride > coords.size())
      return shape_error("Invalid offsets: calculated end offset " + std::to_string(end * stride) +
                         " exceeds coordinate capacity " + std::to_string(coords.size()) +
                         " for stride " + std::to_string(stride));
    const uint32_t id = line_ids ? (*line_ids)[i] : 0;
    // A line of 0 or 1 vertex adds no segment but has still had its offsets checked.
    if (end - start < 2) continue;
    Coord3D prev = vertex(start);
    for (uint64_t v = start + 1; v < end; ++v) {
      Coord3D next = vertex(v);
      segments.push_back(Line3D{prev, next, id});
      prev = next;
    }
  }
  return segments;
}

}  // namespace tessark::python

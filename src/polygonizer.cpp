#include "polygonizer.hpp"

namespace tessark {

Polygonizer::Polygonizer(PolygonizerOptions options) : options_(std::move(options)) {}

void Polygonizer::add_lines(std::span<const Line3D> lines) {
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  graph_dirty_ = true;
}

std::variant<PolygonizerResult, PolygonizeError> Polygonizer::polygonize() {
  // Placeholder until polygon assembly lands: no polygons yet.
  PolygonizerResult result;
  if (options_.diagnostics.enabled) {
    result.diagnostics.emplace();
    result.diagnostics->input_segment_count = lines_.size();
  }
  graph_dirty_ = false;
  return result;
}

}  // namespace tessark

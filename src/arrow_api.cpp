/*
 * Adapts Arrow input to the polygonizer and its output back to Arrow. polygonize_arrow accepts
 * GeoArrow line strings, also recognised by storage alone when the extension tag is missing, or a
 * list of x/y structs. It turns each run of consecutive vertices into 2-D segments with z set to
 * 0, rejecting non-finite coordinates. It then runs the polygonizer under guard_arrow_pipeline and
 * collects the polygons, flattened to 2-D, in a PolygonBuilder whose array is returned.
 */
#include "arrow_api.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "polygonizer.hpp"

namespace tessark {

namespace {

Line3D segment(double x0, double y0, double x1, double y1) {
  return Line3D{Coord3D{x0, y0, 0.0}, Coord3D{x1, y1, 0.0}, 0};
}

bool all_finite(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// The struct column named `name`, else the one at `position`, else null.
const arrow::ArrayData* find_column(const arrow::ArrayData& values, const char* name, size_t position) {
  // A name match wins over position: for a struct {y, x}, "x" still resolves to the second field.
  const auto& fields = values.type->children;
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return &values.children[i];
  return position < fields.size() ? &values.children[position] : nullptr;
}

// Runs the pipeline inside the adapter's guard.
std::variant<PolygonizerResult, PolygonizeError> run_pipeline(Polygonizer& polygonizer,
                                                              std::vector<Line3D>&& segments) {
  polygonizer.add_lines(std::move(segments));
  // Only polygonize runs under the guard. add_lines runs before it, so its exceptions reach the
  // caller unchanged.
  return guard_arrow_pipeline([&polygonizer] { return polygonizer.polygonize(); });
}

}  // namespace

void report_internal_failure(const char* what) { std::fprintf(stderr, "tessark: internal failure: %s\n", what); }

std::variant<PolygonizerResult, PolygonizeError> guard_arrow_pipeline(
    const std::function<std::variant<PolygonizerResult, PolygonizeError>()>& run) {
  std::variant<PolygonizerResult, PolygonizeError> outcome;
  try {
    outcome = run();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    report_internal_failure(e.what());
    outcome = PolygonizeError::panic(std::string(kPanicMessage));
  } catch (...) {
    report_internal_failure("unknown failure");
    outcome = PolygonizeError::panic(std::string(kPanicMessage));
  }
  // Every error, whether returned by the pipeline or made from an exception, is rewrapped as a
  // topology failure carrying the original's debug string.
  if (auto* error = std::get_if<PolygonizeError>(&outcome))
    return PolygonizeError::topology_failure("Polygonization error: " + error->debug_string());
  return outcome;
}

std::optional<PolygonizeError> process_linestring_array(const arrow::LineStringView& view,
                                                        std::vector<Line3D>& segments) {
  std::vector<geom::Point2> points;
  // Null lines and lines with end <= start are skipped. A line of n vertices yields n - 1
  // segments: (0,0), (1,0), (1,1) gives two, and a one-vertex line gives none.
  for (int64_t i = 0; i < view.size(); ++i) {
    if (!view.is_valid(i)) continue;
    const int64_t start = view.start(i);
    const int64_t end = view.end(i);
    if (end <= start) continue;
    points.clear();
    for (int64_t k = start; k < end; ++k) points.push_back({view.x(k), view.y(k)});
    for (size_t k = 1; k < points.size(); ++k) {
      const geom::Point2& a = points[k - 1];
      const geom::Point2& b = points[k];
      // The first non-finite coordinate ends the whole call with an error, so nothing is
      // polygonized.
      if (!all_finite(a.x, a.y, b.x, b.y))
        return PolygonizeError::invalid_geometry("NaN or Inf coordinates detected in LineStringArray");
      segments.push_back(segment(a.x, a.y, b.x, b.y));
    }
  }
  return std::nullopt;
}

template <class Offset>
std::optional<PolygonizeError> process_list_array(const arrow::ArrayData& list, std::vector<Line3D>& segments) {
  const arrow::ArrayData& values = list.children[0];
  if (values.type->id != arrow::TypeId::Struct)
    return PolygonizeError::invalid_buffer_shape("List values must be Struct");
  const arrow::ArrayData* x_column = find_column(values, "x", 0);
  if (x_column == nullptr) return PolygonizeError::invalid_buffer_shape("Struct missing 'x' column");
  const arrow::ArrayData* y_column = find_column(values, "y", 1);
  if (y_column == nullptr) return PolygonizeError::invalid_buffer_shape("Struct missing 'y' column");
  if (x_column->type->id != arrow::TypeId::Float64)
    return PolygonizeError::invalid_argument_type("x", "Float64", arrow::debug_string(*x_column->type));
  if (y_column->type->id != arrow::TypeId::Float64)
    return PolygonizeError::invalid_argument_type("y", "Float64", arrow::debug_string(*y_column->type));

  const std::span<const double> xs = x_column->float64_values();
  const std::span<const double> ys = y_column->float64_values();
  std::span<const Offset> offsets;
  if constexpr (sizeof(Offset) == 4)
    offsets = list.offsets32();
  else
    offsets = list.offsets64();

  // The number of lists comes from the offsets buffer (its entries minus one), not from the
  // array's length.
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (!list.is_valid(static_cast<int64_t>(i))) continue;
    const Offset start = offsets[i];
    if (start < 0) return PolygonizeError::invalid_buffer_shape("Invalid start offset: cannot convert to usize");
    const Offset end = offsets[i + 1];
    if (end < 0) return PolygonizeError::invalid_buffer_shape("Invalid end offset: cannot convert to usize");
    if (end <= start) continue;
    // Only the end needs a bounds check because start < end here. Offsets 2 and 5 need at least 5
    // x and 5 y values, and give the segments 2-3, 3-4 and 4-5.
    const auto last = static_cast<uint64_t>(end);
    if (last > xs.size() || last > ys.size())
      return PolygonizeError::invalid_buffer_shape("Offset out of bounds for x/y coordinate arrays");
    if (end - start == 1) continue;
    for (auto j = static_cast<size_t>(start) + 1; j < last; ++j) {
      if (!all_finite(xs[j - 1], ys[j - 1], xs[j], ys[j]))
        return PolygonizeError::invalid_geometry("NaN or Inf coordinates detected in list array");
      segments.push_back(segment(xs[j - 1], ys[j - 1], xs[j], ys[j]));
    }
  }
  return std::nullopt;
}

// Explicit instantiations for the 32-bit offsets of List and the 64-bit offsets of LargeList.
template std::optional<PolygonizeError> process_list_array<int32_t>(const arrow::ArrayData&, std::vector<Line3D>&);
template std::optional<PolygonizeError> process_list_array<int64_t>(const arrow::ArrayData&, std::vector<Line3D>&);

std::variant<arrow::PolygonArray, PolygonizeError> polygonize_arrow(const arrow::ArrayData& array,
                                                                     const arrow::Field& field,
                                                                     PolygonizerOptions options) {
  Polygonizer polygonizer(std::move(options));
  std::vector<Line3D> segments;

  // GeoArrow line strings, as the field says or, failing that, by storage.
  std::optional<arrow::LineStringView> view = arrow::read_linestrings(array, field);
  // Retries with the extension tag set, so an untagged array whose storage already has a
  // line-string layout is still read as one.
  if (!view) {
    arrow::Field tagged = field;
    tagged.metadata.insert_or_assign(arrow::kExtensionNameKey, arrow::kLineStringExtension);
    view = arrow::read_linestrings(array, tagged);
  }

  std::optional<PolygonizeError> failure;
  if (view) {
    failure = process_linestring_array(*view, segments);
  } else if (array.type->id == arrow::TypeId::List) {
    failure = process_list_array<int32_t>(array, segments);
  } else if (array.type->id == arrow::TypeId::LargeList) {
    failure = process_list_array<int64_t>(array, segments);
  } else {
    return PolygonizeError::arrow_error(
        "Failed to convert input array to LineStringArray and fallback failed. DataType: " +
        arrow::debug_string(*array.type) + ", Field: " + arrow::debug_string(field) + ".");
  }
  if (failure) return std::move(*failure);

  auto outcome = run_pipeline(polygonizer, std::move(segments));
  if (auto* error = std::get_if<PolygonizeError>(&outcome)) return std::move(*error);

  PolygonizerResult& result = std::get<PolygonizerResult>(outcome);
  arrow::PolygonBuilder builder;
  // Each polygon is converted to 2-D and pushed before free_result releases the result.
  for (const Polygon3D& polygon : result.polygons) builder.push(polygon.to_polygon_2d());
  free_result(result);
  // finish consumes the builder, moving its vectors into the returned array's buffers.
  return std::move(builder).finish();
}

}  // namespace tessark

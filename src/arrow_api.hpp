// The Arrow adapter: line strings from an Arrow array in, the pipeline's
// polygons out as a GeoArrow polygon array.
#pragma once

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "arrow/array.hpp"
#include "arrow/data_type.hpp"
#include "arrow/geoarrow.hpp"
#include "error.hpp"
#include "options.hpp"
#include "polygonizer.hpp"
#include "types.hpp"

namespace tessark {

// Reads the line strings of `array` (GeoArrow native line strings, whether
// or not `field` names the extension, else a list or large list of x/y
// structs), turns each pair of consecutive vertices into a 2-D segment with
// line id 0, polygonizes them and returns the polygons alone, 2-D, in the
// GeoArrow polygon layout. Errors: InvalidBufferShape, InvalidArgumentType,
// InvalidGeometry and ArrowError for unusable input, TopologyFailure when
// the pipeline call fails (an internal failure inside it included). An
// internal failure outside the pipeline call (such as output beyond 32-bit
// offsets) throws. `array` must have been imported against `field.type`.
std::variant<arrow::PolygonArray, PolygonizeError> polygonize_arrow(const arrow::ArrayData& array,
                                                                     const arrow::Field& field,
                                                                     PolygonizerOptions options);

// Writes the report of an internal failure caught by one of the C road's
// guards to stderr.
void report_internal_failure(const char* what);

// Runs `run` (the pipeline call) inside the adapter's guard. An internal
// failure is reported on stderr and becomes Panic with the fixed text; an
// error, from the run or from the guard, comes back as TopologyFailure whose
// reason is "Polygonization error: " and the error's compact debug form. An
// exhausted heap is not caught here.
std::variant<PolygonizerResult, PolygonizeError> guard_arrow_pipeline(
    const std::function<std::variant<PolygonizerResult, PolygonizeError>()>& run);

// Appends the segments of every valid line string of `view`; fails with
// InvalidGeometry on a NaN or infinite coordinate of a segment.
std::optional<PolygonizeError> process_linestring_array(const arrow::LineStringView& view,
                                                        std::vector<Line3D>& segments);

// Appends the segments of every valid entry of a list (Offset int32_t) or
// large list (int64_t) of x/y structs; fails on a wrong shape, a column that
// is not Float64, an unusable offset, or a NaN or infinite coordinate.
template <class Offset>
std::optional<PolygonizeError> process_list_array(const arrow::ArrayData& list, std::vector<Line3D>& segments);

}  // namespace tessark

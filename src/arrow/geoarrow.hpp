// GeoArrow on top of the Arrow layer: reading native line-string arrays and
// building 2-D polygon arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arrow/array.hpp"
#include "arrow/data_type.hpp"
#include "arrow/export.hpp"
#include "geom/polygon2d.hpp"

namespace tessark::arrow {

inline constexpr const char* kExtensionNameKey = "ARROW:extension:name";
inline constexpr const char* kLineStringExtension = "geoarrow.linestring";

// A read-only view of a native line-string array: line i spans vertices
// [start(i), end(i)); vertex k is (x(k), y(k)), z and m ignored. Borrows
// the array it was read from.
struct LineStringView {
  const ArrayData* lines = nullptr;
  const int32_t* offsets32 = nullptr;  // one of the two is set
  const int64_t* offsets64 = nullptr;
  const double* xs = nullptr;
  const double* ys = nullptr;
  int64_t stride = 1;  // 1 for separated coordinates, the dimension for interleaved

  int64_t size() const { return lines->length; }
  bool is_valid(int64_t i) const { return lines->is_valid(i); }
  int64_t start(int64_t i) const { return offsets32 ? offsets32[i] : offsets64[i]; }
  int64_t end(int64_t i) const { return offsets32 ? offsets32[i + 1] : offsets64[i + 1]; }
  double x(int64_t k) const { return xs[k * stride]; }
  double y(int64_t k) const { return ys[k * stride]; }
};

// Reads `array` as GeoArrow native line strings when `field` names the
// extension "geoarrow.linestring" and its type is a list or large list of
// either a struct of Float64 "x", "y" (then "z" and/or "m", in the order
// x, y, z, m) or a fixed-size list of 2, 3 or 4 Float64 values. The
// extension's own metadata is not interpreted. `array` must have been
// imported against `field.type` and must outlive the view.
std::optional<LineStringView> read_linestrings(const ArrayData& array, const Field& field);

// The GeoArrow polygon layout with separated XY coordinates and 32-bit
// offsets: list<rings: list<vertices: struct<x: Float64, y: Float64>>>,
// child fields not nullable.
DataType polygon_type();

struct PolygonArray {
  DataType type;
  BuiltArray array;
};

// Collects 2-D polygons into the polygon layout. Rings are written as given
// (the caller closes them); a polygon whose exterior is empty is written
// with no rings at all.
class PolygonBuilder {
 public:
  PolygonBuilder();

  // Throws InternalFailure when the rings or vertices no longer fit 32-bit
  // offsets.
  void push(const geom::Polygon2D& polygon);
  PolygonArray finish() &&;

 private:
  void push_ring(const geom::Ring2D& ring);

  std::vector<int32_t> polygon_offsets_;
  std::vector<int32_t> ring_offsets_;
  std::vector<double> xs_;
  std::vector<double> ys_;
};

}  // namespace tessark::arrow

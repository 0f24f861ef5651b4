/*
 * Recognises GeoArrow native line-string arrays and builds 2-D polygon arrays for export.
 * read_linestrings checks the field's extension name and the list's vertex layout. It then fills a
 * LineStringView with raw pointers into the array's offsets and coordinate buffers: separated
 * coordinates step by 1, interleaved ones by the list size. PolygonBuilder appends vertices and
 * running offsets as polygons are pushed, and finish moves those vectors into the nested
 * BuiltArray tree matching polygon_type.
 */
#include "arrow/geoarrow.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "error.hpp"

namespace tessark::arrow {

namespace {

bool is_float64(const Field& f) { return f.type.id == TypeId::Float64; }

// x, y, then z and/or m: the separated coordinate structs of XY, XYZ, XYM
// and XYZM.
bool is_separated_coords(const DataType& type) {
  using Names = std::vector<std::string_view>;
  // A struct matches a layout only when its field count, every name in position and every Float64
  // type agree. So y before x, or an Int64 x, is refused.
  static const std::array<Names, 4> layouts{
      Names{"x", "y"}, Names{"x", "y", "z"}, Names{"x", "y", "m"}, Names{"x", "y", "z", "m"}};
  if (type.id != TypeId::Struct) return false;
  for (const Names& names : layouts) {
    if (names.size() != type.children.size()) continue;
    bool match = true;
    for (size_t i = 0; i < names.size(); ++i)
      match = match && type.children[i].name == names[i] && is_float64(type.children[i]);
    if (match) return true;
  }
  return false;
}

bool is_interleaved_coords(const DataType& type) {
  // The list size is the number of values per vertex, 2 to 4; only the first two, x and y, are
  // read.
  return type.id == TypeId::FixedSizeList && type.list_size >= 2 && type.list_size <= 4 &&
         is_float64(type.child(0));
}

}  // namespace

std::optional<LineStringView> read_linestrings(const ArrayData& array, const Field& field) {
  const auto name = field.metadata.find(kExtensionNameKey);
  if (name == field.metadata.end() || name->second != kLineStringExtension) return std::nullopt;
  const DataType& type = *array.type;
  if (!type.is_list()) return std::nullopt;
  const DataType& vertex_type = type.child(0).type;
  const ArrayData& vertices = array.children[0];

  LineStringView view;
  view.lines = &array;
  if (is_separated_coords(vertex_type)) {
    view.xs = vertices.children[0].float64_values().data();
    view.ys = vertices.children[1].float64_values().data();
    view.stride = 1;
  } else if (is_interleaved_coords(vertex_type)) {
    const double* values = vertices.children[0].float64_values().data();
    view.xs = values;
    // Interleaved values run x, y, ... per vertex. With stride 3, vertex k has x at index 3k and y
    // at 3k + 1. A null base stays null rather than becoming a pointer one past null.
    view.ys = values == nullptr ? nullptr : values + 1;
    view.stride = vertex_type.list_size;
  } else {
    return std::nullopt;
  }
  if (type.id == TypeId::List)
    view.offsets32 = array.offsets32().data();
  else
    view.offsets64 = array.offsets64().data();
  // An empty array may come without an offsets buffer: no line to read.
  if (view.offsets32 == nullptr && view.offsets64 == nullptr && array.length > 0) return std::nullopt;
  return view;
}

DataType polygon_type() {
  auto typed = [](TypeId id, std::vector<Field> children) {
    DataType type;
    type.id = id;
    type.children = std::move(children);
    return type;
  };
  auto field = [](const char* name, DataType type) { return Field{name, std::move(type), false, {}}; };
  DataType vertices =
      typed(TypeId::Struct, {field("x", typed(TypeId::Float64, {})), field("y", typed(TypeId::Float64, {}))});
  DataType rings = typed(TypeId::List, {field("vertices", std::move(vertices))});
  return typed(TypeId::List, {field("rings", std::move(rings))});
}

PolygonBuilder::PolygonBuilder() : polygon_offsets_{0}, ring_offsets_{0} {}

void PolygonBuilder::push_ring(const geom::Ring2D& ring) {
  constexpr size_t kMax = std::numeric_limits<int32_t>::max();
  // Subtracting from the limit instead of adding keeps the check itself from overflowing. After
  // the push, the total vertex count becomes the last ring offset, so it must fit int32.
  invariant(ring.size() <= kMax - xs_.size(), "polygon output exceeds 32-bit vertex offsets");
  for (const geom::Point2& p : ring) {
    xs_.push_back(p.x);
    ys_.push_back(p.y);
  }
  ring_offsets_.push_back(static_cast<int32_t>(xs_.size()));
}

void PolygonBuilder::push(const geom::Polygon2D& polygon) {
  constexpr size_t kMax = std::numeric_limits<int32_t>::max();
  if (!polygon.exterior.empty()) {
    // Checks the exterior plus all holes against the rings already written; ring_offsets_ holds
    // one more entry than there are rings.
    invariant(polygon.interiors.size() < kMax - (ring_offsets_.size() - 1),
              "polygon output exceeds 32-bit ring offsets");
    push_ring(polygon.exterior);
    for (const geom::Ring2D& hole : polygon.interiors) push_ring(hole);
  }
  // Records the running ring count. A polygon with an empty exterior repeats the previous offset,
  // giving a zero-length entry.
  polygon_offsets_.push_back(static_cast<int32_t>(ring_offsets_.size() - 1));
}

PolygonArray PolygonBuilder::finish() && {
  const auto n_polygons = static_cast<int64_t>(polygon_offsets_.size() - 1);
  const auto n_rings = static_cast<int64_t>(ring_offsets_.size() - 1);
  const auto n_vertices = static_cast<int64_t>(xs_.size());
  invariant(polygon_offsets_.back() == n_rings && ring_offsets_.back() == n_vertices && ys_.size() == xs_.size(),
            "polygon builder offsets out of step");

  // Every level starts with an absent validity buffer, since nothing is null, then its values or
  // offsets. The struct level has only the validity buffer.
  BuiltArray x{n_vertices, 0, {Buffer{}, Buffer::from_vector(std::move(xs_))}, {}};
  BuiltArray y{n_vertices, 0, {Buffer{}, Buffer::from_vector(std::move(ys_))}, {}};
  BuiltArray vertices{n_vertices, 0, {Buffer{}}, {}};
  vertices.children.push_back(std::move(x));
  vertices.children.push_back(std::move(y));
  BuiltArray rings{n_rings, 0, {Buffer{}, Buffer::from_vector(std::move(ring_offsets_))}, {}};
  rings.children.push_back(std::move(vertices));
  BuiltArray polygons{n_polygons, 0, {Buffer{}, Buffer::from_vector(std::move(polygon_offsets_))}, {}};
  polygons.children.push_back(std::move(rings));
  return PolygonArray{polygon_type(), std::move(polygons)};
}

}  // namespace tessark::arrow

#include "python/result.hpp"

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "python/flatten.hpp"
#include "python/numpy.hpp"

namespace tessark::python {

namespace {

void set_item(PyObject* tuple, Py_ssize_t i, PyRef value) {
  checked_status(PyTuple_SetItem(tuple, i, value.release()));
}

// A filled tuple of numbers, or of such tuples, can never be part of a
// reference cycle; the collector would find that out on its first pass over
// it (and stop tracking it then). Saying so at once spares that pass over
// millions of coordinate and id tuples.
PyRef untracked(PyRef tuple) {
  PyObject_GC_UnTrack(tuple.get());
  return tuple;
}

// Pauses the cyclic garbage collector while the result's objects are made.
// Hundreds of thousands of new containers would otherwise set off repeated
// collections that find nothing: none of these objects form cycles.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
};

// A small direct-mapped cache of coordinate tuples: a vertex met again soon
// (the closing vertex of a ring, a corner shared with the polygons around
// it, which the canonical order keeps close) reuses its tuple. Keys are the
// exact bit patterns, so -0.0 and 0.0 stay apart.
class VertexTuples {
 public:
  explicit VertexTuples(unsigned stride) : stride_(stride), slots_(kSlots) {}
  VertexTuples(const VertexTuples&) = delete;
  VertexTuples& operator=(const VertexTuples&) = delete;
  ~VertexTuples() {
    for (Slot& s : slots_) Py_XDECREF(s.tuple);
    for (PyObject* t : evicted_) Py_DECREF(t);
  }

  // A new reference to a tuple of `c`.
  PyRef get(const Coord3D& c) {
    const Key key{std::bit_cast<uint64_t>(c.x), std::bit_cast<uint64_t>(c.y),
                  stride_ == 3 ? std::bit_cast<uint64_t>(c.z) : 0};
    Slot& slot = slots_[hash(key) >> (64 - kBits)];
    if (slot.tuple && slot.key == key) return PyRef::borrow(slot.tuple);
    PyRef t = make(c);
    // Released at the end: touching the old tuple now would stall on memory
    // that has long left the cache.
    if (slot.tuple) evicted_.push_back(slot.tuple);
    slot.key = key;
    slot.tuple = PyRef::borrow(t.get()).release();
    return t;
  }

 private:
  static constexpr int kBits = 15;
  static constexpr size_t kSlots = size_t{1} << kBits;
  struct Key {
    uint64_t x = 0, y = 0, z = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key;
    PyObject* tuple = nullptr;
  };

  static uint64_t hash(const Key& k) {
    uint64_t h = k.x * 0x9E3779B97F4A7C15ull;
    h ^= std::rotl(k.y * 0xC2B2AE3D27D4EB4Full, 31);
    h ^= std::rotl(k.z * 0x165667B19E3779F9ull, 17);
    return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  }

  PyRef make(const Coord3D& c) const {
    PyRef t = checked(PyTuple_New(stride_));
    set_item(t.get(), 0, checked(PyFloat_FromDouble(c.x)));
    set_item(t.get(), 1, checked(PyFloat_FromDouble(c.y)));
    if (stride_ == 3) set_item(t.get(), 2, checked(PyFloat_FromDouble(c.z)));
    return untracked(std::move(t));
  }

  unsigned stride_;
  std::vector<Slot> slots_;
  std::vector<PyObject*> evicted_;
};

PyRef coords_tuple(VertexTuples& vertices, const std::vector<Coord3D>& points) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(points.size())));
  for (size_t i = 0; i < points.size(); ++i) set_item(t.get(), static_cast<Py_ssize_t>(i), vertices.get(points[i]));
  return untracked(std::move(t));
}

PyRef ids_tuple(const std::vector<uint32_t>& ids) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(ids[i])));
  return untracked(std::move(t));
}

PyRef ids_tuple(const std::vector<uint64_t>& ids) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i)
    set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(ids[i])));
  return untracked(std::move(t));
}

void append(PyObject* list, const PyRef& item) { checked_status(PyList_Append(list, item.get())); }

PyRef provenance_dict(const std::optional<PolygonProvenance>& provenance) {
  if (!provenance) return PyRef::borrow(Py_None);
  PyRef d = checked(PyDict_New());
  PyRef ids = ids_tuple(provenance->boundary_line_ids);
  checked_status(PyDict_SetItemString(d.get(), "boundary_line_ids", ids.get()));
  const auto& profile = provenance->input_profile_id;
  PyRef text = profile ? checked(PyUnicode_FromStringAndSize(profile->data(), static_cast<Py_ssize_t>(profile->size())))
                       : PyRef::borrow(Py_None);
  checked_status(PyDict_SetItemString(d.get(), "input_profile_id", text.get()));
  return d;
}

PyRef polygon_object(PyObject* simple_polygon, VertexTuples& vertices, const Polygon3D& p) {
  PyRef holes = checked(PyList_New(0));
  for (const Ring3D& h : p.interiors) append(holes.get(), coords_tuple(vertices, h));
  PyRef hole_ids = checked(PyList_New(0));
  for (const auto& ids : p.interior_line_ids) append(hole_ids.get(), ids_tuple(ids));
  PyRef args = checked(PyTuple_New(5));
  set_item(args.get(), 0, coords_tuple(vertices, p.exterior));
  set_item(args.get(), 1, std::move(holes));
  set_item(args.get(), 2, ids_tuple(p.exterior_line_ids));
  set_item(args.get(), 3, std::move(hole_ids));
  set_item(args.get(), 4, provenance_dict(p.provenance));
  return checked(PyObject_Call(simple_polygon, args.get(), nullptr));
}

PyRef polygon_list(VertexTuples& vertices, const std::vector<Polygon3D>& polygons) {
  PyRef list = checked(PyList_New(0));
  PyRef simple_polygon;
  {
    PyRef types = checked(PyImport_ImportModule("tessark.types"));
    simple_polygon = checked(PyObject_GetAttrString(types.get(), "SimplePolygon"));
  }
  for (const Polygon3D& p : polygons) append(list.get(), polygon_object(simple_polygon.get(), vertices, p));
  return list;
}

PyRef line_list(VertexTuples& vertices, const std::vector<std::vector<Coord3D>>& lines) {
  PyRef list = checked(PyList_New(0));
  for (const auto& line : lines) append(list.get(), coords_tuple(vertices, line));
  return list;
}

void set_key(PyObject* dict, const char* key, const PyRef& value) {
  checked_status(PyDict_SetItemString(dict, key, value.get()));
}

PyRef parse_json(const std::string& text) {
  PyRef json = checked(PyImport_ImportModule("json"));
  PyRef loads = checked(PyObject_GetAttrString(json.get(), "loads"));
  PyRef str = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  return checked(PyObject_CallFunctionObjArgs(loads.get(), str.get(), nullptr));
}

}  // namespace

PyRef build_result_dict(PolygonizerResult&& result, unsigned stride) {
  std::optional<FlatPolygons> flat = flatten_polygons(result.polygons, stride);
  if (!flat) {
    PyErr_SetString(PyExc_OverflowError, "the result has too many vertices or rings for 32-bit offsets");
    throw_python_error();
  }
  const GcPause pause;
  PyRef polygons, dangles, cut_edges, invalid_rings;
  {
    VertexTuples vertices(stride);
    polygons = polygon_list(vertices, result.polygons);
    result.polygons = {};
    dangles = line_list(vertices, result.dangles);
    cut_edges = line_list(vertices, result.cut_edges);
    invalid_rings = line_list(vertices, result.invalid_rings);
  }

  PyRef dict = checked(PyDict_New());
  set_key(dict.get(), "flat_coords", to_numpy_array(std::move(flat->coords)));
  set_key(dict.get(), "ring_offsets", to_numpy_array(std::move(flat->ring_offsets)));
  set_key(dict.get(), "polygon_offsets", to_numpy_array(std::move(flat->polygon_offsets)));
  set_key(dict.get(), "flat_line_ids", to_numpy_array(std::move(flat->line_ids)));
  set_key(dict.get(), "stride", checked(PyLong_FromLong(stride)));
  set_key(dict.get(), "polygons", polygons);
  set_key(dict.get(), "dangles", dangles);
  set_key(dict.get(), "cut_edges", cut_edges);
  set_key(dict.get(), "invalid_rings", invalid_rings);
  if (result.diagnostics) set_key(dict.get(), "diagnostics", parse_json(result.diagnostics->to_json()));
  return dict;
}

}  // namespace tessark::python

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

PyRef vertex_tuple(const double* v, unsigned stride) {
  PyRef t = checked(PyTuple_New(stride));
  for (unsigned i = 0; i < stride; ++i) set_item(t.get(), i, checked(PyFloat_FromDouble(v[i])));
  return untracked(std::move(t));
}

bool same_bits(const double* a, const double* b, unsigned stride) {
  for (unsigned i = 0; i < stride; ++i)
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  return true;
}

// The tuple of the `n` vertices that start at `first` (stride values each).
// A closing vertex equal to the first, bit for bit, shares its tuple.
PyRef coords_tuple(const double* first, size_t n, unsigned stride) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
  PyObject* head = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const double* v = first + i * stride;
    PyRef item = (i > 0 && i + 1 == n && same_bits(v, first, stride)) ? PyRef::borrow(head) : vertex_tuple(v, stride);
    if (i == 0) head = item.get();
    set_item(t.get(), static_cast<Py_ssize_t>(i), std::move(item));
  }
  return untracked(std::move(t));
}

PyRef coords_tuple(const std::vector<Coord3D>& points, unsigned stride) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(points.size())));
  for (size_t i = 0; i < points.size(); ++i) {
    const double v[3] = {points[i].x, points[i].y, points[i].z};
    set_item(t.get(), static_cast<Py_ssize_t>(i), vertex_tuple(v, stride));
  }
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

// Walks the flat arrays alongside the polygons: they hold the same rings in
// the same order, contiguously, which reads far faster than each ring's own
// heap block.
struct FlatCursor {
  const double* coords;
  const uint32_t* line_ids;
  unsigned stride;

  PyRef ring(size_t n) {
    PyRef t = coords_tuple(coords, n, stride);
    coords += n * stride;
    return t;
  }

  void skip_ids(size_t n) { line_ids += n; }

  // The ring's own id list, taken from the flat ids when it has the usual
  // one id per edge (then the two agree entry for entry).
  PyRef ids(const std::vector<uint32_t>& own, size_t n) {
    const uint32_t* first = line_ids;
    line_ids += n;
    if (own.size() + 1 != n) return ids_tuple(own);
    PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(own.size())));
    for (size_t i = 0; i < own.size(); ++i)
      set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(first[i])));
    return untracked(std::move(t));
  }
};

PyRef polygon_object(PyObject* simple_polygon, FlatCursor& flat, const Polygon3D& p) {
  const size_t exterior_n = p.exterior.size();
  PyRef exterior_ids = flat.ids(p.exterior_line_ids, exterior_n);
  PyRef exterior = flat.ring(exterior_n);
  PyRef holes = checked(PyList_New(0));
  PyRef hole_ids = checked(PyList_New(0));
  for (size_t h = 0; h < p.interiors.size(); ++h) {
    const size_t n = p.interiors[h].size();
    if (h < p.interior_line_ids.size())
      append(hole_ids.get(), flat.ids(p.interior_line_ids[h], n));
    else
      flat.skip_ids(n);
    append(holes.get(), flat.ring(n));
  }
  for (size_t h = p.interiors.size(); h < p.interior_line_ids.size(); ++h)
    append(hole_ids.get(), ids_tuple(p.interior_line_ids[h]));
  PyRef args = checked(PyTuple_New(5));
  set_item(args.get(), 0, std::move(exterior));
  set_item(args.get(), 1, std::move(holes));
  set_item(args.get(), 2, std::move(exterior_ids));
  set_item(args.get(), 3, std::move(hole_ids));
  set_item(args.get(), 4, provenance_dict(p.provenance));
  return checked(PyObject_Call(simple_polygon, args.get(), nullptr));
}

PyRef polygon_list(const FlatPolygons& flat, unsigned stride, const std::vector<Polygon3D>& polygons) {
  PyRef list = checked(PyList_New(0));
  PyRef simple_polygon;
  {
    PyRef types = checked(PyImport_ImportModule("tessark.types"));
    simple_polygon = checked(PyObject_GetAttrString(types.get(), "SimplePolygon"));
  }
  FlatCursor cursor{flat.coords.data(), flat.line_ids.data(), stride};
  for (const Polygon3D& p : polygons) append(list.get(), polygon_object(simple_polygon.get(), cursor, p));
  return list;
}

PyRef line_list(const std::vector<std::vector<Coord3D>>& lines, unsigned stride) {
  PyRef list = checked(PyList_New(0));
  for (const auto& line : lines) append(list.get(), coords_tuple(line, stride));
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
  PyRef polygons = polygon_list(*flat, stride, result.polygons);
  result.polygons = {};
  PyRef dangles = line_list(result.dangles, stride);
  PyRef cut_edges = line_list(result.cut_edges, stride);
  PyRef invalid_rings = line_list(result.invalid_rings, stride);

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

#include "python/result.hpp"

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "python/flatten.hpp"
#include "python/numpy.hpp"
#include "python/teardown.hpp"

namespace tessark::python {

namespace {

// Puts `value` into slot i of a new tuple (steals the reference).
void set_item(PyObject* tuple, Py_ssize_t i, PyRef value) {
  checked_status(PyTuple_SetItem(tuple, i, value.release()));
}

// Puts `value` into slot i of a list made at its final length (steals).
void set_entry(PyObject* list, size_t i, PyRef value) {
  checked_status(PyList_SetItem(list, static_cast<Py_ssize_t>(i), value.release()));
}

PyRef new_list(size_t n) { return checked(PyList_New(static_cast<Py_ssize_t>(n))); }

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

PyRef coords_tuple(const Ring3D& points, unsigned stride) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(points.size())));
  for (size_t i = 0; i < points.size(); ++i) {
    const double v[3] = {points[i].x, points[i].y, points[i].z};
    set_item(t.get(), static_cast<Py_ssize_t>(i), vertex_tuple(v, stride));
  }
  return untracked(std::move(t));
}

PyRef ids_tuple(const uint32_t* ids, size_t n) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(ids[i])));
  return untracked(std::move(t));
}

PyRef ids_tuple(const LineIds& ids) { return ids_tuple(ids.data(), ids.size()); }

PyRef ids_tuple(const std::vector<uint64_t>& ids) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i)
    set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(ids[i])));
  return untracked(std::move(t));
}

// What every polygon of a call uses: the class and the provenance keys,
// looked up and interned once.
struct PolygonMaker {
  PyRef simple_polygon;
  PyRef boundary_line_ids = checked(PyUnicode_InternFromString("boundary_line_ids"));
  PyRef input_profile_id = checked(PyUnicode_InternFromString("input_profile_id"));
  // The argument tuple of the last call, kept for the next one when the
  // call left no other reference to it.
  PyRef args;

  PyRef provenance(const std::optional<PolygonProvenance>& provenance) const {
    if (!provenance) return PyRef::borrow(Py_None);
    PyRef d = checked(PyDict_New());
    checked_status(PyDict_SetItem(d.get(), boundary_line_ids.get(), ids_tuple(provenance->boundary_line_ids).get()));
    const auto& profile = provenance->input_profile_id;
    PyRef text = profile ? checked(PyUnicode_FromStringAndSize(profile->data(), static_cast<Py_ssize_t>(profile->size())))
                         : PyRef::borrow(Py_None);
    checked_status(PyDict_SetItem(d.get(), input_profile_id.get(), text.get()));
    return d;
  }

  // SimplePolygon(exterior, holes, exterior_ids, hole_ids, provenance).
  PyRef call(PyRef exterior, PyRef holes, PyRef exterior_ids, PyRef hole_ids, PyRef provenance) {
    if (!args || Py_REFCNT(args.get()) != 1) args = checked(PyTuple_New(5));
    // Setting a slot releases what the previous call left there.
    set_item(args.get(), 0, std::move(exterior));
    set_item(args.get(), 1, std::move(holes));
    set_item(args.get(), 2, std::move(exterior_ids));
    set_item(args.get(), 3, std::move(hole_ids));
    set_item(args.get(), 4, std::move(provenance));
    return checked(PyObject_Call(simple_polygon.get(), args.get(), nullptr));
  }
};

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
  PyRef ids(const LineIds& own, size_t n) {
    const uint32_t* first = line_ids;
    line_ids += n;
    return own.size() + 1 == n ? ids_tuple(first, own.size()) : ids_tuple(own);
  }
};

PyRef polygon_object(PolygonMaker& maker, FlatCursor& flat, const Polygon3D& p) {
  const size_t exterior_n = p.exterior.size();
  PyRef exterior_ids = flat.ids(p.exterior_line_ids, exterior_n);
  PyRef exterior = flat.ring(exterior_n);
  PyRef holes = new_list(p.interiors.size());
  PyRef hole_ids = new_list(p.interior_line_ids.size());
  for (size_t h = 0; h < p.interiors.size(); ++h) {
    const size_t n = p.interiors[h].size();
    if (h < p.interior_line_ids.size())
      set_entry(hole_ids.get(), h, flat.ids(p.interior_line_ids[h], n));
    else
      flat.skip_ids(n);
    set_entry(holes.get(), h, flat.ring(n));
  }
  for (size_t h = p.interiors.size(); h < p.interior_line_ids.size(); ++h)
    set_entry(hole_ids.get(), h, ids_tuple(p.interior_line_ids[h]));
  return maker.call(std::move(exterior), std::move(holes), std::move(exterior_ids), std::move(hole_ids),
                    maker.provenance(p.provenance));
}

PyRef polygon_list(const FlatPolygons& flat, unsigned stride, const std::vector<Polygon3D>& polygons) {
  PyRef list = new_list(polygons.size());
  PolygonMaker maker;
  {
    PyRef types = checked(PyImport_ImportModule("tessark.types"));
    maker.simple_polygon = checked(PyObject_GetAttrString(types.get(), "SimplePolygon"));
  }
  FlatCursor cursor{flat.coords.data(), flat.line_ids.data(), stride};
  for (size_t i = 0; i < polygons.size(); ++i) set_entry(list.get(), i, polygon_object(maker, cursor, polygons[i]));
  return list;
}

PyRef line_list(const std::vector<Ring3D>& lines, unsigned stride) {
  PyRef list = new_list(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) set_entry(list.get(), i, coords_tuple(lines[i], stride));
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
  // The pause lasts until the dictionary is complete: the collector's
  // first pass over the new objects comes after the call.
  const GcPause pause;
  PyRef polygons = polygon_list(*flat, stride, result.polygons);
  PyRef dangles = line_list(result.dangles, stride);
  PyRef cut_edges = line_list(result.cut_edges, stride);
  PyRef invalid_rings = line_list(result.invalid_rings, stride);
  std::optional<PolygonizerDiagnostics> diagnostics = std::move(result.diagnostics);
  tear_down(std::move(result));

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
  if (diagnostics) set_key(dict.get(), "diagnostics", parse_json(diagnostics->to_json()));
  return dict;
}

}  // namespace tessark::python

#include "python/result.hpp"

#include <string>
#include <utility>

#include "python/flatten.hpp"
#include "python/numpy.hpp"

namespace tessark::python {

namespace {

void set_item(PyObject* tuple, Py_ssize_t i, PyRef value) {
  checked_status(PyTuple_SetItem(tuple, i, value.release()));
}

PyRef coord_tuple(const Coord3D& c, unsigned stride) {
  PyRef t = checked(PyTuple_New(stride));
  set_item(t.get(), 0, checked(PyFloat_FromDouble(c.x)));
  set_item(t.get(), 1, checked(PyFloat_FromDouble(c.y)));
  if (stride == 3) set_item(t.get(), 2, checked(PyFloat_FromDouble(c.z)));
  return t;
}

PyRef coords_tuple(const std::vector<Coord3D>& points, unsigned stride) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(points.size())));
  for (size_t i = 0; i < points.size(); ++i) set_item(t.get(), static_cast<Py_ssize_t>(i), coord_tuple(points[i], stride));
  return t;
}

PyRef ids_tuple(const std::vector<uint32_t>& ids) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(ids[i])));
  return t;
}

PyRef ids_tuple(const std::vector<uint64_t>& ids) {
  PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i)
    set_item(t.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(ids[i])));
  return t;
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

PyRef polygon_object(PyObject* simple_polygon, const Polygon3D& p, unsigned stride) {
  PyRef holes = checked(PyList_New(0));
  for (const Ring3D& h : p.interiors) append(holes.get(), coords_tuple(h, stride));
  PyRef hole_ids = checked(PyList_New(0));
  for (const auto& ids : p.interior_line_ids) append(hole_ids.get(), ids_tuple(ids));
  PyRef args = checked(PyTuple_New(5));
  set_item(args.get(), 0, coords_tuple(p.exterior, stride));
  set_item(args.get(), 1, std::move(holes));
  set_item(args.get(), 2, ids_tuple(p.exterior_line_ids));
  set_item(args.get(), 3, std::move(hole_ids));
  set_item(args.get(), 4, provenance_dict(p.provenance));
  return checked(PyObject_Call(simple_polygon, args.get(), nullptr));
}

PyRef polygon_list(const std::vector<Polygon3D>& polygons, unsigned stride) {
  PyRef list = checked(PyList_New(0));
  PyRef simple_polygon;
  {
    PyRef types = checked(PyImport_ImportModule("tessark.types"));
    simple_polygon = checked(PyObject_GetAttrString(types.get(), "SimplePolygon"));
  }
  for (const Polygon3D& p : polygons) append(list.get(), polygon_object(simple_polygon.get(), p, stride));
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
  PyRef polygons = polygon_list(result.polygons, stride);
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

/*
 * Defines the two module functions and their shared body. Each entry point runs inside
 * guarded_call and starts the worker pool. It matches its fastcall arguments against a fixed
 * parameter list of which the first two are required, converts each given argument under its
 * parameter's name, and fills PolygonizerOptions starting from the defaults. polygonize_internal
 * then waits for teardown, takes views of the arrays, checks the stride, builds segments, runs the
 * pipeline and turns the result into a dict. A PolygonizeError at any of these steps is raised as
 * its mapped Python exception.
 */
#include "python/functions.hpp"

#include <array>
#include <optional>
#include <variant>

#include "polygonizer.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/numpy.hpp"
#include "python/result.hpp"
#include "python/run.hpp"
#include "python/teardown.hpp"
#include "python/validate.hpp"
#include "utils/parallel.hpp"

namespace tessark::python {

namespace {

// The order must match the structured binding below and the docstring in polygonize_def, because
// positional arguments fill the slots in this order.
constexpr std::array<const char*, 8> kPolygonizeParams = {
    "coords", "offsets", "node", "snap", "extract_only_polygonal", "stride", "line_ids", "report_mode"};
constexpr std::array<const char*, 5> kWithOptionsParams = {"coords", "offsets", "stride", "options_json", "line_ids"};

PyRef array_param(const char* name, PyObject* obj, Dtype dtype) {
  return convert_param(name, [&] { return to_array(obj, dtype); });
}

// An absent argument and None both give an empty PyRef, meaning no id array.
PyRef optional_array_param(const char* name, PyObject* obj) {
  if (!obj || obj == Py_None) return {};
  return array_param(name, obj, Dtype::UInt32);
}

PyObject* polygonize_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&] {
    parallel::start_pool();
    std::array<PyObject*, kPolygonizeParams.size()> given{};
    match_arguments({"polygonize", kPolygonizeParams, 2}, args, nargs, kwnames, given);
    auto [coords_obj, offsets_obj, node_obj, snap_obj, polygonal_obj, stride_obj, line_ids_obj, report_obj] = given;

    PyRef coords = array_param("coords", coords_obj, Dtype::Float64);
    PyRef offsets = array_param("offsets", offsets_obj, Dtype::UInt32);
    // An absent flag means false; a given value is always converted, so node=None raises TypeError
    // rather than meaning false.
    const bool node = node_obj && convert_param("node", [&] { return to_bool(node_obj); });
    const double snap = snap_obj ? convert_param("snap", [&] { return to_double(snap_obj); }) : 1e-10;
    const bool polygonal =
        polygonal_obj && convert_param("extract_only_polygonal", [&] { return to_bool(polygonal_obj); });
    // to_stride only limits the value to 0..255; whether it fits the coordinates is left to
    // check_stride in polygonize_internal.
    const unsigned stride = stride_obj ? convert_param("stride", [&] { return to_stride(stride_obj); }) : 2;
    PyRef line_ids = optional_array_param("line_ids", line_ids_obj);
    const bool report = report_obj && convert_param("report_mode", [&] { return to_bool(report_obj); });

    PolygonizerOptions options = PolygonizerOptions::defaults();
    options.node_input = node;
    options.snap_grid_size = snap;
    options.extract_only_polygonal = polygonal;
    // report_mode switches on diagnostics as well as report mode.
    options.diagnostics.enabled = report;
    options.diagnostics.report_mode = report;
    return polygonize_internal(coords.get(), offsets.get(), stride, std::move(options), line_ids.get());
  });
}

PyObject* polygonize_with_options_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_call([&] {
    parallel::start_pool();
    std::array<PyObject*, kWithOptionsParams.size()> given{};
    match_arguments({"polygonize_with_options", kWithOptionsParams, 2}, args, nargs, kwnames, given);
    auto [coords_obj, offsets_obj, stride_obj, json_obj, line_ids_obj] = given;

    PyRef coords = array_param("coords", coords_obj, Dtype::Float64);
    PyRef offsets = array_param("offsets", offsets_obj, Dtype::UInt32);
    const unsigned stride = stride_obj ? convert_param("stride", [&] { return to_stride(stride_obj); }) : 2;
    std::optional<std::string_view> json;
    // options_json=None behaves like an absent argument and keeps the defaults. The view stays
    // valid because the str is borrowed from args for the whole call.
    if (json_obj && json_obj != Py_None) json = convert_param("options_json", [&] { return to_utf8(json_obj); });
    PyRef line_ids = optional_array_param("line_ids", line_ids_obj);

    PolygonizerOptions options = PolygonizerOptions::defaults();
    if (json) {
      // Parsed JSON replaces the defaults as a whole; invalid JSON raises PolygonizeOptionsError
      // with the text "Invalid options json: " and the parser's message.
      auto read = PolygonizerOptions::from_json(*json);
      if (auto* error = std::get_if<JsonError>(&read))
        raise_with_message(exception_class(PyErrorClass::PolygonizeOptionsError),
                           "Invalid options json: " + error->to_string());
      options = std::move(std::get<PolygonizerOptions>(read));
    }
    return polygonize_internal(coords.get(), offsets.get(), stride, std::move(options), line_ids.get());
  });
}

}  // namespace

PyRef polygonize_internal(PyObject* coords, PyObject* offsets, unsigned stride, PolygonizerOptions options,
                          PyObject* line_ids) {
  wait_for_teardown();
  const ArrayView coords_view = ArrayView::acquire(coords, Dtype::Float64);
  const ArrayView offsets_view = ArrayView::acquire(offsets, Dtype::UInt32);
  // The stride is checked against the number of coordinate values before any segment is built from
  // them.
  if (auto error = check_stride(coords_view.span<double>().size(), stride)) raise_error(*error);
  // Declared outside the if because the span taken from it is read by build_segments, and the view
  // must live until then.
  ArrayView ids_view;
  if (line_ids) ids_view = ArrayView::acquire(line_ids, Dtype::UInt32);

  std::optional<std::span<const uint32_t>> ids;
  if (line_ids) ids = ids_view.span<uint32_t>();
  auto segments = build_segments(coords_view.span<double>(), offsets_view.span<uint32_t>(), stride, ids);
  if (auto* error = std::get_if<PolygonizeError>(&segments)) raise_error(*error);

  // Options and segments are moved into the pipeline rather than copied.
  auto outcome = run_pipeline(std::move(options), std::move(std::get<std::vector<Line3D>>(segments)));
  if (auto* error = std::get_if<PolygonizeError>(&outcome)) raise_error(*error);
  return build_result_dict(std::move(std::get<PolygonizerResult>(outcome)), stride);
}

// The cast through void(*)(void) fits a fastcall-with-keywords function into the PyCFunction slot,
// and the flags tell the interpreter its real signature. The "--" line after the signature marks
// it as the text signature that inspect reads.
PyMethodDef polygonize_def = {
    "polygonize",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(polygonize_impl)),
    METH_FASTCALL | METH_KEYWORDS,
    "polygonize(coords, offsets, node=False, snap=1e-10, extract_only_polygonal=False, stride=2, "
    "line_ids=None, report_mode=False)\n--\n\n",
};

PyMethodDef polygonize_with_options_def = {
    "polygonize_with_options",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(polygonize_with_options_impl)),
    METH_FASTCALL | METH_KEYWORDS,
    "polygonize_with_options(coords, offsets, stride=2, options_json=None, line_ids=None)\n--\n\n",
};

}  // namespace tessark::python

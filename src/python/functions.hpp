// The module's two functions and the one body behind them.
#pragma once

#include "options.hpp"
#include "python/pyref.hpp"

namespace tessark::python {

// polygonize(coords, offsets, node=False, snap=1e-10,
//            extract_only_polygonal=False, stride=2, line_ids=None,
//            report_mode=False)
extern PyMethodDef polygonize_def;
// polygonize_with_options(coords, offsets, stride=2, options_json=None,
//                         line_ids=None)
extern PyMethodDef polygonize_with_options_def;

// Validates the buffers, runs the pipeline inside its guard and converts
// the result. `coords`, `offsets` and `line_ids` (null when absent) have
// passed the array conversions; their buffers are held until the end.
PyRef polygonize_internal(PyObject* coords, PyObject* offsets, unsigned stride, PolygonizerOptions options,
                          PyObject* line_ids);

}  // namespace tessark::python

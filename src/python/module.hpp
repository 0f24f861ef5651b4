// The extension module tessark_core: its definition and execution step.
// The interpreter finds it through PyInit_tessark_core.
#pragma once

#include "python/pyref.hpp"

namespace tessark::python {

// Fills a new module: the four exception classes, polygonize,
// polygonize_with_options, and __all__ listing them in that order.
// Returns 0, or -1 with an exception set.
int exec_module(PyObject* module);

}  // namespace tessark::python

PyMODINIT_FUNC PyInit_tessark_core(void);

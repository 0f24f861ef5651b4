// Argument handling of the module's functions: matching a vectorcall's
// positional and keyword arguments to a fixed parameter list, and the typed
// conversions with the messages callers see.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "python/numpy.hpp"
#include "python/pyref.hpp"

namespace tessark::python {

struct Signature {
  const char* name;                      // function name, without "()"
  std::span<const char* const> params;   // parameter names in order
  size_t required;                       // the first `required` must be given
};

// Matches `nargs` positional arguments followed by one value per name in
// `kwnames` (METH_FASTCALL | METH_KEYWORDS layout). Fills `out` with borrowed
// references, null for a parameter that was not given. A call that does not
// fit sets TypeError and throws PythonError.
// REQUIRES: out.size() == sig.params.size().
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out);

// Adds "while processing '<name>'" to the exception that is set.
void add_note_for_param(const char* name);

// Runs a conversion of parameter `name`; a raised exception gets the note
// "while processing '<name>'" before it travels on.
template <class Convert>
auto convert_param(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    add_note_for_param(name);
    throw;
  }
}

// The typed conversions. Each sets a Python exception and throws PythonError
// when the object does not fit.
PyRef to_array(PyObject* obj, Dtype dtype);  // the array itself, checked
bool to_bool(PyObject* obj);                  // True/False or a NumPy bool scalar
unsigned to_stride(PyObject* obj);            // 0 to 255
double to_double(PyObject* obj);
std::string_view to_utf8(PyObject* obj);      // valid while `obj` lives

}  // namespace tessark::python

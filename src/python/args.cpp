/*
 * Implements the argument matcher and the typed conversions declared with it. match_arguments
 * copies the positional arguments into their slots, places each keyword by searching the
 * signature's names, then checks the required slots. It raises TypeError for too many positionals,
 * unknown or repeated keywords and missing required parameters. Each conversion either returns a
 * plain C++ value or sets a Python exception and throws PythonError, so callers wrap it in
 * convert_param to attach the parameter's note.
 */
#include "python/args.hpp"

#include <string>

#include "python/errors.hpp"

namespace tessark::python {

namespace {

// Builds the quoted names of the unset required slots, joined with " and ". With 'coords' and
// 'offsets' both missing it gives "'coords' and 'offsets'". Only the first `required` slots are
// looked at, the same range match_arguments counts.
std::string join_missing(const Signature& sig, std::span<PyObject*> out) {
  std::string names;
  size_t count = 0;
  for (size_t i = 0; i < sig.required; ++i) {
    if (out[i]) continue;
    if (count > 0) names += " and ";
    names += std::string("'") + sig.params[i] + "'";
    ++count;
  }
  return names;
}

// "'<qualname>' object is not an instance of '<expected>'", or for None
// "'None' is not an instance of '<expected>'".
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    throw_python_error();
  }
  // The type's qualified name fills %U, so a nested class reads as Outer.Inner.
  PyRef qualname = checked(PyType_GetQualName(Py_TYPE(obj)));
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), expected);
  throw_python_error();
}

// Recognises a NumPy bool scalar without importing NumPy: the type must be named "bool" or "bool_"
// and its __module__ must be exactly the string "numpy". Python's own bool is also named "bool"
// but lives in "builtins", so it fails the second test.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyRef name = checked(PyType_GetName(type));
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0)
    return false;
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  // A type without a readable __module__ counts as not NumPy; the lookup error is cleared so no
  // exception stays set when false is returned.
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out) {
  const size_t count = sig.params.size();
  // Slots are cleared first because the duplicate and missing checks below read null as "not
  // given".
  for (auto& o : out) o = nullptr;
  if (static_cast<size_t>(nargs) > count) {
    // For example, 9 positionals against the 8 polygonize parameters give "polygonize() takes from
    // 2 to 8 positional arguments but 9 were given".
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given", sig.name,
                 sig.required, count, nargs, nargs == 1 ? "was" : "were");
    throw_python_error();
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  // In the vectorcall layout the keyword values follow the positionals in args, so the k-th name's
  // value is args[nargs + k].
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nkw < 0) throw_python_error();
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!key) throw_python_error();
    // count serves as the "no match" result of the linear search by name.
    size_t match = count;
    for (size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
        match = i;
        break;
      }
    }
    if (match == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
      throw_python_error();
    }
    // A keyword whose slot is already filled, by a positional or an earlier keyword, is rejected;
    // polygonize(c, o, coords=x) fails here.
    if (out[match]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, sig.params[match]);
      throw_python_error();
    }
    out[match] = args[nargs + k];
  }

  // The missing count is taken first so the message can choose "argument" or "arguments".
  size_t missing = 0;
  for (size_t i = 0; i < sig.required; ++i) missing += out[i] ? 0 : 1;
  if (missing > 0) {
    const std::string names = join_missing(sig, out);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", sig.name, missing,
                 missing == 1 ? "argument" : "arguments", names.c_str());
    throw_python_error();
  }
}

void add_note_for_param(const char* name) {
  add_note_to_current(std::string("while processing '") + name + "'");
}

PyRef to_array(PyObject* obj, Dtype dtype) {
  // Anything but a 1-D array of `dtype` raises TypeError naming "ndarray". The object itself is
  // returned as a borrowed reference, with no conversion.
  if (!is_1d_array(obj, dtype)) raise_wrong_type(obj, "ndarray");
  return PyRef::borrow(obj);
}

bool to_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // Only True, False and NumPy bool scalars pass; an int such as 1 or None raises TypeError.
  if (!is_numpy_bool(obj)) raise_wrong_type(obj, "bool");
  const int truth = PyObject_IsTrue(obj);
  checked_status(truth);
  return truth == 1;
}

unsigned to_stride(PyObject* obj) {
  // Objects that are not ints go through __index__, so a NumPy integer is accepted and a float
  // raises TypeError.
  PyRef index = PyLong_Check(obj) ? PyRef::borrow(obj) : checked(PyNumber_Index(obj));
  const long value = PyLong_AsLong(index.get());
  // -1 is a failure only when an error is set; a value too large for long raises OverflowError
  // here.
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  return static_cast<unsigned>(value);
}

double to_double(PyObject* obj) {
  // PyFloat_AsDouble also accepts ints and objects with __float__; -1.0 means failure only when an
  // error is set.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

std::string_view to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_wrong_type(obj, "str");
  Py_ssize_t size = 0;
  // The text stays owned by `obj`; a str with lone surrogates cannot be encoded and raises here.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!text) throw_python_error();
  return {text, static_cast<size_t>(size)};
}

}  // namespace tessark::python

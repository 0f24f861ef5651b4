/*
 * Creates the module's exception classes on first use and raises Python exceptions from C++
 * errors. exception_class returns the built-in RuntimeError and ValueError directly and uses any
 * other enum value as an index into the four class cells, so the four module classes must come
 * first in PyErrorClass. The raising helpers set the Python error and then throw PythonError,
 * which guarded_call turns into a null return.
 */
#include "python/errors.hpp"

#include <string>

#include "python/run.hpp"

namespace tessark::python {

namespace {

// Process-wide cells; the interpreter lock serialises their filling (class
// creation runs no Python code that could release it).
PyObject* g_classes[4] = {nullptr, nullptr, nullptr, nullptr};
PyObject* g_panic_class = nullptr;

constexpr const char* kClassNames[4] = {
    "tessark_core.PolygonizeTypeError",
    "tessark_core.PolygonizeGeometryError",
    "tessark_core.PolygonizeOptionsError",
    "tessark_core.PolygonizeTopologyError",
};

PyObject* create_class(const char* name, PyObject* base) {
  // A null base makes the new class derive from Exception. On failure the Python error is cleared
  // and replaced by InternalFailure, which guarded_call reports as the panic exception.
  PyObject* cls = PyErr_NewExceptionWithDoc(name, nullptr, base, nullptr);
  if (!cls) {
    PyErr_Clear();
    throw InternalFailure(std::string("Failed to initialize new exception type. (") + name + ")");
  }
  return cls;
}

}  // namespace

PyObject* exception_class(PyErrorClass which) {
  switch (which) {
    case PyErrorClass::RuntimeError: return PyExc_RuntimeError;
    case PyErrorClass::ValueError: return PyExc_ValueError;
    default: break;
  }
  const auto i = static_cast<size_t>(which);
  // The cell is written only after creation succeeds, so a failed attempt is retried on the next
  // call.
  if (!g_classes[i]) g_classes[i] = create_class(kClassNames[i], nullptr);
  return g_classes[i];
}

PyObject* panic_exception_class() {
  // Deriving from BaseException keeps `except Exception` handlers from catching an internal
  // failure.
  if (!g_panic_class) g_panic_class = create_class("tessark_core.PanicException", PyExc_BaseException);
  return g_panic_class;
}

void raise_with_message(PyObject* cls, const std::string& message) {
  PyRef text = checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(cls, text.get());
  throw_python_error();
}

void raise_error(const PolygonizeError& error) {
  raise_with_message(exception_class(python_class_of(error.kind)), python_message(error));
}

void add_note_to_current(const std::string& note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The pending exception is taken out and normalised into an instance so add_note can be called
  // on it. With no exception set, nothing happens.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is attached to the instance so it survives the restore below.
  if (tb && value) PyException_SetTraceback(value, tb);
  if (value) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size()));
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }
  // Hands the fetched references back, restoring the original exception whether or not the note
  // was added.
  PyErr_Restore(type, value, tb);
}

// The report is written first. If creating the panic class fails, the message is raised as
// SystemError instead, so an exception is always set.
void set_panic(const char* message) {
  report_internal_failure(message);
  PyObject* cls = nullptr;
  try {
    cls = panic_exception_class();
  } catch (...) {
    cls = PyExc_SystemError;
  }
  PyErr_SetString(cls, message);
}

}  // namespace tessark::python

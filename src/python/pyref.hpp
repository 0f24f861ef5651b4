// The base of the Python front end: the limited-API include, an owning
// holder for PyObject*, and the C++ signal that a Python exception is set.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessark::python {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Thrown after a Python exception has been set; the call wrapper returns
// null to the interpreter so that exception is raised.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Takes over a new reference from a C API call; null means an exception is
// set.
inline PyRef checked(PyObject* p) {
  if (!p) throw_python_error();
  return PyRef::steal(p);
}

inline void checked_status(int status) {
  if (status < 0) throw_python_error();
}

}  // namespace tessark::python

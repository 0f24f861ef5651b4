/*
 * Builds the tessark_core extension module through multi-phase initialization. PyInit_tessark_core
 * hands the interpreter module_def, and its single exec slot runs exec_module on the new module.
 * exec_module adds the four exception classes and the two functions, appending each name to
 * __all__ just before the attribute is set, and then calls remember_polygon_class. Failures inside
 * are thrown as PythonError with an exception set; when guarded_call then gives back null,
 * exec_module returns -1.
 */
#include "python/module.hpp"

#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/result.hpp"

namespace tessark::python {

namespace {

// Appends `name` to the module's __all__ (made when missing), then sets the
// attribute.
void add_member(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // A missing __all__ leaves AttributeError set, which is cleared so a list can be made. Any
    // other error is raised as is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = checked(PyList_New(0));
    // The new list is stored on the module while `all` still holds it, so the append below shows
    // in module.__all__.
    checked_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  PyRef text = checked(PyUnicode_FromString(name));
  checked_status(PyList_Append(all.get(), text.get()));
  // PyModule_AddObjectRef adds its own reference, so the caller's reference to `value` stays the
  // caller's.
  checked_status(PyModule_AddObjectRef(module, name, value));
}

void add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  PyRef function = checked(PyCFunction_NewEx(def, module, module_name.get()));
  add_member(module, def->ml_name, function.get());
}

constexpr struct {
  const char* name;
  PyErrorClass which;
} kClasses[] = {
    {"PolygonizeTypeError", PyErrorClass::PolygonizeTypeError},
    {"PolygonizeGeometryError", PyErrorClass::PolygonizeGeometryError},
    {"PolygonizeOptionsError", PyErrorClass::PolygonizeOptionsError},
    {"PolygonizeTopologyError", PyErrorClass::PolygonizeTopologyError},
};

// There is only an exec slot and no create slot, so the interpreter makes a plain module object.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessark_core",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int exec_module(PyObject* module) {
  PyObject* done = guarded_call([&] {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the execution step needs a module object");
      throw_python_error();
    }
    for (const auto& c : kClasses) add_member(module, c.name, exception_class(c.which));
    add_function(module, &polygonize_def);
    add_function(module, &polygonize_with_options_def);
    remember_polygon_class();
    return PyRef::borrow(Py_None);
  });
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}

}  // namespace tessark::python

PyMODINIT_FUNC PyInit_tessark_core(void) {
  return PyModuleDef_Init(&tessark::python::module_def);
}

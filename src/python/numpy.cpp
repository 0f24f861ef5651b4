/*
 * Talks to NumPy only through Python calls and the buffer protocol. numpy_api imports NumPy once
 * and caches the ndarray type, the two dtypes, frombuffer and ndarray's own ndim, dtype and size
 * getters. is_1d_array and ArrayView::acquire read input arrays through those getters and a
 * contiguous buffer request. Results go the other way: make_owner moves a vector into a
 * heap-allocated ResultBuffer object, and wrap passes that object to numpy.frombuffer, so the
 * array shares the vector's memory.
 */
#include "python/numpy.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "error.hpp"

namespace tessark::python {

namespace {

// Looked up once per process; the references are kept for its lifetime.
struct NumpyApi {
  PyObject* ndarray = nullptr;
  PyObject* float64 = nullptr;
  PyObject* uint32 = nullptr;
  PyObject* frombuffer = nullptr;
  // ndarray's own getters of ndim, dtype and size: a subclass may shadow
  // these names, but the checks are about the array itself.
  PyObject* ndim = nullptr;
  PyObject* dtype = nullptr;
  PyObject* size = nullptr;
};
// A non-null ndarray marks the cache as complete, which is why ndarray is stored last below.
NumpyApi g_numpy;

// Takes and clears the pending exception and returns its str(), or "unknown error" when there is
// no value or str() fails. The final PyErr_Clear drops any error raised by str() or by the UTF-8
// conversion.
std::string current_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string text = "unknown error";
  if (v) {
    PyRef s = PyRef::steal(PyObject_Str(v.get()));
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
    if (utf8) text = utf8;
  }
  PyErr_Clear();
  return text;
}

const NumpyApi& numpy_api() {
  if (g_numpy.ndarray) return g_numpy;
  // The message carries the pending Python error's text; reading it clears that error.
  auto fail = [] { throw InternalFailure("NumPy is not available: " + current_error_text()); };
  PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!np) fail();
  PyRef ndarray = PyRef::steal(PyObject_GetAttrString(np.get(), "ndarray"));
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(np.get(), "dtype"));
  PyRef frombuffer = PyRef::steal(PyObject_GetAttrString(np.get(), "frombuffer"));
  if (!ndarray || !dtype || !frombuffer) fail();
  PyRef ndim_get = PyRef::steal(PyObject_GetAttrString(ndarray.get(), "ndim"));
  PyRef dtype_get = PyRef::steal(PyObject_GetAttrString(ndarray.get(), "dtype"));
  PyRef size_get = PyRef::steal(PyObject_GetAttrString(ndarray.get(), "size"));
  if (!ndim_get || !dtype_get || !size_get) fail();
  PyRef f64 = PyRef::steal(PyObject_CallFunction(dtype.get(), "s", "float64"));
  PyRef u32 = PyRef::steal(PyObject_CallFunction(dtype.get(), "s", "uint32"));
  if (!f64 || !u32) fail();
  // The import may have let another thread in and fill the cell first.
  if (!g_numpy.ndarray) {
    g_numpy.float64 = f64.release();
    g_numpy.uint32 = u32.release();
    g_numpy.frombuffer = frombuffer.release();
    g_numpy.ndim = ndim_get.release();
    g_numpy.dtype = dtype_get.release();
    g_numpy.size = size_get.release();
    g_numpy.ndarray = ndarray.release();
  }
  // When another thread filled the cache first, this call's references are dropped by the local
  // PyRefs, and the first set stays.
  return g_numpy;
}

// The value of ndarray's getter `descriptor` for `array`.
PyRef array_field(PyObject* descriptor, PyObject* array) {
  // Calling the getter's __get__ directly reads ndarray's own attribute, even on a subclass that
  // overrides the name.
  return checked(PyObject_CallMethod(descriptor, "__get__", "O", array));
}

// ---- owner of a result vector ------------------------------------------

using Storage = std::variant<FlatVector<double>, FlatVector<uint32_t>>;

// weakrefs is the weak-reference list, storage is the owned vector, and exports counts the buffer
// views handed out and not yet released.
struct OwnerObject {
  PyObject_HEAD
  PyObject* weakrefs;
  Storage* storage;
  Py_ssize_t exports;
};

// Exposes the whole vector as writable bytes, for example 3 doubles as 24 bytes. An empty vector
// gets the address of a static slot and length 0, so the buffer pointer is never null.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<OwnerObject*>(self);
  static double empty_slot = 0.0;
  void* data = &empty_slot;
  Py_ssize_t bytes = 0;
  std::visit(
      [&](auto& v) {
        if (!v.empty()) data = v.data();
        bytes = static_cast<Py_ssize_t>(v.size() * sizeof(v[0]));
      },
      *o->storage);
  if (PyBuffer_FillInfo(view, self, data, bytes, /*readonly=*/0, flags) < 0) return -1;
  ++o->exports;
  return 0;
}

// Releasing a view only lowers the count; the vector itself is freed in owner_dealloc.
void owner_releasebuffer(PyObject* self, Py_buffer*) {
  --reinterpret_cast<OwnerObject*>(self)->exports;
}

// Weak references are cleared before the storage goes. Instances of a heap type hold a reference
// to their type, which is dropped after the memory is freed.
void owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<OwnerObject*>(self);
  if (o->weakrefs) PyObject_ClearWeakRefs(self);
  delete o->storage;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Publishing __weaklistoffset__ as a member is how a limited-API heap type enables weak
// references.
PyMemberDef owner_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(OwnerObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(owner_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(owner_releasebuffer)},
    {Py_tp_members, owner_members},
    {0, nullptr},
};

// Python code cannot create instances or change the type; make_owner is the only way to build one.
PyType_Spec owner_spec = {
    "tessark_core.ResultBuffer",
    static_cast<int>(sizeof(OwnerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    owner_slots,
};

PyTypeObject* g_owner_type = nullptr;

PyTypeObject* owner_type() {
  // The type is created on first use and kept for the rest of the process.
  if (!g_owner_type) g_owner_type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&owner_spec)).release());
  return g_owner_type;
}

PyRef make_owner(Storage storage) {
  PyTypeObject* type = owner_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // The storage moves to the heap first so a failed allocation of the
  // object cannot leave a half-built owner behind.
  auto* heap = new Storage(std::move(storage));
  PyObject* self = alloc(type, 0);
  if (!self) {
    delete heap;
    throw_python_error();
  }
  auto* o = reinterpret_cast<OwnerObject*>(self);
  o->weakrefs = nullptr;
  o->storage = heap;
  o->exports = 0;
  return PyRef::steal(self);
}

// numpy.frombuffer keeps the owner as the array's base, so the vector lives as long as the array
// does. A 24-byte float64 buffer, for example, gives 3 elements.
PyRef wrap(Storage storage, PyObject* dtype) {
  PyRef owner = make_owner(std::move(storage));
  return checked(PyObject_CallFunctionObjArgs(numpy_api().frombuffer, owner.get(), dtype, nullptr));
}

}  // namespace

bool is_1d_array(PyObject* obj, Dtype dtype) {
  const NumpyApi& np = numpy_api();
  // The object's real type decides, not a __class__ it may claim.
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(np.ndarray))) return false;
  PyRef ndim = array_field(np.ndim, obj);
  const long n = PyLong_AsLong(ndim.get());
  // -1 is ambiguous: it is a failure only when an exception is also set.
  if (n == -1 && PyErr_Occurred()) throw_python_error();
  if (n != 1) return false;
  PyRef actual = array_field(np.dtype, obj);
  const int equal =
      PyObject_RichCompareBool(actual.get(), dtype == Dtype::Float64 ? np.float64 : np.uint32, Py_EQ);
  // The comparison returns -1 on error, 0 for a different dtype and 1 for a match.
  checked_status(equal);
  return equal == 1;
}

// The source gives up held_, so only one ArrayView ever releases the buffer.
ArrayView::ArrayView(ArrayView&& o) noexcept
    : view_(o.view_), held_(std::exchange(o.held_, false)), data_(o.data_), size_(o.size_) {}

ArrayView& ArrayView::operator=(ArrayView&& o) noexcept {
  if (this != &o) {
    // Any view this object already holds is released before it takes over the other one.
    if (held_) PyBuffer_Release(&view_);
    view_ = o.view_;
    held_ = std::exchange(o.held_, false);
    data_ = o.data_;
    size_ = o.size_;
  }
  return *this;
}

ArrayView::~ArrayView() {
  if (held_) PyBuffer_Release(&view_);
}

ArrayView ArrayView::acquire(PyObject* array, Dtype dtype) {
  const Py_ssize_t item = dtype == Dtype::Float64 ? sizeof(double) : sizeof(uint32_t);
  auto refuse = [] {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    throw_python_error();
  };
  ArrayView out;
  // The request asks for any contiguous layout plus a format. Non-contiguous arrays fail here,
  // before the size check.
  if (PyObject_GetBuffer(array, &out.view_, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    // An array without elements is never examined further.
    PyErr_Clear();
    PyRef size = array_field(numpy_api().size, array);
    const long n = PyLong_AsLong(size.get());
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    // The returned view holds no buffer, so its span has a null pointer and size 0.
    if (n == 0) return out;
    refuse();
  }
  out.held_ = true;
  // A held view with no bytes keeps data_ null and size_ 0, and it is still released on
  // destruction.
  if (out.view_.len == 0) return out;
  const auto address = reinterpret_cast<uintptr_t>(out.view_.buf);
  // For float64, item is 8: a 24-byte buffer whose address is divisible by 8 gives size_ 3. A
  // wrong itemsize, a length that is not a multiple of 8, or an odd address is refused.
  if (!out.view_.buf || out.view_.itemsize != item || out.view_.len % item != 0 || address % item != 0)
    refuse();
  out.data_ = out.view_.buf;
  out.size_ = static_cast<size_t>(out.view_.len / item);
  return out;
}

PyRef to_numpy_array(FlatVector<double>&& values) {
  // Index 0 is the double alternative, so it is paired with the float64 dtype; index 1 pairs
  // uint32 with uint32.
  return wrap(Storage(std::in_place_index<0>, std::move(values)), numpy_api().float64);
}

PyRef to_numpy_array(FlatVector<uint32_t>&& values) {
  return wrap(Storage(std::in_place_index<1>, std::move(values)), numpy_api().uint32);
}

}  // namespace tessark::python

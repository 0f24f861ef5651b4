// Our layer over NumPy, reached only through Python objects and the buffer
// protocol (no NumPy headers): type and dtype checks of input arrays,
// read-only views held for a call, and result arrays that take over a
// vector without copying.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "python/flat_vector.hpp"
#include "python/pyref.hpp"

namespace tessark::python {

enum class Dtype : uint8_t { Float64, UInt32 };

// True when `obj` is an ndarray (or a subclass) of one dimension whose dtype
// equals float64 or uint32. Imports NumPy on first use; a NumPy that cannot
// be imported is an internal failure (InternalFailure).
bool is_1d_array(PyObject* obj, Dtype dtype);

// A read-only view of a 1-D array, held from acquire() to destruction so the
// array's memory cannot move or be freed during the call.
class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ArrayView(ArrayView&& o) noexcept;
  ArrayView& operator=(ArrayView&& o) noexcept;
  ~ArrayView();

  // An array without elements gives an empty view. Otherwise the array must
  // be contiguous, aligned for its element type and have a data pointer;
  // else TypeError "The given array is not contiguous or is misaligned."
  // (set, then PythonError thrown).
  // REQUIRES: is_1d_array(array, dtype).
  static ArrayView acquire(PyObject* array, Dtype dtype);

  template <class T>
  std::span<const T> span() const {
    return {static_cast<const T*>(data_), size_};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  const void* data_ = nullptr;
  size_t size_ = 0;
};

// New 1-D writeable NumPy arrays whose memory is the vector's own buffer; a
// small owner object keeps the vector alive until the array is released.
PyRef to_numpy_array(FlatVector<double>&& values);
PyRef to_numpy_array(FlatVector<uint32_t>&& values);

}  // namespace tessark::python

// The vectors behind the result's NumPy arrays. No Python here.
#pragma once

#include "utils/parallel.hpp"

namespace tessark::python {

// The flat arrays are written in full on the worker pool: growing them
// leaves the new values unset, so they are not zeroed first on the caller's
// thread (every page fault of it there).
template <class T>
using FlatVector = parallel::Buffer<T>;

}  // namespace tessark::python

// The module's exception classes, the binding's panic exception, and the
// raising of a PolygonizeError as the Python exception of its variant.
#pragma once

#include <exception>
#include <new>

#include "error.hpp"
#include "python/error_map.hpp"
#include "python/pyref.hpp"
#include "utils/per_thread.hpp"

namespace tessark::python {

// The class object of `which` (borrowed, alive for the rest of the process).
// The four module classes are created on first use; a failed creation
// throws InternalFailure ("Failed to initialize new exception type. ...")
// and leaves the cell empty so a later use tries again.
PyObject* exception_class(PyErrorClass which);

// The binding's panic exception (derives from BaseException). It is not a
// module member; callers meet it only when an internal failure escapes.
PyObject* panic_exception_class();

// Sets the Python exception for `error` and throws PythonError.
[[noreturn]] void raise_error(const PolygonizeError& error);

// Sets `cls(message)` and throws PythonError.
[[noreturn]] void raise_with_message(PyObject* cls, const std::string& message);

// Adds `note` to the exception that is set. A failure of add_note is dropped
// and the original exception stays set, without the note.
void add_note_to_current(const std::string& note);

// Sets the binding's panic exception with `message`; writes the report of
// the failure to standard error.
void set_panic(const char* message);

// Runs `body` (returning PyRef) and hands its result to the interpreter:
// a set Python exception passes through, an exhausted heap becomes
// MemoryError, any other C++ failure the panic exception. A thread that
// memory is too short to ready for throwing gets MemoryError at once.
template <class Body>
PyObject* guarded_call(Body&& body) noexcept {
  if (!ready_thread()) {
    PyErr_NoMemory();
    return nullptr;
  }
  try {
    return body().release();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    set_panic(e.what());
    return nullptr;
  } catch (...) {
    set_panic("unknown internal failure");
    return nullptr;
  }
}

}  // namespace tessark::python

// The pipeline run of the Python road inside its guard: an internal failure
// becomes the Panic error with its one fixed text. No Python here.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "polygonizer.hpp"

namespace tessark::python {

// Writes the runtime's report of a caught internal failure to stderr.
void report_internal_failure(const char* what);

// Runs `body`, which returns the pipeline's outcome. Whatever it throws
// becomes Panic, except an exhausted heap, which passes through so the
// caller can raise MemoryError.
template <class Body>
std::variant<PolygonizerResult, PolygonizeError> guard_pipeline(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    report_internal_failure(e.what());
  } catch (...) {
    report_internal_failure("unknown failure");
  }
  return PolygonizeError::panic(std::string(kPanicMessage));
}

// A Polygonizer with `options` over `segments`, run inside the guard and
// dropped as soon as the run ends.
std::variant<PolygonizerResult, PolygonizeError> run_pipeline(PolygonizerOptions options,
                                                              std::vector<Line3D> segments);

}  // namespace tessark::python

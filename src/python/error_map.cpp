/*
 * Maps each ErrorKind to an exception class and builds its message. Argument type and buffer shape
 * errors share PolygonizeTypeError, invariant violations and panics become RuntimeError, and Arrow
 * and null pointer errors become ValueError.
 */
#include "python/error_map.hpp"

namespace tessark::python {

PyErrorClass python_class_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgumentType: return PyErrorClass::PolygonizeTypeError;
    case ErrorKind::InvalidGeometry: return PyErrorClass::PolygonizeGeometryError;
    case ErrorKind::InvalidBufferShape: return PyErrorClass::PolygonizeTypeError;
    case ErrorKind::UnsupportedOptionCombination: return PyErrorClass::PolygonizeOptionsError;
    case ErrorKind::TopologyFailure: return PyErrorClass::PolygonizeTopologyError;
    case ErrorKind::InternalInvariantViolation: return PyErrorClass::RuntimeError;
    case ErrorKind::ArrowError: return PyErrorClass::ValueError;
    case ErrorKind::NullPointer: return PyErrorClass::ValueError;
    case ErrorKind::Panic: return PyErrorClass::RuntimeError;
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer; it
  // falls back to RuntimeError.
  return PyErrorClass::RuntimeError;
}

std::string python_message(const PolygonizeError& error) {
  // Only the type error builds its text from field, expected and actual, e.g. "Invalid argument
  // type for stride: expected int, got str". Every other kind passes reason through unchanged.
  if (error.kind == ErrorKind::InvalidArgumentType)
    return "Invalid argument type for " + error.field + ": expected " + error.expected + ", got " +
           error.actual;
  return error.reason;
}

}  // namespace tessark::python

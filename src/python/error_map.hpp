// Which Python exception each PolygonizeError variant becomes, and its
// message. No Python here, so the table can be tested on its own.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"

namespace tessark::python {

enum class PyErrorClass : uint8_t {
  PolygonizeTypeError,
  PolygonizeGeometryError,
  PolygonizeOptionsError,
  PolygonizeTopologyError,
  RuntimeError,
  ValueError,
};

PyErrorClass python_class_of(ErrorKind kind);

// The exception's one argument: the variant's text, or for
// InvalidArgumentType the text made from its three fields.
std::string python_message(const PolygonizeError& error);

}  // namespace tessark::python

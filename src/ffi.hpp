// The C entry points (declared in include/tessark/tessark.h) and the worker
// they share.
#pragma once

#include <cstdint>

#include <tessark/tessark.h>

#include "error.hpp"
#include "options.hpp"

namespace tessark {

// Status of each PolygonizeError variant, indexed by variant number; every
// number past the table maps to 12.
int32_t status_for(const PolygonizeError& error);

// Options of polygonize_ffi: the built-in defaults with the record's flags.
PolygonizerOptions options_from_config(const PolygonizeFfiConfig& config);

// Reads the input field, takes the input array over, imports it, runs the
// Arrow adapter and exports the polygons. Returns the status code; may throw
// on an internal failure outside the pipeline (the entry points' guards make
// 99 of it), releasing the taken input array on the way out.
int32_t polygonize_ffi_internal(ArrowArray* in_array, ArrowSchema* in_schema, ArrowArray* out_array,
                                ArrowSchema* out_schema, PolygonizerOptions options);

}  // namespace tessark

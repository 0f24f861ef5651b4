// Conversion of a pipeline result into the Python result dictionary.
#pragma once

#include "polygonizer.hpp"
#include "python/pyref.hpp"

namespace tessark::python {

// Notes how tessark.types defines SimplePolygon, so that polygons of that
// class can be made without running its __init__. Called once, when the
// extension module is loaded; if the module cannot be read then, every
// polygon is made by calling the class.
void remember_polygon_class();

// Builds the dictionary: flat_coords, ring_offsets, polygon_offsets,
// flat_line_ids (NumPy arrays that own their buffers), stride, polygons
// (SimplePolygon objects of tessark.types), dangles, cut_edges,
// invalid_rings and, when the result carries them, diagnostics (the parsed
// JSON). Consumes the result's vectors as it goes.
// REQUIRES: stride is 2 or 3.
PyRef build_result_dict(PolygonizerResult&& result, unsigned stride);

}  // namespace tessark::python

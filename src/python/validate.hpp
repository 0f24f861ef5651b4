// Checks that the flat input buffers of the Python functions fit together and
// turns every pair of consecutive vertices of every input line into a Line3D.
// No Python here: the caller hands in plain slices of the arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace tessark::python {

// Stride and coordinate-count checks, run before `line_ids` is looked at.
// Returns the InvalidBufferShape error of the first failing check.
std::optional<PolygonizeError> check_stride(size_t coord_count, unsigned stride);

// Builds the segments of every line: line i runs from vertex offsets[i] up to
// offsets[i+1] (the last line up to the vertex count). Repeats the stride
// checks, then checks the line-id count and each line's offsets as it goes;
// the first failing check wins and nothing built so far is returned.
// REQUIRES: the spans stay valid for the call.
std::variant<std::vector<Line3D>, PolygonizeError> build_segments(
    std::span<const double> coords, std::span<const uint32_t> offsets, unsigned stride,
    std::optional<std::span<const uint32_t>> line_ids);

}  // namespace tessark::python

/*
 * Runs one polygonization inside guard_pipeline. The Polygonizer is built from the options, fed
 * the segments and run; a thrown failure is printed to stderr and returned as Panic.
 */
#include "python/run.hpp"

#include <cstdio>

namespace tessark::python {

void report_internal_failure(const char* what) { std::fprintf(stderr, "tessark: internal failure: %s\n", what); }

std::variant<PolygonizerResult, PolygonizeError> run_pipeline(PolygonizerOptions options,
                                                              std::vector<Line3D> segments) {
  return guard_pipeline([&] {
    Polygonizer polygonizer(std::move(options));
    // The segments are moved in rather than copied.
    polygonizer.add_lines(std::move(segments));
    return polygonizer.polygonize();
  });
}

}  // namespace tessark::python

#include "geom/relate.hpp"

#include <exception>
#include <new>

#include <geos/geom/IntersectionMatrix.h>

#include "geom/geos_convert.hpp"

namespace tessark::geom {

std::optional<std::string> relate_matrix(const Polygon2D& a, const Polygon2D& b) {
  try {
    const auto factory = make_geos_factory();
    const auto ga = to_geos_polygon(*factory, a);
    const auto gb = to_geos_polygon(*factory, b);
    return ga->relate(*gb)->toString();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Rings the library refuses and relate computations that fail (robustness
    // or topology errors on degenerate input) have no matrix.
    return std::nullopt;
  }
}

bool relate_contains(const Polygon2D& a, const Polygon2D& b) {
  const std::optional<std::string> m = relate_matrix(a, b);
  // Cells: [0] interior/interior, [6] exterior/interior, [7] exterior/boundary.
  return m && m->size() == 9 && (*m)[0] != 'F' && (*m)[6] == 'F' && (*m)[7] == 'F';
}

}  // namespace tessark::geom

// Pre-snap: closes small gaps by moving segment ends onto nearby reference
// vertices (the distinct endpoints of a noded copy of the input) and cutting
// segments at reference vertices close to them.
#pragma once

#include <span>
#include <vector>

#include "types.hpp"

namespace tessark {

// Distinct (by x and y) endpoints of `noded`, sorted by x, y, z in the IEEE
// total order; the first of equal points stays.
std::vector<Coord3D> reference_vertices(std::span<const Line3D> noded);

// The reference vertex nearest to p with 0 < d^2 <= tol2 (ties: smaller x,
// then y, then list order), with its own z; p itself when there is none.
// REQUIRES: `references` sorted as reference_vertices() makes them.
Coord3D nearest_reference_vertex(const Coord3D& p, std::span<const Coord3D> references, double tol2);

}  // namespace tessark

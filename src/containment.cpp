#include "containment.hpp"

namespace tessark {

// Placeholder until hole assignment lands: every shell becomes a polygon.
ContainmentPhaseResult run_containment_phase(ClassifiedRings rings, std::vector<std::vector<Coord3D>>&,
                                             std::vector<std::vector<Coord3D>>&, const PolygonizerOptions&,
                                             PolygonizerDiagnostics*) {
  ContainmentPhaseResult out;
  for (ClassifiedRing& s : rings.shells) out.polygons.push_back(std::move(s.polygon));
  return out;
}

}  // namespace tessark

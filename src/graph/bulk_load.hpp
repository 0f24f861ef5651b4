// The bulk load of the planar graph, but for its edge list: the segments'
// endpoints become nodes and the segments directed edges and outgoing
// lists, on the worker pool, with the numbering a sequential load in
// segment order gives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/planar_graph.hpp"
#include "types.hpp"

namespace tessark::graph {

// Appends the nodes, outgoing lists and directed edges of `lines` to g,
// whose edge list will hold base_edge edges before these (the caller fills
// it). Returns each segment's edge number counted from base_edge, kNone for
// a segment that does not become an edge, or an empty list when every
// segment becomes one, in order.
std::vector<uint64_t> load_nodes_and_directed_edges(PlanarGraph& g, std::span<const Line3D> lines, uint64_t base_edge);

}  // namespace tessark::graph

// The half-edge graph in which faces are traced: nodes, edges and directed
// edges are positions in flat lists, every reference is such an index.
//
// Per run: bulk_load, then sort_edges, prune_dangles, extract_rings and
// collect_cut_edges, once each, on a freshly built graph.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.hpp"
#include "types.hpp"
#include "utils/per_thread.hpp"
#include "utils/zorder.hpp"

namespace tessark::graph {

inline constexpr uint64_t kNone = ~uint64_t{0};

// Edge k has the directed edges 2k (start -> end) and 2k + 1 (end -> start),
// so the edge and the twin of a directed edge follow from its index, and its
// origin is its twin's destination (see PlanarGraph::edge_of, twin_of and
// origin_of). None of them is stored: the records stay small for the loops
// that sweep or gather them.
struct DirectedEdge {
  uint64_t dest = 0;
  uint32_t line_id = 0;  // the edge's line id, kept here so tracing stays off the edge list
  bool visited = false;  // set by ring extraction
  bool removed = false;  // set on both halves by dangle pruning and for a cut edge
  bool cut = false;      // set on both halves of a cut edge (same face on both sides)
};

// Sort record of the bulk load, 24 bytes. The key holds the upper halves of
// the total-order images of x and y, `low` their lower halves (x's above
// y's), so comparing (key, low) orders by key, then x, then y in the IEEE
// total order, and x and y can be read back from the record. No default
// values: the bulk load allocates its lists without a first pass of zeros.
struct NodeEntry {
  uint64_t key;
  uint64_t low;
  uint64_t source;  // 2 * segment + (0 start, 1 end)

  double x() const { return from_total_order_image((compact_bits(key) << 32) | (low >> 32)); }
  double y() const { return from_total_order_image((compact_bits(key >> 1) << 32) | (low & 0xFFFFFFFFull)); }
};

inline NodeEntry node_entry(double x, double y, uint64_t source) {
  const uint64_t ix = total_order_image(x), iy = total_order_image(y);
  return {zorder_key(x, y), (ix << 32) | (iy & 0xFFFFFFFFull), source};
}

// Less-than of NodeEntry: key, x, y, then the source, so that the sorted
// order depends only on the input. Entries of one point come in segment
// order.
inline bool node_entry_less(const NodeEntry& a, const NodeEntry& b) {
  if (a.key != b.key) return a.key < b.key;
  if (a.low != b.low) return a.low < b.low;
  return a.source < b.source;
}

using Line2 = Ring3D;  // a two-point line

// One closed face walk: n directed edges give n + 1 points, first == last.
struct ExtractedRing {
  Ring3D coords;
  LineIds line_ids;                 // per directed edge, the source line id
  std::vector<EdgeKey> edge_keys;   // per directed edge (smaller, larger) node; only with identity
  std::vector<uint64_t> vertex_ids; // per directed edge, its origin; only with identity
};

// The outgoing directed edges of every node, in one flat list: node v's
// edges are ids[offsets[v] .. offsets[v + 1]). One allocation for the whole
// graph instead of one per node.
struct OutEdgeLists {
  std::vector<uint64_t> offsets{0};  // node count + 1 entries
  std::vector<uint64_t> ids;

  size_t size() const { return offsets.size() - 1; }
  std::span<uint64_t> operator[](size_t v) { return {ids.data() + offsets[v], ids.data() + offsets[v + 1]}; }
  std::span<const uint64_t> operator[](size_t v) const {
    return {ids.data() + offsets[v], ids.data() + offsets[v + 1]};
  }
};

// Scratch words a graph holds between two of its steps. Not part of its
// value: a copy of the graph starts without any.
struct SpareWords {
  std::unique_ptr<uint64_t[]> words;
  size_t count = 0;

  SpareWords() = default;
  SpareWords(const SpareWords&) {}
  SpareWords& operator=(const SpareWords&) {
    words.reset();
    count = 0;
    return *this;
  }
  SpareWords(SpareWords&&) = default;
  SpareWords& operator=(SpareWords&&) = default;
};

struct PlanarGraph {
  // Per node (all the same length).
  std::vector<double> xs, ys, zs;
  OutEdgeLists out_edges;                        // directed edges starting here
  std::vector<uint64_t> degree;                  // live edges here, a loop twice
  std::vector<uint8_t> node_removed;             // set by dangle pruning

  std::vector<Line3D> edges;            // the segment that made edge k, as loaded
  std::vector<DirectedEdge> dir_edges;  // 2k forward, 2k + 1 backward of edge k

  // Storage the bulk load is done with (its sort's room, three words per
  // segment end), kept for face tracing's tables, which take it over:
  // fresh storage of that size would cost a page fault and the clearing of
  // a page per 4 KB again. Released once face tracing has run.
  SpareWords spare;
  void give_spare(std::unique_ptr<uint64_t[]> words, size_t count) {
    spare.words = std::move(words);
    spare.count = count;
  }
  // The spare storage when it holds at least `words` words, else storage of
  // that size made on the pool; either way the spare is gone afterwards.
  std::unique_ptr<uint64_t[]> take_spare(size_t words);

  size_t node_count() const { return xs.size(); }
  size_t edge_count() const { return edges.size(); }

  // Adds the segments' endpoints as nodes (one per distinct x, y; -0.0 is
  // taken as +0.0) and every segment longer than 1e-12 in x or y as an edge,
  // in list order. A segment that joins the same two nodes as an earlier one
  // (in either direction) is not loaded: no two edges join the same nodes.
  // Appends to a graph that already holds nodes and edges without merging
  // with them. A node takes the smallest z (IEEE total order) of the
  // endpoints at its point. On an empty graph the segments become the edge
  // list without a copy.
  void bulk_load(std::vector<Line3D> lines);
  // The same from segments the caller keeps (the graph copies what it needs).
  void bulk_load(std::span<const Line3D> lines);

  // Sorts every node's outgoing list counter-clockwise from the positive x
  // axis (stable; equal directions keep their load order), in parallel.
  // Directions to or from a point with a non-finite x or y come after all
  // finite ones, by directed-edge index.
  void sort_edges();

  // Removes every edge that hangs off the graph, from the free ends inwards;
  // returns each removed edge as its segment's (start, end), in removal order.
  std::vector<Line2> prune_dangles();

  // Traces the faces of the live edges and returns every closed walk, in the
  // order of its lowest directed edge. Bounded faces run counter-clockwise,
  // the outer boundary of each connected part clockwise. An edge with the
  // same face on both sides (a bridge) is removed as a cut edge first, and
  // the faces are traced without it. With `record_identity`, rings carry
  // their edge keys and vertex ids.
  std::vector<ExtractedRing> extract_rings(bool record_identity);

  // The cut edges found by extract_rings, as their segments' (start, end),
  // in edge order.
  std::vector<Line2> collect_cut_edges() const;

  // The edge of directed edge d, and its other half.
  static uint64_t edge_of(uint64_t d) { return d >> 1; }
  static uint64_t twin_of(uint64_t d) { return d ^ 1; }
  uint64_t origin_of(uint64_t d) const { return dir_edges[twin_of(d)].dest; }
  // The two directed edges of edge k: forward, then backward.
  static uint64_t forward_of(uint64_t k) { return 2 * k; }
  static uint64_t backward_of(uint64_t k) { return 2 * k + 1; }

  // Checked accessors: an index out of range is an internal failure.
  const DirectedEdge& dir_edge(uint64_t i) const {
    invariant(i < dir_edges.size(), "directed edge index out of range");
    return dir_edges[i];
  }
  Coord3D node_coord(uint64_t node) const {
    invariant(node < xs.size(), "node index out of range");
    return {xs[node], ys[node], zs[node]};
  }
};

// The per-thread successor table of face tracing (an entry per directed
// edge, by position in the outgoing lists; see WalkTable). One borrow at a
// time per thread; the storage stays with the thread between runs.
class ScratchVector {
  struct Slot {
    std::vector<uint64_t> data;
    bool borrowed = false;
  };

 public:
  class Borrow {
   public:
    explicit Borrow(Slot& slot);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    std::vector<uint64_t>& get() { return slot_.data; }

   private:
    Slot& slot_;
  };

  // The calling thread's table. Throws InternalFailure when this thread
  // already holds a borrow, std::bad_alloc when its slot cannot be made.
  Borrow borrow() { return Borrow(slots_.local()); }
  bool borrowed() { return slots_.local().borrowed; }

 private:
  PerThread<Slot> slots_;
};

extern ScratchVector NEXT_POINTERS;

}  // namespace tessark::graph

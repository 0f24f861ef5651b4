// The face walks of a planar graph, found on the worker pool: the successor
// of every live directed edge, then the cycles those successors form, each
// identified by its lowest directed edge. The result is the one a single
// walk in index order would give, whatever the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/planar_graph.hpp"

namespace tessark::graph {

// The nodes are cut into blocks of consecutive numbers (nodes are numbered
// along the Z-order curve, so a block is a compact patch of the plane). Each
// block follows the walks through it on its own; only the pieces of walks
// that cross blocks are joined afterwards. Blocks of 2^block_shift nodes.
int block_shift_for(size_t node_count);

// The walks run over positions in the outgoing lists rather than over
// directed-edge numbers: the lists are grouped by node, so a block's edges
// lie side by side and a walk through a block stays in a small stretch of
// memory, whatever the order of the input. Per position p, for the directed
// edge at p:
// - its successor entry: the position of the next directed edge of its
//   walk in the low kIndexBits and the block of that edge's origin above
//   them; kNone for a removed directed edge;
// - its tag: 0 until a walk passes it, then the piece of walk that holds
//   it: kWalked | (block << kLocalBits) | number of the piece in its block,
//   with kOpenPiece set when the piece is open;
// - the position of its twin.
struct WalkTable {
  std::span<uint64_t> successors;
  std::span<uint64_t> tags;
  std::span<uint64_t> twin_at;
  std::span<const uint64_t> edge_at;  // the outgoing lists

  static constexpr int kIndexBits = 40;
  static constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
  static constexpr int kLocalBits = 40;
  static constexpr uint64_t kLocalMask = (uint64_t{1} << kLocalBits) - 1;
  static constexpr uint64_t kOpenPiece = uint64_t{1} << 63;
  static constexpr uint64_t kWalked = uint64_t{1} << 62;
  static constexpr uint64_t kBlockMask = kWalked - 1;  // clears both flags

  size_t size() const { return edge_at.size(); }
  uint64_t successor(uint64_t p) const { return successors[p] & kIndexMask; }
  uint64_t successor_block(uint64_t p) const { return successors[p] >> kIndexBits; }
};

// One face walk: its lowest directed edge, where the walk starts, and its
// number of directed edges.
struct FaceWalk {
  uint64_t first = 0;
  uint64_t length = 0;
  uint64_t piece = kNone;   // the recorded piece that holds `first`; kNone: follow the successors from `start`
  uint64_t joined = kNone;  // for a walk of several pieces: its entry in FaceWalks::joined_ends
  uint64_t start = kNone;   // for a walk not recorded: the position of `first`
};

// A stretch of a walk inside one block, its edges recorded in walk order:
// a whole walk (closed), or a stretch that the walk enters from elsewhere
// and leaves (open). No default values: the pieces' storage is allocated
// for the most there can be and only the pieces made are written.
struct WalkPiece {
  uint64_t begin;      // first entry in FaceWalks::order
  uint64_t length;
  uint64_t lowest_at;  // entry of its lowest edge, counted from begin
  uint64_t walk;       // the lowest edge of its walk (a closed piece: kNone once its walk is gone)
  uint64_t open;       // for an open piece: its number among the block's open pieces, else kNone
};

struct BlockWalks {
  std::span<WalkPiece> pieces;
  uint64_t open = 0;  // open pieces
  // Forward halves (by position) of the edges with one closed piece of the
  // block on both sides.
  std::vector<uint64_t> bridges;
};

// Every walk of the graph's live directed edges, the recorded edges of each,
// and the walk of every live directed edge. A closed piece whose `walk` is
// set is a walk of its own; the others are listed in `walks`.
struct FaceWalks {
  WalkTable table;
  std::vector<BlockWalks> blocks;
  std::vector<FaceWalk> walks;
  // The pieces' edges, by position, piece after piece, and the pieces; a
  // block's use the entries of its own positions. A piece holds at least
  // one edge, so a block never needs more.
  uint64_t* order = nullptr;
  std::unique_ptr<WalkPiece[]> piece_storage;
  // The pieces of walk w with joined == j, by tag, in walk order from the
  // one that holds its lowest edge: joined_pieces[joined_ends[j - 1] ..
  // joined_ends[j]).
  std::vector<uint64_t> joined_pieces, joined_ends;
  // Storage of the table's tags and twin positions and of `order`: a word
  // per directed edge each.
  std::unique_ptr<uint64_t[]> storage;

  const WalkPiece& piece(uint64_t ref) const {
    return blocks[(ref & WalkTable::kBlockMask) >> WalkTable::kLocalBits].pieces[ref & WalkTable::kLocalMask];
  }
  WalkPiece& piece(uint64_t ref) {
    return blocks[(ref & WalkTable::kBlockMask) >> WalkTable::kLocalBits].pieces[ref & WalkTable::kLocalMask];
  }
  const uint64_t* edges_of(uint64_t ref) const { return order + piece(ref).begin; }
  // Whether the live directed edges at positions p and q lie on one walk.
  bool same_walk(uint64_t p, uint64_t q) const {
    const uint64_t a = table.tags[p], b = table.tags[q];
    return a == b || ((a & b & WalkTable::kOpenPiece) && piece(a).walk == piece(b).walk);
  }

  // Calls f(e) for the directed edges of `walk` in walk order, from its
  // lowest one.
  template <class F>
  void for_each_edge(const FaceWalk& walk, F&& f) const;
};

// Links the successors of the graph's live directed edges (a walk that
// arrives at a node over e leaves over the live edge just clockwise of e's
// twin, so bounded faces are walked counter-clockwise and the outer boundary
// of each connected part clockwise) into `successors`, one word per
// directed edge, and finds the walks, with `storage` (three words per
// directed edge, whatever they hold) as room for the record. Reads the
// star order, degrees and removed marks.
FaceWalks trace_walks(const PlanarGraph& g, std::span<uint64_t> successors, std::unique_ptr<uint64_t[]> storage);

// The edges whose two halves lie on one walk, by the positions of their
// forward halves: an edge with the same face on both sides (a bridge). Those
// in closed pieces are found by the blocks; this adds those on walks of
// several pieces, now that the pieces are joined.
std::vector<uint64_t> find_bridges(const FaceWalks& faces);

// Bridges (positions of forward halves) become cut edges: both halves are
// removed (and marked cut), the nodes at their ends are linked again
// without them, and the walks that passed them are walked again; those
// walks are dropped from `faces` and the new ones, followed through the
// successors, join `faces.walks`.
void remove_bridges(PlanarGraph& g, std::span<const uint64_t> bridges, FaceWalks& faces);

// The walks of a one-pass trace: walk w's directed edges, from its lowest
// one, are path[ends[w] .. ends[w + 1]), in the order of their lowest edges.
// `path` lies in the storage handed to the trace, or in `storage` when
// bridges were removed.
struct OnePassWalks {
  std::span<const uint64_t> path;
  std::vector<uint64_t> ends{0};
  std::vector<uint64_t> storage;

  OnePassWalks() = default;
  OnePassWalks(OnePassWalks&&) = default;
  OnePassWalks& operator=(OnePassWalks&&) = default;
  // A copy's path would still view the original's storage.
  OnePassWalks(const OnePassWalks&) = delete;
  OnePassWalks& operator=(const OnePassWalks&) = delete;
};

// The same walks as trace_walks, find_bridges and remove_bridges give
// together, bridges removed as cut edges, traced on the calling thread in
// one pass over the directed edges: every walk starts at the lowest edge
// not yet walked. Without blocks to join it is the faster way on one or
// two workers. `path` (an entry per directed edge) is room for the walks'
// edges, `room` (two entries per directed edge, whatever they hold) for the
// links and labels; both are free again once the walks are made, except
// for the part of `path` the result views.
OnePassWalks trace_walks_in_one_pass(PlanarGraph& g, std::span<uint64_t> path, std::span<uint64_t> room);

// The position of each walk in the order of the walks' lowest directed
// edges, without sorting them: a bit per directed edge marks the lowest
// edges, and counts of the bits per word before each word give the ranks.
class WalkRanks {
 public:
  explicit WalkRanks(const FaceWalks& faces);
  size_t count() const { return count_; }
  // The rank of the walk whose lowest directed edge is e.
  uint64_t rank(uint64_t e) const {
    const uint64_t below = bits_[e >> 6] & ((uint64_t{1} << (e & 63)) - 1);
    return before_[e >> 6] + bit_count(below);
  }
  // The set bits of x. std::popcount is a library call where the build
  // targets processors without a bit-count instruction; this is a few
  // arithmetic steps inline.
  static uint64_t bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
  }

 private:
  std::vector<uint64_t> bits_, before_;
  size_t count_ = 0;
};

template <class F>
void FaceWalks::for_each_edge(const FaceWalk& walk, F&& f) const {
  if (walk.piece == kNone) {  // not recorded
    uint64_t x = walk.start;
    for (uint64_t i = 0; i < walk.length; ++i, x = table.successor(x)) f(table.edge_at[x]);
    return;
  }
  const WalkPiece& head = piece(walk.piece);
  const uint64_t* at = edges_of(walk.piece);
  for (uint64_t i = head.lowest_at; i < head.length; ++i) f(table.edge_at[at[i]]);
  if (walk.joined != kNone) {
    const uint64_t end = joined_ends[walk.joined];
    for (uint64_t j = walk.joined == 0 ? 0 : joined_ends[walk.joined - 1]; ++j < end;) {
      const uint64_t* positions = edges_of(joined_pieces[j]);
      for (uint64_t i = 0, n = piece(joined_pieces[j]).length; i < n; ++i) f(table.edge_at[positions[i]]);
    }
  }
  for (uint64_t i = 0; i < head.lowest_at; ++i) f(table.edge_at[at[i]]);
}

}  // namespace tessark::graph

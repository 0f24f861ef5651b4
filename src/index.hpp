// Spatial index over ring envelopes: an R*-tree that answers "which indexed
// envelopes contain this envelope" and "which lie within it". A bulk load
// builds Boost.Geometry's rstar<16> tree as its packing constructor does (the
// same order of entries, so the same order of every answer), packed in
// parallel and stored as flat arrays; entries added one by one go to a
// Boost.Geometry tree beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "geom/polygon2d.hpp"

namespace tessark {

struct IndexedEnvelope {
  geom::Rect envelope;
  uint64_t index = 0;  // position of the shell in the forest
};

// The selection rule of the envelope query: e contains q when
// e.min <= q.min and e.max >= q.max on both axes (inclusive; NaN fails).
struct SelectContainingEnvelope {
  geom::Rect query;

  bool selects(const geom::Rect& e) const {
    return e.min_x <= query.min_x && e.min_y <= query.min_y && e.max_x >= query.max_x && e.max_y >= query.max_y;
  }
};

class RStarBackend {
 public:
  // An empty tree: every query yields nothing.
  RStarBackend();
  // Bulk loads the entries (packing construction, on the worker pool).
  explicit RStarBackend(std::span<const IndexedEnvelope> entries);
  // Bulk loads entry {*envelopes[k], k} for every k: the same tree as from
  // those entries, without making them. REQUIRES: every envelope is present.
  explicit RStarBackend(std::span<const std::optional<geom::Rect>> envelopes);
  RStarBackend(RStarBackend&&) noexcept;
  RStarBackend& operator=(RStarBackend&&) noexcept;
  ~RStarBackend();

  size_t size() const;

  // Adds one entry (not safe alongside any other call).
  void insert(const IndexedEnvelope& entry);

  // Replaces `out` with every entry whose envelope contains `query`, each
  // once, in the tree's own traversal order (bulk-loaded entries before
  // added ones). Safe to call from many threads.
  void locate_containing_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const;

  // Replaces `out` with every entry whose envelope lies within `query`
  // (inclusive bounds, the converse of the query above), each once, in the
  // tree's own traversal order. Safe to call from many threads.
  void locate_within_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

}  // namespace tessark

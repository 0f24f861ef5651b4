#include "graph/face_tracing.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "error.hpp"
#include "utils/parallel.hpp"

namespace tessark::graph {

namespace {

// Sets the successor entry of every directed edge that arrives at v: the
// live edges around v in star order (positions in its list), each entry
// written at the position of the arriving twin. A node whose degree still
// equals its list's length has only live edges.
void link_node(const PlanarGraph& g, WalkTable& table, uint64_t v, int block_shift, std::vector<uint64_t>& scratch) {
  const uint64_t begin = g.out_edges.offsets[v], end = g.out_edges.offsets[v + 1];
  const uint64_t block = (v >> block_shift) << WalkTable::kIndexBits;
  if (g.degree[v] == end - begin) {
    for (uint64_t p = begin; p < end; ++p) table.successors[table.twin_at[p]] = (p == begin ? end - 1 : p - 1) | block;
    return;
  }
  scratch.clear();
  for (uint64_t p = begin; p < end; ++p) {
    if (!g.dir_edge(table.edge_at[p]).removed)
      scratch.push_back(p);
    else
      table.successors[table.twin_at[p]] = kNone;
  }
  for (size_t k = 0; k < scratch.size(); ++k)
    table.successors[table.twin_at[scratch[k]]] = scratch[k == 0 ? scratch.size() - 1 : k - 1] | block;
}

void relink_nodes(const PlanarGraph& g, WalkTable table, std::span<const uint64_t> nodes, int block_shift) {
  parallel::for_range(nodes.size(), [&](size_t begin, size_t end) {
    std::vector<uint64_t> scratch;
    for (size_t i = begin; i < end; ++i) link_node(g, table, nodes[i], block_shift, scratch);
  }, 1024);
}

// How far ahead an open piece looks for a lower one on its walk before the
// walk is left to a single pass (only long walks across many blocks).
constexpr size_t kLookAhead = 64;

}  // namespace

int block_shift_for(size_t node_count) {
  // About 256 blocks, of 64 to 65536 nodes.
  return std::clamp(static_cast<int>(std::bit_width(node_count >> 8)), 6, 16);
}

FaceWalks trace_walks(const PlanarGraph& g, std::span<uint64_t> successors, std::unique_ptr<uint64_t[]> storage) {
  const size_t nd = g.dir_edges.size(), nodes = g.node_count();
  const int block_shift = block_shift_for(nodes);
  const size_t blocks = nodes == 0 ? 0 : ((nodes - 1) >> block_shift) + 1;
  invariant(g.out_edges.ids.size() == nd && successors.size() == nd, "outgoing lists out of step with the directed edges");
  invariant(blocks < (WalkTable::kBlockMask >> WalkTable::kLocalBits) && nd <= WalkTable::kIndexMask,
            "graph too large for face tracing");
  FaceWalks out;
  // The tags are cleared in the pass that sets the twins' positions.
  out.storage = std::move(storage);
  out.order = out.storage.get() + 2 * nd;
  // Each block writes its pieces from its first position on, a short run
  // per block: most of this storage is never touched, and is neither
  // prefaulted nor put on huge pages, which would map it all.
  out.piece_storage = std::make_unique_for_overwrite<WalkPiece[]>(nd);
  WalkTable& table = out.table;
  table = {successors, {out.storage.get(), nd}, {out.storage.get() + nd, nd}, g.out_edges.ids};
  // The position of every directed edge, kept in the record of the walks
  // until the walks need it, gives the twins' positions.
  uint64_t* position_of = out.order;
  parallel::for_each_index(nd, [&](size_t p) { position_of[table.edge_at[p]] = p; }, 4096);
  // Every directed edge arrives at exactly one node, so the nodes can be
  // linked in parallel, each once the twins' positions of its list are set.
  parallel::for_range(nodes, [&](size_t begin, size_t end) {
    std::vector<uint64_t> scratch;
    for (uint64_t v = begin; v < end; ++v) {
      for (uint64_t p = g.out_edges.offsets[v]; p < g.out_edges.offsets[v + 1]; ++p) {
        const uint64_t e = PlanarGraph::twin_of(table.edge_at[p]);
        invariant(e < nd, "directed edge index out of range");
        table.twin_at[p] = position_of[e];
        table.tags[p] = 0;
      }
      link_node(g, table, v, block_shift, scratch);
    }
  }, 4096);
  out.blocks.resize(blocks);

  // Every block follows the walks through it: first from each edge where a
  // walk enters the block, until it leaves; then, from the edges still not
  // walked, the walks that never leave it (closed pieces: whole walks). The
  // walk that arrives at v over the twin of L[k + 1] leaves over L[k] (L:
  // v's live edges in star order), so L[k] is an entry when the position of
  // that twin lies outside the block. A walk that runs into an earlier piece
  // (which cannot happen when the links are consistent) ends open there.
  const std::span<const uint64_t> offsets = g.out_edges.offsets;
  parallel::for_each_index(blocks, [&](size_t b) {
    BlockWalks& mine = out.blocks[b];
    const uint64_t first_node = uint64_t{b} << block_shift;
    const uint64_t end_node = std::min<uint64_t>(nodes, first_node + (uint64_t{1} << block_shift));
    const uint64_t lo = offsets[first_node], hi = offsets[end_node];
    uint64_t recorded = lo;  // the block's pieces fill order[lo .. hi) and pieces from lo on
    size_t made = 0;
    auto walk = [&](uint64_t start) {
      const uint64_t tag = WalkTable::kWalked | (uint64_t{b} << WalkTable::kLocalBits) | made;
      WalkPiece p{recorded, 0, 0, kNone, kNone};
      bool open = true;
      for (uint64_t x = start;;) {
        invariant(recorded < hi && table.successors[x] != kNone, "face walk does not close");
        table.tags[x] = tag;
        if (table.edge_at[x] < p.walk) {
          p.walk = table.edge_at[x];
          p.lowest_at = p.length;
        }
        out.order[recorded++] = x;
        ++p.length;
        if (table.successor_block(x) != b) break;
        x = table.successor(x);
        if (x == start) {
          open = false;
          break;
        }
        if (table.tags[x] != 0) break;
      }
      if (open) {
        p.walk = kNone;  // known once the pieces are joined
        p.open = mine.open++;
        for (uint64_t i = p.begin; i < recorded; ++i) table.tags[out.order[i]] |= WalkTable::kOpenPiece;
      }
      out.piece_storage[lo + made++] = p;
    };
    std::vector<uint64_t> live;
    for (uint64_t v = first_node; v < end_node; ++v) {
      live.clear();
      for (uint64_t p = offsets[v]; p < offsets[v + 1]; ++p)
        if (table.successors[p] != kNone) live.push_back(p);
      for (size_t k = 0, m = live.size(); k < m; ++k) {
        const uint64_t before = table.twin_at[live[k + 1 == m ? 0 : k + 1]];
        if ((before < lo || before >= hi) && table.tags[live[k]] == 0) walk(live[k]);
      }
    }
    for (uint64_t p = lo; p < hi; ++p)
      if (table.successors[p] != kNone && table.tags[p] == 0) walk(p);
    mine.pieces = {out.piece_storage.get() + lo, made};

    // Bridges in closed pieces, while the block's part of the table is at
    // hand: a closed piece is a whole walk. Edges on open pieces wait for
    // the pieces to be joined.
    for (uint64_t p = lo; p < hi; ++p) {
      if ((table.edge_at[p] & 1) || table.successors[p] == kNone) continue;
      const uint64_t q = table.twin_at[p], tag = table.tags[p];
      if (!(tag & WalkTable::kOpenPiece) && q >= lo && q < hi && table.tags[q] == tag) mine.bridges.push_back(p);
    }
  }, 1);

  // The open pieces, numbered block after block. For each: its tag, its
  // lowest edge and the open piece that follows it, the one that holds the
  // successor of its last edge.
  std::vector<uint64_t> open_base(blocks + 1);
  for (size_t b = 0; b < blocks; ++b) open_base[b + 1] = open_base[b] + out.blocks[b].open;
  const size_t count = open_base[blocks];
  std::vector<uint64_t> tags(count), lowest(count), next(count);
  parallel::for_each_index(blocks, [&](size_t b) {
    const BlockWalks& mine = out.blocks[b];
    for (size_t i = 0; i < mine.pieces.size(); ++i) {
      const WalkPiece& p = mine.pieces[i];
      if (p.open == kNone) continue;
      const uint64_t n = open_base[b] + p.open;
      tags[n] = table.tags[out.order[p.begin]];
      lowest[n] = table.edge_at[out.order[p.begin + p.lowest_at]];
      const uint64_t last = out.order[p.begin + p.length - 1];
      const uint64_t after = table.tags[table.successor(last)];
      invariant((after & WalkTable::kOpenPiece) && out.piece(after).open != kNone, "face walk does not close");
      next[n] = open_base[table.successor_block(last)] + out.piece(after).open;
    }
  }, 1);

  // The open pieces of a walk form a cycle through `next`; the walk is
  // recorded from its head, the piece that holds its lowest edge. Each
  // piece looks a few pieces ahead for a lower one; the rare walks that
  // this leaves open are followed whole, once each.
  enum : uint8_t { kNotHead, kHead, kUndecided };
  std::vector<uint8_t> role(count, kNotHead);
  parallel::for_each_index(count, [&](size_t n) {
    uint64_t q = next[n];
    for (size_t steps = 0; steps < kLookAhead; ++steps, q = next[q]) {
      if (q == n) {
        role[n] = kHead;
        return;
      }
      if (lowest[q] < lowest[n]) return;
    }
    role[n] = kUndecided;
  }, 1024);
  for (uint64_t n = 0; n < count; ++n) {
    if (role[n] != kUndecided) continue;
    uint64_t low = n, q = n;
    size_t steps = 0;
    do {
      invariant(++steps <= count, "face walk does not close");
      if (lowest[q] < lowest[low]) low = q;
      q = next[q];
    } while (q != n);
    do {
      role[q] = q == low ? kHead : kNotHead;
      q = next[q];
    } while (q != n);
  }
  std::vector<uint64_t> heads;
  parallel::concat_chunks(count, size_t{1} << 14, heads, [&](size_t begin, size_t end, std::vector<uint64_t>& h) {
    for (size_t n = begin; n < end; ++n)
      if (role[n] == kHead) h.push_back(n);
  });
  // Each joined walk's pieces, counted, then listed from its head.
  std::vector<FaceWalk>& joined = out.walks;
  joined.resize(heads.size());
  out.joined_ends.resize(heads.size());
  parallel::for_each_index(heads.size(), [&](size_t j) {
    FaceWalk& w = joined[j];
    w = {lowest[heads[j]], 0, tags[heads[j]], j};
    uint64_t q = heads[j], pieces = 0;
    do {
      invariant(++pieces <= count, "face walk does not close");
      w.length += out.piece(tags[q]).length;
      q = next[q];
    } while (q != heads[j]);
    out.joined_ends[j] = pieces;
  }, 64);
  for (size_t j = 1; j < heads.size(); ++j) out.joined_ends[j] += out.joined_ends[j - 1];
  out.joined_pieces.resize(heads.empty() ? 0 : out.joined_ends.back());
  parallel::for_each_index(heads.size(), [&](size_t j) {
    uint64_t q = heads[j], at = j == 0 ? 0 : out.joined_ends[j - 1];
    do {
      out.joined_pieces[at++] = tags[q];
      out.piece(tags[q]).walk = lowest[heads[j]];
      q = next[q];
    } while (q != heads[j]);
  }, 64);

  return out;
}

std::vector<uint64_t> find_bridges(const FaceWalks& faces) {
  std::vector<uint64_t> bridges;
  for (const BlockWalks& block : faces.blocks) bridges.insert(bridges.end(), block.bridges.begin(), block.bridges.end());
  std::vector<uint64_t> joined;  // on walks of several pieces
  parallel::concat_chunks(faces.walks.size(), 64, joined, [&](size_t begin, size_t end, std::vector<uint64_t>& out) {
    const WalkTable& table = faces.table;
    for (size_t w = begin; w < end; ++w) {
      const uint64_t j = faces.walks[w].joined;
      if (j == kNone) continue;
      for (uint64_t k = j == 0 ? 0 : faces.joined_ends[j - 1]; k < faces.joined_ends[j]; ++k) {
        const uint64_t* positions = faces.edges_of(faces.joined_pieces[k]);
        for (uint64_t i = 0, n = faces.piece(faces.joined_pieces[k]).length; i < n; ++i) {
          const uint64_t p = positions[i];
          if (!(table.edge_at[p] & 1) && faces.same_walk(p, table.twin_at[p])) out.push_back(p);
        }
      }
    }
  });
  bridges.insert(bridges.end(), joined.begin(), joined.end());
  return bridges;
}

// No link but those at the bridges' ends changes, so every other walk
// stays. All bridges go at once and leave no node with a single live edge:
// around a node, an edge has the same face on both sides exactly when the
// corners before and after it have, so a lone edge with two faces cannot
// remain.
void remove_bridges(PlanarGraph& g, std::span<const uint64_t> bridges, FaceWalks& faces) {
  WalkTable& table = faces.table;
  // The walks that pass a bridge, by their lowest edge, each with the
  // position of one of its bridges to start from. A walk of one closed
  // piece goes with the piece.
  std::vector<std::pair<uint64_t, uint64_t>> bridged;
  for (uint64_t p : bridges) bridged.emplace_back(faces.piece(table.tags[p]).walk, p);
  std::sort(bridged.begin(), bridged.end());
  bridged.erase(std::unique(bridged.begin(), bridged.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                bridged.end());
  for (uint64_t p : bridges)
    if (WalkPiece& piece = faces.piece(table.tags[p]); piece.open == kNone) piece.walk = kNone;
  // Their positions, taken while the old links still hold.
  std::vector<std::vector<uint64_t>> members(bridged.size());
  parallel::for_each_index(bridged.size(), [&](size_t i) {
    const uint64_t start = bridged[i].second;
    uint64_t x = start;
    do {
      members[i].push_back(x);
      x = table.successor(x);
    } while (x != start);
  }, 1);

  std::vector<uint64_t> ends;
  for (uint64_t p : bridges)
    for (uint64_t h : {p, table.twin_at[p]}) {
      DirectedEdge& de = g.dir_edges[table.edge_at[h]];
      de.removed = true;
      de.cut = true;
      table.successors[h] = kNone;
      --g.degree[de.dest];
      ends.push_back(de.dest);
    }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  relink_nodes(g, table, ends, block_shift_for(g.node_count()));

  // The new walks lie within the old ones: each old walk's live edges are
  // walked again, in the order of their directed edges, from the lowest one
  // not yet walked.
  std::vector<std::vector<FaceWalk>> again(bridged.size());
  parallel::for_each_index(bridged.size(), [&](size_t i) {
    std::vector<uint64_t>& positions = members[i];
    std::sort(positions.begin(), positions.end(),
              [&](uint64_t a, uint64_t b) { return table.edge_at[a] < table.edge_at[b]; });
    for (uint64_t x : positions) table.tags[x] = 0;
    for (uint64_t s : positions) {
      if (table.successors[s] == kNone || table.tags[s] != 0) continue;
      FaceWalk w{table.edge_at[s], 0, kNone, kNone, s};
      uint64_t x = s;
      do {
        invariant(w.length < positions.size() && table.tags[x] == 0, "face walk does not close");
        table.tags[x] = WalkTable::kWalked;
        ++w.length;
        x = table.successor(x);
      } while (x != s);
      again[i].push_back(w);
    }
  }, 1);

  std::erase_if(faces.walks, [&](const FaceWalk& f) {
    return std::binary_search(bridged.begin(), bridged.end(), std::pair(f.first, uint64_t{0}),
                              [](auto& a, auto& b) { return a.first < b.first; });
  });
  for (const std::vector<FaceWalk>& walks : again) faces.walks.insert(faces.walks.end(), walks.begin(), walks.end());
}

namespace {

// The successor of every directed edge that arrives at v, at its own index:
// a walk arriving over twin(d) leaves over the live edge just clockwise of
// d around v (it turns as far left as it can); kNone for a removed one. A
// node whose degree still equals its list's length has only live edges.
void link_arrivals_at(const PlanarGraph& g, uint64_t v, std::span<uint64_t> succ_of, std::vector<uint64_t>& live) {
  const std::span<const uint64_t> all = g.out_edges[v];
  std::span<const uint64_t> star = all;
  if (g.degree[v] != all.size()) {
    live.clear();
    for (uint64_t d : all) {
      invariant(d < succ_of.size(), "directed edge index out of range");
      if (!g.dir_edges[d].removed)
        live.push_back(d);
      else
        succ_of[PlanarGraph::twin_of(d)] = kNone;
    }
    star = live;
  }
  for (size_t k = 0; k < star.size(); ++k) {
    invariant(star[k] < succ_of.size(), "directed edge index out of range");
    succ_of[PlanarGraph::twin_of(star[k])] = star[k == 0 ? star.size() - 1 : k - 1];
  }
}

}  // namespace

OnePassWalks trace_walks_in_one_pass(PlanarGraph& g, std::span<uint64_t> path, std::span<uint64_t> room) {
  const size_t nd = g.dir_edges.size();
  invariant(path.size() == nd && room.size() >= 2 * nd, "link table out of step with the directed edges");
  // The successor of every live directed edge, set in one pass over the
  // nodes: a walk then costs one dependent load per step. The labels are
  // not cleared: an edge's label is only read once its bit in `walked` (a
  // bit per directed edge, small enough to stay in cache) is set.
  const std::span<uint64_t> succ_of = room.first(nd), label = room.subspan(nd, nd);
  std::vector<uint64_t> walked((nd + 63) / 64, 0);
  auto is_walked = [&](uint64_t d) { return (walked[d >> 6] >> (d & 63)) & 1; };
  parallel::for_range(g.node_count(), [&](size_t begin, size_t end) {
    std::vector<uint64_t> live;
    for (uint64_t v = begin; v < end; ++v) link_arrivals_at(g, v, succ_of, live);
  }, 4096);

  // Walk w is the w-th walk, started at the lowest directed edge not yet
  // walked. A walk that passes both halves of an edge has a bridge.
  OnePassWalks out;
  std::vector<uint64_t>& ends = out.ends;
  size_t length = 0;
  uint64_t first_label = 0;  // the label of the first walk in `ends`
  std::vector<uint64_t> bridged;  // walks with a bridge
  auto walk_from = [&](uint64_t s) {
    const uint64_t w = first_label + ends.size() - 1;
    bool bridge = false;
    for (uint64_t x = s, steps = 0;; ++steps) {
      invariant(steps < nd && x < nd && !is_walked(x) && length < nd, "face walk does not close");
      walked[x >> 6] |= uint64_t{1} << (x & 63);
      label[x] = w;
      const uint64_t t = PlanarGraph::twin_of(x);
      bridge |= is_walked(t) && label[t] == w;
      path[length++] = x;
      x = succ_of[x];
      if (x == s) break;
    }
    ends.push_back(length);
    if (bridge) bridged.push_back(w);
  };
  for (uint64_t s = 0; s < nd; ++s)
    if (succ_of[s] != kNone && !is_walked(s)) walk_from(s);
  if (bridged.empty()) {
    out.path = path.first(length);
    return out;
  }

  // Bridges become cut edges as in remove_bridges; the walks that passed
  // them are walked again from their lowest live edges, after the others.
  // Their edges are listed before the walks overwrite them.
  const size_t old_walks = ends.size() - 1;
  auto walk_of = [&](uint64_t w) { return path.subspan(ends[w], ends[w + 1] - ends[w]); };
  std::vector<uint8_t> redo(old_walks, 0);
  std::vector<uint64_t> nodes, again;  // nodes to link again; directed edges to walk again
  for (uint64_t w : bridged) {
    redo[w] = 1;
    for (uint64_t d : walk_of(w)) {
      const uint64_t t = PlanarGraph::twin_of(d);
      if (!is_walked(t) || label[t] != w || t < d) continue;  // each bridge once
      for (uint64_t h : {d, t}) {
        DirectedEdge& de = g.dir_edges[h];
        de.removed = true;
        de.cut = true;
        succ_of[h] = kNone;
        --g.degree[de.dest];
        nodes.push_back(de.dest);
      }
    }
  }
  for (uint64_t w : bridged)
    for (uint64_t d : walk_of(w)) {
      walked[d >> 6] &= ~(uint64_t{1} << (d & 63));
      if (!g.dir_edges[d].removed) again.push_back(d);
    }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::vector<uint64_t> live;
  for (uint64_t v : nodes) link_arrivals_at(g, v, succ_of, live);
  // The new walks go to a path of their own, beside the old one.
  const std::vector<uint64_t> old_path(path.begin(), path.begin() + length);
  std::vector<uint64_t> old_ends = std::move(ends);
  ends.assign(1, 0);
  length = 0;
  first_label = old_walks;
  std::sort(again.begin(), again.end());
  for (uint64_t d : again)
    if (!is_walked(d)) walk_from(d);

  // The walks kept and the new ones, each list in the order of its lowest
  // edges, merged into one in that order.
  auto old_walk = [&](uint64_t w) {
    return std::span<const uint64_t>(old_path.data() + old_ends[w], old_ends[w + 1] - old_ends[w]);
  };
  auto new_walk = [&](uint64_t w) { return std::span<const uint64_t>(path.data() + ends[w], ends[w + 1] - ends[w]); };
  std::vector<std::span<const uint64_t>> order;
  for (uint64_t w = 0; w < old_walks; ++w)
    if (!redo[w]) order.push_back(old_walk(w));
  const size_t kept = order.size();
  for (uint64_t w = 0; w + 1 < ends.size(); ++w) order.push_back(new_walk(w));
  std::inplace_merge(order.begin(), order.begin() + kept, order.end(),
                     [](std::span<const uint64_t> a, std::span<const uint64_t> b) { return a[0] < b[0]; });
  OnePassWalks merged;
  merged.storage.reserve(old_path.size());
  merged.ends.reserve(order.size() + 1);
  for (std::span<const uint64_t> walk : order) {
    merged.storage.insert(merged.storage.end(), walk.begin(), walk.end());
    merged.ends.push_back(merged.storage.size());
  }
  merged.path = merged.storage;
  return merged;
}

WalkRanks::WalkRanks(const FaceWalks& faces) {
  const size_t words = (faces.table.size() + 63) / 64;  // a bit per directed edge
  bits_.assign(words, 0);
  auto mark = [&](uint64_t e) { std::atomic_ref<uint64_t>(bits_[e >> 6]).fetch_or(uint64_t{1} << (e & 63), std::memory_order_relaxed); };
  parallel::for_each_index(faces.blocks.size(), [&](size_t b) {
    for (const WalkPiece& p : faces.blocks[b].pieces)
      if (p.open == kNone && p.walk != kNone) mark(p.walk);
  }, 1);
  parallel::for_each_index(faces.walks.size(), [&](size_t w) { mark(faces.walks[w].first); }, 1024);
  before_.resize(words + 1);
  count_ = parallel::exclusive_scan(words, before_.data(), [&](size_t w) { return bit_count(bits_[w]); });
}

}  // namespace tessark::graph

#include "index.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "utils/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;

BBox to_box(const geom::Rect& r) { return BBox(BPoint(r.min_x, r.min_y), BPoint(r.max_x, r.max_y)); }

struct EntryIndexable {
  using result_type = BBox;
  BBox operator()(const IndexedEnvelope& e) const { return to_box(e.envelope); }
};

struct EntryEqual {
  bool operator()(const IndexedEnvelope& a, const IndexedEnvelope& b) const { return a.index == b.index; }
};

// The R*-tree's node capacity and its minimum fill (16 and 0.3 of it).
constexpr size_t kMaxFill = 16;
constexpr size_t kMinFill = 4;

bool finite_rect(const geom::Rect& r) {
  return std::isfinite(r.min_x) && std::isfinite(r.min_y) && std::isfinite(r.max_x) && std::isfinite(r.max_y);
}

// Bit i set when envelope r[i] contains q (SelectContainingEnvelope's rule),
// for i < count <= 32. Computed for all of them without branching: which of
// a node's children contain a query is close to random, and a branch per
// comparison costs more than the comparisons.
uint32_t containing_mask(const geom::Rect* r, size_t count, const geom::Rect& q) {
  uint32_t mask = 0;
#if defined(__SSE2__)
  static_assert(sizeof(geom::Rect) == 4 * sizeof(double) && offsetof(geom::Rect, min_y) == sizeof(double) &&
                offsetof(geom::Rect, max_x) == 2 * sizeof(double));
  // Ordered comparisons: a NaN bound fails, as in the scalar rule.
  const __m128d qmin = _mm_loadu_pd(&q.min_x);
  const __m128d qmax = _mm_loadu_pd(&q.max_x);
  for (size_t i = 0; i < count; ++i) {
    const __m128d lo = _mm_cmple_pd(_mm_loadu_pd(&r[i].min_x), qmin);
    const __m128d hi = _mm_cmpge_pd(_mm_loadu_pd(&r[i].max_x), qmax);
    mask |= static_cast<uint32_t>(_mm_movemask_pd(_mm_and_pd(lo, hi)) == 3) << i;
  }
#else
  const SelectContainingEnvelope select{q};
  for (size_t i = 0; i < count; ++i) mask |= static_cast<uint32_t>(select.selects(r[i])) << i;
#endif
  return mask;
}

// The marks of the envelopes that `select(e)` accepts, one at a time.
template <class Select>
auto marks_of(const Select& select) {
  return [&select](const geom::Rect* r, size_t count) {
    uint32_t mask = 0;
    for (size_t i = 0; i < count; ++i) mask |= static_cast<uint32_t>(select(r[i])) << i;
    return mask;
  };
}

void expand(geom::Rect& r, const geom::Rect& e) {
  if (e.min_x < r.min_x) r.min_x = e.min_x;
  if (e.min_y < r.min_y) r.min_y = e.min_y;
  if (e.max_x > r.max_x) r.max_x = e.max_x;
  if (e.max_y > r.max_y) r.max_y = e.max_y;
}

// The bulk load is the R*-tree's packing construction: a top-down split at
// an object median along the longer side of a hint box (the envelope of all
// entries, halved at every split), with subtree sizes that keep every node
// between the minimum fill and the capacity. It decides only the order of
// the entries, whose runs then form the leaves; the two halves of a split
// are independent, so they are ordered in parallel with the result of a
// sequential pass.
struct PackEntry {
  double center[2];  // of the envelope: (min + max) / 2
  uint64_t entry;    // position in the loaded list
};

struct SubtreeCounts {
  size_t most = 1;   // entries a subtree of this level holds at most
  size_t least = 1;  // and at least
};

SubtreeCounts subtree_counts(size_t count) {
  SubtreeCounts c;
  for (size_t most = kMaxFill; most < count; most *= kMaxFill) c.most = most;
  c.least = kMinFill * (c.most / kMaxFill);
  return c;
}

// Entries in the first part of a split of `count` entries into subtrees.
size_t median_count(size_t count, SubtreeCounts c) {
  size_t n = count / c.most;
  size_t r = count % c.most;
  size_t median = (n / 2) * c.most;
  if (r != 0) {
    if (c.least <= r) {
      median = ((n + 1) / 2) * c.most;
    } else {
      const size_t rest = count - c.least;
      n = rest / c.most;
      r = rest % c.most;
      if (r == 0)
        median = ((n + 1) / 2) * c.most;
      else
        median = n == 0 ? r : ((n + 2) / 2) * c.most;
    }
  }
  return median;
}

// A part of the entries still to be split: the entries of one node, split
// until each part fits one subtree of `counts`, whose own subtrees hold
// `next`.
struct PackPart {
  PackEntry* first;
  size_t count;
  geom::Rect hint;
  SubtreeCounts counts, next;
};

// The part for the subtrees of one node, or none for a leaf (whose entries
// stay in order).
std::optional<PackPart> node_part(PackEntry* first, size_t count, geom::Rect hint, SubtreeCounts counts) {
  if (counts.most <= 1) return std::nullopt;
  return PackPart{first, count, hint, counts, {counts.most / kMaxFill, counts.least / kMaxFill}};
}

#if defined(__GLIBCXX__)
// One partition step of the standard library's selection on [first, last),
// with the same result: the median of the first, middle and last-but-one
// entries moved to the front, then the rest partitioned around it by the
// two-ended scan, whose k-th swap exchanges the k-th entry from the left
// not below the pivot with the k-th from the right not above it, for as long
// as the first lies left of the second. Both lists come from one pass
// without branches (the scan's branches mispredict on every other entry);
// the swaps are then made in the scan's order. Returns the cut.
PackEntry* partition_around_median(PackEntry* first, PackEntry* last, int axis, std::vector<uint32_t>& positions) {
  const auto less = [axis](const PackEntry* a, const PackEntry* b) { return a->center[axis] < b->center[axis]; };
  PackEntry* const a = first + 1;
  PackEntry* const b = first + (last - first) / 2;
  PackEntry* const c = last - 1;
  PackEntry* median;
  if (less(a, b))
    median = less(b, c) ? b : less(a, c) ? c : a;
  else
    median = less(a, c) ? a : less(b, c) ? c : b;
  std::iter_swap(first, median);
  const double pivot = first->center[axis];
  PackEntry* const base = first + 1;
  const size_t n = static_cast<size_t>(last - base);
  positions.resize(2 * n);
  uint32_t* const up = positions.data();    // not below the pivot, ascending
  uint32_t* const down = up + n;            // not above it, ascending
  size_t ups = 0, downs = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = base[i].center[axis];
    up[ups] = static_cast<uint32_t>(i);
    ups += !(x < pivot);
    down[downs] = static_cast<uint32_t>(i);
    downs += !(pivot < x);
  }
  // The k-th pair (from 0) is up[k] and down[downs - 1 - k]; pairs are
  // swapped while up[k] < down[downs - 1 - k], which holds for a prefix.
  size_t lo = 0, hi = std::min(ups, downs);
  while (lo < hi) {
    const size_t k = lo + (hi - lo) / 2;
    if (up[k] < down[downs - 1 - k])
      lo = k + 1;
    else
      hi = k;
  }
  const size_t swaps = lo;
  for (size_t k = 0; k < swaps; ++k) std::iter_swap(base + up[k], base + down[downs - 1 - k]);
  // The left scan that ends the partition stops at the next entry not below
  // the pivot, or at the last one swapped in from the left, whichever comes
  // first.
  size_t cut = swaps < ups ? up[swaps] : n;
  if (swaps > 0) cut = std::min<size_t>(cut, down[downs - swaps]);
  return base + cut;
}
#endif

// std::nth_element on the entries by their centre on `axis`, with the same
// result; the partition steps of ranges above 16 entries are made without
// branches (on the grid of a million segments the packing takes about 37
// instead of 52 ms on one worker).
void select_nth(PackEntry* first, PackEntry* nth, PackEntry* last, int axis) {
  const auto less = [axis](const PackEntry& a, const PackEntry& b) { return a.center[axis] < b.center[axis]; };
#if defined(__GLIBCXX__)
  constexpr ptrdiff_t kBranchFree = 16;
  if (first == last || nth == last) return;
  if (last - first > ptrdiff_t{1} << 31) {
    std::nth_element(first, nth, last, less);
    return;
  }
  // The standard library's selection: the same depth limit and steps, the
  // small ranges and the fallback left to the library itself.
  auto depth = std::__lg(last - first) * 2;
  std::vector<uint32_t> positions;
  while (last - first > kBranchFree && depth > 0) {
    --depth;
    PackEntry* const cut = partition_around_median(first, last, axis, positions);
    if (cut <= nth)
      first = cut;
    else
      last = cut;
  }
  std::__introselect(first, nth, last, depth, __gnu_cxx::__ops::__iter_comp_iter(less));
#else
  std::nth_element(first, nth, last, less);
#endif
}

// One split of `part`: the parts it leaves, zero to two of them, in out.
size_t split_part(const PackPart& part, PackPart* out) {
  if (part.count <= part.counts.most) {
    const auto node = node_part(part.first, part.count, part.hint, part.next);
    if (node) out[0] = *node;
    return node ? 1 : 0;
  }
  const size_t median = median_count(part.count, part.counts);
  // The longer side of the hint box; x on a tie.
  const int axis = (part.hint.max_y - part.hint.min_y) > (part.hint.max_x - part.hint.min_x) ? 1 : 0;
  select_nth(part.first, part.first + median, part.first + part.count, axis);
  geom::Rect left = part.hint, right = part.hint;
  if (axis == 0) {
    const double mid = part.hint.min_x + (part.hint.max_x - part.hint.min_x) / 2;
    left.max_x = mid;
    right.min_x = mid;
  } else {
    const double mid = part.hint.min_y + (part.hint.max_y - part.hint.min_y) / 2;
    left.max_y = mid;
    right.min_y = mid;
  }
  out[0] = {part.first, median, left, part.counts, part.next};
  out[1] = {part.first + median, part.count - median, right, part.counts, part.next};
  return 2;
}

void pack_whole_part(const PackPart& part) {
  PackPart out[2];
  const size_t count = split_part(part, out);
  for (size_t i = 0; i < count; ++i) pack_whole_part(out[i]);
}

// Packs the entries of the root. The parts are disjoint, so the order in
// which they are split does not matter: the workers take large parts from
// one shared list, split them and put back the large parts a split leaves;
// a small part is packed whole by the worker that made it. A part is split
// as soon as it is made, not after the rest of its level, so the first
// splits, which few workers can share, hold up no more than their own line.
void pack_root(PackEntry* first, size_t count, geom::Rect hint) {
  constexpr size_t kSmall = size_t{1} << 13;
  const auto root = node_part(first, count, hint, subtree_counts(count));
  if (!root) return;
  // Large parts held at once are disjoint, so this is room enough; nothing
  // is allocated on the workers.
  std::vector<PackPart> waiting;
  waiting.reserve(count / kSmall + 2);
  waiting.push_back(*root);
  size_t unfinished = 1;  // large parts waiting or being split
  std::mutex mutex;
  std::condition_variable changed;
  parallel::on_every_worker([&]() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !waiting.empty() || unfinished == 0; });
      if (waiting.empty()) return;
      PackPart part = waiting.back();
      waiting.pop_back();
      lock.unlock();
      PackPart out[2];
      size_t made = split_part(part, out);
      size_t kept = 0;
      for (size_t i = 0; i < made; ++i) {
        if (out[i].count < kSmall)
          pack_whole_part(out[i]);
        else
          out[kept++] = out[i];
      }
      lock.lock();
      for (size_t i = 0; i < kept; ++i) waiting.push_back(out[i]);
      unfinished += kept;
      unfinished -= 1;
      if (kept > 0 || unfinished == 0) changed.notify_all();
    }
  });
}

}  // namespace

// The bulk-loaded entries in the packing's order (level 0), and above them
// levels of node envelopes, each node covering kMaxFill consecutive nodes or
// entries of the level below. A query walks it depth first in order, so it
// yields its answer in the packing's order, as the R*-tree's own walk does.
struct RStarBackend::Tree {
  std::vector<std::vector<geom::Rect>> levels;
  std::vector<uint64_t> index;  // of each level-0 envelope
  // Bulk loads `count` entries into an empty tree: entry i has envelope
  // envelope_of(i) and index index_of(i).
  template <class EnvelopeOf, class IndexOf>
  void bulk_load(size_t count, const EnvelopeOf& envelope_of, const IndexOf& index_of);

  // Entries added one by one.
  bgi::rtree<IndexedEnvelope, bgi::rstar<16>, EntryIndexable, EntryEqual> added;
  // Envelopes with a NaN or infinite bound are kept out of both trees (their
  // node envelopes would be meaningless) and checked one by one.
  std::vector<IndexedEnvelope> unbounded;

  // Walks the levels depth first in order: enters the nodes that `enter`
  // marks and appends the entries that `take` marks. Both mark a node's
  // children at once: mark(first, count) has bit i set for child i.
  // `enter` must mark every node above an entry that `take` marks.
  template <class Enter, class Take>
  void walk(const Enter& enter, const Take& take, std::vector<IndexedEnvelope>& out) const {
    if (levels.empty() || !enter(&levels.back()[0], 1)) return;
    if (levels.size() == 1) {  // a tree of one entry
      if (take(&levels[0][0], 1)) out.push_back({levels[0][0], index[0]});
      return;
    }
    struct Pending {
      size_t level, node;
    };
    Pending stack[kMaxFill * 16];
    size_t top = 0;
    stack[top++] = {levels.size() - 1, 0};
    while (top > 0) {
      const Pending p = stack[--top];
      const std::vector<geom::Rect>& below = levels[p.level - 1];
      const size_t b = p.node * kMaxFill, e = std::min(below.size(), b + kMaxFill);
      if (p.level == 1) {
        for (uint32_t mask = take(below.data() + b, e - b); mask != 0; mask &= mask - 1) {
          const size_t i = b + static_cast<size_t>(std::countr_zero(mask));
          out.push_back({below[i], index[i]});
        }
        continue;
      }
      // Pushed last to first, so they are taken first to last.
      for (uint32_t mask = enter(below.data() + b, e - b); mask != 0;) {
        const int last = 31 - std::countl_zero(mask);
        stack[top++] = {p.level - 1, b + static_cast<size_t>(last)};
        mask &= ~(uint32_t{1} << last);
      }
    }
  }
};

RStarBackend::RStarBackend() : tree_(std::make_unique<Tree>()) {}

template <class EnvelopeOf, class IndexOf>
void RStarBackend::Tree::bulk_load(size_t count, const EnvelopeOf& envelope_of, const IndexOf& index_of) {
  Tree& tree = *this;
  parallel::Buffer<PackEntry> order;
  geom::Rect hint{};
  const auto pack_entry = [&](size_t i) -> PackEntry {
    const geom::Rect& e = envelope_of(i);
    return {{(e.min_x + e.max_x) / 2, (e.min_y + e.max_y) / 2}, i};
  };
  constexpr size_t kChunk = size_t{1} << 14;
  // One pass writes the packing records and grows the hint chunk by chunk;
  // the chunks' boxes are joined in order, so a tie between -0 and +0 keeps
  // the bound seen first, as one pass in order does. A non-finite envelope
  // sends the list to the pass below, which keeps it out.
  struct Scan {
    bool finite = true;
    std::optional<geom::Rect> hint;
  };
  parallel::resize_for_overwrite(order, count);
  const Scan scan = parallel::reduce_chunks(
      count, kChunk, Scan{},
      [&](Scan& acc, size_t i) {
        const geom::Rect& e = envelope_of(i);
        acc.finite = acc.finite && finite_rect(e);
        if (!acc.hint) acc.hint = e;
        expand(*acc.hint, e);
        order[i] = pack_entry(i);
      },
      [](Scan a, Scan b) {
        a.finite = a.finite && b.finite;
        if (!a.hint) a.hint = b.hint;
        else if (b.hint) expand(*a.hint, *b.hint);
        return a;
      });
  if (scan.finite && count > 0) {
    hint = scan.hint.value_or(geom::Rect{});
  } else {
    order.clear();
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const geom::Rect& e = envelope_of(i);
      if (!finite_rect(e)) {
        tree.unbounded.push_back({e, index_of(i)});
        continue;
      }
      if (order.empty()) hint = e;
      expand(hint, e);
      order.push_back(pack_entry(i));
    }
  }
  const size_t n = order.size();
  if (n == 0) return;
  // The leaf arrays are made (a serial fill of their records) while the
  // packing's first splits keep few workers busy.
  std::vector<geom::Rect> leaves;
  parallel::invoke([&] {
                     leaves.resize(n);
                     tree.index.resize(n);
                   },
                   [&] { pack_root(order.data(), n, hint); });
  parallel::for_each_index(n, [&](size_t i) {
    leaves[i] = envelope_of(order[i].entry);
    tree.index[i] = index_of(order[i].entry);
  }, 4096);
  tree.levels.push_back(std::move(leaves));
  while (tree.levels.back().size() > 1) {
    const std::vector<geom::Rect>& below = tree.levels.back();
    std::vector<geom::Rect> level((below.size() + kMaxFill - 1) / kMaxFill);
    parallel::for_each_index(level.size(), [&](size_t node) {
      const size_t b = node * kMaxFill, e = std::min(below.size(), b + kMaxFill);
      geom::Rect r = below[b];
      for (size_t i = b + 1; i < e; ++i) expand(r, below[i]);
      level[node] = r;
    }, 1024);
    tree.levels.push_back(std::move(level));
  }
}

RStarBackend::RStarBackend(std::span<const IndexedEnvelope> entries) : tree_(std::make_unique<Tree>()) {
  tree_->bulk_load(
      entries.size(), [&](size_t i) -> const geom::Rect& { return entries[i].envelope; },
      [&](size_t i) { return entries[i].index; });
}

RStarBackend::RStarBackend(std::span<const std::optional<geom::Rect>> envelopes) : tree_(std::make_unique<Tree>()) {
  tree_->bulk_load(
      envelopes.size(), [&](size_t i) -> const geom::Rect& { return *envelopes[i]; },
      [](size_t i) { return uint64_t{i}; });
}

RStarBackend::RStarBackend(RStarBackend&&) noexcept = default;
RStarBackend& RStarBackend::operator=(RStarBackend&&) noexcept = default;
RStarBackend::~RStarBackend() = default;

size_t RStarBackend::size() const { return tree_->index.size() + tree_->added.size() + tree_->unbounded.size(); }

void RStarBackend::insert(const IndexedEnvelope& entry) {
  if (finite_rect(entry.envelope))
    tree_->added.insert(entry);
  else
    tree_->unbounded.push_back(entry);
}

void RStarBackend::locate_containing_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const {
  out.clear();
  const SelectContainingEnvelope select{query};
  // Only a finite envelope can lie inside a finite one.
  if (finite_rect(query)) {
    // A node's envelope contains each of its entries' envelopes, so a node
    // whose envelope does not contain the query holds no answer.
    const auto containing = [&](const geom::Rect* r, size_t count) { return containing_mask(r, count, query); };
    tree_->walk(containing, containing, out);
    if (!tree_->added.empty()) {
      // The tree's covers test is the same inclusive rule; the explicit
      // check keeps the answer exact whatever the library does at the bounds.
      const size_t from = out.size();
      tree_->added.query(bgi::covers(to_box(query)), std::back_inserter(out));
      out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                               [&](const IndexedEnvelope& e) { return !select.selects(e.envelope); }),
                out.end());
    }
  }
  for (const IndexedEnvelope& e : tree_->unbounded)
    if (select.selects(e.envelope)) out.push_back(e);
}

void RStarBackend::locate_within_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const {
  out.clear();
  // e lies within q exactly when q contains e; a node holding such an entry
  // meets q (also for an unbounded q; a NaN bound meets nothing).
  const auto within = [&](const geom::Rect& e) { return SelectContainingEnvelope{e}.selects(query); };
  const auto meets = [&](const geom::Rect& e) {
    return e.min_x <= query.max_x && e.max_x >= query.min_x && e.min_y <= query.max_y && e.max_y >= query.min_y;
  };
  tree_->walk(marks_of(meets), marks_of(within), out);
  const size_t from = out.size();
  if (finite_rect(query)) {
    tree_->added.query(bgi::covered_by(to_box(query)), std::back_inserter(out));
    out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                             [&](const IndexedEnvelope& e) { return !within(e.envelope); }),
              out.end());
  } else {  // an unbounded query may still hold finite entries
    for (const IndexedEnvelope& e : tree_->added)
      if (within(e.envelope)) out.push_back(e);
  }
  for (const IndexedEnvelope& e : tree_->unbounded)
    if (within(e.envelope)) out.push_back(e);
}

}  // namespace tessark

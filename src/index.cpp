#include "index.hpp"

#include <cmath>
#include <iterator>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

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

bool finite_rect(const geom::Rect& r) {
  return std::isfinite(r.min_x) && std::isfinite(r.min_y) && std::isfinite(r.max_x) && std::isfinite(r.max_y);
}

}  // namespace

struct RStarBackend::Tree {
  bgi::rtree<IndexedEnvelope, bgi::rstar<16>, EntryIndexable, EntryEqual> rtree;
  // Envelopes with a NaN or infinite bound are kept out of the tree (its
  // node envelopes would be meaningless) and checked one by one.
  std::vector<IndexedEnvelope> unbounded;
};

RStarBackend::RStarBackend() : tree_(std::make_unique<Tree>()) {}

RStarBackend::RStarBackend(std::span<const IndexedEnvelope> entries) : tree_(std::make_unique<Tree>()) {
  std::vector<IndexedEnvelope> finite;
  finite.reserve(entries.size());
  for (const IndexedEnvelope& e : entries) (finite_rect(e.envelope) ? finite : tree_->unbounded).push_back(e);
  if (!finite.empty()) tree_->rtree = decltype(tree_->rtree)(finite.begin(), finite.end());
}

RStarBackend::RStarBackend(RStarBackend&&) noexcept = default;
RStarBackend& RStarBackend::operator=(RStarBackend&&) noexcept = default;
RStarBackend::~RStarBackend() = default;

size_t RStarBackend::size() const { return tree_->rtree.size() + tree_->unbounded.size(); }

void RStarBackend::insert(const IndexedEnvelope& entry) {
  if (finite_rect(entry.envelope))
    tree_->rtree.insert(entry);
  else
    tree_->unbounded.push_back(entry);
}

void RStarBackend::locate_containing_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const {
  out.clear();
  const SelectContainingEnvelope select{query};
  if (finite_rect(query) && !tree_->rtree.empty()) {
    // The tree's covers test is the same inclusive rule; the explicit check
    // keeps the answer exact whatever the library does at the bounds. The
    // visitor query walks the tree depth first in child order, like the
    // query iterator, but without the iterator's heap-allocated state.
    tree_->rtree.query(bgi::covers(to_box(query)), std::back_inserter(out));
    std::erase_if(out, [&](const IndexedEnvelope& e) { return !select.selects(e.envelope); });
  }
  for (const IndexedEnvelope& e : tree_->unbounded)
    if (select.selects(e.envelope)) out.push_back(e);
}

void RStarBackend::locate_within_envelope(const geom::Rect& query, std::vector<IndexedEnvelope>& out) const {
  out.clear();
  // e lies within q exactly when q contains e.
  const auto within = [&](const geom::Rect& e) { return SelectContainingEnvelope{e}.selects(query); };
  if (finite_rect(query)) {
    tree_->rtree.query(bgi::covered_by(to_box(query)), std::back_inserter(out));
    std::erase_if(out, [&](const IndexedEnvelope& e) { return !within(e.envelope); });
  } else {  // an unbounded query may still hold finite entries
    for (const IndexedEnvelope& e : tree_->rtree)
      if (within(e.envelope)) out.push_back(e);
  }
  for (const IndexedEnvelope& e : tree_->unbounded)
    if (within(e.envelope)) out.push_back(e);
}

}  // namespace tessark

/*
 * Checks that converting 3D polygons to 2D closes only rings whose ends differ in x or y, keeps
 * holes in order, that ring graph identities come out sorted, deduplicated and shared on copy, and
 * that z-order keys and total_less order doubles.
 */
#include <limits>
#include <gtest/gtest.h>

#include "types.hpp"

using namespace tessark;

TEST(Polygon2D, ClosesOnlyRingsOpenInXY) {
  struct Case {
    const char* name;
    Ring3D exterior;
    size_t expected_points;
  };
  // A ring whose ends match in xy stays as is even if z differs; an open ring gains one closing
  // point (3 to 4); an empty ring stays empty.
  const Case cases[] = {
      {"closed in xy, z differs", {{0, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 0, 5}}, 4},
      {"open", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 4},
      {"empty", {}, 0},
      {"there and back", {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 3},
  };
  for (const Case& c : cases) {
    Polygon3D p;
    p.exterior = c.exterior;
    const geom::Polygon2D q = p.to_polygon_2d();
    EXPECT_EQ(q.exterior.size(), c.expected_points) << c.name;
    // Conversion must leave the source polygon unchanged.
    EXPECT_EQ(p.exterior.size(), c.exterior.size()) << c.name << ": source changed";
    if (!q.exterior.empty()) {
      EXPECT_EQ(q.exterior.back().x, q.exterior.front().x) << c.name;
      EXPECT_EQ(q.exterior.back().y, q.exterior.front().y) << c.name;
    }
  }
}

TEST(Polygon2D, ConvertsHolesInOrder) {
  Polygon3D p;
  p.exterior = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {0, 0, 0}};
  // The first hole is open and gains a closing point, while the second is already closed, so each
  // ends with four points.
  p.interiors = {{{1, 1, 0}, {1, 2, 0}, {2, 2, 0}}, {{3, 3, 0}, {3, 3.5, 0}, {3.5, 3.5, 0}, {3, 3, 0}}};
  const geom::Polygon2D q = p.to_polygon_2d();
  ASSERT_EQ(q.interiors.size(), 2u);
  EXPECT_EQ(q.interiors[0].size(), 4u);
  EXPECT_EQ(q.interiors[1].size(), 4u);
  EXPECT_EQ(q.interiors[1][1].y, 3.5);
}

TEST(RingGraphIdentity, SortsDeduplicatesAndShares) {
  // A ring through node 7 twice, and a there-and-back ring of one edge.
  RingGraphIdentity a = RingGraphIdentity::build({{3, 7}, {1, 7}, {1, 3}, {3, 7}}, {7, 3, 1, 7});
  // The duplicate edge {3,7} and the repeated node 7 appear once each, in ascending order.
  EXPECT_EQ(*a.edge_keys, (std::vector<EdgeKey>{{1, 3}, {1, 7}, {3, 7}}));
  EXPECT_EQ(*a.vertex_ids, (std::vector<uint64_t>{1, 3, 7}));

  RingGraphIdentity b = RingGraphIdentity::build({{2, 5}, {2, 5}}, {2, 5});
  EXPECT_EQ(b.edge_keys->size(), 1u);
  EXPECT_EQ(b.vertex_ids->size(), 2u);

  // Copies share the same vectors, so the use count rises to two.
  RingGraphIdentity copy = a;
  EXPECT_EQ(copy.edge_keys.get(), a.edge_keys.get());
  EXPECT_EQ(a.edge_keys.use_count(), 2);
}

#include "utils/zorder.hpp"

TEST(ZOrderKey, WorkedKeysAndTotalOrder) {
  EXPECT_EQ(zorder_key(0.0, 0.0), 0xC000000000000000ull);
  // Negative zero gets a key distinct from positive zero.
  EXPECT_EQ(zorder_key(-0.0, 0.0), 0x9555555555555555ull);
  EXPECT_EQ(zorder_key(1.0, 2.0), 0xE555550000000000ull);
  EXPECT_EQ(zorder_key(2.0, 1.0), 0xDAAAAA0000000000ull);
  EXPECT_TRUE(total_less(-0.0, 0.0));
  EXPECT_FALSE(total_less(0.0, -0.0));
  EXPECT_TRUE(total_less(-1.0, -0.5));
  // NaN sorts after ordinary numbers.
  EXPECT_TRUE(total_less(1.0, std::numeric_limits<double>::quiet_NaN()));
}

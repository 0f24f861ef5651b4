#include <gtest/gtest.h>

#include "options.hpp"

using namespace tessark;

TEST(OptionsDefaults, AreTheBuiltInValues) {
  const PolygonizerOptions o = PolygonizerOptions::defaults();
  EXPECT_FALSE(o.node_input);
  EXPECT_EQ(o.snap_grid_size, 1e-10);
  EXPECT_EQ(o.pre_snap_tolerance, 0.0);
  EXPECT_FALSE(o.extract_only_polygonal);
  EXPECT_EQ(o.snap_strategy, SnapStrategy::Grid);
  EXPECT_EQ(o.noding.backend, NodingBackend::Snap);
  EXPECT_EQ(o.containment.touch_policy, TouchPolicy::AllowPointTouchDisallowEdgeShare);
  EXPECT_TRUE(o.determinism.canonical_sort);
  EXPECT_TRUE(o.determinism.canonical_ring_rotation);
  EXPECT_TRUE(o.determinism.stable_tie_breaks);
  EXPECT_FALSE(o.diagnostics.enabled);
  EXPECT_FALSE(o.diagnostics.report_mode);
  EXPECT_FALSE(o.provenance.enabled);
  EXPECT_FALSE(o.provenance.include_boundary_line_ids);
  EXPECT_FALSE(o.input_profile_id.has_value());
}

TEST(OptionsDefaults, EnumerationsKeepDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(SnapStrategy::Grid), 0);
  EXPECT_EQ(static_cast<int>(SnapStrategy::GeosCompat), 1);
  EXPECT_EQ(static_cast<int>(NodingBackend::Snap), 0);
  EXPECT_EQ(static_cast<int>(NodingBackend::Advanced), 1);
  EXPECT_EQ(static_cast<int>(TouchPolicy::AllowPointTouchDisallowEdgeShare), 0);
  EXPECT_EQ(static_cast<int>(TouchPolicy::TreatAnyTouchAsDisjoint), 1);
  EXPECT_EQ(static_cast<int>(TouchPolicy::AllowEdgeShare), 2);
}

TEST(JsonErrorText, AppendsLineAndColumn) {
  EXPECT_EQ((JsonError{"missing field `node_input`", 2, 1}).to_string(),
            "missing field `node_input` at line 2 column 1");
}

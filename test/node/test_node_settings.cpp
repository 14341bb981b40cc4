// The node's members become the plain settings of the units it calls: each member, set to a
// value other than its default, arrives in its field.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "node/node_settings.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::HistoryViewSettings;
using tarvic_ns::MeshStoreSettings;
using tarvic_ns::SolveSettings;
using tarvic_ns::ProjectionSettings;
using tarvic_ns::TarvicNode;

// Changes a TarvicNode member, has an adapter build a settings record from that node, and looks
// for the new value in the record. Each of the four adapters has a table of rows, where a row
// pairs a setter with a check on the record. The check must fail on the settings of an untouched
// node and pass after the setter has run; the first half shows that the value is not simply the
// default. The global environment registered here is set up by GoogleTest before the first test
// runs, and GoogleTest owns and deletes it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Gives a node on default options, new for every call, so a change made by one row cannot reach
// the next.
std::shared_ptr<TarvicNode> makeNode()
{
  // Lives until the return value has been built, so it spans the node's construction; what the
  // node logs later is outside it.
  tarvic_test::LogCapture quiet;
  return std::make_shared<TarvicNode>(rclcpp::NodeOptions());
}

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

struct MeshStoreCase
{
  // Label for the failure trace only.
  const char * member;
  /// Gives the member a value the node does not start with.
  std::function<void(TarvicNode &)> set;
  /// Whether the settings carry that value.
  std::function<bool(const MeshStoreSettings &, const TarvicNode &)> carried;
};

// The check of a row also receives the node, because the register row has to compare an address
// inside it.
TEST(NodeSettings, MeshStoreSettingsCarryEveryMember)
{
  const std::vector<MeshStoreCase> cases = {
    {"map_dir", [](TarvicNode & n) {n.map_dir = "/maps/elsewhere";},
      [](const MeshStoreSettings & s, const TarvicNode &) {return s.map_dir == "/maps/elsewhere";}},
    {"pnt_register", [](TarvicNode & n) {n.pnt_register = json{{"open", {{"seat", {{"pcd", json::array()}}}}}};},
      [](const MeshStoreSettings & s, const TarvicNode & n) {
        // The address alone would prove nothing new, since it can match before the setter runs;
        // the "open" entry is what makes the check fail on an untouched node. The order matters
        // too: `contains` guards the `at` that follows, which would throw on a missing key.
        return s.pnt_register == &n.pnt_register && s.pnt_register->contains("open") &&
          s.pnt_register->at("open").contains("seat");
      }},
    {"mesh_body_part_alias", [](TarvicNode & n) {n.mesh_body_part_alias = json{{"bodyupper", "rim_mesh"}};},
      [](const MeshStoreSettings & s, const TarvicNode &) {
        // Compares the whole object, so an entry left over from the defaults would fail the row as
        // well.
        return s.mesh_body_part_alias == json{{"bodyupper", "rim_mesh"}};
      }},
    {"default_build_strategy", [](TarvicNode & n) {
        // The five fields travel as one record and are set together. The three lengths, 0.011,
        // 0.012 and 0.013, differ from one another, so an adapter that swapped two of them would
        // fail.
        n.default_build_strategy.type = tarvic_ns::BuildStrategyType::vertical_column;
        n.default_build_strategy.radius = 0.011;
        n.default_build_strategy.cylinder_radius = 0.012;
        n.default_build_strategy.axis_length = 0.013;
        n.default_build_strategy.enable_swept_segments = false;
      },
      [](const MeshStoreSettings & s, const TarvicNode &) {
        const tarvic_ns::BuildStrategyConfig & b = s.default_build_strategy;
        // Exact equality of doubles holds here because the value is copied, not computed. A detour
        // through float would change 0.011 and fail the row.
        return b.type == tarvic_ns::BuildStrategyType::vertical_column && b.radius == 0.011 &&
          b.cylinder_radius == 0.012 && b.axis_length == 0.013 && !b.enable_swept_segments;
      }},
    {"remove_outliers", [](TarvicNode & n) {n.remove_outliers = false;},
      [](const MeshStoreSettings & s, const TarvicNode &) {return !s.remove_outliers;}},
    {"downsample", [](TarvicNode & n) {n.downsample = false;},
      [](const MeshStoreSettings & s, const TarvicNode &) {return !s.downsample;}},
    {"voxel_size", [](TarvicNode & n) {n.voxel_size = 0.0025;},
      [](const MeshStoreSettings & s, const TarvicNode &) {return s.voxel_size == 0.0025;}},
    {"max_cache_size", [](TarvicNode & n) {n.max_cache_size = 17;},
      [](const MeshStoreSettings & s, const TarvicNode &) {return s.max_cache_size == 17U;}},
  };
  for (const MeshStoreCase & c : cases) {
    // All rows share the same two expectations, so without this label a failure would not say
    // which member it concerns.
    SCOPED_TRACE(c.member);
    auto node = makeNode();
    // The value is new to the node, so only the adapter can have put it there.
    EXPECT_FALSE(c.carried(tarvic_ns::meshStoreSettingsOf(*node), *node));
    // The settings are built again after this step: most fields are copies, and a record taken
    // earlier would not show the change.
    c.set(*node);
    EXPECT_TRUE(c.carried(tarvic_ns::meshStoreSettingsOf(*node), *node));
  }
}

TEST(NodeSettings, MeshStoreSettingsLogOnTheNodesLogger)
{
  auto node = makeNode();
  const MeshStoreSettings settings = tarvic_ns::meshStoreSettingsOf(*node);
  // The first expectation ties the settings to the node's own logger, the second fixes the name
  // itself, so renaming the node fails here even if both sides still agree.
  EXPECT_EQ(settings.logger_name, std::string(node->get_logger().get_name()));
  EXPECT_EQ(settings.logger_name, "tarvic_node");
}

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

struct SolveMember
{
  // Becomes the last part of the test's name through the generator at the end of the table, so it
  // must be unique among the rows and hold only letters, digits and underscores.
  const char * name;
  std::function<void(TarvicNode &)> set;
  // Reports a mismatch by throwing instead of through an EXPECT macro. The same check is run once
  // where it must pass and once where it must fail, and a failed EXPECT in the second run would
  // fail the test.
  std::function<void(const TarvicNode &, const SolveSettings &)> check;
  /// Lent rather than copied: settings taken before the change see it too.
  bool lent = false;
};

// GoogleTest builds a new fixture for each row, so each row has its own directory and its own
// node.
class SolveSettingsOfTest : public ::testing::TestWithParam<SolveMember>
{
protected:
  void SetUp() override
  {
    // Points map_dir at the fixture's temporary directory, so the node does not depend on a map
    // directory of the machine.
    node = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("map_dir", tmp.path().string())}));
  }

  // Declared before the node on purpose of order: members are destroyed in reverse, so the node is
  // gone before its directory is.
  tarvic_test::TempDir tmp;
  std::shared_ptr<TarvicNode> node;
};

TEST_P(SolveSettingsOfTest, CarriesTheMemberIntoItsField)
{
  const SolveMember & c = GetParam();
  // Must be taken before the setter runs. It keeps the untouched values to compare against; taken
  // later, it would equal `settings` and the last expectation could not throw.
  const SolveSettings defaults = tarvic_ns::solveSettingsOf(*node);
  c.set(*node);
  const SolveSettings settings = tarvic_ns::solveSettingsOf(*node);
  // A mismatch throws out of the test body, which GoogleTest reports as a failure of this row.
  c.check(*node, settings);
  // The value set differs from what an untouched node gives, so a field left at its default fails.
  if (!c.lent) {
    // The node already holds the new value while `defaults` holds the old one. With
    // dirt_bbox_x_scale set to 1.5, the check compares 1.5 with the starting scale and must throw;
    // if the starting scale were 1.5 too, the row would prove nothing. A lent member is left out,
    // because `defaults` points at the changed table and the check would pass.
    EXPECT_ANY_THROW(c.check(*node, defaults)) << "the row sets its member to its default";
  }
}

/// Checks that throw on a mismatch, so that a row can also prove its value is not the default.
void same(bool equal, const char * what)
{
  if (!equal) {
    throw std::runtime_error(what);
  }
}

/// `Owner` is the node or the configuration record it inherits the member from.
template <typename T, typename Owner>
std::function<void(const TarvicNode &, const SolveSettings &)> field(T Owner::*member, T SolveSettings::*into)
{
  // Both pointers to members are captured by value, since the returned function outlives this
  // call. The shared type T makes a row whose member and field differ in type fail to compile, so
  // no silent conversion can hide between them. The comparison needs `==` on T, which for a map
  // covers all its entries.
  return [member, into](const TarvicNode & node, const SolveSettings & settings) {
      same(node.*member == settings.*into, "field differs from its member");
    };
}

// Rows that only need equality use `field`; the others spell out what they look at. A new member
// of the solve settings needs a row of its own here, as nothing derives the rows from the record.
INSTANTIATE_TEST_SUITE_P(Members, SolveSettingsOfTest, ::testing::Values(
  SolveMember{"dirt_bbox_bounding", [](TarvicNode & n) {n.dirt_bbox_bounding = 0.02;},
    field(&TarvicNode::dirt_bbox_bounding, &SolveSettings::dirt_bbox_bounding)},
  SolveMember{"dirt_bbox_x_scale", [](TarvicNode & n) {n.dirt_bbox_x_scale = 1.5;},
    field(&TarvicNode::dirt_bbox_x_scale, &SolveSettings::dirt_bbox_x_scale)},
  SolveMember{"dirt_bbox_y_scale", [](TarvicNode & n) {n.dirt_bbox_y_scale = 2.5;},
    field(&TarvicNode::dirt_bbox_y_scale, &SolveSettings::dirt_bbox_y_scale)},
  SolveMember{"dirt_bbox_z_scale", [](TarvicNode & n) {n.dirt_bbox_z_scale = 3.5;},
    field(&TarvicNode::dirt_bbox_z_scale, &SolveSettings::dirt_bbox_z_scale)},
  SolveMember{"heavy_dirt_area_threshold", [](TarvicNode & n) {n.heavy_dirt_area_threshold = 4.0;},
    field(&TarvicNode::heavy_dirt_area_threshold, &SolveSettings::heavy_dirt_area_threshold)},
  SolveMember{"pollution_levels_enabled", [](TarvicNode & n) {n.pollution_levels_enabled = true;},
    field(&TarvicNode::pollution_levels_enabled, &SolveSettings::pollution_levels_enabled)},
  SolveMember{"pollution_levels",
    [](TarvicNode & n) {n.pollution_levels = {tarvic_ns::PollutionAreaLevel{"light", "轻度", 1, {3}, 0.5}};},
    [](const TarvicNode &, const SolveSettings & s) {
      // The size is tested first, so indexing element 0 is reached only when there is one. An
      // untouched node must fail at least one of the three conditions.
      same(s.pollution_levels.size() == 1 && s.pollution_levels[0].key == "light" &&
        s.pollution_levels[0].area_threshold_m2 == 0.5, "pollution_levels");
    }},
  SolveMember{"class_pollution_level", [](TarvicNode & n) {n.class_pollution_level = {{3, 0}, {9, 2}};},
    field(&TarvicNode::class_pollution_level, &SolveSettings::class_pollution_level)},
  SolveMember{"spot_clean_categories",
    [](TarvicNode & n) {n.spot_clean_categories = {{"3", tarvic_ns::SpotCleanCategory{3, "3", "尿渍"}}};},
    [](const TarvicNode &, const SolveSettings & s) {
      // `count` comes before `at`, so a missing key ends as a plain mismatch with this row's
      // message.
      same(s.spot_clean_categories.size() == 1 && s.spot_clean_categories.count("3") == 1 &&
        s.spot_clean_categories.at("3").name == "尿渍", "spot_clean_categories");
    }},
  SolveMember{"pnt_register", [](TarvicNode & n) {n.pnt_register = {{"open", {{"bodyupper", json::object()}}}};},
    [](const TarvicNode & n, const SolveSettings & s) {
      // Lent, not copied: the settings see the node's own table.
      same(s.pnt_register != nullptr && s.pnt_register == &n.pnt_register && *s.pnt_register ==
        json({{"open", {{"bodyupper", json::object()}}}}), "pnt_register");
    }, true}),
  [](const ::testing::TestParamInfo<SolveMember> & info) { return std::string(info.param.name); });

TEST(SolveSettingsOf, LogsUnderTheNodesName)
{
  // Outlives the node, being declared first.
  tarvic_test::TempDir tmp;
  const auto node = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(
    {rclcpp::Parameter("map_dir", tmp.path().string())}));
  EXPECT_EQ(tarvic_ns::solveSettingsOf(*node).logger_name, std::string(node->get_logger().get_name()));
  EXPECT_EQ(tarvic_ns::solveSettingsOf(*node).logger_name, "tarvic_node");
}

// ---------------------------------------------------------------------------------------------
// Dirt projection
// ---------------------------------------------------------------------------------------------

struct ProjectionCase
{
  // Used only as a trace label, so dots, spaces and brackets are allowed, unlike in the names of
  // the solve rows.
  const char * member;
  std::function<void(TarvicNode &)> set;
  std::function<bool(const ProjectionSettings &)> carried;
};

/// Replaces the node's history store by one on `dir` whose filter is on, with `match_mode`.
void useFilteringHistory(TarvicNode & n, const std::string & dir, int32_t match_mode)
{
  // The configuration has to be complete before the store is built from it two lines below. The
  // new store is constructed before the assignment releases the old one.
  n.stain_history_cfg.filter_enabled = true;
  // The rows below use 2, for which contours are expected, and 0, for which they are not.
  n.stain_history_cfg.match_mode = match_mode;
  n.stain_history = std::make_unique<tarvic_ns::StainHistoryManager>(dir, n.stain_history_cfg, n.get_logger());
}

TEST(NodeSettings, ProjectionSettingsCarryEveryMember)
{
  // Declared ahead of the rows and the nodes, so the directory outlasts every store opened on it.
  // The history rows capture `history_dir` by reference, which holds because they run inside this
  // test.
  tarvic_test::TempDir dir;
  const std::string history_dir = dir.path().string();
  const std::vector<ProjectionCase> cases = {
    {"outlier_filter.enabled", [](TarvicNode & n) {n.outlier_filter.enabled = true;},
      [](const ProjectionSettings & s) {return s.enabled;}},
    {"outlier_filter.method", [](TarvicNode & n) {n.outlier_filter.method = "kdtree";},
      [](const ProjectionSettings & s) {return s.method == "kdtree";}},
    {"outlier_filter.cluster_tolerance_m", [](TarvicNode & n) {n.outlier_filter.cluster_tolerance_m = 0.031;},
      [](const ProjectionSettings & s) {return s.cluster_tolerance_m == 0.031;}},
    {"outlier_filter.depth_connected_min_jump_m", [](TarvicNode & n) {n.outlier_filter.depth_connected_min_jump_m = 0.032;},
      [](const ProjectionSettings & s) {return s.depth_connected_min_jump_m == 0.032;}},
    {"outlier_filter.depth_connected_depth_ratio", [](TarvicNode & n) {n.outlier_filter.depth_connected_depth_ratio = 0.5;},
      [](const ProjectionSettings & s) {return s.depth_connected_depth_ratio == 0.5;}},
    {"outlier_filter.min_input_points", [](TarvicNode & n) {n.outlier_filter.min_input_points = 41;},
      [](const ProjectionSettings & s) {return s.min_input_points == 41;}},
    {"outlier_filter.min_cluster_points", [](TarvicNode & n) {n.outlier_filter.min_cluster_points = 42;},
      [](const ProjectionSettings & s) {return s.min_cluster_points == 42;}},
    {"outlier_filter.min_keep_ratio", [](TarvicNode & n) {n.outlier_filter.min_keep_ratio = 0.75;},
      [](const ProjectionSettings & s) {return s.min_keep_ratio == 0.75;}},
    {"outlier_filter.fallback_to_original_on_invalid",
      [](TarvicNode & n) {n.outlier_filter.fallback_to_original_on_invalid = false;},
      [](const ProjectionSettings & s) {return !s.fallback_to_original_on_invalid;}},
    {"spot_clean_categories", [](TarvicNode & n) {
        // The expected set is {7, 9}: the ids come from `class_id`, not from the map's key. The
        // key "x" cannot be read as a number, so an adapter that parsed keys would miss 9.
        n.spot_clean_categories["7"].class_id = 7;
        n.spot_clean_categories["x"].class_id = 9;
      },
      [](const ProjectionSettings & s) {return s.default_cls_to_clean == std::set<int32_t>{7, 9};}},
    {"class_severity", [](TarvicNode & n) {n.class_severity = {{3, 2}, {5, 1}};},
      [](const ProjectionSettings & s) {return s.stain_severity_by_class == std::map<int32_t, int32_t>{{3, 2}, {5, 1}};}},
    // The contours are extracted only for a history filter that matches by contour.
    {"stain_history (filtering, 3-D and contour)", [&](TarvicNode & n) {useFilteringHistory(n, history_dir, 2);},
      [](const ProjectionSettings & s) {return s.history_filter_active && s.extract_contours;}},
    {"stain_history (filtering, 3-D only)", [&](TarvicNode & n) {useFilteringHistory(n, history_dir, 0);},
      [](const ProjectionSettings & s) {return s.history_filter_active && !s.extract_contours;}},
    {"bbox_nms_enabled", [](TarvicNode & n) {n.bbox_nms_enabled = true;},
      [](const ProjectionSettings & s) {return s.nms_enabled;}},
    {"bbox_nms_iou_threshold", [](TarvicNode & n) {n.bbox_nms_iou_threshold = 0.45F;},
      [](const ProjectionSettings & s) {return s.nms_iou_threshold == 0.45F;}},
  };
  for (const ProjectionCase & c : cases) {
    SCOPED_TRACE(c.member);
    auto node = makeNode();
    // For the two history rows this says more together than apart. An untouched node may be
    // neither filtering with contours nor filtering without them, so its history filter must be
    // off altogether.
    EXPECT_FALSE(c.carried(tarvic_ns::projectionSettingsOf(*node)));
    c.set(*node);
    EXPECT_TRUE(c.carried(tarvic_ns::projectionSettingsOf(*node)));
  }
}

TEST(NodeSettings, ProjectionSettingsWithoutHistoryStoreHaveNoHistoryFilter)
{
  auto node = makeNode();
  // Mode 2 is the one that asks for contours when a filtering store exists, so a contour flag
  // derived from the mode alone would show up below.
  node->stain_history_cfg.match_mode = 2;
  // Leaves the pointer null. The adapter has to test it before asking the store anything.
  node->stain_history.reset();
  const ProjectionSettings settings = tarvic_ns::projectionSettingsOf(*node);
  EXPECT_FALSE(settings.history_filter_active);
  EXPECT_FALSE(settings.extract_contours);
}

// ---------------------------------------------------------------------------------------------
// Stain-history views
// ---------------------------------------------------------------------------------------------

struct HistoryViewCase
{
  const char * member;
  std::function<void(TarvicNode &)> set;
  std::function<bool(const HistoryViewSettings &)> carried;
};

using Rgba = std::array<int, 4>;

// Covers the fields used for drawing the stain history; the rows work like those of the projection
// table, without a need for the node in the check.
TEST(NodeSettings, HistoryViewSettingsCarryEveryMember)
{
  // Each colour row uses four different numbers, from {1, 2, 3, 4} up to {25, 26, 27, 28}, so
  // swapped channels fail as surely as a swapped colour. The radius is compared with a float
  // literal, because 0.007 as a double is not equal to the float nearest to it.
  const std::vector<HistoryViewCase> cases = {
    {"audit_save_glb", [](TarvicNode & n) {n.audit_save_glb = true;},
      [](const HistoryViewSettings & s) {return s.audit_save_glb;}},
    {"audit_save_html", [](TarvicNode & n) {n.audit_save_html = true;},
      [](const HistoryViewSettings & s) {return s.audit_save_html;}},
    {"viz_save_dir", [](TarvicNode & n) {n.viz_save_dir = "/views/here";},
      [](const HistoryViewSettings & s) {return s.viz_save_dir == "/views/here";}},
    {"body_part_assets", [](TarvicNode & n) {n.body_part_assets = {{"rim", "open/bodyupper"}};},
      [](const HistoryViewSettings & s) {
        // The whole map must match, so an extra entry or a changed path fails the row.
        return s.body_part_assets == std::map<std::string, std::string>{{"rim", "open/bodyupper"}};
      }},
    {"show_filtered_points", [](TarvicNode & n) {n.show_filtered_points = true;},
      [](const HistoryViewSettings & s) {return s.show_filtered_points;}},
    {"filtered_dirt_rgba", [](TarvicNode & n) {n.filtered_dirt_rgba = {1, 2, 3, 4};},
      [](const HistoryViewSettings & s) {return s.filtered_dirt_rgba == Rgba{1, 2, 3, 4};}},
    {"normal_rgba", [](TarvicNode & n) {n.normal_rgba = {5, 6, 7, 8};},
      [](const HistoryViewSettings & s) {return s.normal_rgba == Rgba{5, 6, 7, 8};}},
    {"confirmed_rgba", [](TarvicNode & n) {n.confirmed_rgba = {9, 10, 11, 12};},
      [](const HistoryViewSettings & s) {return s.confirmed_rgba == Rgba{9, 10, 11, 12};}},
    {"matched_normal_rgba", [](TarvicNode & n) {n.matched_normal_rgba = {13, 14, 15, 16};},
      [](const HistoryViewSettings & s) {return s.matched_normal_rgba == Rgba{13, 14, 15, 16};}},
    {"matched_confirmed_rgba", [](TarvicNode & n) {n.matched_confirmed_rgba = {17, 18, 19, 20};},
      [](const HistoryViewSettings & s) {return s.matched_confirmed_rgba == Rgba{17, 18, 19, 20};}},
    {"matched_normal_edge_rgba", [](TarvicNode & n) {n.matched_normal_edge_rgba = {21, 22, 23, 24};},
      [](const HistoryViewSettings & s) {return s.matched_normal_edge_rgba == Rgba{21, 22, 23, 24};}},
    {"matched_confirmed_edge_rgba", [](TarvicNode & n) {n.matched_confirmed_edge_rgba = {25, 26, 27, 28};},
      [](const HistoryViewSettings & s) {return s.matched_confirmed_edge_rgba == Rgba{25, 26, 27, 28};}},
    {"matched_edge_radius_m", [](TarvicNode & n) {n.matched_edge_radius_m = 0.007F;},
      [](const HistoryViewSettings & s) {return s.matched_edge_radius_m == 0.007F;}},
    {"history_viz_statuses", [](TarvicNode & n) {n.history_viz_statuses = {"normal"};},
      [](const HistoryViewSettings & s) {return s.history_viz_statuses == std::set<std::string>{"normal"};}},
  };
  for (const HistoryViewCase & c : cases) {
    SCOPED_TRACE(c.member);
    // A new node per row also keeps the switches apart: audit_save_glb set by the first row cannot
    // make the audit_save_html row pass.
    auto node = makeNode();
    EXPECT_FALSE(c.carried(tarvic_ns::historyViewSettingsOf(*node)));
    c.set(*node);
    // Builds the settings a second time, from the changed node; the record checked before the
    // setter was a temporary and is already gone.
    EXPECT_TRUE(c.carried(tarvic_ns::historyViewSettingsOf(*node)));
  }
}

}  // namespace

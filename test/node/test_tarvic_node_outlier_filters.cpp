// The node's outlier-filter members: the projection's outcome tables run with settings read from
// a spot configuration, the warning on the node's logger, and stable voxel ties.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/outlier_filter_cases.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

using tarvic_ns::DirtCloudMeta;
using tarvic_ns::DirtOutlierFilterStats;
using tarvic_ns::DirtYoloProjectionSettingsShared;
using tarvic_ns::TarvicNode;

// Runs at static initialization, ahead of the tests that create nodes; gtest takes ownership of
// the environment.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// A node whose spot configuration holds the nine outlier-filter settings of `settings`.
std::shared_ptr<TarvicNode> nodeWithFilter(const tarvic_test::TempDir & dir, const DirtYoloProjectionSettingsShared & settings)
{
  const nlohmann::json block = {{"enabled", settings.enabled}, {"method", settings.method},
    {"cluster_tolerance_m", settings.cluster_tolerance_m},
    {"depth_connected_min_jump_m", settings.depth_connected_min_jump_m},
    {"depth_connected_depth_ratio", settings.depth_connected_depth_ratio},
    {"min_input_points", settings.min_input_points}, {"min_cluster_points", settings.min_cluster_points},
    {"min_keep_ratio", settings.min_keep_ratio},
    {"fallback_to_original_on_invalid", settings.fallback_to_original_on_invalid}};
  const std::string path = dir.file("spot_config.yaml");
  // JSON text is YAML.
  tarvic_test::writeTextFile(path, nlohmann::json{{"dirt_yolo_outlier_filter", block}}.dump());
  // The file is written before the node is made, because the node receives its path as a start-up
  // parameter. `dir` belongs to the caller and has to outlive this call.
  return std::make_shared<TarvicNode>(
    rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("spot_config", path)}));
}

// Compares field by field, so a failure names the value that differs. The case name comes from the
// caller's SCOPED_TRACE.
void expectSameOutcome(const DirtOutlierFilterStats & node, const DirtOutlierFilterStats & projector)
{
  EXPECT_EQ(node.enabled, projector.enabled);
  EXPECT_EQ(node.applied, projector.applied);
  EXPECT_EQ(node.input_count, projector.input_count);
  EXPECT_EQ(node.kept_count, projector.kept_count);
  EXPECT_EQ(node.removed_count, projector.removed_count);
  EXPECT_EQ(node.cluster_count, projector.cluster_count);
  EXPECT_EQ(node.largest_cluster_size, projector.largest_cluster_size);
  EXPECT_EQ(node.method, projector.method);
  EXPECT_EQ(node.reason, projector.reason);
}

// Each case runs twice on the same input: through the node, which has its settings from the
// configuration file, and through the free function, which gets them directly. A setting lost or
// altered on its way through the file can show up as a difference between the two.
TEST(NodeOutlierFilters, PixelFilterOutcomeTableWithTheNodesSettings)
{
  for (const tarvic_test::PixelFilterCase & c : tarvic_test::pixelFilterCases()) {
    SCOPED_TRACE(c.name);
    tarvic_test::TempDir dir;
    const auto node = nodeWithFilter(dir, c.settings);
    const auto context = tarvic_test::contextWithDepth(c.depth);
    DirtCloudMeta meta;
    const auto kept = node->filterDirtPixelsByDepthConnected(context, c.pixels, meta);
    const auto & st = meta.outlier_filter;
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.method, "depth_connected");
    EXPECT_EQ(st.applied, c.applied);
    EXPECT_EQ(st.kept_count, c.kept);
    EXPECT_EQ(st.removed_count, c.removed);
    // A negative count in the table means the case sets no expectation for the number of clusters.
    if (c.clusters >= 0) {
      EXPECT_EQ(st.cluster_count, c.clusters);
    }
    DirtCloudMeta projector_meta;
    // The kept pixels themselves must agree, in the same order, and not just the statistics.
    EXPECT_EQ(kept, tarvic_ns::filterDirtPixelsByDepthConnected(context, c.settings, c.pixels, projector_meta));
    expectSameOutcome(st, projector_meta.outlier_filter);
  }
}

TEST(NodeOutlierFilters, CloudFilterOutcomeTableWithTheNodesSettings)
{
  // The free function takes its logger as an argument, while the node's member supplies its own.
  const rclcpp::Logger logger = rclcpp::get_logger("test_node_outlier_filters");
  for (const tarvic_test::CloudFilterCase & c : tarvic_test::cloudFilterCases()) {
    SCOPED_TRACE(c.name);
    tarvic_test::TempDir dir;
    const auto node = nodeWithFilter(dir, c.settings);
    DirtCloudMeta meta;
    const auto kept = node->filterDirtCloudLargestCluster(c.points, meta);
    const auto & st = meta.outlier_filter;
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.method, c.method);
    EXPECT_EQ(st.applied, c.applied);
    EXPECT_EQ(st.kept_count, c.kept);
    EXPECT_EQ(st.removed_count, c.removed);
    // The returned cloud has to match the reported count; checking the statistics alone would miss
    // a filter that counts correctly but returns other points.
    EXPECT_EQ(static_cast<int>(kept.size()), c.kept);
    if (c.clusters >= 0) {
      EXPECT_EQ(st.cluster_count, c.clusters);
    }
    DirtCloudMeta projector_meta;
    // Called for its statistics; the returned cloud is not compared here.
    tarvic_ns::filterDirtCloudLargestCluster(c.settings, logger, c.points, projector_meta);
    expectSameOutcome(st, projector_meta.outlier_filter);
  }
}

TEST(NodeOutlierFilters, UnknownMethodWarnsOnceOnTheNodesLogger)
{
  tarvic_test::TempDir dir;
  const auto node = nodeWithFilter(dir, tarvic_test::cloudSettings("voxel"));
  // The configuration reader already turns unknown words into "voxel"; set one afterwards.
  node->outlier_filter.method = "octree";
  tarvic_test::LogCapture logs;
  DirtCloudMeta meta;
  // Two groups about 1 m apart, of 8 and 3 points. The larger one must survive, hence the expected
  // size of 8.
  const auto points = tarvic_test::concatPoints(tarvic_test::linePoints(0.0F, 8, 0.005F),
    tarvic_test::linePoints(1.0F, 3, 0.005F));
  EXPECT_EQ(node->filterDirtCloudLargestCluster(points, meta).size(), 8U);
  // The statistics name the method that really ran, not the unknown word that was configured.
  EXPECT_EQ(meta.outlier_filter.method, "voxel");
  int warnings = 0;
  for (const tarvic_test::LogLine & line : logs.lines()) {
    // The whole message is compared, so the count below covers this exact warning: one filter
    // call, one line.
    if (line.message == "Unknown dirt_yolo_outlier_filter.method='octree'; using voxel") {
      EXPECT_EQ(line.severity, RCUTILS_LOG_SEVERITY_WARN);
      EXPECT_EQ(line.logger, node->get_logger().get_name());
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST(NodeOutlierFilters, VoxelTiesAreStableAndCellsKeepInputOrder)
{
  auto settings = tarvic_test::cloudSettings("voxel", 1.0);
  // Keeping 3 of 6 points is a ratio of 0.5; a minimum of 0 makes sure the ratio cannot reject the
  // result and hide the tie.
  settings.min_keep_ratio = 0.0;
  settings.min_cluster_points = 1;
  tarvic_test::TempDir dir;
  const auto node = nodeWithFilter(dir, settings);
  // Two groups of three with the same y and z, the second shifted by 10 along x. Both have equal
  // size, so neither wins on count. Within each group x runs 0.5, 0.1, 0.9, so sorted output would
  // differ from input order.
  const std::vector<tarvic_test::FilterPoint> points{{0.5F, 0.5F, 0.5F}, {0.1F, 0.1F, 0.1F}, {0.9F, 0.2F, 0.3F},
    {10.5F, 0.5F, 0.5F}, {10.1F, 0.1F, 0.1F}, {10.9F, 0.2F, 0.3F}};
  DirtCloudMeta first_meta;
  const auto first = node->filterDirtCloudLargestCluster(points, first_meta);
  ASSERT_EQ(first.size(), 3U);
  EXPECT_EQ(first_meta.outlier_filter.cluster_count, 2);
  // A tie broken by something unstable, such as hash order, could pick the other group on a
  // repeated call.
  for (int run = 0; run < 3; ++run) {
    DirtCloudMeta meta;
    EXPECT_EQ(node->filterDirtCloudLargestCluster(points, meta), first);
  }
  // Either group may win. The x of the first kept point tells which: 0.5 is below 5, so offset 0;
  // 10.5 is not, so offset 3, where the second group starts.
  const std::size_t offset = first[0][0] < 5.0F ? 0 : 3;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i], points[offset + i]);
  }
}

}  // namespace

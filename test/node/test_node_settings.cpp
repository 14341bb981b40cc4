#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "node/node_settings.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::MeshStoreSettings;
using tarvic_ns::TarvicNode;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

std::shared_ptr<TarvicNode> makeNode()
{
  tarvic_test::LogCapture quiet;
  return std::make_shared<TarvicNode>(rclcpp::NodeOptions());
}

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

struct MeshStoreCase
{
  const char * member;
  /// Gives the member a value the node does not start with.
  std::function<void(TarvicNode &)> set;
  /// Whether the settings carry that value.
  std::function<bool(const MeshStoreSettings &, const TarvicNode &)> carried;
};

TEST(NodeSettings, MeshStoreSettingsCarryEveryMember)
{
  const std::vector<MeshStoreCase> cases = {
    {"map_dir", [](TarvicNode & n) {n.map_dir = "/maps/elsewhere";},
      [](const MeshStoreSettings & s, const TarvicNode &) {return s.map_dir == "/maps/elsewhere";}},
    {"pnt_register", [](TarvicNode & n) {n.pnt_register = json{{"open", {{"seat", {{"pcd", json::array()}}}}}};},
      [](const MeshStoreSettings & s, const TarvicNode & n) {
        return s.pnt_register == &n.pnt_register && s.pnt_register->contains("open") &&
          s.pnt_register->at("open").contains("seat");
      }},
    {"mesh_body_part_alias", [](TarvicNode & n) {n.mesh_body_part_alias = json{{"bodyupper", "rim_mesh"}};},
      [](const MeshStoreSettings & s, const TarvicNode &) {
        return s.mesh_body_part_alias == json{{"bodyupper", "rim_mesh"}};
      }},
    {"default_build_strategy", [](TarvicNode & n) {
        n.default_build_strategy.type = tarvic_ns::BuildStrategyType::vertical_column;
        n.default_build_strategy.radius = 0.011;
        n.default_build_strategy.cylinder_radius = 0.012;
        n.default_build_strategy.axis_length = 0.013;
        n.default_build_strategy.enable_swept_segments = false;
      },
      [](const MeshStoreSettings & s, const TarvicNode &) {
        const tarvic_ns::BuildStrategyConfig & b = s.default_build_strategy;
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
    SCOPED_TRACE(c.member);
    auto node = makeNode();
    // The value is new to the node, so only the adapter can have put it there.
    EXPECT_FALSE(c.carried(tarvic_ns::meshStoreSettingsOf(*node), *node));
    c.set(*node);
    EXPECT_TRUE(c.carried(tarvic_ns::meshStoreSettingsOf(*node), *node));
  }
}

TEST(NodeSettings, MeshStoreSettingsLogOnTheNodesLogger)
{
  auto node = makeNode();
  const MeshStoreSettings settings = tarvic_ns::meshStoreSettingsOf(*node);
  EXPECT_EQ(settings.logger_name, std::string(node->get_logger().get_name()));
  EXPECT_EQ(settings.logger_name, "tarvic_node");
}

}  // namespace

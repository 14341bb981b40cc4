/*
 * Checks how a TarvicNode keeps meshes in memory and on disk. One test drives the node's cache by
 * hand at a capacity of one; the fixture tests write meshes for a sample toilet, through a rebuild
 * or the build service, and then inspect the result or look it up. Captured log lines tell a load
 * from disk apart from other outcomes, so the order of clearing the log, calling the node and
 * checking matters.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::MeshQueryResult;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::SampleToilet;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

// Registered during static initialization, so it is in place before the tests run; gtest owns the
// object and deletes it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// The first line containing `text` decides: a later match from the right logger does not count if
// an earlier one came from another. No match gives false.
bool loggedBy(const LogCapture & logs, const std::string & text, const std::string & logger)
{
  for (const auto & line : logs.lines()) {
    if (line.message.find(text) != std::string::npos) {
      return line.logger == logger;
    }
  }
  return false;
}

TEST(NodeMeshCache, NodeCacheOwnsMovedMeshesUnderItsCapacity)
{
  // With room for one mesh, the second distinct key must push the first one out.
  auto node = std::make_shared<tarvic_ns::TarvicNode>(
    rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("max_cache_size", 1)}));
  EXPECT_EQ(node->max_cache_size, 1U);

  tarvic_ns::Tarvic mesh_a;
  mesh_a.vertices.assign(3, Eigen::Vector3d::Zero());
  node->cachePut("/meshes/a", std::move(mesh_a));
  tarvic_ns::Tarvic * cached = node->cacheGet("/meshes/a");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->vertices.size(), 3U);

  tarvic_ns::Tarvic replacement;
  replacement.vertices.assign(5, Eigen::Vector3d::Zero());
  node->cachePut("/meshes/a", std::move(replacement));
  // Putting under an existing key reuses the entry, so the pointer taken earlier stays good and
  // now shows 5 vertices instead of 3.
  EXPECT_EQ(node->cacheGet("/meshes/a"), cached);
  EXPECT_EQ(cached->vertices.size(), 5U);

  LogCapture logs;
  node->cachePut("/meshes/b", tarvic_ns::Tarvic());
  // The eviction ends the life of the entry behind `cached`, so that pointer must not be read from
  // here on.
  EXPECT_EQ(node->cacheGet("/meshes/a"), nullptr);
  EXPECT_NE(node->cacheGet("/meshes/b"), nullptr);
  EXPECT_TRUE(logs.contains("Cache evicting LRU: /meshes/a", kInfo));
  EXPECT_TRUE(loggedBy(logs, "Cache evicting LRU: /meshes/a", node->get_logger().get_name()));
  node->cacheErase("/meshes/b");
  // Erasing an absent key is harmless, and the map and the LRU list must empty together.
  node->cacheErase("/meshes/b");
  EXPECT_TRUE(node->cache_map.empty());
  EXPECT_TRUE(node->cache_lru.empty());
}

class NodeMeshStoreTest : public ::testing::Test
{
protected:
  static TarvicNode::DirtRequestParams query(const std::string & traj_index)
  {
    TarvicNode::DirtRequestParams params;
    params.uuid = "toilet_t1";
    params.toilet_state = "open";
    params.body_part = "bodyupper";
    params.traj_index = traj_index;
    return params;
  }
  std::string meshDir(const std::string & index) const
  {
    return (toilet.meshesDir() / "open" / "bodyupper" / index).string();
  }

  SampleToilet toilet;
  // Captures from fixture construction, so node start-up lines count until a test calls clear().
  LogCapture logs;
};

TEST_F(NodeMeshStoreTest, RebuildUsesTheNodesLayoutLoggerAndBuildScenes)
{
  auto node = toilet.makeNode(toilet.map().spot_config.string());
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "2", "");
  EXPECT_EQ(entry.at("tool_id"), 1);
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  EXPECT_EQ(entry.at("trajs").at("2").at("abs_path"), meshDir("2"));
  // The node's registered build scene is written beside the mesh.
  EXPECT_TRUE(fs::is_regular_file(fs::path(meshDir("2")) / "viz_smesh.glb"));
  EXPECT_TRUE(loggedBy(logs, "Built 1 mesh(es) for open/bodyupper", "tarvic_node"));
}

TEST_F(NodeMeshStoreTest, BuildServiceRosterIsFoundByLookupsAndRebuildsDropStaleMeshes)
{
  auto node = toilet.makeNode(toilet.map().spot_config.string());
  ASSERT_TRUE(json::parse(tarvic_test::callBuild(*node, R"({"uuid": "toilet_t1"})")).at("success").get<bool>());
  // Drops the build's own lines, so the "Rebuilding" check below speaks for the lookup alone.
  logs.clear();
  const MeshQueryResult first = node->resolveMeshForDirtQuery(query("2"));
  ASSERT_NE(first.mesh, nullptr);
  EXPECT_FALSE(logs.contains("Rebuilding"));
  EXPECT_TRUE(logs.contains("Loading mesh into cache: " + meshDir("2"), kInfo));
  EXPECT_TRUE(loggedBy(logs, "Using cached mesh: " + meshDir("2"), "tarvic_node"));
  // The query hands out the cache's own entry, not a copy.
  EXPECT_EQ(node->cacheGet(meshDir("2")), first.mesh);

  // A second build replaces the mesh on disk and drops the cached copy.
  ASSERT_TRUE(json::parse(tarvic_test::callBuild(*node, R"({"uuid": "toilet_t1"})")).at("success").get<bool>());
  // If the old entry survived the build, lookups would go on serving the replaced mesh.
  // `first.mesh` is stale from here.
  EXPECT_EQ(node->cacheGet(meshDir("2")), nullptr);
  logs.clear();
  ASSERT_NE(node->resolveMeshForDirtQuery(query("2")).mesh, nullptr);
  EXPECT_TRUE(logs.contains("Loading mesh into cache: " + meshDir("2"), kInfo));
}

}  // namespace

#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "tarvic/store/mesh_rebuild.hpp"
#include "tarvic_common.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::MeshRebuildHooks;
using tarvic_ns::MeshRebuildRequest;
using tarvic_test::LogCapture;
using tarvic_test::SampleToilet;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The rim top of the sample toilet, rebuilt through the store's settings only.
class MeshRebuildTest : public ::testing::Test
{
protected:
  MeshRebuildRequest request(const std::string & filter = "") const
  {
    return MeshRebuildRequest{toilet.uuid(), "open", "bodyupper", "", filter, ""};
  }
  std::string meshDir(const std::string & index) const
  {
    return (toilet.meshesDir() / "open" / "bodyupper" / index).string();
  }

  SampleToilet toilet;
  tarvic_ns::SpotConfigSettings spot = tarvic_test::readSpotConfig(toilet.map().spot_config.string());
  tarvic_ns::MeshStoreSettings settings = tarvic_test::meshStoreSettingsFor(spot, toilet.map().map_dir);
  LogCapture logs;
};

TEST_F(MeshRebuildTest, KeepGoingIsAskedBetweenMeshesAndStopsWithTheMeshesBuiltSoFar)
{
  int asked = 0;
  MeshRebuildHooks hooks;
  hooks.keep_going = [&asked]() {return ++asked < 2;};
  try {
    tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request());
    FAIL() << "the build went on after keep_going said no";
  } catch (const tarvic_ns::BuildInterrupted & interrupted) {
    // Asked before the second and the third mesh, never before the first.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(interrupted.built_trajs.size(), 2U) << interrupted.built_trajs.dump();
  }
  EXPECT_TRUE(logs.contains("Shutdown requested: stopping the build of open/bodyupper before traj index", kWarn));

  // One trajectory never asks: a dirt query's rebuild always finishes.
  hooks.keep_going = []() {return false;};
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request("2")).at("trajs").size(), 1U);
}

TEST_F(MeshRebuildTest, ScenesAreRenderedForEverySavedMeshAndTheirFailureOnlyWarns)
{
  std::vector<std::string> rendered;
  MeshRebuildHooks hooks;
  hooks.render_scenes = [&rendered](tarvic_ns::Tarvic & mesh, const fs::path & mesh_dir,
    const std::map<std::string, std::set<int>> & block_map) {
      rendered.push_back(mesh_dir.string());
      EXPECT_FALSE(mesh.faces.empty());
      EXPECT_TRUE(fs::is_regular_file(mesh_dir / "mesh.json")) << "rendered before the mesh was saved";
      EXPECT_TRUE(block_map.count("outer") == 1 && block_map.count("inner") == 1);
      throw std::runtime_error("no renderer");
    };
  const json entry = tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request("2"));
  EXPECT_EQ(rendered, std::vector<std::string>{meshDir("2")});
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  EXPECT_EQ(entry.at("trajs").at("2").at("rel_path"), "open/bodyupper/2");
  EXPECT_TRUE(logs.contains("Scenes of " + meshDir("2") + " not rendered: no renderer", kWarn));
}

TEST_F(MeshRebuildTest, WithoutALayoutNothingIsBuilt)
{
  settings.pnt_register = nullptr;
  const json empty{{"pcd", json::array()}, {"tool_id", 0}, {"trajs", json::object()}};
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, request()), empty);
  EXPECT_TRUE(logs.contains("No PnT_register layout entry for open/bodyupper; no mesh can be built", kWarn));
  EXPECT_FALSE(fs::exists(toilet.meshesDir()));
}

TEST_F(MeshRebuildTest, MapDirOfTheRequestWinsOverTheSettings)
{
  settings.map_dir = toilet.tmp().path() / "no_such_map";
  MeshRebuildRequest in_sample = request("2");
  in_sample.map_dir = toilet.map().map_dir.string();
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, in_sample).at("trajs").size(), 1U);
  EXPECT_TRUE(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, request("2")).at("trajs").empty());
}

}  // namespace

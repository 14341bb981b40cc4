#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::Tarvic;
using tarvic_test::LogCapture;
using tarvic_test::SampleToilet;
using tarvic_test::writeTextFile;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

const char * const kUpperPcds = "      pcd: [task_bodyupper.pcd, task_bodyupperinner.pcd]\n";

Tarvic loadMesh(const json & entry, const std::string & index)
{
  return Tarvic::load(entry.at("trajs").at(index).at("abs_path").get<std::string>(), rclcpp::get_logger("test"));
}

double meanZ(const std::vector<Eigen::Vector3d> & path)
{
  double sum = 0.0;
  for (const auto & p : path) {
    sum += p.z();
  }
  return path.empty() ? NAN : sum / static_cast<double>(path.size());
}

// Rim top height of the sample at band position t (see tools/sample_map.cpp).
double rimZ(double t)
{
  return 0.008 * std::sin(3.14159265358979323846 * t);
}

class RebuildTest : public ::testing::Test
{
protected:
  SampleToilet toilet;
  LogCapture logs;
};

TEST_F(RebuildTest, WithoutBlockNamesEveryPoseGoesIntoOnePathWithTheDefaultStrategy)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("plain.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n      tool_id: 4\n" + std::string(kUpperPcds) +
    "mesh_params:\n  default_capsule_radius: 0.03\n"));
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");

  EXPECT_EQ(entry.at("tool_id"), 4);
  EXPECT_EQ(entry.at("pcd"), json({"task_bodyupper.pcd", "task_bodyupperinner.pcd"}));
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  const Tarvic mesh = loadMesh(entry, "1");
  ASSERT_EQ(mesh.trajectories.size(), 1U);
  // Two rings and the lip of 8 poses, plus the approach pose: none is dropped.
  EXPECT_EQ(mesh.trajectories[0].size(), 25U);
  EXPECT_EQ(mesh.block_name.back(), "approach");
  EXPECT_EQ(mesh.orig_idx.front(), 0);
  EXPECT_EQ(mesh.orig_idx.back(), 24);
  EXPECT_DOUBLE_EQ(mesh.build_strategy.radius, 0.03);
  // The outer ring is offset by the default 0.05 along the tool axis onto 1 cm above the rim.
  std::vector<Eigen::Vector3d> outer(mesh.trajectories[0].begin(), mesh.trajectories[0].begin() + 8);
  EXPECT_NEAR(meanZ(outer), rimZ(0.8) + 0.01, 1e-4);
  EXPECT_FALSE(logs.contains("pattern["));
  EXPECT_TRUE(logs.contains("[build_timing][traj_index=1] total=", kInfo));
  EXPECT_TRUE(logs.contains("default_strategy=capsule", kInfo));
  EXPECT_TRUE(logs.contains("Built 1 mesh(es) for open/bodyupper", kInfo));
}

TEST_F(RebuildTest, BlockPatternsSplitPathsWithGroupOffsetsAndOwnStrategies)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("patterns.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n      tool_id: 1\n" + std::string(kUpperPcds) +
    "      block_names:\n"
    "        - {pattern: outer, offset_dist: 0.05}\n"
    "        - {pattern: middle}\n"
    "        - pattern: inner\n"
    "          offset_dist: 0.02\n"
    "          build_strategy: {type: vertical_column, cylinder_radius: 0.03, axis_length: 0.05}\n"
    "      block_groups:\n"
    "        - {group_name: outer, patterns: [outer]}\n"
    "        - {group_name: middle, patterns: [middle]}\n"
    "        - {group_name: later, patterns: [middle]}\n"
    "      outer_offset_dist: 0.03\n"
    "      middle_offset_dist: 0.01\n"
    "      later_offset_dist: 0.02\n"));
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  ASSERT_EQ(entry.at("trajs").size(), 3U);

  const Tarvic mesh = loadMesh(entry, "1");
  ASSERT_EQ(mesh.trajectories.size(), 3U);  // pattern order; the approach pose is dropped
  EXPECT_EQ(mesh.trajectories[0].size(), 8U);
  EXPECT_EQ(mesh.trajectories[1].size(), 8U);
  EXPECT_EQ(mesh.trajectories[2].size(), 8U);
  EXPECT_EQ(mesh.block_name.front(), "outer");
  EXPECT_EQ(mesh.block_name.back(), "inner");
  // outer keeps its own 0.05 although a group names it; middle takes the later group's 0.02.
  EXPECT_NEAR(meanZ(mesh.trajectories[0]), rimZ(0.8) + 0.01, 1e-4);
  EXPECT_NEAR(meanZ(mesh.trajectories[1]), rimZ(0.45) + 0.04, 1e-4);
  ASSERT_EQ(mesh.traj_build_strategies.size(), 3U);
  EXPECT_EQ(mesh.traj_build_strategies[0].type, tarvic_ns::BuildStrategyType::capsule);
  EXPECT_EQ(mesh.traj_build_strategies[2].type, tarvic_ns::BuildStrategyType::vertical_column);
  EXPECT_DOUBLE_EQ(mesh.traj_build_strategies[2].cylinder_radius, 0.03);

  // The lip poses were placed against the rim by the XY ray cast over the body part's clouds.
  EXPECT_TRUE(logs.contains("inner XY raycast: loaded 1500 points from 2 PCD file(s)", kInfo));
  EXPECT_TRUE(logs.contains(
    "  pattern[2]=\"inner\" strategy=vertical_column cylinder_radius=0.030 axis_length=0.050 "
    "enable_swept_segments=true pts=8", kInfo));
  EXPECT_TRUE(logs.contains("  pattern[1]=\"middle\" strategy=capsule radius=0.040 enable_swept_segments=true pts=8",
    kInfo));

  // The third recorded trajectory has no lip poses: its mesh has two trajectories.
  EXPECT_EQ(loadMesh(entry, "3").trajectories.size(), 2U);
}

TEST_F(RebuildTest, BuiltInLayoutWithPlainStringPatternsBuildsMeshes)
{
  // No spot configuration: the built-in layout gives its block patterns as plain strings.
  auto node = toilet.makeNode("");
  ASSERT_TRUE(node->pnt_register.at("open").at("bodyinside").at("block_names").at(0).is_string());

  // Whole-string matches only: layer_3 and layer_12 are kept, layer_3b and xlayer_3 dropped.
  writeTextFile((toilet.trajDir("open", "bodyinside") / "path-5.yaml").string(),
    "pose_info:\n"
    "  - {index: 10, block_name: layer_3, end_pose: [0.05, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 11, block_name: layer_3b, end_pose: [0.06, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 12, block_name: xlayer_3, end_pose: [0.07, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 13, block_name: layer_12, end_pose: [0.08, 0.0, -0.1, 0, 0, 0, 1]}\n");
  writeTextFile((toilet.trajDir("open", "bodyinside") / "recommend_poses.yaml").string(),
    "- {file: path-1.yaml}\n- {file: path-5.yaml}\n");

  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyinside", "", "", "");
  ASSERT_EQ(entry.at("trajs").size(), 2U) << entry.dump();
  EXPECT_EQ(entry.at("tool_id"), 3);
  const Tarvic mesh = loadMesh(entry, "5");
  ASSERT_EQ(mesh.trajectories.size(), 1U);
  EXPECT_EQ(mesh.block_name, (std::vector<std::string>{"layer_3", "layer_12"}));
  EXPECT_EQ(mesh.orig_idx, (std::vector<int>{10, 13}));
  // The flange axis of an identity pose is +z: the default 0.05 offset lifts the point.
  EXPECT_NEAR(mesh.trajectories[0][0].z(), -0.05, 1e-9);
}

TEST_F(RebuildTest, AliasFilesMeshesUnderTheMeshBodyPartAndReadsTheRequestedTrajectories)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("alias.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds) +
    "mesh_body_part_alias: {bodyupper: bodyinside}\n"));
  const fs::path save = toilet.tmp().path() / "saved";
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", save.string(), "2", "");
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  const json & location = entry.at("trajs").at("2");
  EXPECT_EQ(location.at("abs_path"), (save / "open" / "bodyinside" / "2").string());
  EXPECT_EQ(location.at("rel_path"), "open/bodyinside/2");
  EXPECT_EQ(entry.at("tool_id"), 0);
  EXPECT_TRUE(fs::is_regular_file(save / "open" / "bodyinside" / "2" / "mesh.json"));
  EXPECT_TRUE(logs.contains("Processing traj file: " + (toilet.trajDir("open", "bodyupper") / "path-2.yaml").string() +
    " (index=2 tool_type=sponge cost=1.500)", kInfo));
  // Only the filtered index was built.
  EXPECT_FALSE(logs.contains("path-1.yaml"));
}

TEST_F(RebuildTest, MissingInputsEndEarlyWithTheAvailableClouds)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n      tool_id: 2\n" + std::string(kUpperPcds)));
  fs::remove(toilet.pcdPath("open", "task_bodyupperinner.pcd"));
  json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");
  EXPECT_EQ(entry.at("pcd"), json({"task_bodyupper.pcd"}));
  EXPECT_EQ(entry.at("trajs").size(), 1U);
  EXPECT_TRUE(logs.contains("Skipping missing PCD: " + toilet.pcdPath("open", "task_bodyupperinner.pcd").string(), kInfo));

  // Without the traj directory nothing is built, but the clouds are reported.
  const fs::path traj_dir = toilet.trajDir("open", "bodyupper");
  fs::rename(traj_dir, toilet.tmp().path() / "moved_traj");
  entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  EXPECT_EQ(entry, json::parse(R"({"pcd": ["task_bodyupper.pcd"], "tool_id": 2, "trajs": {}})"));
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: traj directory not found: " + traj_dir.string(), kInfo));

  fs::remove(toilet.pcdPath("open", "task_bodyupper.pcd"));
  entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  EXPECT_EQ(entry, json::parse(R"({"pcd": [], "tool_id": 2, "trajs": {}})"));
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: no available PCD inputs under " +
    (toilet.toiletDir() / "pcd" / "open").string(), kInfo));
}

TEST_F(RebuildTest, BadTrajectoryFilesAreSkippedOneByOne)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  const fs::path traj_dir = toilet.trajDir("open", "bodyupper");
  writeTextFile((traj_dir / "path-2.yaml").string(), "{}\n");
  writeTextFile((traj_dir / "path-3.yaml").string(), "pose_info:\n  - {block_name: x, end_pose: [0.1, 0.2]}\n");
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  EXPECT_EQ(entry.at("trajs").size(), 1U);
  EXPECT_TRUE(entry.at("trajs").contains("1"));
  EXPECT_TRUE(logs.contains("Skipping traj file " + (traj_dir / "path-2.yaml").string() +
    ": no valid trajectory points after filtering", kInfo));
  EXPECT_TRUE(logs.contains("Skipping traj file " + (traj_dir / "path-3.yaml").string() + ": ", kWarn));
  EXPECT_TRUE(logs.contains("Built 1 mesh(es) for open/bodyupper", kInfo));

  writeTextFile((traj_dir / "recommend_poses.yaml").string(), "[]\n");
  EXPECT_TRUE(node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "").at("trajs").empty());
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: no valid recommended traj files under " + traj_dir.string(), kWarn));
}

/// An ASCII PCD file of x y z rows.
void writeAsciiPcd(const fs::path & path, const std::vector<std::string> & rows)
{
  std::string text = "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
  text += "WIDTH " + std::to_string(rows.size()) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n";
  text += "POINTS " + std::to_string(rows.size()) + "\nDATA ascii\n";
  for (const std::string & row : rows) {
    text += row + "\n";
  }
  writeTextFile(path.string(), text);
}

TEST_F(RebuildTest, CloudsWithoutASurfaceNeverReplaceAMesh)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  const json good = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");
  const std::size_t good_faces = loadMesh(good, "1").faces.size();
  ASSERT_GT(good_faces, 0U);
  const std::vector<std::vector<std::string>> clouds = {
    {"nan nan nan", "nan nan nan", "nan nan nan", "nan nan nan"},
    {"0.1 0.2 0.3", "0.2 0.1 0.3"},
    {"0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3"},
  };
  for (const auto & rows : clouds) {
    writeAsciiPcd(toilet.pcdPath("open", "task_bodyupper.pcd"), rows);
    writeAsciiPcd(toilet.pcdPath("open", "task_bodyupperinner.pcd"), rows);
    logs.clear();
    const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");
    EXPECT_TRUE(entry.at("trajs").empty()) << rows.front();
    EXPECT_EQ(logs.count("the mesh built from " + toilet.pcdPath("open", "task_bodyupper.pcd").string() + ", " +
      toilet.pcdPath("open", "task_bodyupperinner.pcd").string() + " has no face", kWarn), 1) << rows.front();
    EXPECT_EQ(loadMesh(good, "1").faces.size(), good_faces) << rows.front();
  }
}

TEST_F(RebuildTest, FailingSceneRegistrationStillIndexesTheMesh)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  node->viz_config = json::parse(R"({"tarvic_build": {"outputs": [{"name": "typo", "enabled": 1}]}})");
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");
  ASSERT_TRUE(entry.at("trajs").contains("1")) << entry.dump();
  EXPECT_GT(loadMesh(entry, "1").faces.size(), 0U);
  const std::string mesh_dir = entry.at("trajs").at("1").at("abs_path").get<std::string>();
  EXPECT_EQ(logs.count("Scenes of " + mesh_dir + " not rendered: ", kWarn), 1);
}

TEST_F(RebuildTest, BuildScenesPerBlockStayInsideTheMeshDirectory)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("any_block.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds) + "      block_names: ['.*']\n"));
  node->viz_config = json::parse(R"({"tarvic_build": {
    "default": {"enabled": {"default_value": true}, "show_built_surface": {"default_value": true}},
    "outputs": [{"name": "per_block", "expand_by": "block_name", "file_name_template": "{base_name}_{block_name}.glb"},
                {"name": "whole", "file_name_template": "{base_name}"}]}})");
  // Block names come from recorded files: they must not steer where scenes are written.
  writeTextFile((toilet.trajDir("open", "bodyupper") / "path-4.yaml").string(),
    "pose_info:\n"
    "  - {index: 0, block_name: ../up, end_pose: [0.22, 0.0, 0.06, 1, 0, 0, 0]}\n"
    "  - {index: 1, block_name: a b, end_pose: [0.0, 0.2, 0.06, 1, 0, 0, 0]}\n"
    "  - {index: 2, block_name: a/b, end_pose: [-0.22, 0.0, 0.06, 1, 0, 0, 0]}\n");
  writeTextFile((toilet.trajDir("open", "bodyupper") / "recommend_poses.yaml").string(), "- {file: path-4.yaml}\n");

  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  ASSERT_EQ(entry.at("trajs").size(), 1U) << entry.dump();
  const fs::path mesh_dir = entry.at("trajs").at("4").at("abs_path").get<std::string>();
  std::vector<std::string> scenes;
  for (const auto & item : fs::recursive_directory_iterator(toilet.meshesDir())) {
    if (item.path().extension() == ".glb") {
      EXPECT_EQ(item.path().parent_path(), mesh_dir) << item.path();
      scenes.push_back(item.path().filename().string());
    }
  }
  std::sort(scenes.begin(), scenes.end());
  // "a b" and "a/b" share one block key; every name is one file name inside the mesh directory.
  EXPECT_EQ(scenes, (std::vector<std::string>{"viz_smesh.glb", "viz_smesh____up.glb", "viz_smesh_a_b.glb"}));
}

TEST_F(RebuildTest, PairWithoutLayoutEntryGivesAnEntryWithoutMeshes)
{
  const json empty = json::parse(R"({"pcd": [], "tool_id": 0, "trajs": {}})");
  auto builtin = toilet.makeNode("");
  EXPECT_EQ(builtin->rebuildTarvic(toilet.uuid(), "open", "tank", "", "", ""), empty);
  EXPECT_EQ(builtin->rebuildTarvic(toilet.uuid(), "lid_down", "bodyinside", "", "", ""), empty);
  EXPECT_TRUE(logs.contains("No PnT_register layout entry for open/tank; no mesh can be built", kWarn));

  // A spot configuration without "PnT_register" leaves the layout null.
  auto no_layout = toilet.makeNode(toilet.writeSpotConfig("router_only.yaml", "router: {open: [bodyinside]}\n"));
  ASSERT_TRUE(no_layout->pnt_register.is_null());
  EXPECT_EQ(no_layout->rebuildTarvic(toilet.uuid(), "open", "bodyinside", "", "", ""), empty);
}

TEST_F(RebuildTest, LayoutErrorsPropagate)
{
  const struct
  {
    const char * name;
    std::string layout;
  } cases[] = {
    {"invalid regex", "      pcd: [task_bodyupper.pcd]\n      block_names: ['outer[']\n"},
    {"pattern that is a number", "      pcd: [task_bodyupper.pcd]\n      block_names: [5]\n"},
    {"element without pattern", "      pcd: [task_bodyupper.pcd]\n      block_names: [{offset_dist: 0.1}]\n"},
    {"missing pcd", "      tool_id: 1\n"},
    {"pcd not a list", "      pcd: task_bodyupper.pcd\n"},
    {"tool_id text", "      pcd: [task_bodyupper.pcd]\n      tool_id: brush\n"},
    {"group offset text", "      pcd: [task_bodyupper.pcd]\n      block_names: [outer]\n"
                          "      block_groups: [{group_name: g, patterns: [outer]}]\n      g_offset_dist: far\n"},
  };
  int index = 0;
  for (const auto & c : cases) {
    auto node = toilet.makeNode(toilet.writeSpotConfig("bad" + std::to_string(index++) + ".yaml",
      "PnT_register:\n  open:\n    bodyupper:\n" + c.layout));
    EXPECT_ANY_THROW(node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "")) << c.name;
  }
}

// ----------------------------------------------------------------------------------------------
// "/tarvic_build"
// ----------------------------------------------------------------------------------------------

class BuildServiceTest : public ::testing::Test
{
protected:
  std::shared_ptr<tarvic_ns::TarvicNode> sampleNode() const { return toilet.makeNode(toilet.map().spot_config.string()); }

  SampleToilet toilet;
  LogCapture logs;
};

TEST_F(BuildServiceTest, BuildsEveryBodyPartWritesTheRosterAndAnswersWithIt)
{
  auto node = sampleNode();
  // Stale copies of the meshes about to be rebuilt, and an unrelated cached mesh.
  const std::string stale = (toilet.meshesDir() / "open" / "bodyinside" / "2").string();
  node->cachePut(stale, Tarvic());
  node->cachePut("/elsewhere/mesh", Tarvic());

  const std::string reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}");
  const json reply = json::parse(reply_text);
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply_text;
  EXPECT_NE(reply_text.find("\n  \"cover_open\": {"), std::string::npos);  // two-space indent

  const json roster = json::parse(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string()));
  json expected = reply;
  expected.erase("success");
  EXPECT_EQ(roster, expected);
  EXPECT_EQ(roster.at("uuid"), toilet.uuid());
  EXPECT_EQ(roster.at("mesh_params"), json::parse(
    R"({"default_capsule_radius": 0.04, "downsample": true, "remove_outliers": true, "voxel_size": -1.0})"));
  for (const auto & [state, part] : {std::pair{"open", "bodyinside"}, {"open", "bodyupper"}, {"cover_open", "circleoutside"}}) {
    const json & entry = roster.at(state).at(part);
    ASSERT_EQ(entry.at("trajs").size(), 3U) << state << "/" << part;
    for (const auto & [index, location] : entry.at("trajs").items()) {
      const std::string rel = std::string(state) + "/" + part + "/" + index;
      EXPECT_EQ(location.at("rel_path"), rel);
      EXPECT_EQ(location.at("abs_path"), (toilet.meshesDir() / rel).string());
      EXPECT_TRUE(fs::is_regular_file(toilet.meshesDir() / rel / "viz_smesh.glb")) << rel;
    }
  }
  EXPECT_EQ(roster.at("open").at("bodyinside").at("tool_id"), 3);
  EXPECT_EQ(node->cacheGet(stale), nullptr);
  EXPECT_NE(node->cacheGet("/elsewhere/mesh"), nullptr);
  EXPECT_TRUE(logs.contains("spot_init complete, roster saved to: " + (toilet.meshesDir() / "roster.json").string(), kInfo));
  EXPECT_TRUE(logs.contains("Build service exit: completed", kInfo));
  EXPECT_TRUE(logs.contains("========      Mesh Build", kInfo));
  EXPECT_TRUE(logs.contains("========  Service End", kInfo));
}

TEST_F(BuildServiceTest, UnreadableRosterIsMovedAsideBeforeTheNewIndexIsWritten)
{
  auto node = sampleNode();
  const std::string damaged = "{\"uuid\": \"" + toilet.uuid() + "\", \"mesh_params\": {\"voxel_size\": 0.0";
  fs::create_directories(toilet.meshesDir());
  tarvic_test::writeTextFile((toilet.meshesDir() / "roster.json").string(), damaged);

  const json reply = json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
  ASSERT_TRUE(reply.at("success").get<bool>());
  std::vector<std::string> kept;
  for (const auto & item : fs::directory_iterator(toilet.meshesDir())) {
    if (item.path().filename().string().rfind("roster_backup", 0) == 0) {
      kept.push_back(tarvic_test::readTextFile(item.path().string()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
  json expected = reply;
  expected.erase("success");
  EXPECT_EQ(json::parse(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string())), expected);
}

TEST_F(BuildServiceTest, RejectsBadRequestsWithoutWritingAnything)
{
  auto node = sampleNode();
  const std::string prefix = "请求字段解析失败: ";
  const struct
  {
    std::string request;
    std::string message_part;
  } cases[] = {
    {"not json", prefix},
    {"[1, 2]", prefix},
    {"\"toilet\"", prefix},
    {"{}", prefix},
    {R"({"uuid": 5})", prefix},
    {R"({"uuid": null})", prefix},
    {R"({"uuid": "."})", prefix + "uuid must be a safe single path component"},
    {R"({"uuid": ".."})", prefix + "uuid must be a safe single path component"},
    {R"({"uuid": ""})", prefix + "uuid must be a safe single path component"},
    {R"({"uuid": "a/b"})", prefix + "uuid must be a safe single path component"},
    {R"({"uuid": "../toilet_t1"})", prefix + "uuid must be a safe single path component"},
    {"{\"uuid\": \"" + std::string(129, 'a') + "\"}", prefix + "uuid must be a safe single path component"},
    {R"({"uuid": "toilet_t1", "save_dir": 3})", prefix},
    {R"({"uuid": "toilet_t1", "save_dir": null})", prefix},
  };
  for (const auto & c : cases) {
    logs.clear();
    std::string reply_text;
    EXPECT_NO_THROW(reply_text = tarvic_test::callBuild(*node, c.request)) << c.request;
    const json reply = json::parse(reply_text);
    EXPECT_EQ(reply.size(), 3U) << reply_text;
    EXPECT_FALSE(reply.at("success").get<bool>()) << c.request;
    EXPECT_EQ(reply.at("error_code"), "REQUEST_PARSE_ERROR") << c.request;
    EXPECT_EQ(reply.at("message").get<std::string>().rfind(c.message_part, 0), 0U) << reply_text;
    EXPECT_EQ(reply_text.find('\n'), std::string::npos);
    EXPECT_TRUE(logs.contains("Build service exit: request_parse_error", kInfo));
    EXPECT_TRUE(logs.contains("[REQUEST_PARSE_ERROR] " + prefix, kError));
  }
  EXPECT_FALSE(fs::exists(toilet.meshesDir()));
}

TEST_F(BuildServiceTest, UnwrittenRosterIsABuildFailure)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("no_layout.yaml", "router: {}\n"));
  // A directory in the roster's place: the index cannot be saved.
  fs::create_directories(toilet.meshesDir() / "roster.json");
  const json reply = json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
  EXPECT_FALSE(reply.at("success").get<bool>());
  EXPECT_EQ(reply.at("error_code"), "BUILD_FAILED");
  const std::string roster_path = (toilet.meshesDir() / "roster.json").string();
  EXPECT_EQ(reply.at("message"), "spot_init failed: could not write roster " + roster_path);
  EXPECT_TRUE(logs.contains("Build service exit: completed", kInfo));
  EXPECT_FALSE(logs.contains("spot_init complete"));
}

TEST_F(BuildServiceTest, EmptyLayoutWritesAnIndexWithoutBodyParts)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("no_layout.yaml", "router: {}\n"));
  const fs::path save = toilet.tmp().path() / "fresh" / "dir";
  const json reply = json::parse(tarvic_test::callBuild(*node,
    "{\"uuid\": \"" + toilet.uuid() + "\", \"save_dir\": \"" + save.string() + "\"}"));
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();
  EXPECT_EQ(reply.size(), 3U);  // mesh_params, success, uuid
  const json roster = json::parse(tarvic_test::readTextFile((save / "roster.json").string()));
  EXPECT_EQ(roster.size(), 2U);
  EXPECT_FALSE(roster.contains("success"));
}

TEST_F(BuildServiceTest, SaveDirAliasesAndFailingBodyPartsShapeTheRoster)
{
  // bodyupper and bodyinside share one mesh body part (the later key wins); circleoutside has
  // an alias that is no string and fails alone; waterless has no clouds.
  auto node = toilet.makeNode(toilet.writeSpotConfig("alias.yaml",
    "PnT_register:\n"
    "  cover_open:\n"
    "    circleoutside:\n      pcd: [task_circleoutside.pcd]\n"
    "  open:\n"
    "    bodyinside:\n      tool_id: 3\n      pcd: [task_bodyinside.pcd]\n"
    "    bodyupper:\n      tool_id: 1\n" + std::string(kUpperPcds) +
    "    waterless:\n      pcd: [nothing.pcd]\n"
    "mesh_body_part_alias: {bodyinside: bowl, bodyupper: bowl, circleoutside: [x]}\n"));
  const fs::path save = toilet.tmp().path() / "custom";
  const json reply = json::parse(tarvic_test::callBuild(*node,
    "{\"uuid\": \"" + toilet.uuid() + "\", \"save_dir\": \"" + save.string() + "\", \"extra\": 1}"));
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();

  const json roster = json::parse(tarvic_test::readTextFile((save / "roster.json").string()));
  EXPECT_EQ(roster.at("open").size(), 1U);
  EXPECT_EQ(roster.at("open").at("bowl").at("tool_id"), 1);
  EXPECT_EQ(roster.at("open").at("bowl").at("trajs").at("1").at("rel_path"), "open/bowl/1");
  // The unusable alias fails each trajectory of its body part, so nothing is filed for it.
  EXPECT_FALSE(roster.contains("cover_open"));
  EXPECT_EQ(logs.count("Skipping traj file " + toilet.trajDir("cover_open", "circleoutside").string(), kWarn), 3);
  EXPECT_TRUE(logs.contains("Skipping roster entry for cover_open/circleoutside: no successful mesh builds", kInfo));
  EXPECT_TRUE(logs.contains("Skipping roster entry for open/waterless: no successful mesh builds", kInfo));
  EXPECT_FALSE(fs::exists(toilet.meshesDir() / "roster.json"));
}

// Brings the default context back for the tests after one that shut it down on purpose.
struct ReinitAfterShutdown
{
  ~ReinitAfterShutdown()
  {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }
};

TEST_F(BuildServiceTest, ShutdownStopsTheBuildAtTheNextMeshAndKeepsTheOldRoster)
{
  // The layout builds cover_open/circleoutside (trajectories 1, 2, 3) first, then open/...
  const struct
  {
    const char * name;
    const char * shutdown_after;  // log text after which ROS shuts down
    std::size_t built;  // meshes written, all of cover_open/circleoutside
  } cases[] = {
    {"between trajectories", "[build_timing]", 1},
    {"between body parts", "Built 3 mesh(es) for cover_open/circleoutside", 3},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(toilet.meshesDir());
    const std::string old_roster = "{\"uuid\": \"" + toilet.uuid() + "\", \"open\": {}}";
    writeTextFile((toilet.meshesDir() / "roster.json").string(), old_roster);
    // Declared before the node: rclcpp starts the context afresh only after the node has gone.
    ReinitAfterShutdown reinit;
    // A fresh context may have taken over the log output: capture anew in every case.
    LogCapture trigger;
    auto node = sampleNode();
    for (const char * index : {"1", "2", "3"}) {
      node->cachePut((toilet.meshesDir() / "cover_open" / "circleoutside" / index).string(), Tarvic());
    }
    const std::string unbuilt = (toilet.meshesDir() / "open" / "bodyinside" / "1").string();
    node->cachePut(unbuilt, Tarvic());

    trigger.runOnFirst(c.shutdown_after, [] {rclcpp::shutdown();});
    const std::string reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}");
    const json reply = json::parse(reply_text);
    EXPECT_EQ(reply, json::parse(R"({"error_code": "BUILD_FAILED",
      "message": "spot_init failed: build interrupted by shutdown", "success": false})")) << reply_text;
    EXPECT_EQ(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string()), old_roster);
    std::vector<std::string> built;
    for (const auto & file : fs::recursive_directory_iterator(toilet.meshesDir())) {
      if (file.path().filename() == "viz_smesh.glb") {
        built.push_back(file.path().parent_path().parent_path().lexically_relative(toilet.meshesDir()).generic_string());
      }
    }
    EXPECT_EQ(built, std::vector<std::string>(c.built, "cover_open/circleoutside"));
    for (const char * index : {"1", "2", "3"}) {
      const fs::path mesh_dir = toilet.meshesDir() / "cover_open" / "circleoutside" / index;
      if (fs::exists(mesh_dir)) {
        EXPECT_EQ(node->cacheGet(mesh_dir.string()), nullptr) << "a mesh rebuilt before the interruption stays cached";
      }
    }
    EXPECT_NE(node->cacheGet(unbuilt), nullptr);
  }
}

TEST_F(BuildServiceTest, HostileLayoutsNeverLeaveTheCallback)
{
  const char * layouts[] = {
    "PnT_register: [open, cover_open]\n",
    "PnT_register: {open: 5}\n",
    "PnT_register: {open: {bodyinside: just text}}\n",
    "PnT_register: {open: {bodyinside: {pcd: 7}}}\n",
    "PnT_register: {open: {bodyinside: {pcd: [task_bodyinside.pcd], block_names: ['layer_[']}}}\n",
    "PnT_register: {open: {bodyinside: {pcd: [task_bodyinside.pcd], block_names: 12}}}\n",
  };
  int index = 0;
  for (const char * layout : layouts) {
    auto node = toilet.makeNode(toilet.writeSpotConfig("hostile" + std::to_string(index++) + ".yaml", layout));
    std::string reply_text;
    EXPECT_NO_THROW(reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}")) << layout;
    const json reply = json::parse(reply_text);
    EXPECT_TRUE(reply.at("success").get<bool>()) << layout << " -> " << reply_text;
    EXPECT_FALSE(reply.contains("open")) << layout;
  }
}

}  // namespace

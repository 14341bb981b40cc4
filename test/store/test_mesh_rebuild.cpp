/*
 * Runs the store's mesh rebuild against a sample toilet written to disk, then checks the JSON
 * entry it returns, the meshes it saves and the log lines it emits. A spot configuration is read
 * into mesh store settings, a request picks toilet state, body part and trajectory filter, and
 * saved meshes are loaded back for inspection. One fixture fixes these settings at construction;
 * the other has each test choose a layout first, and keeps the failure text beside the entry. The
 * tests separate three outcomes: a trajectory skipped with a log line, an entry without meshes,
 * and an exception that ends the body part.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "input/input_rejected.hpp"
#include "input/input_rejected.hpp"
#include "support/log_capture.hpp"
#include "support/pcd_files.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/store/mesh_rebuild.hpp"
#include "tarvic_common.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::MeshRebuildHooks;
using tarvic_ns::MeshRebuildRequest;
using tarvic_ns::Tarvic;
using tarvic_test::LogCapture;
using tarvic_test::SampleToilet;
using tarvic_test::writeTextFile;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it, so the pointer must not be deleted here.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The rim top of the sample toilet, rebuilt through the store's settings only.
class MeshRebuildTest : public ::testing::Test
{
protected:
  // The fields are positional: uuid, toilet state, body part, save directory, trajectory filter,
  // map directory. An empty filter asks for every recommended trajectory, which is three for this
  // sample; "2" narrows the build to one. The empty save and map directories leave both to the
  // settings.
  MeshRebuildRequest request(const std::string & filter = "") const
  {
    return MeshRebuildRequest{toilet.uuid(), "open", "bodyupper", "", filter, ""};
  }
  std::string meshDir(const std::string & index) const
  {
    return (toilet.meshesDir() / "open" / "bodyupper" / index).string();
  }

  // Must stay the first member: the initialisers of spot and settings read the sample's paths, and
  // members are constructed in declaration order.
  SampleToilet toilet;
  tarvic_ns::SpotConfigSettings spot = tarvic_test::readSpotConfig(toilet.map().spot_config.string());
  tarvic_ns::MeshStoreSettings settings = tarvic_test::meshStoreSettingsFor(spot, toilet.map().map_dir);
  LogCapture logs;
};

TEST_F(MeshRebuildTest, KeepGoingIsAskedBetweenMeshesAndStopsWithTheMeshesBuiltSoFar)
{
  // The pre-increment makes the first question (1 < 2) say yes and the second (2 < 2) say no, so
  // the build ends before its third mesh.
  int asked = 0;
  MeshRebuildHooks hooks;
  hooks.keep_going = [&asked]() {return ++asked < 2;};
  try {
    tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request());
    // FAIL returns from the test body, so a build that is not interrupted never reaches the checks
    // after the try block.
    FAIL() << "the build went on after keep_going said no";
  } catch (const tarvic_ns::BuildInterrupted & interrupted) {
    // Asked before the second and the third mesh, never before the first.
    EXPECT_EQ(asked, 2);
    // The exception carries the entries of the meshes already finished, so a caller can still use
    // the first two.
    EXPECT_EQ(interrupted.built_trajs.size(), 2U) << interrupted.built_trajs.dump();
  }
  EXPECT_TRUE(logs.contains("Shutdown requested: stopping the build of open/bodyupper before traj index", kWarn));

  // One trajectory never asks: a dirt query's rebuild always finishes.
  hooks.keep_going = []() {return false;};
  // The filter leaves a single mesh, so there is no "between meshes" moment and the refusing hook
  // has no effect.
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request("2")).at("trajs").size(), 1U);
}

TEST_F(MeshRebuildTest, ScenesAreRenderedForEverySavedMeshAndTheirFailureOnlyWarns)
{
  // The hook records each directory it is called with, which later proves both the call count and
  // the path.
  std::vector<std::string> rendered;
  MeshRebuildHooks hooks;
  // The checks sit inside the hook because they concern the moment of the call: mesh.json must
  // already be on disk. The hook then throws, so the rest of the test sees how the rebuild treats
  // a failing renderer.
  hooks.render_scenes = [&rendered](tarvic_ns::Tarvic & mesh, const fs::path & mesh_dir,
    const std::map<std::string, std::set<int>> & block_map) {
      rendered.push_back(mesh_dir.string());
      EXPECT_FALSE(mesh.faces.empty());
      EXPECT_TRUE(fs::is_regular_file(mesh_dir / "mesh.json")) << "rendered before the mesh was saved";
      EXPECT_TRUE(block_map.count("outer") == 1 && block_map.count("inner") == 1);
      throw std::runtime_error("no renderer");
    };
  const json entry = tarvic_ns::rebuildBodyPartMeshes(settings, hooks, request("2"));
  // Exactly one call, for the one filtered trajectory, with the directory the mesh was saved in.
  EXPECT_EQ(rendered, std::vector<std::string>{meshDir("2")});
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  // The entry is complete although the hook threw: the rebuild turns the exception into a warning
  // that quotes its text.
  EXPECT_EQ(entry.at("trajs").at("2").at("rel_path"), "open/bodyupper/2");
  EXPECT_TRUE(logs.contains("Scenes of " + meshDir("2") + " not rendered: no renderer", kWarn));
}

TEST_F(MeshRebuildTest, WithoutALayoutNothingIsBuilt)
{
  // A null layout is what a spot configuration without "PnT_register" produces.
  settings.pnt_register = nullptr;
  // The entry keeps its three keys even when nothing was built, so readers need no check for a
  // missing key. The comparison is exact: an extra key would fail it too.
  const json empty{{"pcd", json::array()}, {"tool_id", 0}, {"trajs", json::object()}};
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, request()), empty);
  EXPECT_TRUE(logs.contains("No PnT_register layout entry for open/bodyupper; no mesh can be built", kWarn));
  // Not even the parent directory may be created for a body part that has no layout.
  EXPECT_FALSE(fs::exists(toilet.meshesDir()));
}

TEST_F(MeshRebuildTest, MapDirOfTheRequestWinsOverTheSettings)
{
  // Points the settings at a map that does not exist, so a mesh can come only from the map
  // directory in the request.
  settings.map_dir = toilet.tmp().path() / "no_such_map";
  MeshRebuildRequest in_sample = request("2");
  in_sample.map_dir = toilet.map().map_dir.string();
  EXPECT_EQ(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, in_sample).at("trajs").size(), 1U);
  // The same request without a map directory falls back to the settings, finds no inputs there and
  // returns an entry without meshes instead of throwing.
  EXPECT_TRUE(tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, request("2")).at("trajs").empty());
}


// ----------------------------------------------------------------------------------------------
// The rebuild of a body part from a spot configuration's layout
// ----------------------------------------------------------------------------------------------

const char * const kUpperPcds = "      pcd: [task_bodyupper.pcd, task_bodyupperinner.pcd]\n";

// Reads the mesh from disk through the entry's own path, so the saved files are tested along with
// the entry. An index that was not built makes at() throw, which fails the test.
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
  // NAN for an empty path makes a later EXPECT_NEAR fail, where 0 could pass by accident near the
  // rim.
  return path.empty() ? NAN : sum / static_cast<double>(path.size());
}

// Rim top height of the sample at band position t (see tools/sample_map.cpp).
double rimZ(double t)
{
  // Gives about 0.0047 at t = 0.8 and 0.0079 at t = 0.45, the two band positions used by the
  // tests.
  return 0.008 * std::sin(3.14159265358979323846 * t);
}

/// An ASCII PCD file of x y z rows.
void writeAsciiPcd(const fs::path & path, const std::vector<std::string> & rows)
{
  // WIDTH and POINTS are both taken from the row count and HEIGHT is 1, so the header always
  // agrees with the data that follows.
  std::string text = "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";
  text += "WIDTH " + std::to_string(rows.size()) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n";
  text += "POINTS " + std::to_string(rows.size()) + "\nDATA ascii\n";
  for (const std::string & row : rows) {
    text += row + "\n";
  }
  writeTextFile(path.string(), text);
}

class RebuildLayoutTest : public ::testing::Test
{
protected:
  /// The store's settings from a spot configuration (empty path: the built-in layout).
  void useSpotConfig(const std::string & path)
  {
    // The settings are derived from spot, so both are replaced together and in this order. A test
    // must call this before rebuild, since the two start out default-constructed.
    spot = tarvic_test::readSpotConfig(path);
    settings = tarvic_test::meshStoreSettingsFor(spot, toilet.map().map_dir);
  }
  /// The rebuild's entry; why it built nothing in `failure`.
  json rebuild(const std::string & toilet_state, const std::string & body_part,
    const std::string & save_dir, const std::string & traj_index_filter, const std::string & map_dir)
  {
    // Hooks are left empty, so no build of this fixture is interrupted or rendered. The last
    // argument receives the reasons why nothing was built.
    const MeshRebuildRequest request{toilet.uuid(), toilet_state, body_part, save_dir, traj_index_filter, map_dir};
    return tarvic_ns::rebuildBodyPartMeshes(settings, MeshRebuildHooks{}, request, &failure);
  }

  SampleToilet toilet;
  tarvic_ns::SpotConfigSettings spot;
  tarvic_ns::MeshStoreSettings settings;
  // Starts as a text no rebuild is expected to write, so a check for "" proves that the rebuild
  // really cleared it.
  std::string failure = "not set";
  LogCapture logs;
};

/// The rim top, both of its clouds as given.
class RimCloudTest : public RebuildLayoutTest
{
protected:
  void SetUp() override
  {
    // The layout has no block names and no tool id, so a mesh depends on the clouds and
    // trajectories alone.
    useSpotConfig(toilet.writeSpotConfig("upper.yaml",
      "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  }
  std::string upperPcd() const { return toilet.pcdPath("open", "task_bodyupper.pcd").string(); }
  std::string innerPcd() const { return toilet.pcdPath("open", "task_bodyupperinner.pcd").string(); }
  // The mesh is built from both clouds together, so both get the same rows; a sample cloud left in
  // place would still supply a surface.
  void writeBothClouds(const std::vector<std::string> & rows) const
  {
    writeAsciiPcd(upperPcd(), rows);
    writeAsciiPcd(innerPcd(), rows);
  }
};

TEST_F(RebuildLayoutTest, WithoutBlockNamesEveryPoseGoesIntoOnePathWithTheDefaultStrategy)
{
  // Without block names there is nothing to filter by, which is why the approach pose stays in: 3
  // x 8 + 1 = 25 poses.
  useSpotConfig(toilet.writeSpotConfig("plain.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n      tool_id: 4\n" + std::string(kUpperPcds) +
    "mesh_params:\n  default_capsule_radius: 0.03\n"));
  const json entry = rebuild("open", "bodyupper", "", "1", "");

  EXPECT_EQ(entry.at("tool_id"), 4);
  EXPECT_EQ(entry.at("pcd"), json({"task_bodyupper.pcd", "task_bodyupperinner.pcd"}));
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  const Tarvic mesh = loadMesh(entry, "1");
  ASSERT_EQ(mesh.trajectories.size(), 1U);
  // Two rings and the lip of 8 poses, plus the approach pose: none is dropped.
  EXPECT_EQ(mesh.trajectories[0].size(), 25U);
  EXPECT_EQ(mesh.block_name.back(), "approach");
  // Original indices running from 0 to 24 over 25 poses show that the recorded order is kept at
  // both ends.
  EXPECT_EQ(mesh.orig_idx.front(), 0);
  EXPECT_EQ(mesh.orig_idx.back(), 24);
  EXPECT_DOUBLE_EQ(mesh.build_strategy.radius, 0.03);
  // The outer ring is offset by the default 0.05 along the tool axis onto 1 cm above the rim.
  std::vector<Eigen::Vector3d> outer(mesh.trajectories[0].begin(), mesh.trajectories[0].begin() + 8);
  // The expected mean height is about 0.0047 + 0.01 = 0.0147.
  EXPECT_NEAR(meanZ(outer), rimZ(0.8) + 0.01, 1e-4);
  EXPECT_FALSE(logs.contains("pattern["));
  EXPECT_TRUE(logs.contains("[build_timing][traj_index=1] total=", kInfo));
  EXPECT_TRUE(logs.contains("default_strategy=capsule", kInfo));
  EXPECT_TRUE(logs.contains("Built 1 mesh(es) for open/bodyupper", kInfo));
}

TEST_F(RebuildLayoutTest, BlockPatternsSplitPathsWithGroupOffsetsAndOwnStrategies)
{
  // The middle pattern sits in two groups with different offsets, outer has both its own offset
  // and a group's, and inner has its own offset and no group. This covers each way an offset can
  // be chosen here.
  useSpotConfig(toilet.writeSpotConfig("patterns.yaml",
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
  // An empty filter builds all three recorded trajectories; the first and the third are inspected
  // below.
  const json entry = rebuild("open", "bodyupper", "", "", "");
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
  // The outer ring ends 0.01 above the rim after an offset of 0.05, so the poses were recorded
  // about 0.06 above it. Here 0.06 - 0.02 = 0.04. Had the first group won with 0.01, the mean
  // would be 0.05 above the rim, far outside the tolerance.
  EXPECT_NEAR(meanZ(mesh.trajectories[1]), rimZ(0.45) + 0.04, 1e-4);
  // Strategies run parallel to the trajectories: entry 2 belongs to the inner path, the only
  // pattern with a strategy of its own.
  ASSERT_EQ(mesh.traj_build_strategies.size(), 3U);
  EXPECT_EQ(mesh.traj_build_strategies[0].type, tarvic_ns::BuildStrategyType::capsule);
  EXPECT_EQ(mesh.traj_build_strategies[2].type, tarvic_ns::BuildStrategyType::vertical_column);
  EXPECT_DOUBLE_EQ(mesh.traj_build_strategies[2].cylinder_radius, 0.03);

  // The lip poses were placed against the rim by the XY ray cast over the body part's clouds.
  EXPECT_TRUE(logs.contains("inner XY raycast: loaded 1500 points from 2 PCD file(s)", kInfo));
  // The number in brackets is the pattern's position in block_names, counted from 0, and pts is
  // the number of poses it kept.
  EXPECT_TRUE(logs.contains(
    "  pattern[2]=\"inner\" strategy=vertical_column cylinder_radius=0.030 axis_length=0.050 "
    "enable_swept_segments=true pts=8", kInfo));
  EXPECT_TRUE(logs.contains("  pattern[1]=\"middle\" strategy=capsule radius=0.040 enable_swept_segments=true pts=8",
    kInfo));

  // The third recorded trajectory has no lip poses: its mesh has two trajectories.
  EXPECT_EQ(loadMesh(entry, "3").trajectories.size(), 2U);
}

TEST_F(RebuildLayoutTest, BuiltInLayoutWithPlainStringPatternsBuildsMeshes)
{
  // No spot configuration: the built-in layout gives its block patterns as plain strings.
  useSpotConfig("");
  // Guards the premise of the test: should the built-in layout switch to map elements, plain
  // strings would no longer be covered.
  ASSERT_TRUE(spot.pnt_register.at("open").at("bodyinside").at("block_names").at(0).is_string());

  // Whole-string matches only: layer_3 and layer_12 are kept, layer_3b and xlayer_3 dropped.
  writeTextFile((toilet.trajDir("open", "bodyinside") / "path-5.yaml").string(),
    "pose_info:\n"
    "  - {index: 10, block_name: layer_3, end_pose: [0.05, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 11, block_name: layer_3b, end_pose: [0.06, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 12, block_name: xlayer_3, end_pose: [0.07, 0.0, -0.1, 0, 0, 0, 1]}\n"
    "  - {index: 13, block_name: layer_12, end_pose: [0.08, 0.0, -0.1, 0, 0, 0, 1]}\n");
  // The recommendation list decides which files are built, so path-5 has to be named here. Path-2
  // and path-3 are left out, which gives two meshes below.
  writeTextFile((toilet.trajDir("open", "bodyinside") / "recommend_poses.yaml").string(),
    "- {file: path-1.yaml}\n- {file: path-5.yaml}\n");

  const json entry = rebuild("open", "bodyinside", "", "", "");
  ASSERT_EQ(entry.at("trajs").size(), 2U) << entry.dump();
  EXPECT_EQ(entry.at("tool_id"), 3);
  const Tarvic mesh = loadMesh(entry, "5");
  ASSERT_EQ(mesh.trajectories.size(), 1U);
  // Two different block names matched by the same pattern share one trajectory, in file order.
  EXPECT_EQ(mesh.block_name, (std::vector<std::string>{"layer_3", "layer_12"}));
  // These are the "index" values from the file, not the positions 0 and 3 in the pose list.
  EXPECT_EQ(mesh.orig_idx, (std::vector<int>{10, 13}));
  // The flange axis of an identity pose is +z: the default 0.05 offset lifts the point.
  EXPECT_NEAR(mesh.trajectories[0][0].z(), -0.05, 1e-9);
}

TEST_F(RebuildLayoutTest, AliasFilesMeshesUnderTheMeshBodyPartAndReadsTheRequestedTrajectories)
{
  // The alias changes where the mesh is filed, while clouds and trajectories still come from
  // bodyupper.
  useSpotConfig(toilet.writeSpotConfig("alias.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds) +
    "mesh_body_part_alias: {bodyupper: bodyinside}\n"));
  const fs::path save = toilet.tmp().path() / "saved";
  const json entry = rebuild("open", "bodyupper", save.string(), "2", "");
  ASSERT_EQ(entry.at("trajs").size(), 1U);
  const json & location = entry.at("trajs").at("2");
  // The save directory of the request replaces the default mesh directory. It shows up in
  // abs_path, while rel_path starts at the toilet state.
  EXPECT_EQ(location.at("abs_path"), (save / "open" / "bodyinside" / "2").string());
  EXPECT_EQ(location.at("rel_path"), "open/bodyinside/2");
  // The layout gives no tool id, so the entry reports 0.
  EXPECT_EQ(entry.at("tool_id"), 0);
  EXPECT_TRUE(fs::is_regular_file(save / "open" / "bodyinside" / "2" / "mesh.json"));
  EXPECT_TRUE(logs.contains("Processing traj file: " + (toilet.trajDir("open", "bodyupper") / "path-2.yaml").string() +
    " (index=2 tool_type=sponge cost=1.500)", kInfo));
  // Only the filtered index was built.
  EXPECT_FALSE(logs.contains("path-1.yaml"));
}

TEST_F(RebuildLayoutTest, MissingInputsEndEarlyWithTheAvailableClouds)
{
  // A tool id other than 0 shows that it is still taken from the layout when no mesh is built.
  useSpotConfig(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n      tool_id: 2\n" + std::string(kUpperPcds)));
  const std::string inner = toilet.pcdPath("open", "task_bodyupperinner.pcd").string();
  // Inputs are taken away step by step and not put back: first one cloud, then the trajectories,
  // then the other cloud. Each rebuild below therefore sees the earlier losses as well.
  fs::remove(inner);
  json entry = rebuild("open", "bodyupper", "", "1", "");
  EXPECT_EQ(entry.at("pcd"), json({"task_bodyupper.pcd"}));
  EXPECT_EQ(entry.at("trajs").size(), 1U);
  // A missing cloud alone is no failure as long as a mesh came out of the remaining one.
  EXPECT_EQ(failure, "") << "a mesh was built";
  EXPECT_TRUE(logs.contains("Skipping missing PCD: " + inner, kWarn));

  // Without the traj directory nothing is built, but the clouds are reported.
  const fs::path traj_dir = toilet.trajDir("open", "bodyupper");
  fs::rename(traj_dir, toilet.tmp().path() / "moved_traj");
  entry = rebuild("open", "bodyupper", "", "", "");
  EXPECT_EQ(entry, json::parse(R"({"pcd": ["task_bodyupper.pcd"], "tool_id": 2, "trajs": {}})"));
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: traj directory not found: " + traj_dir.string(), kInfo));
  // Reasons are joined with "; " in the order they were met, so the cloud skipped earlier is named
  // as well.
  EXPECT_EQ(failure, "point cloud " + inner + " is missing; traj directory not found: " + traj_dir.string());

  const std::string upper = toilet.pcdPath("open", "task_bodyupper.pcd").string();
  fs::remove(upper);
  entry = rebuild("open", "bodyupper", "", "", "");
  EXPECT_EQ(entry, json::parse(R"({"pcd": [], "tool_id": 2, "trajs": {}})"));
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: no available PCD inputs under " +
    (toilet.toiletDir() / "pcd" / "open").string(), kInfo));
  // The trajectory directory is still gone, yet it is not named: without any cloud the rebuild
  // ends before looking for it.
  EXPECT_EQ(failure, "point cloud " + upper + " is missing; point cloud " + inner + " is missing");
}

TEST_F(RebuildLayoutTest, BadTrajectoryFilesAreSkippedOneByOne)
{
  useSpotConfig(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  const fs::path traj_dir = toilet.trajDir("open", "bodyupper");
  // Two kinds of bad file: path-2 parses but holds no poses, which is logged as info, while path-3
  // has a pose with two numbers, which is logged as a warning. Path-1 stays intact and must still
  // be built.
  writeTextFile((traj_dir / "path-2.yaml").string(), "{}\n");
  writeTextFile((traj_dir / "path-3.yaml").string(), "pose_info:\n  - {block_name: x, end_pose: [0.1, 0.2]}\n");
  const json entry = rebuild("open", "bodyupper", "", "", "");
  EXPECT_EQ(entry.at("trajs").size(), 1U);
  EXPECT_TRUE(entry.at("trajs").contains("1"));
  EXPECT_TRUE(logs.contains("Skipping traj file " + (traj_dir / "path-2.yaml").string() +
    ": no valid trajectory points after filtering", kInfo));
  EXPECT_TRUE(logs.contains("Skipping traj file " + (traj_dir / "path-3.yaml").string() + ": ", kWarn));
  EXPECT_TRUE(logs.contains("Built 1 mesh(es) for open/bodyupper", kInfo));

  // A pose index beyond int (which would wrap, or be undefined as a real) refuses its file by name.
  for (const char * index : {"7.8e54", "4294967297"}) {
    // 4294967297 is 2^32 + 1 and would wrap to 1 in a 32-bit int, a plausible index that nobody
    // would notice. 7.8e54 covers the same limit for a real number.
    writeTextFile((traj_dir / "path-3.yaml").string(), std::string("pose_info:\n  - {index: ") + index +
      ", block_name: x, end_pose: [0.05, 0.0, -0.1, 0, 0, 0, 1]}\n");
    EXPECT_EQ(rebuild("open", "bodyupper", "", "", "").at("trajs").size(), 1U) << index;
    EXPECT_TRUE(logs.contains("Skipping traj file " + (traj_dir / "path-3.yaml").string() +
      ": pose_info[0] \"index\" holds a number beyond int", kWarn)) << index;
  }

  // An empty recommendation list selects nothing, even though path-1 is still on disk and was
  // built a moment ago.
  writeTextFile((traj_dir / "recommend_poses.yaml").string(), "[]\n");
  EXPECT_TRUE(rebuild("open", "bodyupper", "", "", "").at("trajs").empty());
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper: no valid recommended traj files under " + traj_dir.string(), kWarn));
}

/// Rows of `count` points on a straight line across the rim.
std::vector<std::string> lineRows(int count)
{
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i) {
    // Runs from 0 to 1 inclusive, so count must be at least 2; with 1 the division is 0/0 and the
    // row becomes nan. For 200 rows the line goes from (-0.2, 0) to (0.2, 0.1) at height 0.01.
    const double t = static_cast<double>(i) / (count - 1);
    rows.push_back(std::to_string(-0.2 + 0.4 * t) + " " + std::to_string(0.1 * t) + " 0.01");
  }
  return rows;
}

TEST_F(RimCloudTest, CloudsWithoutASurfaceNeverReplaceAMesh)
{
  // Built from the sample's own clouds before they are overwritten. It is the mesh that each
  // failing rebuild below would replace, as the request is the same.
  const json good = rebuild("open", "bodyupper", "", "1", "");
  const std::size_t good_faces = loadMesh(good, "1").faces.size();
  ASSERT_GT(good_faces, 0U);
  const std::string built_from = "the mesh built from " + upperPcd() + ", " + innerPcd();
  // The "why" texts are prefixes of the real messages. The line case differs from the others: it
  // does yield faces, but they cover no area, and its message goes on with details not compared
  // here.
  const struct
  {
    const char * name;
    std::vector<std::string> rows;
    std::string why;
  } clouds[] = {
    {"no finite point", {"nan nan nan", "nan nan nan", "nan nan nan", "nan nan nan"}, built_from + " has no face"},
    {"two points", {"0.1 0.2 0.3", "0.2 0.1 0.3"}, built_from + " has no face"},
    {"one point five times", {"0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3", "0.1 0.2 0.3"},
      built_from + " has no face"},
    {"points on a line", lineRows(200), built_from + " has no area: its "},
  };
  const std::string traj_file = (toilet.trajDir("open", "bodyupper") / "path-1.yaml").string();
  for (const auto & cloud : clouds) {
    writeBothClouds(cloud.rows);
    // Emptied for each cloud, so that the count of exactly 1 refers to this rebuild alone.
    logs.clear();
    const json entry = rebuild("open", "bodyupper", "", "1", "");
    EXPECT_TRUE(entry.at("trajs").empty()) << cloud.name;
    EXPECT_EQ(logs.count("Skipping traj file " + traj_file + ": " + cloud.why, kWarn), 1) << cloud.name;
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // check.
    EXPECT_EQ(failure.rfind("traj file " + traj_file + ": " + cloud.why, 0), 0U) << failure;
    // Loads again from the directory of the first mesh: an unchanged face count shows that the
    // failed rebuild did not overwrite it.
    EXPECT_EQ(loadMesh(good, "1").faces.size(), good_faces) << cloud.name;
  }
}

TEST_F(RimCloudTest, FlatCloudsBuildAMesh)
{
  // A grid of 30 x 30 points, 1 cm apart, from -0.15 to 0.14 on both axes and all at height 0.01.
  // It has no thickness, like the line of points, but it does span an area, so it must not be
  // refused.
  std::vector<std::string> rows;
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 30; ++j) {
      rows.push_back(std::to_string(-0.15 + 0.01 * i) + " " + std::to_string(-0.15 + 0.01 * j) + " 0.01");
    }
  }
  writeBothClouds(rows);
  const json entry = rebuild("open", "bodyupper", "", "1", "");
  ASSERT_EQ(entry.at("trajs").size(), 1U) << failure;
  EXPECT_EQ(failure, "");
  const Tarvic mesh = loadMesh(entry, "1");
  EXPECT_TRUE(mesh.hasArea());
  EXPECT_GT(mesh.faces.size(), 100U);
}

TEST_F(RimCloudTest, RefusedCloudFailsTheBodyPartNamingTheFileAndWritesNothing)
{
  std::vector<tarvic_test::PcdBomb> bombs = tarvic_test::pcdHeaderBombs();
  // A named pipe has no content to write; it is created in the loop and must be refused for its
  // file type.
  bombs.push_back({"fifo", "", "is not a regular file"});
  // With an "inner" block the clouds are read for its ray cast before any mesh.
  const std::string layouts[] = {"", "      block_names: [outer, inner]\n"};
  for (const std::string & layout : layouts) {
    useSpotConfig(toilet.writeSpotConfig("refused.yaml",
      "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds) + layout));
    for (const auto & bomb : bombs) {
      // Needed before each case: mkfifo fails on an existing path, and the pipe left by the last
      // case of one layout would block the text write that opens the next.
      fs::remove(upperPcd());
      if (bomb.name == "fifo") {
        ASSERT_EQ(::mkfifo(upperPcd().c_str(), 0600), 0);
      } else {
        writeTextFile(upperPcd(), bomb.content);
      }
      logs.clear();
      // An unreadable cloud raises an exception, unlike a missing one, which is skipped. The
      // message names the file, and the cause goes to the log.
      try {
        rebuild("open", "bodyupper", "", "", "");
        ADD_FAILURE() << bomb.name << " was built";
      } catch (const tarvic_ns::PointCloudReadFailed & e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read PCD: " + upperPcd());
      }
      // The log says why.
      EXPECT_TRUE(logs.contains(upperPcd() + (bomb.name == "fifo" ? " " : ": ") + bomb.reason, kWarn)) << bomb.name;
      // Every trajectory uses the same clouds, so trying the next one would only fail again.
      EXPECT_FALSE(logs.contains("Skipping traj file")) << "the first refusal ends the body part";
      // The ray cast goes on without the cloud; the mesh build then fails on it.
      EXPECT_EQ(logs.contains("inner XY raycast: failed to load PCD " + upperPcd(), kWarn), !layout.empty());
      // No mesh directory may appear, since the clouds are refused before anything is saved.
      EXPECT_FALSE(fs::exists(toilet.meshesDir())) << bomb.name;
    }
  }
}

TEST_F(RebuildLayoutTest, PairWithoutLayoutEntryGivesAnEntryWithoutMeshes)
{
  const json empty = json::parse(R"({"pcd": [], "tool_id": 0, "trajs": {}})");
  useSpotConfig("");
  // The built-in layout is in use here, but it has no entry for either of these pairs.
  EXPECT_EQ(rebuild("open", "tank", "", "", ""), empty);
  EXPECT_EQ(rebuild("lid_down", "bodyinside", "", "", ""), empty);
  EXPECT_TRUE(logs.contains("No PnT_register layout entry for open/tank; no mesh can be built", kWarn));

  // A spot configuration without "PnT_register" leaves the layout null.
  useSpotConfig(toilet.writeSpotConfig("router_only.yaml", "router: {open: [bodyinside]}\n"));
  ASSERT_TRUE(spot.pnt_register.is_null());
  // The built-in layout does have this pair. The empty entry shows that a given configuration
  // without a layout does not fall back to it.
  EXPECT_EQ(rebuild("open", "bodyinside", "", "", ""), empty);
}

TEST_F(RebuildLayoutTest, LayoutErrorsPropagate)
{
  // Mistakes in the layout affect every trajectory of the body part, so they must reach the caller
  // instead of being logged and skipped like a bad trajectory file.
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
    // Each case gets a file name of its own, bad0.yaml, bad1.yaml and so on, so no case reads the
    // layout of another.
    useSpotConfig(toilet.writeSpotConfig("bad" + std::to_string(index++) + ".yaml",
      "PnT_register:\n  open:\n    bodyupper:\n" + c.layout));
    // The exception type is left open, because the cases fail in different places, such as
    // compiling a regex or converting a value.
    EXPECT_ANY_THROW(rebuild("open", "bodyupper", "", "", "")) << c.name;
  }
}

}  // namespace

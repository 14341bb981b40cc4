/*
 * Runs mesh builds on a sample toilet in a temporary directory, first through the node's rebuild
 * call and then through the build service with JSON text in and out. A build reads the layout from
 * a spot configuration, turns the listed clouds and trajectories into mesh directories and files
 * them in roster.json, whose content the reply repeats. The tests compare reply, roster,
 * directories, mesh cache and log with one another. Much of the code covers failure: what is
 * skipped, what ends the build, and that an earlier roster survives a build that yields none.
 * Configuration and input files have to be written before the call that reads them.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/pcd_files.hpp"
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

// Passed along with the expected text, so that the level of a message is checked too.
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// Registration has to happen before the tests start, which initialising a namespace-scope constant
// ensures. GoogleTest deletes the environment itself.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Indented by six spaces to sit below a body part key at four; YAML takes the nesting from these
// spaces, so the surrounding strings must keep their depth.
const char * const kUpperPcds = "      pcd: [task_bodyupper.pcd, task_bodyupperinner.pcd]\n";

// Reads a mesh back from the path its index entry gives, which proves that the entry leads to a
// usable mesh. A missing key makes at() throw and so fails the test.
Tarvic loadMesh(const json & entry, const std::string & index)
{
  return Tarvic::load(entry.at("trajs").at(index).at("abs_path").get<std::string>(), rclcpp::get_logger("test"));
}

// The node's rebuild renders the scenes its viz configuration registers for "tarvic_build".
class RebuildTest : public ::testing::Test
{
protected:
  // The toilet owns the directories the node works in. It is declared before the log capture and
  // therefore outlives it.
  SampleToilet toilet;
  LogCapture logs;
};

TEST_F(RebuildTest, FailingSceneRegistrationStillIndexesTheMesh)
{
  // Configures a single body part, which keeps the build short.
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  // This scene description cannot be registered: "enabled" is a bare number here, where the next
  // test gives an object with a default_value.
  node->viz_config = json::parse(R"({"tarvic_build": {"outputs": [{"name": "typo", "enabled": 1}]}})");
  // The fifth argument picks trajectory 1; the next test leaves it empty and gets the trajectories
  // of recommend_poses.yaml.
  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "1", "");
  ASSERT_TRUE(entry.at("trajs").contains("1")) << entry.dump();
  // Loading the mesh and finding faces shows that the failure touched just the scenes, not the
  // mesh that was built before them.
  EXPECT_GT(loadMesh(entry, "1").faces.size(), 0U);
  const std::string mesh_dir = entry.at("trajs").at("1").at("abs_path").get<std::string>();
  EXPECT_EQ(logs.count("Scenes of " + mesh_dir + " not rendered: ", kWarn), 1);
}

TEST_F(RebuildTest, BuildScenesPerBlockStayInsideTheMeshDirectory)
{
  // The pattern '.*' matches any block name, so the odd names written below are not filtered out.
  auto node = toilet.makeNode(toilet.writeSpotConfig("any_block.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds) + "      block_names: ['.*']\n"));
  // The first output is expanded into one scene per block, the second gives one for the whole
  // mesh. Its template has no extension, yet the file is expected to end in .glb.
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
  // Replaces the list of trajectories, so that the build takes path-4 alone and files it under
  // "4", the number in the file name.
  writeTextFile((toilet.trajDir("open", "bodyupper") / "recommend_poses.yaml").string(), "- {file: path-4.yaml}\n");

  const json entry = node->rebuildTarvic(toilet.uuid(), "open", "bodyupper", "", "", "");
  ASSERT_EQ(entry.at("trajs").size(), 1U) << entry.dump();
  const fs::path mesh_dir = entry.at("trajs").at("4").at("abs_path").get<std::string>();
  std::vector<std::string> scenes;
  // Searches from the root of the meshes, not from the mesh directory. A name with "../" that took
  // effect would put its scene one level up, where this search still finds it and the parent check
  // fails.
  for (const auto & item : fs::recursive_directory_iterator(toilet.meshesDir())) {
    if (item.path().extension() == ".glb") {
      EXPECT_EQ(item.path().parent_path(), mesh_dir) << item.path();
      scenes.push_back(item.path().filename().string());
    }
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(scenes.begin(), scenes.end());
  // "a b" and "a/b" share one block key; every name is one file name inside the mesh directory.
  EXPECT_EQ(scenes, (std::vector<std::string>{"viz_smesh.glb", "viz_smesh____up.glb", "viz_smesh_a_b.glb"}));
}

// ----------------------------------------------------------------------------------------------
// "/tarvic_build"
// ----------------------------------------------------------------------------------------------

class BuildServiceTest : public ::testing::Test
{
protected:
  // Builds a node on the toilet's own layout, for tests that need no special configuration.
  std::shared_ptr<tarvic_ns::TarvicNode> sampleNode() const { return toilet.makeNode(toilet.map().spot_config.string()); }

  SampleToilet toilet;
  LogCapture logs;
};

TEST_F(BuildServiceTest, BuildsEveryBodyPartWritesTheRosterAndAnswersWithIt)
{
  auto node = sampleNode();
  // Stale copies of the meshes about to be rebuilt, and an unrelated cached mesh.
  const std::string stale = (toilet.meshesDir() / "open" / "bodyinside" / "2").string();
  // The cache key is the mesh directory's path as text. An empty mesh is enough, since the test
  // asks just whether the entry is still there.
  node->cachePut(stale, Tarvic());
  node->cachePut("/elsewhere/mesh", Tarvic());

  const std::string reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}");
  const json reply = json::parse(reply_text);
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply_text;
  // A successful reply is indented over several lines, unlike the refusals, which are checked to
  // be a single line.
  EXPECT_NE(reply_text.find("\n  \"cover_open\": {"), std::string::npos);  // two-space indent

  const json roster = json::parse(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string()));
  // The roster is the reply without its success flag. As no body part fails here, the reply has no
  // list of skipped ones to remove.
  json expected = reply;
  expected.erase("success");
  EXPECT_EQ(roster, expected);
  EXPECT_EQ(roster.at("uuid"), toilet.uuid());
  // Comparing the whole object also catches a parameter that was added or dropped.
  EXPECT_EQ(roster.at("mesh_params"), json::parse(
    R"({"default_capsule_radius": 0.04, "downsample": true, "remove_outliers": true, "voxel_size": -1.0})"));
  // The first element spells out std::pair and thereby fixes the type for the braced ones after
  // it.
  for (const auto & [state, part] : {std::pair{"open", "bodyinside"}, {"open", "bodyupper"}, {"cover_open", "circleoutside"}}) {
    const json & entry = roster.at(state).at(part);
    ASSERT_EQ(entry.at("trajs").size(), 3U) << state << "/" << part;
    for (const auto & [index, location] : entry.at("trajs").items()) {
      const std::string rel = std::string(state) + "/" + part + "/" + index;
      // For the first trajectory this is "open/bodyinside/1": state, body part and index form both
      // the relative path and the directory below the meshes.
      EXPECT_EQ(location.at("rel_path"), rel);
      EXPECT_EQ(location.at("abs_path"), (toilet.meshesDir() / rel).string());
      EXPECT_TRUE(fs::is_regular_file(toilet.meshesDir() / rel / "viz_smesh.glb")) << rel;
    }
  }
  EXPECT_EQ(roster.at("open").at("bodyinside").at("tool_id"), 3);
  // A rebuilt mesh must leave the cache, or later calls would go on using the old one. The
  // unrelated entry has to stay.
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
  // Cut off before its closing braces, so it cannot be parsed as JSON.
  const std::string damaged = "{\"uuid\": \"" + toilet.uuid() + "\", \"mesh_params\": {\"voxel_size\": 0.0";
  fs::create_directories(toilet.meshesDir());
  tarvic_test::writeTextFile((toilet.meshesDir() / "roster.json").string(), damaged);

  const json reply = json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
  ASSERT_TRUE(reply.at("success").get<bool>());
  std::vector<std::string> kept;
  for (const auto & item : fs::directory_iterator(toilet.meshesDir())) {
    // rfind with start 0 matches at the beginning only, so this accepts any name that starts with
    // the prefix and leaves the rest of the backup's name open.
    if (item.path().filename().string().rfind("roster_backup", 0) == 0) {
      kept.push_back(tarvic_test::readTextFile(item.path().string()));
    }
  }
  // Exactly one backup with the damaged text unchanged: moving it aside must neither lose nor
  // rewrite what was there.
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
  json expected = reply;
  expected.erase("success");
  EXPECT_EQ(json::parse(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string())), expected);
}

TEST_F(BuildServiceTest, RejectsBadRequestsWithoutWritingAnything)
{
  auto node = sampleNode();
  // Every refusal in this test opens with this text, in the reply as well as in the log.
  const std::string prefix = "请求字段解析失败: ";
  // The cases go from text that is no JSON, through JSON that is no object, to a uuid that is
  // missing, of the wrong type or unfit as a directory name. The last two have a good uuid and a
  // save_dir that is no string.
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
    // Without clearing, the messages of an earlier case would satisfy the log checks of this one.
    logs.clear();
    std::string reply_text;
    EXPECT_NO_THROW(reply_text = tarvic_test::callBuild(*node, c.request)) << c.request;
    const json reply = json::parse(reply_text);
    // The three members are success, error_code and message; nothing else may slip into a refusal.
    EXPECT_EQ(reply.size(), 3U) << reply_text;
    EXPECT_FALSE(reply.at("success").get<bool>()) << c.request;
    EXPECT_EQ(reply.at("error_code"), "REQUEST_PARSE_ERROR") << c.request;
    // Compares the beginning alone, because what follows the prefix for malformed JSON or wrong
    // types is not pinned down here.
    EXPECT_EQ(reply.at("message").get<std::string>().rfind(c.message_part, 0), 0U) << reply_text;
    EXPECT_EQ(reply_text.find('\n'), std::string::npos);
    EXPECT_TRUE(logs.contains("Build service exit: request_parse_error", kInfo));
    EXPECT_TRUE(logs.contains("[REQUEST_PARSE_ERROR] " + prefix, kError));
  }
  // Checked after all requests: none of them got as far as creating the mesh directory.
  EXPECT_FALSE(fs::exists(toilet.meshesDir()));
}

TEST_F(BuildServiceTest, UnwrittenRosterIsABuildFailure)
{
  auto node = toilet.makeNode(toilet.writeSpotConfig("upper.yaml",
    "PnT_register:\n  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  // A directory in the roster's place: the index cannot be saved.
  fs::create_directories(toilet.meshesDir() / "roster.json");
  // The mesh itself can be built; the build fails at its last step, saving the index.
  const json reply = json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
  EXPECT_FALSE(reply.at("success").get<bool>());
  EXPECT_EQ(reply.at("error_code"), "BUILD_FAILED");
  const std::string roster_path = (toilet.meshesDir() / "roster.json").string();
  EXPECT_EQ(reply.at("message"), "spot_init failed: could not write roster " + roster_path);
  // "completed" says that the callback ran to its end, not that the build succeeded. The
  // "spot_init complete" message is the one that stands for success.
  EXPECT_TRUE(logs.contains("Build service exit: completed", kInfo));
  EXPECT_FALSE(logs.contains("spot_init complete"));
}

TEST_F(BuildServiceTest, BuildWithoutAnyMeshFailsNamingWhyAndKeepsTheRoster)
{
  // Compared as text later on, so even a rewrite with equal content but other spacing would be
  // noticed.
  const std::string old_roster = "{\"uuid\": \"" + toilet.uuid() + "\", \"open\": {}}";
  const std::string inside = toilet.pcdPath("open", "task_bodyinside.pcd").string();
  const std::string upper = toilet.pcdPath("open", "task_bodyupper.pcd").string();
  // The first two layouts name no body part at all; the others name two that both fail, and the
  // message joins their reasons with "; ". In the last case bodyupper has a refused and a missing
  // cloud, and the refused one is reported.
  const struct
  {
    const char * name;
    std::string layout;
    std::string message;
  } cases[] = {
    {"no layout", "router: {}\n", "spot_init failed: no body part is configured in PnT_register"},
    {"no body part", "PnT_register: {open: {}}\n", "spot_init failed: no body part is configured in PnT_register"},
    {"every cloud missing", "PnT_register:\n  open:\n    bodyinside: {pcd: [nothing.pcd]}\n"
      "    bodyupper: {pcd: [gone.pcd]}\n",
      "spot_init failed: no mesh was built: open/bodyinside: point cloud " +
      toilet.pcdPath("open", "nothing.pcd").string() + " is missing; open/bodyupper: point cloud " +
      toilet.pcdPath("open", "gone.pcd").string() + " is missing"},
    {"every cloud refused or missing", "PnT_register:\n  open:\n    bodyinside: {pcd: [task_bodyinside.pcd]}\n"
      "    bodyupper: {pcd: [task_bodyupper.pcd, gone.pcd]}\n",
      "spot_init failed: no mesh was built: open/bodyinside: Failed to read PCD: " + inside +
      "; open/bodyupper: Failed to read PCD: " + upper},
  };
  // The header announces 100000000 points, more than the 5000000 accepted, so the cloud is
  // refused.
  const std::string bomb = tarvic_test::pcdHeaderBombs().front().content;
  // Replaces the toilet's own clouds for the whole test. The first three cases do not use them, so
  // they are unaffected.
  writeTextFile(inside, bomb);
  writeTextFile(upper, bomb);
  int index = 0;
  for (const auto & c : cases) {
    // Written anew for each case, so that one case cannot hide damage done by another.
    writeTextFile((toilet.meshesDir() / "roster.json").string(), old_roster);
    // The running number gives every case its own configuration file.
    auto node = toilet.makeNode(toilet.writeSpotConfig("empty" + std::to_string(index++) + ".yaml", c.layout));
    logs.clear();
    const std::string reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}");
    // Compares the whole reply, which also rules out extra members such as a list of skipped body
    // parts.
    EXPECT_EQ(json::parse(reply_text), json({{"success", false}, {"error_code", "BUILD_FAILED"},
      {"message", c.message}})) << c.name;
    EXPECT_EQ(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string()), old_roster) << c.name;
    EXPECT_TRUE(logs.contains("[BUILD_FAILED] " + c.message, kError)) << c.name;
    EXPECT_TRUE(logs.contains("Build service exit: completed", kInfo)) << c.name;
    EXPECT_FALSE(logs.contains("spot_init complete")) << c.name;
  }
  // Every body part left out was logged as such.
  EXPECT_TRUE(logs.contains("Skipping open/bodyinside during build: Failed to read PCD: " + inside, kWarn));
  // The log was last cleared at the start of the fourth case, so these messages come from the
  // refused clouds and not from the missing ones.
  EXPECT_TRUE(logs.contains("Skipping open/bodyupper during build: Failed to read PCD: " + upper, kWarn));
  EXPECT_TRUE(logs.contains("point cloud " + upper + ": announces 100000000 points, more than 5000000", kWarn));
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
  // The unknown member "extra" must be ignored and not lead to a refusal.
  json reply = json::parse(tarvic_test::callBuild(*node,
    "{\"uuid\": \"" + toilet.uuid() + "\", \"save_dir\": \"" + save.string() + "\", \"extra\": 1}"));
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();

  // The reply names the body parts left out; the roster is the rest of the reply.
  const json skipped = reply.at("skipped_body_parts");
  // Body parts are left out singly: two fail here, and the build still succeeds with the rest.
  ASSERT_EQ(skipped.size(), 2U) << skipped.dump();
  EXPECT_EQ(skipped[0].at("toilet_state"), "cover_open");
  EXPECT_EQ(skipped[0].at("body_part"), "circleoutside");
  // The reason names the first of the three failing trajectories; what follows the path is left
  // open.
  EXPECT_EQ(skipped[0].at("reason").get<std::string>().rfind("traj file " +
    (toilet.trajDir("cover_open", "circleoutside") / "path-1.yaml").string() + ": ", 0), 0U) << skipped[0];
  EXPECT_EQ(skipped[1], json({{"toilet_state", "open"}, {"body_part", "waterless"},
    {"reason", "point cloud " + toilet.pcdPath("open", "nothing.pcd").string() + " is missing"}}));
  const json roster = json::parse(tarvic_test::readTextFile((save / "roster.json").string()));
  // With skipped body parts the reply has two members that the roster lacks, and both go before
  // the comparison.
  reply.erase("skipped_body_parts");
  reply.erase("success");
  EXPECT_EQ(roster, reply);
  EXPECT_EQ(roster.at("open").size(), 1U);
  // bodyinside brings tool_id 3 and bodyupper 1. Both are filed as "bowl", and the value 1 shows
  // that the later one replaced the earlier.
  EXPECT_EQ(roster.at("open").at("bowl").at("tool_id"), 1);
  // The alias also decides the directory, not just the key in the roster.
  EXPECT_EQ(roster.at("open").at("bowl").at("trajs").at("1").at("rel_path"), "open/bowl/1");
  // The unusable alias fails each trajectory of its body part, so nothing is filed for it.
  EXPECT_FALSE(roster.contains("cover_open"));
  // The text ends at the directory, so it matches path-1, path-2 and path-3, one warning each.
  EXPECT_EQ(logs.count("Skipping traj file " + toilet.trajDir("cover_open", "circleoutside").string(), kWarn), 3);
  EXPECT_TRUE(logs.contains("Skipping roster entry for cover_open/circleoutside: no successful mesh builds: traj file ",
    kWarn));
  EXPECT_TRUE(logs.contains("Skipping roster entry for open/waterless: no successful mesh builds: point cloud ", kWarn));
  // With a save_dir given, the default place must get no roster.
  EXPECT_FALSE(fs::exists(toilet.meshesDir() / "roster.json"));
}

TEST_F(BuildServiceTest, ToiletStateWithoutAMappingIsNamedAmongTheSkippedBodyParts)
{
  // A toilet state whose layout value lists body parts instead of mapping them builds nothing.
  auto node = toilet.makeNode(toilet.writeSpotConfig("listed.yaml",
    "PnT_register:\n"
    "  cover_open: [circleoutside]\n"
    "  open:\n    bodyupper:\n" + std::string(kUpperPcds)));
  const json reply = json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
  ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();
  // The entry has no body_part member, since the whole state was skipped before any body part was
  // looked at.
  EXPECT_EQ(reply.at("skipped_body_parts"), json::array({{{"toilet_state", "cover_open"},
    {"reason", "layout value is not a mapping of body parts"}}}));
  EXPECT_TRUE(logs.contains("Skipping cover_open: layout value is not a mapping of body parts", kWarn));
  // A state without meshes gets no key in the index, not even an empty one.
  EXPECT_FALSE(reply.contains("cover_open"));
  EXPECT_TRUE(reply.at("open").contains("bodyupper"));
}

// Brings the default context back for the tests after one that shut it down on purpose.
struct ReinitAfterShutdown
{
  // Runs on every way out of a case, so a failing case cannot leave the context shut down.
  // rclcpp::init throws on a context that is already initialised, hence the check first.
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
    // The shutdown is tied to a log message and not to a timer, so it hits the same point of the
    // build in each run.
    const char * shutdown_after;  // log text after which ROS shuts down
    // The first timing message comes after one mesh, so one is left. The message for the whole
    // body part comes after its third, so three are.
    std::size_t built;  // meshes written, all of cover_open/circleoutside
  } cases[] = {
    {"between trajectories", "[build_timing]", 1},
    {"between body parts", "Built 3 mesh(es) for cover_open/circleoutside", 3},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the meshes of the previous case, which would otherwise be counted as built in this
    // one.
    fs::remove_all(toilet.meshesDir());
    const std::string old_roster = "{\"uuid\": \"" + toilet.uuid() + "\", \"open\": {}}";
    writeTextFile((toilet.meshesDir() / "roster.json").string(), old_roster);
    // Declared before the node: rclcpp starts the context afresh only after the node has gone.
    ReinitAfterShutdown reinit;
    // A fresh context may have taken over the log output: capture anew in every case.
    LogCapture trigger;
    auto node = sampleNode();
    // All three are put in the cache although the first case rebuilds one of them; the check below
    // looks just at those that reached the disk.
    for (const char * index : {"1", "2", "3"}) {
      node->cachePut((toilet.meshesDir() / "cover_open" / "circleoutside" / index).string(), Tarvic());
    }
    const std::string unbuilt = (toilet.meshesDir() / "open" / "bodyinside" / "1").string();
    node->cachePut(unbuilt, Tarvic());

    // Shuts down from inside the build, at the first message that contains the text. The build has
    // to notice it before it begins another mesh.
    trigger.runOnFirst(c.shutdown_after, [] {rclcpp::shutdown();});
    const std::string reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}");
    const json reply = json::parse(reply_text);
    EXPECT_EQ(reply, json::parse(R"({"error_code": "BUILD_FAILED",
      "message": "spot_init failed: build interrupted by shutdown", "success": false})")) << reply_text;
    EXPECT_EQ(tarvic_test::readTextFile((toilet.meshesDir() / "roster.json").string()), old_roster);
    std::vector<std::string> built;
    for (const auto & file : fs::recursive_directory_iterator(toilet.meshesDir())) {
      if (file.path().filename() == "viz_smesh.glb") {
        // Goes up from the scene file past the index directory:
        // "cover_open/circleoutside/1/viz_smesh.glb" becomes "cover_open/circleoutside".
        built.push_back(file.path().parent_path().parent_path().lexically_relative(toilet.meshesDir()).generic_string());
      }
    }
    // The vector repeats the name c.built times, so the comparison checks the number of meshes and
    // also that none belongs to another body part.
    EXPECT_EQ(built, std::vector<std::string>(c.built, "cover_open/circleoutside"));
    for (const char * index : {"1", "2", "3"}) {
      const fs::path mesh_dir = toilet.meshesDir() / "cover_open" / "circleoutside" / index;
      // Directories that are absent belong to trajectories the build never reached; nothing is
      // claimed about their cache entries.
      if (fs::exists(mesh_dir)) {
        EXPECT_EQ(node->cacheGet(mesh_dir.string()), nullptr) << "a mesh rebuilt before the interruption stays cached";
      }
    }
    // A mesh that was not rebuilt keeps its cached copy, so an interrupted build does not empty
    // the cache wholesale.
    EXPECT_NE(node->cacheGet(unbuilt), nullptr);
  }
}

TEST_F(BuildServiceTest, HostileLayoutsNeverLeaveTheCallback)
{
  // Each layout is valid YAML with the wrong shape at a different depth: the layout, a state, a
  // body part, its clouds, then its block names. 'layer_[' has an unclosed bracket, which makes it
  // an invalid regular expression.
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
    // An exception that leaves a service callback passes on into the executor that runs it, so
    // failures have to come back as a reply.
    EXPECT_NO_THROW(reply_text = tarvic_test::callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}")) << layout;
    // Nothing of these layouts can be built.
    const json reply = json::parse(reply_text);
    EXPECT_EQ(reply.at("error_code"), "BUILD_FAILED") << layout << " -> " << reply_text;
    // No roster existed before, and a failed build must not leave an empty one behind.
    EXPECT_FALSE(fs::exists(toilet.meshesDir() / "roster.json")) << layout;
  }
}

}  // namespace

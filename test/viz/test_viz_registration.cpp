/*
 * Checks the path from a visualisation config to written scene files in three stages: parsing a
 * service's JSON block into registrations, turning registrations into scene jobs, and rendering
 * the jobs through a node. The first two stages are called as plain functions with hand-made
 * input, so paths, flags and warnings can be compared without drawing anything. The last test runs
 * the stages together and looks at the files on disk. Warnings are observed through a log capture
 * that has to exist before the call under test.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/viz/viz_scene_registration.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::parseVizSceneRegistrations;
using tarvic_ns::planVizScenes;
using tarvic_ns::VizSceneJob;
using tarvic_ns::VizSceneRegistration;
using tarvic_ns::vizParamDefaultBool;
using tarvic_test::LogCapture;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
const rclcpp::Logger kLogger = rclcpp::get_logger("test_viz_registration");

// Initialising this constant registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// A parameter counts only in the form of an object holding "default_value". A bare true, an absent
// key, an array root and a null root give false rather than an error.
TEST(VizParamDefaultBool, ReadsOnlyDefaultValueOfAnObjectParameter)
{
  const struct
  {
    const char * block;
    bool expected;
  } cases[] = {
    {R"({"enabled": {"default_value": true}})", true},
    {R"({"enabled": {"default_value": false}})", false},
    {R"({"enabled": {}})", false},
    {R"({"enabled": true})", false},
    {R"({"other": {"default_value": true}})", false},
    {R"({})", false},
    {R"([{"enabled": {"default_value": true}}])", false},
    {R"(null)", false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(vizParamDefaultBool(json::parse(c.block), "enabled"), c.expected) << c.block;
  }
  // Once "default_value" is present its type is strict: 1, "true" and null are errors, although an
  // absent "default_value" quietly means false.
  for (const char * bad : {R"({"enabled": {"default_value": 1}})", R"({"enabled": {"default_value": "true"}})",
         R"({"enabled": {"default_value": null}})"})
  {
    try {
      // The result is dropped because just the exception matters; ADD_FAILURE is reached when the
      // call returns normally.
      vizParamDefaultBool(json::parse(bad), "enabled");
      ADD_FAILURE() << "no type error for " << bad;
    } catch (const json::type_error & e) {
      // 302 is the id nlohmann::json gives to a value read as the wrong type, so another kind of
      // type error would fail here.
      EXPECT_EQ(e.id, 302) << bad;
    }
  }
}

TEST(VizRegistrations, MissingServiceOrOutputsWarnAndGiveNothing)
{
  LogCapture logs;
  // The service name is looked up without its leading slash, and the warning prints both forms.
  EXPECT_TRUE(parseVizSceneRegistrations(json::object(), "/tarvic_dirt", kLogger).empty());
  EXPECT_TRUE(logs.contains(
    "No viz registrations found for service_name='/tarvic_dirt' normalized_key='tarvic_dirt'", kWarn));

  // A service entry that is a number and a config whose root is an array are handled like an
  // absent service.
  EXPECT_TRUE(parseVizSceneRegistrations(json{{"tarvic_dirt", 3}}, "tarvic_dirt", kLogger).empty());
  EXPECT_TRUE(parseVizSceneRegistrations(json::array(), "tarvic_dirt", kLogger).empty());
  // The capture has been running since the first call, so three warnings means one from each of
  // the three calls above.
  EXPECT_EQ(logs.count("No viz registrations found", kWarn), 3);

  // Clearing keeps the earlier warnings from satisfying the checks that follow.
  logs.clear();
  // A "default" block alone registers nothing, because scenes come from "outputs". This gives a
  // different warning from an unknown service.
  const json only_default = json::parse(R"({"tarvic_dirt": {"default": {"enabled": {"default_value": true}}}})");
  EXPECT_TRUE(parseVizSceneRegistrations(only_default, "/tarvic_dirt", kLogger).empty());
  EXPECT_TRUE(logs.contains("viz_config[tarvic_dirt] has no valid outputs[] registrations", kWarn));

  logs.clear();
  // Here "outputs" is a non-empty array without any object in it. The elements are skipped one by
  // one and the result is empty, this time with no log line at all.
  const json no_objects = json::parse(R"({"tarvic_dirt": {"outputs": [1, "x", null]}})");
  EXPECT_TRUE(parseVizSceneRegistrations(no_objects, "/tarvic_dirt", kLogger).empty());
  EXPECT_EQ(logs.lines().size(), 0U);
}

// A value is taken from the output first, then from the service's "default" block, then from the
// built-in value. The two blocks differ in form: outputs hold plain values, while default flags
// and sizes sit inside "default_value" objects and the description is a plain string.
TEST(VizRegistrations, OutputsOverServiceDefaultsOverBuiltInDefaults)
{
  const json config = json::parse(R"({
    "tarvic_build": {
      "default": {
        "description": "service scenes",
        "name": {"default_value": "ignored"},
        "enabled": {"default_value": true},
        "show_built_surface": {"default_value": true},
        "show_dirt_bbox": true,
        "traj_id_digit_width": {"default_value": 0.05},
        "traj_id_digit_height": {}
      },
      "outputs": [
        {"name": "plain", "file_name": "a.glb"},
        "not an object",
        {"enabled": false, "show_built_surface": false, "show_min_traj_line": true, "description": "own",
         "file_name_template": "{base_name}_x", "expand_by": "block_name", "traj_id_digit_height": 1}
      ]
    }
  })");
  // Several leading slashes are stripped, so this finds the "tarvic_build" entry.
  const auto regs = parseVizSceneRegistrations(config, "///tarvic_build", kLogger);
  // The string between the two objects is skipped without leaving a gap, so regs[1] comes from the
  // third array element.
  ASSERT_EQ(regs.size(), 2U);

  const VizSceneRegistration & plain = regs[0];
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.description, "service scenes");
  EXPECT_TRUE(plain.enabled);
  EXPECT_EQ(plain.file_name, "a.glb");
  EXPECT_TRUE(plain.show_built_surface);
  EXPECT_FALSE(plain.show_dirt_bbox);  // a bare boolean in "default" does not count
  EXPECT_DOUBLE_EQ(plain.traj_id_digit_width, 0.05);
  // The default block names this parameter but has no "default_value" in it, so the built-in 0.04
  // stays.
  EXPECT_DOUBLE_EQ(plain.traj_id_digit_height, 0.04);

  const VizSceneRegistration & own = regs[1];
  // The name is not inherited: the default block offers "ignored", yet an output without a name
  // keeps an empty one.
  EXPECT_EQ(own.name, "");
  EXPECT_EQ(own.description, "own");
  EXPECT_FALSE(own.enabled);
  EXPECT_FALSE(own.show_built_surface);
  EXPECT_TRUE(own.show_min_traj_line);
  EXPECT_EQ(own.file_name_template, "{base_name}_x");
  EXPECT_EQ(own.expand_by, "block_name");
  // The JSON integer 1 is accepted for a floating-point size.
  EXPECT_DOUBLE_EQ(own.traj_id_digit_height, 1.0);

  // Without a default "enabled", an output is disabled.
  const auto bare = parseVizSceneRegistrations(json::parse(R"({"s": {"outputs": [{"name": "n"}]}})"), "s", kLogger);
  ASSERT_EQ(bare.size(), 1U);
  EXPECT_FALSE(bare[0].enabled);
  EXPECT_DOUBLE_EQ(bare[0].traj_id_digit_width, 0.02);
}

// A wrong type stops the whole parse instead of dropping one output. The last three inputs have an
// empty "outputs" list and must still throw, so the default block has to be read even when there
// is nothing to apply it to.
TEST(VizRegistrations, WrongJsonTypesThrowBeforeAnythingIsRendered)
{
  for (const char * bad : {
         R"({"s": {"outputs": [{"enabled": 1}]}})",
         R"({"s": {"outputs": [{"file_name": 7}]}})",
         R"({"s": {"outputs": [{"traj_id_digit_width": "wide"}]}})",
         R"({"s": {"default": {"enabled": {"default_value": 1}}, "outputs": []}})",
         R"({"s": {"default": {"description": 5}, "outputs": []}})",
         R"({"s": {"default": {"traj_id_digit_width": {"default_value": "x"}}, "outputs": []}})"})
  {
    EXPECT_THROW(parseVizSceneRegistrations(json::parse(bad), "s", kLogger), json::type_error) << bad;
  }
}

// Builds a registration whose show_built_* flags are the opposite of their show_min_* partners:
// surface and line are on for built and off for min, capsule the reverse. A plan that reads the
// wrong group therefore shows up in three flags at once.
VizSceneRegistration enabledAllFlags()
{
  VizSceneRegistration reg;
  reg.name = "all";
  reg.enabled = true;
  reg.file_name = "scene.glb";
  reg.show_built_surface = true;
  reg.show_built_traj_line = true;
  reg.show_built_traj_capsule = false;
  reg.show_min_surface = false;
  reg.show_min_traj_line = false;
  reg.show_min_traj_capsule = true;
  reg.show_dirty_surface = true;
  reg.show_space_grid = true;
  reg.show_dirt_points = true;
  reg.show_min_traj_id_details = true;
  reg.traj_id_digit_width = 0.1;
  reg.traj_id_digit_height = 0.2;
  return reg;
}

// The service name decides which group of flags a job takes. The build service reads show_built_*,
// with or without leading slashes, and shows no id details even though the registration asks for
// them; the two dirt services read show_min_*.
TEST(VizScenePlan, BuildServiceDrawsBuiltLayersOthersTheSelectedOnes)
{
  const std::set<int> ids{1, 4};
  const struct
  {
    const char * service;
    bool surface, line, capsule, id_details;
  } cases[] = {
    {"tarvic_build", true, true, false, false},
    {"/tarvic_build", true, true, false, false},
    {"///tarvic_build", true, true, false, false},
    {"/tarvic_dirt", false, false, true, true},
    {"tarvic_dirt_yolo", false, false, true, true},
  };
  for (const auto & c : cases) {
    const auto jobs = planVizScenes({enabledAllFlags()}, c.service, "/out", "base", ids, {}, kLogger);
    // The assertion must stop the test here, since jobs[0] is read next.
    ASSERT_EQ(jobs.size(), 1U) << c.service;
    const VizSceneJob & job = jobs[0];
    EXPECT_EQ(job.show_surface, c.surface) << c.service;
    EXPECT_EQ(job.show_traj_line, c.line) << c.service;
    EXPECT_EQ(job.show_traj_capsule, c.capsule) << c.service;
    EXPECT_EQ(job.show_traj_id_details, c.id_details) << c.service;
    // With segment ids given, the highlighted faces follow the surface flag chosen for the
    // service.
    EXPECT_EQ(job.show_selected_traj_faces, c.surface) << c.service;
    // These layers have no built and min variants and are passed on unchanged for both kinds of
    // service.
    EXPECT_TRUE(job.show_dirty_surface);
    EXPECT_TRUE(job.show_space_grid);
    EXPECT_TRUE(job.show_dirt_points);
    EXPECT_FALSE(job.show_dirt_bbox);
    EXPECT_EQ(job.traj_ids, ids);
    EXPECT_DOUBLE_EQ(job.traj_id_digit_width, 0.1);
    EXPECT_DOUBLE_EQ(job.traj_id_digit_height, 0.2);
  }

  // Without segment ids nothing is highlighted, whatever the surface flag says.
  const auto jobs = planVizScenes({enabledAllFlags()}, "tarvic_build", "/out", "base", {}, {}, kLogger);
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_TRUE(jobs[0].show_surface);
  EXPECT_FALSE(jobs[0].show_selected_traj_faces);
}

TEST(VizScenePlan, FileNamesTemplatesAndReportedPaths)
{
  const struct
  {
    const char * file_name;
    const char * file_name_template;
    const char * directory;
    const char * base_name;
    const char * path;      // handed to the writer; empty: nothing rendered
    const char * reported;  // the file the writer creates
  } cases[] = {
    {"", "{base_name}", "/data/viz", "result.glb", "/data/viz/result.glb", "/data/viz/result.glb"},
    {"", "min_traj_{base_name}", "/data/viz", "case_01.png", "/data/viz/min_traj_case_01.png",
      "/data/viz/min_traj_case_01.glb"},
    {"fixed", "", "/data/viz", "b", "/data/viz/fixed", "/data/viz/fixed.glb"},
    {"own_{base_name}.glb", "tpl_{base_name}", "/d", "b", "/d/own_b.glb", "/d/own_b.glb"},
    {"{base_name}_{base_name}.x.y", "", "/d", "b", "/d/b_b.x.y", "/d/b_b.x.glb"},
    // A dotted directory (a toilet id such as Room_12.A-3) keeps its scenes inside it.
    {"", "{base_name}", "/maps/Room_12.A-3/meshes/open/bodyinside/3", "viz_smesh",
      "/maps/Room_12.A-3/meshes/open/bodyinside/3/viz_smesh",
      "/maps/Room_12.A-3/meshes/open/bodyinside/3/viz_smesh.glb"},
    {"", "", "/d", "b", "", ""},
    {"", "{base_name}", "/d", "", "", ""},
    {"", "{block_name}.glb", "/d", "b", "", ""},
  };
  for (const auto & c : cases) {
    VizSceneRegistration reg;
    reg.enabled = true;
    reg.file_name = c.file_name;
    reg.file_name_template = c.file_name_template;
    // No blocks are passed, so a {block_name} placeholder has no value and the row that uses it
    // plans nothing. An empty base name has the same effect on {base_name}.
    const auto jobs = planVizScenes({reg}, "tarvic_dirt", c.directory, c.base_name, {}, {}, kLogger);
    if (std::string(c.path).empty()) {
      EXPECT_TRUE(jobs.empty()) << c.file_name << "|" << c.file_name_template;
      continue;
    }
    ASSERT_EQ(jobs.size(), 1U) << c.file_name << "|" << c.file_name_template;
    EXPECT_EQ(jobs[0].path, c.path);
    EXPECT_EQ(jobs[0].output_path, c.reported);
  }
}

TEST(VizScenePlan, ExpansionByBlockAndSkippedRegistrations)
{
  VizSceneRegistration per_block;
  per_block.name = "per_block";
  per_block.enabled = true;
  per_block.expand_by = "block_name";
  per_block.file_name_template = "{base_name}_{block_name}.glb";
  // Both variants are copies of per_block with one or two fields changed, so a difference in the
  // plan can come from those fields alone.
  VizSceneRegistration disabled = per_block;
  disabled.enabled = false;
  VizSceneRegistration odd = per_block;
  odd.name = "odd";
  odd.expand_by = "segment";
  VizSceneRegistration once;
  once.enabled = true;
  once.file_name = "whole.glb";

  // std::map iterates in key order, so the "inner" job comes before "middle" although it is listed
  // second here.
  const std::map<std::string, std::set<int>> blocks{{"middle", {4, 5}}, {"inner", {0, 1, 2}}};
  LogCapture logs;
  const auto jobs = planVizScenes({disabled, per_block, odd, once}, "/tarvic_build", "/m", "viz", {9}, blocks, kLogger);
  // Four registrations give three jobs: none for disabled, two for per_block, none for the
  // unsupported expand_by, and one for once.
  ASSERT_EQ(jobs.size(), 3U);
  EXPECT_EQ(jobs[0].path, "/m/viz_inner.glb");
  // A per-block job carries the ids of its own block; the general set {9} reaches just the job
  // that is not expanded.
  EXPECT_EQ(jobs[0].traj_ids, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(jobs[1].path, "/m/viz_middle.glb");
  EXPECT_EQ(jobs[1].traj_ids, (std::set<int>{4, 5}));
  EXPECT_EQ(jobs[2].path, "/m/whole.glb");
  EXPECT_EQ(jobs[2].traj_ids, (std::set<int>{9}));
  EXPECT_TRUE(logs.contains("Unsupported viz expand_by='segment' for service=/tarvic_build name=odd", kWarn));

  // The dirt solver passes no blocks: a per-block registration renders nothing.
  EXPECT_TRUE(planVizScenes({per_block}, "/tarvic_dirt", "/m", "viz", {1}, {}, kLogger).empty());
}

TEST(VizRenderOnNode, WritesEveryReportedSceneIntoDottedDirectories)
{
  tarvic_test::TempDir tmp;
  auto node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions());
  // The config is set directly on the node, so the test needs no configuration file. It has no
  // dirt entry, which the last check relies on.
  node->viz_config = json::parse(R"({
    "tarvic_build": {
      "default": {"enabled": {"default_value": true}, "show_built_surface": {"default_value": true}},
      "outputs": [
        {"name": "mesh", "file_name_template": "{base_name}"},
        {"name": "blocks", "expand_by": "block_name", "file_name_template": "{base_name}_{block_name}.scene"}
      ]
    }
  })");
  tarvic_ns::Tarvic mesh = tarvic_test::makeBowlMesh(6);
  const std::filesystem::path dir = tmp.path() / "Room_12.A-3" / "open" / "bodyinside" / "3";
  const auto paths = node->renderRegisteredVizs(mesh, "tarvic_build", dir, "viz_smesh", {},
    {{"inner", {0}}, {"outer", {1}}});
  ASSERT_EQ(paths.size(), 3U);
  // The dot in Room_12.A-3 must not be taken for the start of an extension, or the scene would
  // land outside this directory.
  EXPECT_EQ(paths[0], (dir / "viz_smesh.glb").string());
  // The template's .scene ending is replaced by .glb, and the returned path has to name the file
  // that was really written.
  EXPECT_EQ(paths[1], (dir / "viz_smesh_inner.glb").string());
  EXPECT_EQ(paths[2], (dir / "viz_smesh_outer.glb").string());
  for (const auto & path : paths) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 0U) << path;
  }

  // Started after the first render, so the warning found below belongs to the call for the
  // unconfigured service.
  LogCapture logs;
  EXPECT_TRUE(node->renderRegisteredVizs(mesh, "/tarvic_dirt", dir, "x", {}, {}).empty());
  EXPECT_TRUE(logs.contains("normalized_key='tarvic_dirt'", kWarn));
}

}  // namespace

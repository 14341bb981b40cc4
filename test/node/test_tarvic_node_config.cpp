/*
 * Checks the loaders that turn YAML and JSON files into settings for the spot layout, dirt
 * categories, stain history and visualisation. Most tests follow one path: a fixture writes text
 * to a temporary file, the loader fills a fresh settings struct, and the test compares its fields
 * and the captured log lines. Together they pin down how bad input is treated: some values are
 * clamped, some are dropped in favour of a default, with or without a warning, and wrong types in
 * the YAML files throw json::type_error. The "Shipped" tests load the real files from the source
 * tree, so changing a value there can mean changing it here.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "node/tarvic_node_config.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::DirtCategorySettings;
using tarvic_ns::RgbaColor;
using tarvic_ns::SpotConfigSettings;
using tarvic_ns::StainHistoryFileSettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

rclcpp::Logger logger()
{
  return rclcpp::get_logger("tarvic_node_config_test");
}

// Finds a shipped file through TARVIC_SOURCE_DIR. When that is unset the path is relative, such as
// ./config/spot_config.yaml, and the tests then depend on the working directory.
std::string sourceConfig(const std::string & name)
{
  const char * root = std::getenv("TARVIC_SOURCE_DIR");
  return std::string(root ? root : ".") + "/config/" + name;
}

// ---------------------------------------------------------------------------------------------
// Spot configuration
// ---------------------------------------------------------------------------------------------

class SpotConfig : public ::testing::Test
{
protected:
  /// Writes `yaml` as the spot configuration and reads it.
  SpotConfigSettings load(const std::string & yaml, const std::string & camera_topic = "")
  {
    // Every load in a test writes to the same path, so a later call replaces the earlier file.
    // Expected log messages rebuild this path from the same file name.
    const std::string path = dir.file("spot_config.yaml");
    tarvic_test::writeTextFile(path, yaml);
    SpotConfigSettings settings;
    // Set before loading, in the place of a topic given by node parameter; the loader decides
    // whether the file may override it.
    settings.camera_info_topic = camera_topic;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(tarvic_ns::loadSpotConfig(path, settings, logger()));
    return settings;
  }

  TempDir dir;
  LogCapture logs;
};

TEST_F(SpotConfig, NoFileInstallsTheBuiltInTablesSilently)
{
  // An empty path and a path to a file that was not written are treated alike.
  for (const std::string & path : {std::string(), dir.file("missing.yaml")}) {
    SpotConfigSettings settings;
    // False means that no file was read, yet the settings are filled with usable tables all the
    // same.
    EXPECT_FALSE(tarvic_ns::loadSpotConfig(path, settings, logger()));
    EXPECT_EQ(settings.pnt_register, tarvic_ns::builtinPntRegister());
    EXPECT_EQ(settings.target_assets, tarvic_ns::builtinTargetAssets());
    EXPECT_EQ(settings.router, tarvic_ns::builtinRouter());
    // Null here, whereas loading a file without aliases gives an empty object.
    EXPECT_TRUE(settings.mesh_body_part_alias.is_null());
    EXPECT_EQ(settings.default_map_dir, "/opt/orvane/data/resource/compartment_map_data/");
    EXPECT_EQ(settings.autosave_root_dir, "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean");
    EXPECT_EQ(settings.outlier_filter.method, "depth_connected");
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SpotConfigBuiltIn, LayoutMatchesTheStandardToilet)
{
  // A json object iterates in key order, so "cover_open" comes before "open" however the table was
  // built.
  const json layout = tarvic_ns::builtinPntRegister();
  std::vector<std::string> states;
  for (auto it = layout.begin(); it != layout.end(); ++it) {
    states.push_back(it.key());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"cover_open", "open"}));
  const json & inside = layout.at("open").at("bodyinside");
  EXPECT_EQ(inside.size(), 4U);
  EXPECT_EQ(inside.at("block_names"), json::array({"layer_\\d+"}));
  // "layer_" is six characters and "\d+" three, which makes nine. A doubly escaped backslash would
  // give ten.
  EXPECT_EQ(inside.at("block_names")[0].get<std::string>().size(), 9U);  // one backslash
  EXPECT_EQ(inside.at("block_groups"), json::parse(R"([{"group_name":"layer","patterns":["layer_\\d+"]}])"));
  EXPECT_EQ(inside.at("pcd"), json::array({"task_bodyinside.pcd", "task_waterarea.pcd"}));
  EXPECT_EQ(inside.at("tool_id"), 3);
  const json & upper = layout.at("open").at("bodyupper");
  EXPECT_EQ(upper.at("block_names"), json::array({"outer", "middle", "inner"}));
  EXPECT_EQ(upper.at("block_groups")[0].at("group_name"), "middle");
  EXPECT_EQ(upper.at("block_groups")[1].at("group_name"), "inner");
  EXPECT_EQ(upper.at("tool_id"), 1);
  const json & circle = layout.at("cover_open").at("circleoutside");
  EXPECT_EQ(circle.at("block_names"), json::array({"surface_\\d+", "inner"}));
  EXPECT_EQ(circle.at("pcd"), json::array({"task_circleoutside.pcd"}));
  // The routers are arrays, so the order of the body parts is part of what is compared.
  EXPECT_EQ(tarvic_ns::builtinRouter().at("open"), json::array({"bodyinside", "bodyupper", "circleoutside"}));
  EXPECT_EQ(tarvic_ns::builtinRouter().at("cover_open"), json::array({"circleoutside", "bodyinside"}));
  EXPECT_EQ(tarvic_ns::builtinTargetAssets().at("circleoutside"), "cover_open/circleoutside");
}

TEST_F(SpotConfig, FileWithOnlyRouterReplacesEveryBuiltInTable)
{
  // Once a file is read, the built-in tables are not merged in. Here only "open" is routed, and
  // the "cover_open" route of the built-in router is gone.
  const SpotConfigSettings s = load("router:\n  open: [bodyinside]\n");
  // An absent layout stays null while absent assets and aliases become empty objects, so code
  // reading these settings must cope with both forms.
  EXPECT_TRUE(s.pnt_register.is_null());
  EXPECT_EQ(s.target_assets, json::object());
  EXPECT_EQ(s.mesh_body_part_alias, json::object());
  EXPECT_EQ(s.router, json::parse(R"({"open":["bodyinside"]})"));
  EXPECT_EQ(s.default_map_dir, "/opt/orvane/data/resource/compartment_map_data/");
  EXPECT_EQ(s.autosave_root_dir, "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean");
  EXPECT_FALSE(s.outlier_filter.enabled);
  EXPECT_TRUE(s.remove_outliers);
  EXPECT_DOUBLE_EQ(s.voxel_size, -1.0);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.radius, 0.04);
  EXPECT_TRUE(s.camera_info_topic.empty());
}

TEST_F(SpotConfig, EmptyFileGivesEmptyTables)
{
  // An empty document counts as a file without keys, so the load succeeds. The stain-history
  // loader rejects the same input.
  const SpotConfigSettings s = load("");
  EXPECT_TRUE(s.pnt_register.is_null());
  EXPECT_EQ(s.router, json::object());
}

TEST_F(SpotConfig, DirectoriesAndMeshParams)
{
  // dirt_bbox_x_scale is written as the integer 2 on purpose: whole numbers are accepted where a
  // floating-point value is stored.
  const SpotConfigSettings s = load(R"(
map_dir: /data/maps
autosave_root_dir: /data/autosave
mesh_params:
  remove_outliers: false
  downsample: false
  voxel_size: 0.002
  dirt_bbox_bounding: 0.01
  dirt_bbox_x_scale: 2
  dirt_bbox_y_scale: 3.0
  dirt_bbox_z_scale: 0.5
  heavy_dirt_area_threshold: 4.5
)");
  EXPECT_EQ(s.default_map_dir, "/data/maps");
  EXPECT_EQ(s.autosave_root_dir, "/data/autosave");
  EXPECT_FALSE(s.remove_outliers);
  EXPECT_FALSE(s.downsample);
  EXPECT_DOUBLE_EQ(s.voxel_size, 0.002);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_bounding, 0.01);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_x_scale, 2.0);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_y_scale, 3.0);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_z_scale, 0.5);
  EXPECT_DOUBLE_EQ(s.heavy_dirt_area_threshold, 4.5);
}

TEST_F(SpotConfig, NonFiniteNumbersFallBackToTheDefaultWithAWarning)
{
  // A non-finite number inside a list counts as well and is reported under the key of the list.
  // The load still succeeds, and the finite dirt_bbox_y_scale beside it is kept.
  const SpotConfigSettings s = load(R"(
mesh_params:
  voxel_size: .nan
  dirt_bbox_bounding: .inf
  dirt_bbox_x_scale: [1, -.inf]
  dirt_bbox_y_scale: 3.0
)");
  EXPECT_DOUBLE_EQ(s.voxel_size, -1.0);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_bounding, 0.005);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_y_scale, 3.0);
  const std::string path = dir.file("spot_config.yaml");
  for (const char * key : {"mesh_params.voxel_size", "mesh_params.dirt_bbox_bounding", "mesh_params.dirt_bbox_x_scale"}) {
    EXPECT_EQ(logs.count(std::string("Ignoring non-finite number in ") + key + " of " + path, kWarn), 1) << key;
  }
  // Three in total, so the good value caused no warning.
  EXPECT_EQ(logs.count("non-finite", kWarn), 3);
}

// One spelling of the method, the value it must end up as, and whether it is reported as unknown.
struct MethodCase
{
  std::string yaml_method;  // empty: key absent
  std::string expected;
  bool warns;
};

// Printed as a JSON string, so the quotes show surrounding spaces and a tab appears as \t.
void PrintTo(const MethodCase & c, std::ostream * out)
{
  *out << json(c.yaml_method).dump();
}

class OutlierFilterMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(OutlierFilterMethod, IsTrimmedLowerCasedAndChecked)
{
  // Calls the block reader directly with JSON, with no file in between, so YAML parsing cannot
  // alter the spaces and tabs under test.
  const MethodCase & c = GetParam();
  json block = json::object();
  // Leaves the key out entirely, which tests the default rather than an empty method name.
  if (!c.yaml_method.empty()) {
    block["method"] = c.yaml_method;
  }
  LogCapture logs;
  tarvic_ns::DirtYoloOutlierFilterConfig config;
  tarvic_ns::readOutlierFilterConfig(block, config, logger());
  EXPECT_EQ(config.method, c.expected);
  // The message quotes the method after trimming and lower-casing: " DBSCAN " is reported as
  // 'dbscan'. That text is fixed here, so another row that warns would need its own expected name.
  const std::string warning = "Unknown dirt_yolo_outlier_filter.method='" +
    (c.warns ? std::string("dbscan") : std::string()) + "'; using voxel";
  EXPECT_EQ(logs.count("Unknown dirt_yolo_outlier_filter.method", kWarn), c.warns ? 1 : 0);
  if (c.warns) {
    EXPECT_TRUE(logs.contains(warning, kWarn));
  }
}

// An unknown name falls back to voxel, but a missing one gives depth_connected: the two fallbacks
// differ.
INSTANTIATE_TEST_SUITE_P(Table, OutlierFilterMethod, ::testing::Values(
  MethodCase{"  KDTree\t", "kdtree", false},
  MethodCase{"VOXEL", "voxel", false},
  MethodCase{"depth_connected", "depth_connected", false},
  MethodCase{" DBSCAN ", "voxel", true},
  MethodCase{"", "depth_connected", false}));

TEST_F(SpotConfig, OutlierFilterNumbersAreClamped)
{
  // Each number lies outside its range and moves to the nearest bound: a tolerance of 0 becomes
  // 1e-6, a jump of -0.5 becomes 0, a cluster size of -3 becomes 1 and a ratio of 1.5 becomes 1.
  SpotConfigSettings s = load(R"(
dirt_yolo_outlier_filter:
  enabled: true
  cluster_tolerance_m: 0
  depth_connected_min_jump_m: -0.5
  depth_connected_depth_ratio: -1
  min_input_points: 0
  min_cluster_points: -3
  min_keep_ratio: 1.5
  fallback_to_original_on_invalid: false
)");
  EXPECT_TRUE(s.outlier_filter.enabled);
  EXPECT_DOUBLE_EQ(s.outlier_filter.cluster_tolerance_m, 1e-6);
  EXPECT_DOUBLE_EQ(s.outlier_filter.depth_connected_min_jump_m, 0.0);
  EXPECT_DOUBLE_EQ(s.outlier_filter.depth_connected_depth_ratio, 0.0);
  EXPECT_EQ(s.outlier_filter.min_input_points, 1);
  EXPECT_EQ(s.outlier_filter.min_cluster_points, 1);
  EXPECT_DOUBLE_EQ(s.outlier_filter.min_keep_ratio, 1.0);
  EXPECT_FALSE(s.outlier_filter.fallback_to_original_on_invalid);

  // load() starts from new settings, so nothing from the first block carries over. The ratio is
  // now tested at its lower bound, and 7 shows that a value within range is left alone.
  s = load("dirt_yolo_outlier_filter: {min_keep_ratio: -0.2, cluster_tolerance_m: .nan, min_input_points: 7}\n");
  EXPECT_DOUBLE_EQ(s.outlier_filter.min_keep_ratio, 0.0);
  // Not a number at all: the default, not the floor.
  EXPECT_DOUBLE_EQ(s.outlier_filter.cluster_tolerance_m, SpotConfigSettings().outlier_filter.cluster_tolerance_m);
  EXPECT_EQ(s.outlier_filter.min_input_points, 7);

  // Not a mapping: ignored.
  s = load("dirt_yolo_outlier_filter: [1, 2]\n");
  EXPECT_FALSE(s.outlier_filter.enabled);
  EXPECT_EQ(s.outlier_filter.method, "depth_connected");
}

TEST_F(SpotConfig, CameraTopicIsTakenOnlyWhileTheParameterIsEmpty)
{
  // The outcomes differ by what is missing: a camera_info mapping without a topic yields the
  // built-in topic, an explicitly empty topic stays empty, and a camera_info that is not a mapping
  // is ignored, which also leaves it empty.
  EXPECT_EQ(load("camera_info: {topic: /cam/info}\n").camera_info_topic, "/cam/info");
  EXPECT_EQ(load("camera_info: {other: 1}\n").camera_info_topic, "/camera_06/color/camera_info");
  EXPECT_EQ(load("camera_info: {topic: ''}\n").camera_info_topic, "");
  EXPECT_EQ(load("camera_info: {topic: /cam/info}\n", "/param/topic").camera_info_topic, "/param/topic");
  // With a parameter set, the file's topic is not even read.
  EXPECT_EQ(load("camera_info: {topic: 5}\n", "/param/topic").camera_info_topic, "/param/topic");
  EXPECT_EQ(load("camera_info: /cam/info\n").camera_info_topic, "");
}

// A mesh_params value in YAML flow style and the build strategy that must follow from it.
struct StrategyCase
{
  // Pasted after "mesh_params: " to form the whole file.
  std::string mesh_params;
  BuildStrategyType type;
  double radius;
  double cylinder_radius;
  // Expected value of enable_swept_segments.
  bool swept;
};

void PrintTo(const StrategyCase & c, std::ostream * out)
{
  *out << c.mesh_params;
}

class MeshParamsStrategy : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(MeshParamsStrategy, PicksTheDefaultBuildStrategy)
{
  // This fixture does not derive from SpotConfig, so the test needs its own directory.
  TempDir dir;
  const std::string path = dir.file("spot.yaml");
  tarvic_test::writeTextFile(path, "mesh_params: " + GetParam().mesh_params + "\n");
  SpotConfigSettings s;
  ASSERT_TRUE(tarvic_ns::loadSpotConfig(path, s, logger()));
  EXPECT_EQ(s.default_build_strategy.type, GetParam().type);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.radius, GetParam().radius);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.cylinder_radius, GetParam().cylinder_radius);
  EXPECT_EQ(s.default_build_strategy.enable_swept_segments, GetParam().swept);
  // No row sets the axis length, so it must keep its default whatever else is chosen.
  EXPECT_DOUBLE_EQ(s.default_build_strategy.axis_length, 0.06);
}

// capsule_radius beats default_capsule_radius: with 0.05 and 0.03 both given, 0.03 wins. Turning
// off enable_cylinder stops swept segments when capsule_radius is given, but not beside
// default_capsule_radius alone. cylinder_radius follows the radius unless build_strategy names its
// own, as in the last row, where 0.02 stands beside 0.05.
INSTANTIATE_TEST_SUITE_P(Table, MeshParamsStrategy, ::testing::Values(
  StrategyCase{"{}", BuildStrategyType::capsule, 0.04, 0.04, true},
  StrategyCase{"{default_capsule_radius: 0.05}", BuildStrategyType::capsule, 0.05, 0.05, true},
  StrategyCase{"{capsule_radius: 0.03, traj_marking: {enable_cylinder: false}}",
    BuildStrategyType::capsule, 0.03, 0.03, false},
  StrategyCase{"{capsule_radius: 0.03, enable_connection: false}", BuildStrategyType::capsule, 0.03, 0.03, false},
  StrategyCase{"{default_capsule_radius: 0.05, capsule_radius: 0.03}", BuildStrategyType::capsule, 0.03, 0.03, true},
  StrategyCase{"{default_capsule_radius: 0.05, traj_marking: {enable_cylinder: false}}",
    BuildStrategyType::capsule, 0.05, 0.05, true},
  StrategyCase{"{default_capsule_radius: 0.05, build_strategy: {type: vertical_column}}",
    BuildStrategyType::vertical_column, 0.05, 0.05, true},
  StrategyCase{"{default_capsule_radius: 0.05, build_strategy: {type: vertical_column, cylinder_radius: 0.02}}",
    BuildStrategyType::vertical_column, 0.05, 0.02, true}));

TEST_F(SpotConfig, WrongTypesFailTheLoad)
{
  // Each text is valid YAML with the wrong kind of value. A key with nothing after it, such as
  // "mesh_params:", is null and fails, although leaving the key out is fine. Booleans are strict:
  // neither 1 nor "yes please" will do. The topic 5 fails here because no topic was set
  // beforehand, so it is read.
  const std::vector<std::string> bad = {
    "- a\n- b\n",
    "42\n",
    "map_dir: 5\n",
    "autosave_root_dir: [a]\n",
    "mesh_params:\n",
    "mesh_params: [1]\n",
    "mesh_params: {voxel_size: fine}\n",
    "mesh_params: {traj_marking: {enable_cylinder: 1}}\n",
    "dirt_yolo_outlier_filter: {enabled: yes please}\n",
    "dirt_yolo_outlier_filter: {min_input_points: many}\n",
    "camera_info: {topic: 5}\n",
  };
  for (const auto & yaml : bad) {
    const std::string path = dir.file("bad.yaml");
    tarvic_test::writeTextFile(path, yaml);
    SpotConfigSettings s;
    EXPECT_THROW(tarvic_ns::loadSpotConfig(path, s, logger()), json::type_error) << yaml;
  }
}

// Keeps the shipped file and the tables compiled into the program in step: a change to one without
// the other fails here.
TEST(SpotConfigShipped, DefaultFileMatchesTheBuiltInLayout)
{
  SpotConfigSettings s;
  ASSERT_TRUE(tarvic_ns::loadSpotConfig(sourceConfig("spot_config.yaml"), s, logger()));
  EXPECT_EQ(s.pnt_register, tarvic_ns::builtinPntRegister());
  EXPECT_EQ(s.target_assets, tarvic_ns::builtinTargetAssets());
  EXPECT_EQ(s.router, tarvic_ns::builtinRouter());
  // An empty object, not the null that loading without a file leaves.
  EXPECT_EQ(s.mesh_body_part_alias, json::object());
  EXPECT_EQ(s.default_map_dir, "/opt/orvane/data/resource/compartment_map_data/");
  EXPECT_EQ(s.autosave_root_dir, "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean");
  EXPECT_EQ(s.camera_info_topic, "/camera_06/color/camera_info");
  EXPECT_FALSE(s.outlier_filter.enabled);
  EXPECT_EQ(s.outlier_filter.method, "depth_connected");
  EXPECT_DOUBLE_EQ(s.outlier_filter.cluster_tolerance_m, 0.015);
  EXPECT_DOUBLE_EQ(s.outlier_filter.min_keep_ratio, 0.2);
  EXPECT_EQ(s.outlier_filter.min_cluster_points, 5);
  EXPECT_TRUE(s.remove_outliers);
  EXPECT_TRUE(s.downsample);
  EXPECT_DOUBLE_EQ(s.voxel_size, -1.0);
  EXPECT_DOUBLE_EQ(s.dirt_bbox_bounding, 0.005);
  EXPECT_DOUBLE_EQ(s.heavy_dirt_area_threshold, 1.0);
  EXPECT_EQ(s.default_build_strategy.type, BuildStrategyType::capsule);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.radius, 0.04);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.cylinder_radius, 0.04);
  EXPECT_TRUE(s.default_build_strategy.enable_swept_segments);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.axis_length, 0.06);
}

// ---------------------------------------------------------------------------------------------
// Dirt categories
// ---------------------------------------------------------------------------------------------

class DirtCategories : public ::testing::Test
{
protected:
  // The loader returns nothing, so success shows only in the settings and the log. An exception
  // passes through to the test.
  DirtCategorySettings load(const std::string & text)
  {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings settings;
    tarvic_ns::loadDirtCategories(path(), settings, logger());
    return settings;
  }
  // The name also appears inside expected log messages, so it cannot be changed in isolation.
  std::string path() const { return dir.file("dirty_categories.json"); }

  TempDir dir;
  LogCapture logs;
};

TEST(DirtCategoriesPath, LiesBesideTheSpotConfiguration)
{
  EXPECT_EQ(tarvic_ns::dirtCategoriesPathFor("/etc/tarvic/spot.yaml"), "/etc/tarvic/dirty_categories.json");
  // A bare file name has no directory, so the result is bare too, with no leading slash or dot.
  EXPECT_EQ(tarvic_ns::dirtCategoriesPathFor("spot.yaml"), "dirty_categories.json");
}

TEST_F(DirtCategories, MissingFileWarnsAndKeepsEverythingEmpty)
{
  // Nothing has been written at path() yet, so the file is missing. A missing file turns the
  // feature off with a warning; it does not throw.
  DirtCategorySettings settings;
  tarvic_ns::loadDirtCategories(path(), settings, logger());
  EXPECT_EQ(logs.count("dirty_categories.json not found at " + path() + "; yolo filter disabled", kWarn), 1);
  EXPECT_TRUE(settings.spot_clean_categories.empty());
  EXPECT_TRUE(settings.class_severity.empty());
  EXPECT_TRUE(settings.class_pollution_level.empty());
  EXPECT_FALSE(settings.pollution_levels_enabled);
}

TEST_F(DirtCategories, NonObjectRootIsIgnoredSilently)
{
  // A root of the wrong kind is passed over without a message, unlike the YAML loaders in this
  // test, which throw on a list at the root.
  const auto s = load("[1, 2]");
  EXPECT_TRUE(s.class_severity.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DirtCategories, SeverityTakesTheHighestListing)
{
  // Keys are visited in text order, not in the order written. Class 5 is first listed under "1",
  // as a string, and then under "3", so its severity rises from 1 to 3 and the change is reported.
  // Class 3 stays at 1, and class 7 is lost along with severity 0.
  const auto s = load(R"({"stain_severity_by_category": {"3": [5], "1": [3, "5"], "0": [7], "2": "x"}})");
  EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{3, 1}, {5, 3}}));
  EXPECT_EQ(logs.count("Ignoring stain severity 0 in " + path() + ": severity must be >= 1", kWarn), 1);
  EXPECT_EQ(logs.count("Class id 5 appears in multiple stain severities; using max severity 3 instead of 1", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring stain_severity_by_category[2] in " + path() + ": value is not an array", kWarn), 1);
  EXPECT_EQ(logs.count("", kWarn), 3);
}

// The three groups differ by exception type: a JSON value that cannot be an id, text that does not
// convert to a number, and a field of the wrong JSON type. Code that catches one of these types
// will not catch the others.
TEST_F(DirtCategories, UnusableClassIdsFailTheLoad)
{
  // 4.0 is refused although it is a whole number, because it is stored as floating point. Neither
  // true nor null counts as an id.
  const std::vector<std::string> runtime_errors = {
    R"({"stain_severity_by_category": {"1": [4.0]}})",
    R"({"stain_severity_by_category": {"1": [true]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": [null]}]}})",
  };
  for (const auto & text : runtime_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
      tarvic_ns::loadDirtCategories(path(), s, logger());
      ADD_FAILURE() << text;
    } catch (const std::runtime_error & error) {
      EXPECT_STREQ(error.what(), "class id is not an integer or string");
    }
  }
  // Conversion failures such as std::invalid_argument and std::out_of_range share the base
  // std::logic_error. "99999999999" is numeric but too large for a 32-bit id. In the second text
  // -1 is merely skipped; it is "x" that fails the load.
  const std::vector<std::string> conversion_errors = {
    R"({"stain_severity_by_category": {"high": [1]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": [-1, "x"]}]}})",
    R"({"spot_clean_categories": {"stain": "x"}})",
    R"({"stain_severity_by_category": {"1": ["99999999999"]}})",
  };
  for (const auto & text : conversion_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    EXPECT_THROW(tarvic_ns::loadDirtCategories(path(), s, logger()), std::logic_error) << text;
  }
  // The rank "1" fails as text, even though class ids may be given as strings.
  const std::vector<std::string> type_errors = {
    R"({"spot_clean_categories": {"1": 5}})",
    R"({"pollution_area_levels": {"enabled": "yes"}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": 3, "rank": 1, "cls_ids": [1]}]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": "1", "cls_ids": [1]}]}})",
  };
  for (const auto & text : type_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    EXPECT_THROW(tarvic_ns::loadDirtCategories(path(), s, logger()), json::type_error) << text;
  }
}

TEST_F(DirtCategories, LevelsAreValidatedSortedAndMapped)
{
  // Eleven entries, of which four survive. The rejected ones cover an entry that is no object, a
  // blank key, a repeated key, a rank of 0, cls_ids that is not a list, and a list left empty once
  // its negative ids are dropped.
  const auto s = load(R"({"pollution_area_levels": {"enabled": true, "levels": [
    {"key": "b", "rank": 2, "cls_ids": [1]},
    {"key": "a", "rank": 2, "cls_ids": [1], "area_threshold_m2": -0.5},
    {"key": "c", "rank": 1, "cls_ids": [1, "2", 2], "name": "Light", "area_threshold_m2": 0.25},
    " not an object ",
    {"key": "  ", "rank": 1, "cls_ids": [1]},
    {"key": " heavy ", "rank": 3, "cls_ids": [4]},
    {"key": "heavy", "rank": 3, "cls_ids": [5]},
    {"key": "zero", "rank": 0, "cls_ids": [6]},
    {"key": "zero", "rank": 4, "cls_ids": [6]},
    {"key": "nolist", "rank": 4, "cls_ids": 6},
    {"key": "neg", "rank": 4, "cls_ids": [-1, -2]}
  ]}})");
  EXPECT_TRUE(s.pollution_levels_enabled);
  ASSERT_EQ(s.pollution_levels.size(), 4U);
  // Sorted by rank and then by key: c has rank 1, a and b share rank 2, heavy has rank 3. File
  // order plays no part, since b was written first.
  EXPECT_EQ(s.pollution_levels[0].key, "c");
  EXPECT_EQ(s.pollution_levels[0].name, "Light");
  // The string "2" and the number 2 are the same class, so the set holds it once.
  EXPECT_EQ(s.pollution_levels[0].cls_ids, (std::set<int32_t>{1, 2}));
  EXPECT_DOUBLE_EQ(s.pollution_levels[0].area_threshold_m2, 0.25);
  EXPECT_EQ(s.pollution_levels[1].key, "a");
  // Without a name the trimmed key serves as one. The negative threshold of this level is raised
  // to 0.
  EXPECT_EQ(s.pollution_levels[1].name, "a");
  EXPECT_DOUBLE_EQ(s.pollution_levels[1].area_threshold_m2, 0.0);
  EXPECT_EQ(s.pollution_levels[2].key, "b");
  EXPECT_EQ(s.pollution_levels[3].key, "heavy");
  EXPECT_EQ(s.pollution_levels[3].name, "heavy");
  // Maps a class to an index into the sorted pollution_levels, so the indexes hold only as long as
  // that order is kept. Class 1 is listed by c, a and b and ends at index 1, which is a. Class 5
  // belonged to the duplicate "heavy" and is absent.
  EXPECT_EQ(s.class_pollution_level, (std::map<int32_t, std::size_t>{{1, 1}, {2, 0}, {4, 3}}));

  const std::string p = path();
  // The two messages about class 1 show that mapping follows the sorted order: a replaces c
  // because its rank is higher, then b fails to replace a because its rank is only equal.
  EXPECT_EQ(logs.count("Class id 1 appears in pollution levels 'c' and 'a'; using higher rank 'a'", kWarn), 1);
  EXPECT_EQ(logs.count("Class id 1 appears in pollution levels 'a' and 'b'; keeping higher/equal rank 'a'", kWarn), 1);
  // The index in these messages is the entry's position in the file, counted from 0, not its place
  // after sorting.
  EXPECT_EQ(logs.count("Ignoring pollution_area_levels.levels[3] in " + p + ": entry is not an object", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution_area_levels.levels[4] in " + p + ": key is empty", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring duplicate pollution level key 'heavy' in " + p, kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution level 'zero' in " + p + ": rank must be > 0", kWarn), 1);
  // A key is taken even when its level is then rejected: the first "zero" fails on its rank, and
  // the second, whose rank of 4 is fine, still counts as a duplicate.
  EXPECT_EQ(logs.count("Ignoring duplicate pollution level key 'zero' in " + p, kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution level 'nolist' in " + p + ": cls_ids must be an array", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring negative class id -1 in pollution level 'neg'", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring negative class id -2 in pollution level 'neg'", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution level 'neg' in " + p + ": cls_ids is empty after validation", kWarn), 1);
  // Three mapped ids are 1, 2 and 4; a class listed by several levels counts once.
  EXPECT_EQ(logs.count("Loaded pollution_area_levels: 4 level(s), 3 mapped class id(s) from " + p, kInfo), 1);
}

TEST_F(DirtCategories, EnabledWithoutLevelsStillReports)
{
  // The summary line still appears after the warning, with zero counts.
  load(R"({"pollution_area_levels": {"enabled": true}})");
  EXPECT_EQ(logs.count("pollution_area_levels.enabled=true but levels is missing or invalid in " + path(), kWarn), 1);
  EXPECT_EQ(logs.count("Loaded pollution_area_levels: 0 level(s), 0 mapped class id(s) from " + path(), kInfo), 1);
}

TEST_F(DirtCategories, DisabledLevelsAreNotRead)
{
  // The level itself is valid, so the empty result comes from the switch alone.
  const auto s = load(R"({"pollution_area_levels": {"enabled": false, "levels": [{"key": "a", "rank": 1, "cls_ids": [1]}]}})");
  EXPECT_FALSE(s.pollution_levels_enabled);
  EXPECT_TRUE(s.pollution_levels.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DirtCategories, CategoriesAreKeyedByTheirText)
{
  const auto s = load(R"({"spot_clean_categories": {"2": "hair", "10": "paper"}})");
  ASSERT_EQ(s.spot_clean_categories.size(), 2U);
  // The map is ordered by the text of the key, so "10" comes before "2". The number is kept
  // separately in class_id.
  auto it = s.spot_clean_categories.begin();
  EXPECT_EQ(it->first, "10");
  EXPECT_EQ(it->second.class_id, 10);
  EXPECT_EQ(it->second.cls_str, "10");
  EXPECT_EQ(it->second.name, "paper");
  ++it;
  EXPECT_EQ(it->second.class_id, 2);
  EXPECT_EQ(it->second.name, "hair");
  EXPECT_EQ(logs.count("Loaded dirty_categories: 2 class(es) from " + path(), kInfo), 1);
}

TEST(DirtCategoriesShipped, DefaultFileGivesItsDocumentedValues)
{
  LogCapture logs;
  DirtCategorySettings s;
  tarvic_ns::loadDirtCategories(sourceConfig("dirty_categories.json"), s, logger());
  EXPECT_EQ(s.spot_clean_categories.size(), 4U);
  EXPECT_EQ(s.spot_clean_categories.at("0").name, "stain");
  EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{0, 3}, {1, 2}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(s.pollution_levels_enabled);
  ASSERT_EQ(s.pollution_levels.size(), 2U);
  EXPECT_EQ(s.pollution_levels[0].key, "light");
  EXPECT_EQ(s.pollution_levels[1].key, "heavy");
  EXPECT_DOUBLE_EQ(s.pollution_levels[1].area_threshold_m2, 0.0004);
  // Classes 0 and 1 point to index 1, heavy; classes 2 and 3 point to index 0, light.
  EXPECT_EQ(s.class_pollution_level, (std::map<int32_t, std::size_t>{{0, 1}, {1, 1}, {2, 0}, {3, 0}}));
  EXPECT_EQ(logs.count("", kWarn), 0);
}

// ---------------------------------------------------------------------------------------------
// Stain-history and visualisation configuration
// ---------------------------------------------------------------------------------------------

TEST(StainHistoryConfigPath, DerivesFromTheSpotConfiguration)
{
  // An explicit path wins over the derived one, and otherwise the file is expected in the
  // directory of the spot configuration. With neither given the result stays empty, which the
  // loader treats as a missing file.
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", ""), "");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("/x/h.yaml", "/etc/spot.yaml"), "/x/h.yaml");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", "/etc/t/spot.yaml"), "/etc/t/stain_history_config.yaml");
  EXPECT_EQ(tarvic_ns::deriveStainHistoryConfigPath("", "spot.yaml"), "stain_history_config.yaml");
}

class StainHistoryConfig : public ::testing::Test
{
protected:
  // alias plays the part of the mesh_body_part_alias table from the spot configuration. It is null
  // by default, which the loader must accept.
  StainHistoryFileSettings load(const std::string & yaml, const json & alias = json())
  {
    tarvic_test::writeTextFile(path(), yaml);
    StainHistoryFileSettings settings;
    EXPECT_TRUE(tarvic_ns::loadStainHistoryConfig(path(), alias, settings, logger()));
    return settings;
  }
  std::string path() const { return dir.file("stain_history_config.yaml"); }

  TempDir dir;
  LogCapture logs;
};

// The values in force when no stain-history file is read. The shipped file differs from them in
// places: it turns the filter on, for instance.
void expectDefaults(const StainHistoryFileSettings & s)
{
  const auto & cfg = s.stain_history_cfg;
  EXPECT_FALSE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 2);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 0.05F);
  EXPECT_EQ(cfg.confirmed_match_count, 6);
  EXPECT_EQ(cfg.expire_days, 7);
  EXPECT_TRUE(cfg.mesh_body_part_alias.empty());
  EXPECT_FALSE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 0.9F);
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"normal", "confirmed"}));
  EXPECT_FALSE(s.audit_save_glb);
  EXPECT_EQ(s.filtered_dirt_rgba, (RgbaColor{0, 0, 255, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.0015F);
}

TEST_F(StainHistoryConfig, MissingFileWarnsAndKeepsDefaults)
{
  for (const std::string & missing : {std::string(), dir.file("nothing.yaml")}) {
    // A new capture for each pass, so each path is checked for exactly one warning of its own.
    LogCapture local;
    StainHistoryFileSettings s;
    EXPECT_FALSE(tarvic_ns::loadStainHistoryConfig(missing, json{{"inner", "bodyinside"}}, s, logger()));
    EXPECT_EQ(local.count("stain_history_config not found at " + missing + "; stain history is disabled", kWarn), 1);
    // This includes an empty alias map: the aliases passed in are not taken over when there is no
    // file.
    expectDefaults(s);
    // Empty only because no file was read; any file that loads fills in a default scan root, as
    // the next test shows.
    EXPECT_TRUE(s.scan_root.empty());
    EXPECT_FALSE(s.manual_service_enabled);
  }
}

TEST_F(StainHistoryConfig, BoxSuppressionOnlyFile)
{
  // The file has no stain_history section at all, yet the scan root and history directory receive
  // their defaults. The threshold 1.5 is cut to 1.
  const auto s = load("bbox_nms: {enabled: true, iou_threshold: 1.5}\n");
  EXPECT_TRUE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 1.0F);
  EXPECT_EQ(s.scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_EQ(s.stain_history_cfg.history_dir, "stain_history");
  EXPECT_EQ(logs.count("Stain history config loaded: " + path(), kInfo), 1);
  // The log shows the threshold after clamping, printed with three decimals.
  EXPECT_EQ(logs.count("bbox_nms config: enabled=true iou_threshold=1.000", kInfo), 1);
  EXPECT_FLOAT_EQ(load("bbox_nms: {iou_threshold: -2}\n").bbox_nms_iou_threshold, 0.0F);
}

TEST_F(StainHistoryConfig, HistorySettingsAndTheirRules)
{
  // Mixes acceptable and awkward values to show a separate rule for each: whole numbers for
  // floats, counts below their minimum, a fraction for an hour count, and a list of ids of mixed
  // kinds.
  const auto s = load(R"(
stain_history:
  filter_enabled: true
  match_mode: contour_only
  match_radius_m: 1
  contour_match_thresh: 0.4
  elongated_contour_dice_thresh: 0.7
  elongated_pca_ratio_thresh: 1.5
  elongated_skeleton_ratio_thresh: 9.0
  elongated_skeleton_diagonal_thresh: 1.1
  elongated_fill_ratio_thresh: 0.5
  elongated_min_foreground_pixels: 0
  confirmed_match_count: -3
  expire_days: -1
  normal_expire_hours: 5.9
  delete_non_hit: true
  cross_class_match: true
  ignore_class_ids: [1, "2", 3.5, 4, 4]
  storage: {history_dir: /var/hist}
  offline_replay: {manual_service_enabled: true, scan_root: /scan}
)", json{{"inner", "bodyinside"}, {"num", 3}, {"upper", "bodyupper"}});
  const auto & cfg = s.stain_history_cfg;
  EXPECT_TRUE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 1);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 1.0F);
  EXPECT_FLOAT_EQ(cfg.contour_match_thresh, 0.4F);
  EXPECT_FLOAT_EQ(cfg.elongated_contour_dice_thresh, 0.7F);
  EXPECT_FLOAT_EQ(cfg.elongated_pca_ratio_thresh, 1.5F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_ratio_thresh, 9.0F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_diagonal_thresh, 1.1F);
  EXPECT_FLOAT_EQ(cfg.elongated_fill_ratio_thresh, 0.5F);
  // Counts are raised to at least 1, both from 0 here and from -3 in the next check.
  EXPECT_EQ(cfg.elongated_min_foreground_pixels, 1);
  EXPECT_EQ(cfg.confirmed_match_count, 1);
  // A negative lifetime is kept as given, unlike the counts above.
  EXPECT_EQ(cfg.expire_days, -1);
  // The fraction is cut off, not rounded: 5.9 gives 5.
  EXPECT_EQ(cfg.normal_expire_hours, 5);
  EXPECT_TRUE(cfg.delete_non_hit);
  EXPECT_TRUE(cfg.cross_class_match);
  // Only whole numbers are taken. The string "2" and 3.5 are dropped, and the repeated 4 is stored
  // once. The dirt-category loader differs: it accepts ids as strings and throws on a fraction.
  EXPECT_EQ(cfg.ignore_class_ids, (std::set<int>{1, 4}));
  EXPECT_EQ(cfg.history_dir, "/var/hist");
  // The alias "num" is missing because its value is a number, not a string.
  EXPECT_EQ(cfg.mesh_body_part_alias,
    (std::map<std::string, std::string>{{"inner", "bodyinside"}, {"upper", "bodyupper"}}));
  EXPECT_TRUE(s.manual_service_enabled);
  EXPECT_EQ(s.scan_root, "/scan");
}

TEST_F(StainHistoryConfig, LifetimesAreBoundedToWhatTheStampsCanHold)
{
  using Config = tarvic_ns::StainHistoryManager::Config;
  // Both lifetimes are beyond the range of a 32-bit int, so the bound has to be applied before the
  // value is narrowed to one.
  auto cfg = load("stain_history: {expire_days: 1e12, normal_expire_hours: 3000000000, match_radius_m: .nan}\n")
    .stain_history_cfg;
  EXPECT_EQ(cfg.expire_days, Config::kMaxExpireDays);
  EXPECT_EQ(cfg.normal_expire_hours, Config::kMaxNormalExpireHours);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 0.05F);
  EXPECT_EQ(logs.count("Ignoring non-finite number in stain_history.match_radius_m of " + path(), kWarn), 1);
  cfg = load("stain_history: {expire_days: -1e12, normal_expire_hours: -3000000000}\n").stain_history_cfg;
  // The bounds are symmetric: large negative values stop at minus the same limit and are not
  // raised to zero.
  EXPECT_EQ(cfg.expire_days, -Config::kMaxExpireDays);
  EXPECT_EQ(cfg.normal_expire_hours, -Config::kMaxNormalExpireHours);
}

TEST_F(StainHistoryConfig, MatchModeIsCaseSensitive)
{
  // "3D_ONLY" is not recognised and gives 2, the same as any unknown name. This differs from the
  // outlier filter's method, which is lower-cased before it is compared.
  const std::vector<std::pair<std::string, int>> cases = {
    {"3d_only", 0}, {"contour_only", 1}, {"3d_and_contour", 2}, {"3D_ONLY", 2}, {"other", 2}};
  for (const auto & c : cases) {
    EXPECT_EQ(load("stain_history: {match_mode: " + c.first + "}\n").stain_history_cfg.match_mode, c.second) << c.first;
  }
}

TEST_F(StainHistoryConfig, UnmatchedImageFilterForms)
{
  // The plain word all, or a value that is neither text nor a list, gives an empty set, and a
  // single name gives a set of one. Inside a list non-strings are dropped, and "all" has no
  // special meaning there: it is stored as an ordinary name.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
    {"all", {}},
    {"NO_HIST", {"NO_HIST"}},
    {"[NO_HIST, 5, \"3D\"]", {"3D", "NO_HIST"}},
    {"[all]", {"all"}},
    {"7", {}},
  };
  for (const auto & c : cases) {
    const auto s = load("stain_history: {audit: {unmatched_stain_image_filter: " + c.first + "}}\n");
    EXPECT_EQ(s.unmatched_stain_image_filter, c.second) << c.first;
  }
  EXPECT_TRUE(load("stain_history: {audit: {}}\n").unmatched_stain_image_filter.empty());
}

TEST_F(StainHistoryConfig, HistoryVizStatuses)
{
  // The unknown word 'all' is reported, while the number 3 is dropped without a message, hence a
  // single warning in total.
  auto s = load("stain_history: {audit: {history_viz_statuses: [confirmed, all, 3]}}\n");
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"confirmed"}));
  EXPECT_EQ(logs.count("Ignoring invalid stain_history.audit.history_viz_statuses entry 'all'", kWarn), 1);
  EXPECT_EQ(logs.count("history_viz_statuses entry", kWarn), 1);
  // An empty list is obeyed and selects no status, whereas a value that is not a list, as in the
  // next check, leaves both defaults in place.
  EXPECT_TRUE(load("stain_history: {audit: {history_viz_statuses: []}}\n").history_viz_statuses.empty());
  EXPECT_EQ(load("stain_history: {audit: {history_viz_statuses: normal}}\n").history_viz_statuses,
    (std::set<std::string>{"normal", "confirmed"}));
}

TEST_F(StainHistoryConfig, AuditSwitchesAndVisualisation)
{
  // The assets and colours mix good entries with bad ones, to show that a bad entry costs only
  // itself and not the whole block.
  const auto s = load(R"(
stain_history:
  audit:
    save_glb: true
    save_html: true
    autosave_log: true
    autosave_log_dir: /var/audit
    save_filtered_dirt_image: true
    visualization:
      viz_save_dir: /var/viz
      show_filtered_points: true
      body_part_assets:
        bodyinside: " open/bodyinside "
        " bodyupper ": open/bodyupper
        bad1: open/body/inside
        bad2: bodyinside
        bad3: /bodyinside
        bad4: "open/"
        num: 5
      filtered_dirt_rgba: [300, -5, 10, 255]
      normal_rgba: [0, 0, 255]
      confirmed_rgba: [0, 0, 255.0, 255]
      matched_normal_rgba: [1, 2, 3, 4]
      matched_edge_radius_m: 0.002
)");
  EXPECT_TRUE(s.audit_save_glb);
  EXPECT_TRUE(s.audit_save_html);
  EXPECT_TRUE(s.audit_autosave_log);
  EXPECT_EQ(s.autosave_log_dir, "/var/audit");
  EXPECT_TRUE(s.save_filtered_dirt_image);
  EXPECT_EQ(s.viz_save_dir, "/var/viz");
  EXPECT_TRUE(s.show_filtered_points);
  // Keys and values are both trimmed before they are stored.
  EXPECT_EQ(s.body_part_assets,
    (std::map<std::string, std::string>{{"bodyinside", "open/bodyinside"}, {"bodyupper", "open/bodyupper"}}));
  EXPECT_EQ(logs.count("Ignoring invalid stain_history visualization asset 'open/body/inside' for body_part 'bad1'; "
    "expected toilet_state/body_part", kWarn), 1);
  // The four are bad1 to bad4: two slashes, no slash, nothing before the slash, nothing after it.
  // A valid asset has exactly one slash with text on both sides.
  EXPECT_EQ(logs.count("Ignoring invalid stain_history visualization asset", kWarn), 4);
  EXPECT_EQ(logs.count("Ignoring non-string stain_history visualization asset for body_part 'num'", kWarn), 1);
  // Components are clamped to 0 through 255, so 300 becomes 255 and -5 becomes 0.
  EXPECT_EQ(s.filtered_dirt_rgba, (RgbaColor{255, 0, 10, 255}));
  // A colour with three components is refused whole, and the default stays.
  EXPECT_EQ(s.normal_rgba, (RgbaColor{255, 215, 0, 255}));
  // A single 255.0 is enough to refuse the colour, since components must be integers; the default
  // red remains instead of the blue that was asked for.
  EXPECT_EQ(s.confirmed_rgba, (RgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(s.matched_normal_rgba, (RgbaColor{1, 2, 3, 4}));
  // Not present in the file, so this is the default.
  EXPECT_EQ(s.matched_confirmed_edge_rgba, (RgbaColor{255, 0, 80, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.002F);
}

TEST_F(StainHistoryConfig, EdgeRadiusTakesOnlyPositiveFiniteNumbers)
{
  // The quoted "0.002" is text and is refused, although the same number unquoted is accepted.
  // Every refused value leaves the default of 0.0015.
  const std::vector<std::pair<std::string, float>> cases = {
    {"0", 0.0015F}, {"-1", 0.0015F}, {"\"0.002\"", 0.0015F}, {".inf", 0.0015F}, {"0.002", 0.002F}, {"1", 1.0F}};
  for (const auto & c : cases) {
    const auto s = load("stain_history: {audit: {visualization: {matched_edge_radius_m: " + c.first + "}}}\n");
    EXPECT_FLOAT_EQ(s.matched_edge_radius_m, c.second) << c.first;
  }
}

TEST_F(StainHistoryConfig, WrongTypesFailTheLoad)
{
  // Unlike the spot configuration, an entirely empty file is an error here. Switches are again
  // strict about booleans, so 1 is refused for both save_glb and enabled.
  const std::vector<std::string> bad = {
    "- a\n",
    "",
    "stain_history: [1]\n",
    "stain_history: {filter_enabled: yes please}\n",
    "stain_history: {match_radius_m: far}\n",
    "stain_history: {storage: {history_dir: 5}}\n",
    "stain_history: {audit: {save_glb: 1}}\n",
    "stain_history: {audit: {visualization: {viz_save_dir: 3}}}\n",
    "stain_history: {offline_replay: [1]}\n",
    "stain_history: {offline_replay: {scan_root: 1}}\n",
    "bbox_nms: {enabled: 1}\n",
  };
  for (const auto & yaml : bad) {
    tarvic_test::writeTextFile(path(), yaml);
    // New settings for each text, so a load that failed part-way cannot influence the next.
    StainHistoryFileSettings s;
    EXPECT_THROW(tarvic_ns::loadStainHistoryConfig(path(), json(), s, logger()), json::type_error) << yaml;
  }
}

TEST(StainHistoryConfigShipped, DefaultFileGivesItsDocumentedValues)
{
  StainHistoryFileSettings s;
  // A null alias table is passed, so the result depends on the shipped file alone.
  ASSERT_TRUE(tarvic_ns::loadStainHistoryConfig(sourceConfig("stain_history_config.yaml"), json(), s, logger()));
  const auto & cfg = s.stain_history_cfg;
  EXPECT_TRUE(cfg.filter_enabled);
  EXPECT_EQ(cfg.match_mode, 2);
  EXPECT_FLOAT_EQ(cfg.match_radius_m, 0.05F);
  EXPECT_FLOAT_EQ(cfg.contour_match_thresh, 0.3F);
  EXPECT_FLOAT_EQ(cfg.elongated_contour_dice_thresh, 0.68F);
  EXPECT_FLOAT_EQ(cfg.elongated_skeleton_ratio_thresh, 8.0F);
  EXPECT_EQ(cfg.elongated_min_foreground_pixels, 20);
  EXPECT_EQ(cfg.confirmed_match_count, 6);
  EXPECT_EQ(cfg.expire_days, 7);
  EXPECT_EQ(cfg.normal_expire_hours, 0);
  EXPECT_FALSE(cfg.delete_non_hit);
  EXPECT_FALSE(cfg.cross_class_match);
  EXPECT_TRUE(cfg.ignore_class_ids.empty());
  EXPECT_EQ(cfg.history_dir, "stain_history");
  EXPECT_FALSE(s.audit_save_glb);
  EXPECT_FALSE(s.audit_save_html);
  EXPECT_FALSE(s.audit_autosave_log);
  EXPECT_TRUE(s.autosave_log_dir.empty());
  EXPECT_TRUE(s.unmatched_stain_image_filter.empty());
  EXPECT_EQ(s.history_viz_statuses, (std::set<std::string>{"normal", "confirmed"}));
  // The number of entries is checked as well, so adding or losing an asset in the shipped file
  // fails here.
  EXPECT_EQ(s.body_part_assets.size(), 3U);
  EXPECT_EQ(s.body_part_assets.at("circleoutside"), "cover_open/circleoutside");
  EXPECT_EQ(s.normal_rgba, (RgbaColor{255, 215, 0, 255}));
  EXPECT_EQ(s.matched_confirmed_rgba, (RgbaColor{160, 0, 255, 255}));
  EXPECT_FLOAT_EQ(s.matched_edge_radius_m, 0.0015F);
  EXPECT_FALSE(s.manual_service_enabled);
  EXPECT_EQ(s.scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_FALSE(s.bbox_nms_enabled);
  EXPECT_FLOAT_EQ(s.bbox_nms_iou_threshold, 0.9F);
}

TEST(VizConfig, MissingFileGivesAnEmptyObject)
{
  TempDir dir;
  for (const std::string & missing : {std::string(), dir.file("viz_config.yaml")}) {
    LogCapture logs;
    // The result is an empty object rather than null, so it can be searched for keys like a loaded
    // file.
    EXPECT_EQ(tarvic_ns::loadVizConfig(missing, logger()), json::object());
    EXPECT_EQ(logs.count("viz_config not found at " + missing + "; using built-in viz defaults", kWarn), 1);
  }
}

TEST(VizConfig, ShippedFileIsKeptWhole)
{
  LogCapture logs;
  const std::string path = sourceConfig("viz_config.yaml");
  // The file is handed back as plain JSON instead of being mapped to a struct, so the test looks
  // keys up by name.
  const json viz = tarvic_ns::loadVizConfig(path, logger());
  EXPECT_EQ(logs.count("Viz config loaded: " + path, kInfo), 1);
  ASSERT_TRUE(viz.is_object());
  for (const char * service : {"tarvic_build", "tarvic_dirt", "tarvic_dirt_yolo"}) {
    // Asserted first because at() throws on a missing key, which would end the test without naming
    // the service.
    ASSERT_TRUE(viz.contains(service)) << service;
    EXPECT_TRUE(viz.at(service).at("default").is_object());
    EXPECT_TRUE(viz.at(service).at("outputs").is_array());
  }
  // Relies on "outputs" holding at least one entry. "{base_name}" must arrive unexpanded: the
  // loader does not fill in templates.
  EXPECT_EQ(viz.at("tarvic_build").at("outputs")[0].at("file_name_template"), "{base_name}.glb");
  EXPECT_EQ(viz.at("tarvic_build").at("default").at("traj_id_digit_width").at("default_value"), 0.02);
}

}  // namespace

// The spot configuration reader: layout tables, mesh parameters, outlier filter, camera topic.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/shipped_config.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/config/spot_config.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::SpotConfigSettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::kConfigTestLogger;
using tarvic_test::shippedConfig;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

// ---------------------------------------------------------------------------------------------
// Spot configuration
// ---------------------------------------------------------------------------------------------

class SpotConfig : public ::testing::Test
{
protected:
  /// Writes `yaml` as the spot configuration and reads it.
  SpotConfigSettings load(const std::string & yaml, const std::string & camera_topic = "")
  {
    const std::string path = dir.file("spot_config.yaml");
    tarvic_test::writeTextFile(path, yaml);
    SpotConfigSettings settings;
    // Set before the load, because the loader looks at the topic already present to decide whether
    // to read the file's.
    settings.camera_info_topic = camera_topic;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns settings.
    EXPECT_TRUE(tarvic_ns::loadSpotConfig(path, settings, kConfigTestLogger));
    return settings;
  }

  TempDir dir;
  LogCapture logs;
};

TEST_F(SpotConfig, NoFileInstallsTheBuiltInTablesSilently)
{
  // An empty path and a path to a missing file are the same case: the loader returns false but
  // still fills the settings, so callers may use them after either result.
  for (const std::string & path : {std::string(), dir.file("missing.yaml")}) {
    SpotConfigSettings settings;
    EXPECT_FALSE(tarvic_ns::loadSpotConfig(path, settings, kConfigTestLogger));
    EXPECT_EQ(settings.pnt_register, tarvic_ns::builtinPntRegister());
    EXPECT_EQ(settings.target_assets, tarvic_ns::builtinTargetAssets());
    EXPECT_EQ(settings.router, tarvic_ns::builtinRouter());
    // Null here, while a file that lacks the key gives an empty object, as the next tests show.
    // Code that reads the alias table has to cope with both.
    EXPECT_TRUE(settings.mesh_body_part_alias.is_null());
    EXPECT_EQ(settings.default_map_dir, "/opt/orvane/data/resource/compartment_map_data/");
    EXPECT_EQ(settings.autosave_root_dir, "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean");
    EXPECT_EQ(settings.outlier_filter.method, "depth_connected");
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SpotConfigBuiltIn, LayoutMatchesTheStandardToilet)
{
  const json layout = tarvic_ns::builtinPntRegister();
  std::vector<std::string> states;
  // nlohmann::json keeps object keys sorted, so the states come out in alphabetical order,
  // whatever order the table was written in.
  for (auto it = layout.begin(); it != layout.end(); ++it) {
    states.push_back(it.key());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"cover_open", "open"}));
  const json & inside = layout.at("open").at("bodyinside");
  EXPECT_EQ(inside.size(), 4U);
  EXPECT_EQ(inside.at("block_names"), json::array({"layer_\\d+"}));
  // The C++ literal "layer_\\d+" is layer_\d+ in memory: six characters, one backslash, "d" and
  // "+", nine in all. A backslash escaped twice would give 10 and a pattern that no longer matches
  // digits.
  EXPECT_EQ(inside.at("block_names")[0].get<std::string>().size(), 9U);  // one backslash
  // In the raw string the two backslashes reach the JSON parser, which makes one of them, so both
  // sides hold the same pattern.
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
  // JSON arrays compare element by element in order, so these checks fix the sequence of the parts
  // for each state and not just which parts there are.
  EXPECT_EQ(tarvic_ns::builtinRouter().at("open"), json::array({"bodyinside", "bodyupper", "circleoutside"}));
  EXPECT_EQ(tarvic_ns::builtinRouter().at("cover_open"), json::array({"circleoutside", "bodyinside"}));
  EXPECT_EQ(tarvic_ns::builtinTargetAssets().at("circleoutside"), "cover_open/circleoutside");
}

// Once a file is read, the built-in tables no longer fill its gaps: an absent pnt_register is null
// and the other absent tables are empty objects. Directories and numbers do keep their defaults,
// so a file that wants the standard layout must spell it out.
TEST_F(SpotConfig, FileWithOnlyRouterReplacesEveryBuiltInTable)
{
  const SpotConfigSettings s = load("router:\n  open: [bodyinside]\n");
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
  // An empty document counts as a file without keys, so load() still sees true returned. A list or
  // a bare number at the root throws instead, as WrongTypesFailTheLoad checks.
  const SpotConfigSettings s = load("");
  EXPECT_TRUE(s.pnt_register.is_null());
  EXPECT_EQ(s.router, json::object());
}

TEST_F(SpotConfig, DirectoriesAndMeshParams)
{
  // The values differ from the defaults that other tests in this file check, so a key that was not
  // read would show. The scale 2 is written as an integer and must still arrive as the double 2.0.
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

// One row per setting and odd value. Reading the setting through a function pointer lets double
// and int settings from different sub-structs share one table and one test body.
struct SettingCase
{
  const char * name;
  std::string yaml;
  double (*taken)(const SpotConfigSettings &);
  double expected;  // NaN: the setting is NaN
  bool warns;       // replaced by its default with a WARN
};

// Prints the name alone; the default output would be the bytes of the struct, pointers included.
void PrintTo(const SettingCase & c, std::ostream * os) {*os << c.name;}

class SpotConfigSetting : public ::testing::TestWithParam<SettingCase>
{
protected:
  TempDir dir;
  LogCapture logs;
};

// NaN and infinities are what the file says they are, with the rule of each setting applied
// (the cluster tolerance is raised to 1e-6, the jump and ratio to 0, the keep ratio held within
// [0, 1], the point counts clamped to int and raised to 1); only a value the build cannot use
// (a NaN voxel size, a non-finite capsule radius) or a NaN count falls back to its default.
TEST_P(SpotConfigSetting, NonFiniteAndHugeNumbersFollowTheSettingsRule)
{
  const SettingCase & c = GetParam();
  const std::string path = dir.file("spot_config.yaml");
  tarvic_test::writeTextFile(path, c.yaml);
  SpotConfigSettings settings;
  ASSERT_TRUE(tarvic_ns::loadSpotConfig(path, settings, kConfigTestLogger));
  const double taken = c.taken(settings);
  // NaN is not equal to itself, so EXPECT_EQ could never pass for the rows that expect it.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(taken)) << taken;
  } else {
    // Exact comparison on purpose: EXPECT_DOUBLE_EQ allows a few units in the last place and would
    // take the largest finite double for infinity.
    EXPECT_EQ(taken, c.expected);
  }
  // Rows that are merely clamped must stay silent, so the count is checked for 0 as well as for 1.
  EXPECT_EQ(logs.count("Ignoring non-finite number in ", kWarn), c.warns ? 1 : 0);
}

const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

double voxelSize(const SpotConfigSettings & s) {return s.voxel_size;}
double heavyThreshold(const SpotConfigSettings & s) {return s.heavy_dirt_area_threshold;}
double bounding(const SpotConfigSettings & s) {return s.dirt_bbox_bounding;}
double xScale(const SpotConfigSettings & s) {return s.dirt_bbox_x_scale;}
// The keys capsule_radius, default_capsule_radius and build_strategy.radius all end up in this one
// field, so their rows share this reader.
double strategyRadius(const SpotConfigSettings & s) {return s.default_build_strategy.radius;}
double tolerance(const SpotConfigSettings & s) {return s.outlier_filter.cluster_tolerance_m;}
double minJump(const SpotConfigSettings & s) {return s.outlier_filter.depth_connected_min_jump_m;}
double depthRatio(const SpotConfigSettings & s) {return s.outlier_filter.depth_connected_depth_ratio;}
double keepRatio(const SpotConfigSettings & s) {return s.outlier_filter.min_keep_ratio;}
double inputPoints(const SpotConfigSettings & s) {return s.outlier_filter.min_input_points;}
double clusterPoints(const SpotConfigSettings & s) {return s.outlier_filter.min_cluster_points;}

// NaN follows the rule of its setting. A tolerance that is not above 1e-6 becomes 1e-6, which
// takes in NaN, and the jump and the ratio go to 0 in the same way, but the keep ratio stays NaN.
// Counts are truncated and clamped to int and then raised to 1: 2.9 gives 2, true gives 1,
// 99999999999 gives 2147483647 and minus infinity gives 1. Only a NaN count has no sensible int,
// so it takes the default 5 and warns.
INSTANTIATE_TEST_SUITE_P(Cases, SpotConfigSetting, ::testing::Values(
  // Taken as they stand: an infinite heavy threshold makes no dirt heavy.
  SettingCase{"heavy_threshold_inf", "mesh_params: {heavy_dirt_area_threshold: .inf}\n", heavyThreshold, kInf, false},
  SettingCase{"heavy_threshold_nan", "mesh_params: {heavy_dirt_area_threshold: .nan}\n", heavyThreshold, kNaN, false},
  SettingCase{"bounding_inf", "mesh_params: {dirt_bbox_bounding: .inf}\n", bounding, kInf, false},
  SettingCase{"scale_minus_inf", "mesh_params: {dirt_bbox_x_scale: -.inf}\n", xScale, -kInf, false},
  SettingCase{"voxel_inf", "mesh_params: {voxel_size: .inf}\n", voxelSize, kInf, false},
  // The build cannot use these: the default, with a WARN.
  SettingCase{"voxel_nan", "mesh_params: {voxel_size: .nan}\n", voxelSize, -1.0, true},
  SettingCase{"capsule_radius_inf", "mesh_params: {capsule_radius: .inf}\n", strategyRadius, 0.04, true},
  SettingCase{"default_capsule_radius_nan", "mesh_params: {default_capsule_radius: .nan}\n", strategyRadius, 0.04,
    true},
  SettingCase{"strategy_radius_inf", "mesh_params: {build_strategy: {type: capsule, radius: .inf}}\n",
    strategyRadius, 0.04, true},
  // The outlier filter's rules.
  SettingCase{"tolerance_nan", "dirt_yolo_outlier_filter: {cluster_tolerance_m: .nan}\n", tolerance, 1e-6, false},
  SettingCase{"tolerance_inf", "dirt_yolo_outlier_filter: {cluster_tolerance_m: .inf}\n", tolerance, kInf, false},
  SettingCase{"min_jump_nan", "dirt_yolo_outlier_filter: {depth_connected_min_jump_m: .nan}\n", minJump, 0.0, false},
  SettingCase{"min_jump_inf", "dirt_yolo_outlier_filter: {depth_connected_min_jump_m: .inf}\n", minJump, kInf, false},
  SettingCase{"depth_ratio_nan", "dirt_yolo_outlier_filter: {depth_connected_depth_ratio: .nan}\n", depthRatio, 0.0,
    false},
  SettingCase{"keep_ratio_inf", "dirt_yolo_outlier_filter: {min_keep_ratio: .inf}\n", keepRatio, 1.0, false},
  SettingCase{"keep_ratio_nan", "dirt_yolo_outlier_filter: {min_keep_ratio: .nan}\n", keepRatio, kNaN, false},
  SettingCase{"input_points_inf", "dirt_yolo_outlier_filter: {min_input_points: .inf}\n", inputPoints, 2147483647.0,
    false},
  SettingCase{"input_points_huge", "dirt_yolo_outlier_filter: {min_input_points: 7.8e54}\n", inputPoints,
    2147483647.0, false},
  SettingCase{"input_points_huge_integer", "dirt_yolo_outlier_filter: {min_input_points: 99999999999}\n",
    inputPoints, 2147483647.0, false},
  SettingCase{"input_points_minus_inf", "dirt_yolo_outlier_filter: {min_input_points: -.inf}\n", inputPoints, 1.0,
    false},
  SettingCase{"input_points_fraction", "dirt_yolo_outlier_filter: {min_input_points: 2.9}\n", inputPoints, 2.0,
    false},
  SettingCase{"input_points_true", "dirt_yolo_outlier_filter: {min_input_points: true}\n", inputPoints, 1.0, false},
  SettingCase{"input_points_nan", "dirt_yolo_outlier_filter: {min_input_points: .nan}\n", inputPoints, 5.0, true},
  SettingCase{"cluster_points_below_int", "dirt_yolo_outlier_filter: {min_cluster_points: -99999999999}\n",
    clusterPoints, 1.0, false}),
  [](const auto & info) {return std::string(info.param.name);});

// One spelling of the filter method, the name it must resolve to, and whether it is refused with a
// warning.
struct MethodCase
{
  std::string yaml_method;  // empty: key absent
  std::string expected;
  bool warns;
};

// Dumping through json adds quotes and escapes, so blanks and the tab in "  KDTree\t" can be seen
// in a failure message.
void PrintTo(const MethodCase & c, std::ostream * out)
{
  *out << json(c.yaml_method).dump();
}

class OutlierFilterMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(OutlierFilterMethod, IsTrimmedLowerCasedAndChecked)
{
  const MethodCase & c = GetParam();
  // The block is handed to the reader as JSON, without a file, so the blanks and the tab arrive
  // exactly as the table has them.
  json block = json::object();
  if (!c.yaml_method.empty()) {
    block["method"] = c.yaml_method;
  }
  LogCapture logs;
  tarvic_ns::DirtYoloOutlierFilterConfig config;
  tarvic_ns::readOutlierFilterConfig(block, config, kConfigTestLogger);
  EXPECT_EQ(config.method, c.expected);
  // The warning quotes the method after trimming and lower-casing, so " DBSCAN " is reported as
  // 'dbscan'.
  const std::string warning = "Unknown dirt_yolo_outlier_filter.method='" +
    (c.warns ? std::string("dbscan") : std::string()) + "'; using voxel";
  // Counts by the fixed part of the message, so that accepted names are also shown to cause no
  // warning; the full text is checked only for a refused one.
  EXPECT_EQ(logs.count("Unknown dirt_yolo_outlier_filter.method", kWarn), c.warns ? 1 : 0);
  if (c.warns) {
    EXPECT_TRUE(logs.contains(warning, kWarn));
  }
}

// The two fallbacks differ: an absent method keeps the default "depth_connected", whereas an
// unknown one becomes "voxel".
INSTANTIATE_TEST_SUITE_P(Table, OutlierFilterMethod, ::testing::Values(
  MethodCase{"  KDTree\t", "kdtree", false},
  MethodCase{"VOXEL", "voxel", false},
  MethodCase{"depth_connected", "depth_connected", false},
  MethodCase{" DBSCAN ", "voxel", true},
  MethodCase{"", "depth_connected", false}));

TEST_F(SpotConfig, OutlierFilterNumbersAreClamped)
{
  // Each number lies outside its range and must land on the nearest limit: 0 becomes 1e-6 for the
  // tolerance, the negative jump and ratio become 0, the counts 0 and -3 become 1, and the keep
  // ratio 1.5 becomes 1.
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

  // load() returns new settings, so nothing from the first text is left; this one tests the lower
  // end of the keep ratio and a count that needs no change.
  s = load("dirt_yolo_outlier_filter: {min_keep_ratio: -0.2, cluster_tolerance_m: .nan, min_input_points: 7}\n");
  EXPECT_DOUBLE_EQ(s.outlier_filter.min_keep_ratio, 0.0);
  // Not a number at all: raised to the floor, as any value not above it.
  EXPECT_DOUBLE_EQ(s.outlier_filter.cluster_tolerance_m, 1e-6);
  EXPECT_EQ(s.outlier_filter.min_input_points, 7);

  // Not a mapping: ignored.
  s = load("dirt_yolo_outlier_filter: [1, 2]\n");
  // The defaults stay and nothing is thrown, unlike a list under mesh_params, which fails the
  // load.
  EXPECT_FALSE(s.outlier_filter.enabled);
  EXPECT_EQ(s.outlier_filter.method, "depth_connected");
}

TEST_F(SpotConfig, CameraTopicIsTakenOnlyWhileTheParameterIsEmpty)
{
  // Four outcomes while the parameter is empty: a given topic is taken, a mapping without "topic"
  // gives the default one, an explicit empty text stays empty, and a camera_info that is no
  // mapping is ignored. A parameter that is set wins over the file in every form tried here.
  EXPECT_EQ(load("camera_info: {topic: /cam/info}\n").camera_info_topic, "/cam/info");
  EXPECT_EQ(load("camera_info: {other: 1}\n").camera_info_topic, "/camera_06/color/camera_info");
  EXPECT_EQ(load("camera_info: {topic: ''}\n").camera_info_topic, "");
  EXPECT_EQ(load("camera_info: {topic: /cam/info}\n", "/param/topic").camera_info_topic, "/param/topic");
  // With a parameter set, the file's topic is not even read.
  EXPECT_EQ(load("camera_info: {topic: 5}\n", "/param/topic").camera_info_topic, "/param/topic");
  EXPECT_EQ(load("camera_info: /cam/info\n").camera_info_topic, "");
}

// The mesh_params text is a YAML flow mapping, and the other fields are the parts of the default
// build strategy it must lead to.
struct StrategyCase
{
  std::string mesh_params;
  BuildStrategyType type;
  double radius;
  double cylinder_radius;
  bool swept;
};

// Rows have no names, so the YAML itself is what tells them apart in a failure message.
void PrintTo(const StrategyCase & c, std::ostream * out)
{
  *out << c.mesh_params;
}

class MeshParamsStrategy : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(MeshParamsStrategy, PicksTheDefaultBuildStrategy)
{
  TempDir dir;
  const std::string path = dir.file("spot.yaml");
  // The row's text must stay on one line, since it is placed straight after the key.
  tarvic_test::writeTextFile(path, "mesh_params: " + GetParam().mesh_params + "\n");
  SpotConfigSettings s;
  ASSERT_TRUE(tarvic_ns::loadSpotConfig(path, s, kConfigTestLogger));
  EXPECT_EQ(s.default_build_strategy.type, GetParam().type);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.radius, GetParam().radius);
  EXPECT_DOUBLE_EQ(s.default_build_strategy.cylinder_radius, GetParam().cylinder_radius);
  EXPECT_EQ(s.default_build_strategy.enable_swept_segments, GetParam().swept);
  // No row sets the axis length, so it must keep its default whatever else the row changes.
  EXPECT_DOUBLE_EQ(s.default_build_strategy.axis_length, 0.06);
}

// capsule_radius wins over default_capsule_radius: 0.05 and 0.03 give 0.03. Switching off
// enable_cylinder clears swept segments only beside capsule_radius; with default_capsule_radius
// alone the flag stays true. The cylinder radius follows the radius unless build_strategy gives
// its own, as in the last row with 0.05 and 0.02.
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
  // A wrong type is an error and does not fall back to the default. "mesh_params:" with nothing
  // after it is a YAML null and throws, whereas leaving the key out is fine. "yes please" is a
  // text and 1 is a number, so neither will do for a boolean.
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
    // The library's own exception type has to reach the caller; anything else thrown, or nothing
    // at all, fails the check, and the YAML is printed to show which entry it was.
    EXPECT_THROW(tarvic_ns::loadSpotConfig(path, s, kConfigTestLogger), json::type_error) << yaml;
  }
}

TEST(SpotConfigShipped, DefaultFileMatchesTheBuiltInLayout)
{
  SpotConfigSettings s;
  ASSERT_TRUE(tarvic_ns::loadSpotConfig(shippedConfig("spot_config.yaml"), s, kConfigTestLogger));
  // The shipped file and the built-in tables must say the same, so that a robot without a file
  // works with the same layout. A change to one of them has to be repeated in the other.
  EXPECT_EQ(s.pnt_register, tarvic_ns::builtinPntRegister());
  EXPECT_EQ(s.target_assets, tarvic_ns::builtinTargetAssets());
  EXPECT_EQ(s.router, tarvic_ns::builtinRouter());
  // An empty object and not null, because a file was read; this is where the shipped settings
  // differ from the ones installed without a file.
  EXPECT_EQ(s.mesh_body_part_alias, json::object());
  EXPECT_EQ(s.default_map_dir, "/opt/orvane/data/resource/compartment_map_data/");
  EXPECT_EQ(s.autosave_root_dir, "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean");
  EXPECT_EQ(s.camera_info_topic, "/camera_06/color/camera_info");
  // The filter is off as shipped, yet its numbers are still read and checked, so they are what
  // applies once it is switched on.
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

}  // namespace

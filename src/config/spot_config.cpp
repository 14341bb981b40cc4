/*
 * Fills the spot cleaning settings from a YAML file, or installs built-in layout tables when the
 * path names nothing. loadSpotConfig reads the tables and directories itself and hands the outlier
 * filter and mesh blocks to their own readers. The built-in tables stand in for a missing file
 * only: a file that leaves out the router gets an empty one. Defaults come from two places, since
 * some keys keep the value already in the settings and others return to a fixed one. The depth
 * window helper at the end works on plain numbers and takes no part in the loading.
 */
#include "tarvic/config/spot_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "config_file.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using nlohmann::json;

// Builds one layout in JSON form. The groups become an array of objects so that their order is
// kept; as keys of a JSON object they would be sorted by name, which would put "inner" before
// "middle".
json makeLayoutEntry(const std::vector<std::string> & block_names,
  const std::vector<std::pair<std::string, std::vector<std::string>>> & groups,
  const std::vector<std::string> & pcd, int tool_id)
{
  json entry = json::object();
  entry["block_names"] = block_names;
  json block_groups = json::array();
  for (const auto & group : groups) {
    block_groups.push_back(json{{"group_name", group.first}, {"patterns", group.second}});
  }
  entry["block_groups"] = std::move(block_groups);
  entry["pcd"] = pcd;
  entry["tool_id"] = tool_id;
  return entry;
}

// Infinity passes this test as usable, so an infinite voxel_size is kept, while isNonFinite
// rejects both.
bool isNaN(double value)
{
  return std::isnan(value);
}

bool isNonFinite(double value)
{
  return !std::isfinite(value);
}

/// The "mesh_params" block: build flags, dirt box and the default build strategy. Its numbers are
/// taken as they stand, NaN and infinities too, except two that the build cannot use: a NaN
/// voxel size (the voxel grid would turn it into undefined cell indices) and a non-finite capsule
/// radius or strategy (no mesh built with it could ever be saved, so every build would fail);
/// those fall back to their defaults with a WARN.
void readMeshParams(const json & given, SpotConfigSettings & settings, const std::string & path,
  const std::string & logger_name)
{
  // A working copy, because unusable members are erased from it and the caller's document has to
  // stay as it is.
  json params = given;
  dropUnusableNumbers(params, {"voxel_size"}, isNaN, "mesh_params", path, logger_name);
  dropUnusableNumbers(params, {"capsule_radius", "default_capsule_radius", "build_strategy", "default_build_strategy"},
    isNonFinite, "mesh_params", path, logger_name);

  // Missing keys in this group take the fixed values given here, not those already in the
  // settings, so loading another file resets them.
  settings.remove_outliers = params.value("remove_outliers", true);
  settings.downsample = params.value("downsample", true);
  settings.voxel_size = params.value("voxel_size", -1.0);
  settings.dirt_bbox_bounding = params.value("dirt_bbox_bounding", 0.005);
  settings.dirt_bbox_x_scale = params.value("dirt_bbox_x_scale", 1.0);
  settings.dirt_bbox_y_scale = params.value("dirt_bbox_y_scale", 1.0);
  settings.dirt_bbox_z_scale = params.value("dirt_bbox_z_scale", 1.0);
  settings.heavy_dirt_area_threshold = params.value("heavy_dirt_area_threshold", 1.0);

  // Older files spell the swept-segment switch through the cylinder/connection flags.
  const auto marking = params.find("traj_marking");
  // A traj_marking object replaces mesh_params as the source of all three switches; the same flags
  // beside it are then not looked at here.
  const json & source = (marking != params.end() && marking->is_object()) ? *marking : params;
  // Each switch is the default of the next. "enable_cylinder: false" alone turns swept segments
  // off, adding "enable_connection: true" turns them on again, and an explicit
  // enable_swept_segments overrides both.
  const bool enable_cylinder = source.value("enable_cylinder", true);
  const bool enable_connection = source.value("enable_connection", enable_cylinder);
  const bool legacy_swept_segments = source.value("enable_swept_segments", enable_connection);

  double radius = settings.default_build_strategy.radius;
  // default_capsule_radius wins over capsule_radius, and the radius already in the settings is the
  // last resort. Non-finite values were erased above, so a NaN default_capsule_radius with a
  // capsule_radius of 0.02 gives 0.02.
  if (params.contains("default_capsule_radius")) {
    radius = params.at("default_capsule_radius").get<double>();
  } else if (params.contains("capsule_radius")) {
    radius = params.at("capsule_radius").get<double>();
  }
  // Both radii are set before the call below, so that the strategy passed to
  // parseBuildStrategyConfig already carries them.
  settings.default_build_strategy.radius = radius;
  settings.default_build_strategy.cylinder_radius = radius;
  settings.default_build_strategy =
    parseBuildStrategyConfig(params, settings.default_build_strategy, legacy_swept_segments);
}

}  // namespace

json builtinPntRegister()
{
  json layout = json::object();
  // Indexing a missing key creates it, so the state objects need no setup. The doubled backslash
  // is C++ escaping; the stored pattern is layer_\d+.
  layout["open"]["bodyinside"] = makeLayoutEntry(
    {"layer_\\d+"}, {{"layer", {"layer_\\d+"}}}, {"task_bodyinside.pcd", "task_waterarea.pcd"}, 3);
  // "outer" is listed as a block name but belongs to no group.
  layout["open"]["bodyupper"] = makeLayoutEntry(
    {"outer", "middle", "inner"}, {{"middle", {"middle"}}, {"inner", {"inner"}}},
    {"task_bodyupper.pcd", "task_bodyupperinner.pcd"}, 1);
  layout["cover_open"]["circleoutside"] = makeLayoutEntry(
    {"surface_\\d+", "inner"}, {{"surface", {"surface_\\d+"}}, {"inner", {"inner"}}},
    {"task_circleoutside.pcd"}, 1);
  return layout;
}

// Maps each body part to the "state/part" position of its layout in builtinPntRegister:
// "open/bodyinside" stands for layout["open"]["bodyinside"]. A layout renamed there has to be
// renamed here too.
json builtinTargetAssets()
{
  return json{
    {"bodyinside", "open/bodyinside"},
    {"bodyupper", "open/bodyupper"},
    {"circleoutside", "cover_open/circleoutside"}};
}

// Lists body parts per state, in an order the arrays preserve. A part may appear under a state
// other than the one its layout is filed under: circleoutside is listed for "open" while its
// layout sits under "cover_open".
json builtinRouter()
{
  json router = json::object();
  router["open"] = json::array({"bodyinside", "bodyupper", "circleoutside"});
  router["cover_open"] = json::array({"circleoutside", "bodyinside"});
  return router;
}

// The three tables refer to each other by part and state names, so they are replaced together.
// Other settings are not touched.
void installBuiltinSpotTables(SpotConfigSettings & settings)
{
  settings.pnt_register = builtinPntRegister();
  settings.target_assets = builtinTargetAssets();
  settings.router = builtinRouter();
}

// The values already in `config` are the defaults, so a partial block changes just the keys it
// names. The limits below are applied to the result either way, inherited values included.
void readOutlierFilterConfig(const json & block, DirtYoloOutlierFilterConfig & config,
  const std::string & logger_name, UnknownOutlierMethod unknown_method)
{
  config.enabled = block.value("enabled", config.enabled);

  std::string method = trimWhitespace(block.value("method", config.method));
  // " KDTree " is compared and stored as "kdtree". The cast to unsigned char is needed because
  // std::tolower is undefined for negative values, which a plain char can have for non-ASCII
  // bytes.
  std::transform(method.begin(), method.end(), method.begin(),
    [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // For any other `unknown_method` an unknown name is stored as it stands, trimmed and in lower
  // case.
  if (unknown_method == UnknownOutlierMethod::use_voxel && method != "voxel" && method != "depth_connected" &&
    method != "kdtree")
  {
    RCLCPP_WARN(rclcpp::get_logger(logger_name), "Unknown dirt_yolo_outlier_filter.method='%s'; using voxel",
      method.c_str());
    method = "voxel";
  }
  config.method = method;

  config.cluster_tolerance_m = block.value("cluster_tolerance_m", config.cluster_tolerance_m);
  // The negated test also catches NaN, so zero, negative values and NaN all become 1e-6.
  if (!(config.cluster_tolerance_m > 1e-6)) {
    config.cluster_tolerance_m = 1e-6;
  }
  config.depth_connected_min_jump_m = block.value("depth_connected_min_jump_m", config.depth_connected_min_jump_m);
  // Zero is allowed here, unlike for the tolerance; negative values and NaN become 0.
  if (!(config.depth_connected_min_jump_m >= 0.0)) {
    config.depth_connected_min_jump_m = 0.0;
  }
  config.depth_connected_depth_ratio = block.value("depth_connected_depth_ratio", config.depth_connected_depth_ratio);
  if (!(config.depth_connected_depth_ratio >= 0.0)) {
    config.depth_connected_depth_ratio = 0.0;
  }
  // Converted as the JSON library converts (2.9 is 2, true is 1), clamped to int32, then raised to 1.
  constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
  config.min_input_points = std::max<int32_t>(1, intSetting(block, "min_input_points", config.min_input_points,
      std::numeric_limits<int32_t>::min(), kIntMax, "dirt_yolo_outlier_filter", "the spot configuration", logger_name));
  config.min_cluster_points = std::max<int32_t>(1, intSetting(block, "min_cluster_points", config.min_cluster_points,
      std::numeric_limits<int32_t>::min(), kIntMax, "dirt_yolo_outlier_filter", "the spot configuration", logger_name));
  config.min_keep_ratio = block.value("min_keep_ratio", config.min_keep_ratio);
  if (config.min_keep_ratio < 0.0) {
    config.min_keep_ratio = 0.0;
  } else if (config.min_keep_ratio > 1.0) {
    config.min_keep_ratio = 1.0;
  }
  config.fallback_to_original_on_invalid =
    block.value("fallback_to_original_on_invalid", config.fallback_to_original_on_invalid);
}

bool loadSpotConfig(const std::string & path, SpotConfigSettings & settings, const std::string & logger_name)
{
  if (!configPathExists(path)) {
    // The false result tells the caller that the tables are the built-in ones. Everything else in
    // the settings keeps its value.
    installBuiltinSpotTables(settings);
    return false;
  }
  json root = orvane_base_utils::readYamlToJson(path, rclcpp::get_logger(logger_name));

  // The mutable index turns a null (empty) file into an object and rejects any other root.
  settings.pnt_register = root["PnT_register"];
  // value() throws on null, so these reads depend on the index above having made an object of an
  // empty file. A missing table becomes an empty object here, while a missing PnT_register is
  // stored as null.
  settings.target_assets = root.value("target_assets", json::object());
  settings.mesh_body_part_alias = root.value("mesh_body_part_alias", json::object());
  settings.router = root.value("router", json::object());
  settings.default_map_dir = root.value("map_dir", settings.default_map_dir);
  settings.autosave_root_dir = root.value("autosave_root_dir", settings.autosave_root_dir.string());

  const auto filter = root.find("dirt_yolo_outlier_filter");
  if (filter != root.end() && filter->is_object()) {
    readOutlierFilterConfig(*filter, settings.outlier_filter, logger_name);
  }

  const auto camera_info = root.find("camera_info");
  // A topic that is already set wins over the file. The default topic applies when the block
  // exists without a "topic"; with no block at all the setting stays empty.
  if (camera_info != root.end() && camera_info->is_object() && settings.camera_info_topic.empty()) {
    settings.camera_info_topic = camera_info->value("topic", std::string(kDefaultCameraInfoTopic));
  }

  const auto mesh_params = root.find("mesh_params");
  if (mesh_params != root.end()) {
    readMeshParams(*mesh_params, settings, path, logger_name);
  }
  return true;
}

// Returns a window that starts at 0 or above and ends above its start: (-5, 100) gives (0, 100),
// and (500, 300) gives (500, 501). The one exception is a start at the int32 maximum, where both
// ends are that maximum.
std::pair<int32_t, int32_t> clampValidDepthWindow(int32_t min_mm, int32_t max_mm)
{
  const int32_t low = std::max<int32_t>(0, min_mm);
  // Computed in 64 bits because low + 1 would overflow when low is 2147483647.
  const int64_t lowest_max = static_cast<int64_t>(low) + 1;
  if (static_cast<int64_t>(max_mm) >= lowest_max) {
    return {low, max_mm};
  }
  return {low, static_cast<int32_t>(std::min<int64_t>(lowest_max, std::numeric_limits<int32_t>::max()))};
}

}  // namespace tarvic_ns

/*
 * Turns the YAML and JSON configuration files into settings structs. YAML text passes through
 * readYamlSettings first, so a non-finite number looks like a missing key to the readers behind
 * it. A missing file is an expected case with its own result: built-in tables for the spot
 * configuration, disabled history, an empty object for the visualization. The spot configuration
 * has to be loaded before the stain history, which takes its mesh_body_part_alias table. Many
 * malformed list entries are skipped with a warning, but a value of the wrong JSON type can still
 * throw to the caller.
 */
#include "tarvic_node_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <orvane_base_utils/json_utils.hpp>

#include "tarvic_common.hpp"
#include "tarvic_node_helpers.hpp"

namespace tarvic_ns
{

namespace
{

using nlohmann::json;

/// True when `value` is a non-finite number or an array holding one. Object members that are
/// such values are removed, with a WARN naming the key, so that every reader falls back to its
/// default: ".nan" or ".inf" in a file is never a usable setting.
bool dropNonFiniteSettings(json & value, const std::string & where, const std::string & path,
  const rclcpp::Logger & logger)
{
  // The result tells the caller to remove this value; a number cannot remove itself from its
  // parent. Integers are always finite and fall through to false.
  if (value.is_number_float()) {
    return !std::isfinite(value.get<double>());
  }
  if (value.is_array()) {
    bool non_finite = false;
    for (json & element : value) {
      // The recursive call stands left of the ||, so the remaining elements are visited even after
      // a bad one and objects among them get their own members dropped. One bad number condemns
      // the whole array: [1, .nan, 3] is removed with its key, since a shortened array would shift
      // positions.
      non_finite = dropNonFiniteSettings(element, where, path, logger) || non_finite;
    }
    return non_finite;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ) {
      // Builds the dotted name for the warning, such as "mesh_params.voxel_size".
      const std::string key = where.empty() ? it.key() : where + "." + it.key();
      if (dropNonFiniteSettings(*it, key, path, logger)) {
        RCLCPP_WARN(logger, "Ignoring non-finite number in %s of %s; using the default", key.c_str(),
          path.c_str());
        // erase returns the iterator behind the removed member, so only the other branch advances.
        it = value.erase(it);
      } else {
        ++it;
      }
    }
  }
  // An object is kept even if members were dropped from it, so one bad setting does not cost its
  // whole block.
  return false;
}

/// A YAML configuration file with its non-finite numbers dropped.
json readYamlSettings(const std::string & path, const rclcpp::Logger & logger)
{
  json root = orvane_base_utils::readYamlToJson(path, logger);
  dropNonFiniteSettings(root, std::string(), path, logger);
  return root;
}

/// An integer setting clamped to [lowest, highest]; a missing key keeps `fallback`.
int32_t boundedIntSetting(const json & block, const char * key, int32_t fallback, int32_t lowest,
  int32_t highest)
{
  const auto it = block.find(key);
  if (it == block.end()) {
    return fallback;
  }
  // The value is clamped as a double before the cast, because casting a double outside the int32_t
  // range is undefined. A setting of 1e12 becomes highest, and a fraction is cut: 2.7 becomes 2.
  const double value = jsonNumber(*it);
  return static_cast<int32_t>(std::clamp(value, static_cast<double>(lowest), static_cast<double>(highest)));
}

// Builds one body part's entry as JSON, so that the built-in layout can sit in the same setting as
// the PnT_register block of a file and be read by the same code.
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

/// A class id of the categories file: a JSON integer, or a text parsed like std::stoi.
int32_t classIdOf(const json & element)
{
  // A floating point number such as 3.0 is neither case and reaches the throw. Nothing in this
  // file catches it, so one bad id ends the loading of the categories instead of being skipped.
  if (element.is_number_integer()) {
    return element.get<int32_t>();
  }
  if (element.is_string()) {
    return static_cast<int32_t>(std::stoi(element.get_ref<const std::string &>()));
  }
  throw std::runtime_error("class id is not an integer or string");
}

// The file maps a severity to its class ids, as in {"2": [4, 7]}; this inverts it to one severity
// per class. The keys come in text order, "10" before "2", so the last one read is not necessarily
// the highest and the values have to be compared.
void readStainSeverities(const json & block, const std::string & path, DirtCategorySettings & settings,
  const rclcpp::Logger & logger)
{
  for (auto it = block.begin(); it != block.end(); ++it) {
    // A key that does not start with a number makes stoi throw, while a number below 1 only skips
    // its list.
    const int32_t severity = static_cast<int32_t>(std::stoi(it.key()));
    if (severity < 1) {
      RCLCPP_WARN(logger, "Ignoring stain severity %d in %s: severity must be >= 1", severity, path.c_str());
      continue;
    }
    if (!it.value().is_array()) {
      RCLCPP_WARN(logger, "Ignoring stain_severity_by_category[%s] in %s: value is not an array",
        it.key().c_str(), path.c_str());
      continue;
    }
    for (const auto & element : it.value()) {
      const int32_t class_id = classIdOf(element);
      // The highest severity wins whatever the order: class 4 listed under 1 and 3 ends with 3,
      // and a repeated equal or lower severity changes nothing.
      const auto found = settings.class_severity.find(class_id);
      if (found == settings.class_severity.end()) {
        settings.class_severity.emplace(class_id, severity);
      } else if (found->second < severity) {
        RCLCPP_WARN(logger, "Class id %d appears in multiple stain severities; using max severity %d instead of %d",
          class_id, severity, found->second);
        found->second = severity;
      }
    }
  }
}

// Works in two passes. The first validates the entries and collects the usable levels; the second,
// after sorting, gives each class id the position of its level.
void readPollutionLevels(const json & block, const std::string & path, DirtCategorySettings & settings,
  const rclcpp::Logger & logger)
{
  settings.pollution_levels_enabled = block.value("enabled", false);
  // Cleared before the enabled test, so switching the block off also removes levels loaded
  // earlier.
  settings.pollution_levels.clear();
  settings.class_pollution_level.clear();
  if (!settings.pollution_levels_enabled) {
    return;
  }
  const auto levels = block.find("levels");
  if (levels == block.end() || !levels->is_array()) {
    RCLCPP_WARN(logger, "pollution_area_levels.enabled=true but levels is missing or invalid in %s", path.c_str());
  } else {
    std::set<std::string> seen_keys;
    for (std::size_t i = 0; i < levels->size(); ++i) {
      const json & entry = (*levels)[i];
      if (!entry.is_object()) {
        RCLCPP_WARN(logger, "Ignoring pollution_area_levels.levels[%zu] in %s: entry is not an object", i, path.c_str());
        continue;
      }
      PollutionAreaLevel level;
      level.key = trimWhitespace(entry.value("key", std::string()));
      // A level without a name shows its trimmed key instead.
      level.name = entry.value("name", level.key);
      level.rank = entry.value("rank", int32_t{0});
      level.area_threshold_m2 = entry.value("area_threshold_m2", 0.0);
      // A negative threshold becomes zero and the level is kept. The negated form would catch a
      // NaN as well.
      if (!(level.area_threshold_m2 >= 0.0)) {
        level.area_threshold_m2 = 0.0;
      }
      if (level.key.empty()) {
        RCLCPP_WARN(logger, "Ignoring pollution_area_levels.levels[%zu] in %s: key is empty", i, path.c_str());
        continue;
      }
      // The key is claimed here, ahead of the rank and cls_ids checks, so the first entry with a
      // key decides and later ones are ignored.
      if (!seen_keys.insert(level.key).second) {
        RCLCPP_WARN(logger, "Ignoring duplicate pollution level key '%s' in %s", level.key.c_str(), path.c_str());
        continue;
      }
      if (level.rank < 1) {
        RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: rank must be > 0", level.key.c_str(), path.c_str());
        continue;
      }
      const auto cls_ids = entry.find("cls_ids");
      if (cls_ids == entry.end() || !cls_ids->is_array()) {
        RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: cls_ids must be an array",
          level.key.c_str(), path.c_str());
        continue;
      }
      for (const auto & element : *cls_ids) {
        const int32_t class_id = classIdOf(element);
        // Negative ids are dropped one by one; the level is lost only if no id remains.
        if (class_id < 0) {
          RCLCPP_WARN(logger, "Ignoring negative class id %d in pollution level '%s'", class_id, level.key.c_str());
          continue;
        }
        level.cls_ids.insert(class_id);
      }
      if (level.cls_ids.empty()) {
        RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: cls_ids is empty after validation",
          level.key.c_str(), path.c_str());
        continue;
      }
      settings.pollution_levels.push_back(std::move(level));
    }
    // Sorting has to come before the loop below, which stores positions in this vector. Reordering
    // or removing levels afterwards would make class_pollution_level point at the wrong ones.
    std::sort(settings.pollution_levels.begin(), settings.pollution_levels.end(), pollutionLevelLess);
    for (std::size_t i = 0; i < settings.pollution_levels.size(); ++i) {
      const PollutionAreaLevel & level = settings.pollution_levels[i];
      for (const int32_t class_id : level.cls_ids) {
        const auto mapped = settings.class_pollution_level.find(class_id);
        if (mapped == settings.class_pollution_level.end()) {
          settings.class_pollution_level.emplace(class_id, i);
          continue;
        }
        const PollutionAreaLevel & earlier = settings.pollution_levels[mapped->second];
        // If class 5 is in a level of rank 1 and one of rank 3, it ends at the position of rank 3,
        // whichever comes first. At equal rank the level earlier in the sorted list keeps the
        // class.
        if (level.rank > earlier.rank) {
          RCLCPP_WARN(logger, "Class id %d appears in pollution levels '%s' and '%s'; using higher rank '%s'",
            class_id, earlier.key.c_str(), level.key.c_str(), level.key.c_str());
          mapped->second = i;
        } else {
          RCLCPP_WARN(logger, "Class id %d appears in pollution levels '%s' and '%s'; keeping higher/equal rank '%s'",
            class_id, earlier.key.c_str(), level.key.c_str(), earlier.key.c_str());
        }
      }
    }
  }
  RCLCPP_INFO(logger, "Loaded pollution_area_levels: %zu level(s), %zu mapped class id(s) from %s",
    settings.pollution_levels.size(), settings.class_pollution_level.size(), path.c_str());
}

/// "toilet_state/body_part": exactly one "/", neither first nor last.
bool isAssetText(const std::string & asset)
{
  // "open/bodyupper" passes with its slash at position 4. "/x" fails because nothing precedes the
  // slash, "a/" because nothing follows it, and "a/b/c" because of the second slash.
  const std::size_t slash = asset.find('/');
  return slash != std::string::npos && slash > 0 && slash + 1 < asset.size() &&
         asset.find('/', slash + 1) == std::string::npos;
}

// Adds to the assets already in the settings: a valid entry replaces the one with the same trimmed
// key, and other keys stay as they were.
void readBodyPartAssets(const json & assets, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  for (auto it = assets.begin(); it != assets.end(); ++it) {
    const std::string key = trimWhitespace(it.key());
    if (!it.value().is_string()) {
      RCLCPP_WARN(logger, "Ignoring non-string stain_history visualization asset for body_part '%s'", it.key().c_str());
      continue;
    }
    const std::string asset = trimWhitespace(it.value().get_ref<const std::string &>());
    if (key.empty() || !isAssetText(asset)) {
      RCLCPP_WARN(logger,
        "Ignoring invalid stain_history visualization asset '%s' for body_part '%s'; expected toilet_state/body_part",
        asset.c_str(), it.key().c_str());
      continue;
    }
    settings.body_part_assets[key] = asset;
  }
}

// Missing keys are treated in two ways. The switches and directories fall back to false or empty
// text, while statuses, assets, colours and the edge radius keep what the settings already hold.
void readAuditBlock(const json & audit, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  settings.audit_save_glb = audit.value("save_glb", false);
  settings.audit_save_html = audit.value("save_html", false);
  settings.audit_autosave_log = audit.value("autosave_log", false);
  settings.autosave_log_dir = audit.value("autosave_log_dir", std::string());
  settings.save_filtered_dirt_image = audit.value("save_filtered_dirt_image", false);

  // A lone "all" leaves the set empty, exactly like a missing key. Inside an array "all" gets no
  // special treatment and is stored like other text.
  settings.unmatched_stain_image_filter.clear();
  const auto filter = audit.find("unmatched_stain_image_filter");
  if (filter != audit.end()) {
    if (filter->is_array()) {
      for (const auto & element : *filter) {
        if (element.is_string()) {
          settings.unmatched_stain_image_filter.insert(element.get<std::string>());
        }
      }
    } else if (filter->is_string() && filter->get_ref<const std::string &>() != "all") {
      settings.unmatched_stain_image_filter.insert(filter->get<std::string>());
    }
  }

  const auto statuses = audit.find("history_viz_statuses");
  if (statuses != audit.end() && statuses->is_array()) {
    // Collected aside so that a valid array replaces the old choice as a whole. An empty array, or
    // one with only unknown names, therefore gives an empty set, while a missing key keeps the old
    // set.
    std::set<std::string> chosen;
    for (const auto & element : *statuses) {
      if (!element.is_string()) {
        continue;
      }
      const auto & status = element.get_ref<const std::string &>();
      if (status == "normal" || status == "confirmed") {
        chosen.insert(status);
      } else {
        RCLCPP_WARN(logger, "Ignoring invalid stain_history.audit.history_viz_statuses entry '%s'", status.c_str());
      }
    }
    settings.history_viz_statuses = std::move(chosen);
  }

  const auto viz = audit.find("visualization");
  // Without this block the visualization settings below are left unchanged.
  if (viz == audit.end() || !viz->is_object()) {
    return;
  }
  settings.viz_save_dir = viz->value("viz_save_dir", std::string());
  const auto assets = viz->find("body_part_assets");
  if (assets != viz->end() && assets->is_object()) {
    readBodyPartAssets(*assets, settings, logger);
  }
  settings.show_filtered_points = viz->value("show_filtered_points", false);

  // A colour is taken whole or not at all: four integers, each clamped to 0..255.
  const auto readRgbaColor = [&viz](const char * key, RgbaColor & colour) {
      const auto value = viz->find(key);
      if (value == viz->end() || !value->is_array() || value->size() != 4) {
        return;
      }
      // Channels are written to a copy, so a bad third channel cannot leave a colour with two new
      // values and two old ones.
      RgbaColor copy = colour;
      for (std::size_t i = 0; i < 4; ++i) {
        const json & channel = (*value)[i];
        if (!channel.is_number_integer()) {
          return;
        }
        // An unsigned number is limited before the cast, because a value above the int64_t range
        // would turn negative and be clamped to 0 instead of 255. So 300 gives 255 and -5 gives 0.
        const int64_t raw = channel.is_number_unsigned() ?
          static_cast<int64_t>(std::min<uint64_t>(channel.get<uint64_t>(), 255U)) : channel.get<int64_t>();
        copy[i] = static_cast<int>(std::clamp<int64_t>(raw, 0, 255));
      }
      colour = copy;
    };
  readRgbaColor("filtered_dirt_rgba", settings.filtered_dirt_rgba);
  readRgbaColor("normal_rgba", settings.normal_rgba);
  readRgbaColor("confirmed_rgba", settings.confirmed_rgba);
  readRgbaColor("matched_normal_rgba", settings.matched_normal_rgba);
  readRgbaColor("matched_confirmed_rgba", settings.matched_confirmed_rgba);
  readRgbaColor("matched_normal_edge_rgba", settings.matched_normal_edge_rgba);
  readRgbaColor("matched_confirmed_edge_rgba", settings.matched_confirmed_edge_rgba);

  const auto radius = viz->find("matched_edge_radius_m");
  if (radius != viz->end() && radius->is_number()) {
    const double value = radius->get<double>();
    // Zero, negative or non-finite radii are ignored, and the radius already set remains.
    if (std::isfinite(value) && value > 0.0) {
      settings.matched_edge_radius_m = static_cast<float>(value);
    }
  }
}

}  // namespace

bool configPathExists(const std::string & path)
{
  if (path.empty()) {
    return false;
  }
  std::error_code error;
  // With an error_code a path that cannot be examined counts as missing and does not throw, so
  // callers take their no-file branch.
  return std::filesystem::exists(path, error);
}

// Keyed by toilet state and then body part. The assets in builtinTargetAssets are paths into this
// table, so renaming a key here means renaming it there.
json builtinPntRegister()
{
  json layout = json::object();
  // Indexing a missing key creates it, and a null turns into an object, so both levels come into
  // being here. The names are in regular expression form: \d+ stands for one or more digits, as in
  // "layer_12".
  layout["open"]["bodyinside"] = makeLayoutEntry(
    {"layer_\\d+"}, {{"layer", {"layer_\\d+"}}}, {"task_bodyinside.pcd", "task_waterarea.pcd"}, 3);
  layout["open"]["bodyupper"] = makeLayoutEntry(
    {"outer", "middle", "inner"}, {{"middle", {"middle"}}, {"inner", {"inner"}}},
    {"task_bodyupper.pcd", "task_bodyupperinner.pcd"}, 1);
  layout["cover_open"]["circleoutside"] = makeLayoutEntry(
    {"surface_\\d+", "inner"}, {{"surface", {"surface_\\d+"}}, {"inner", {"inner"}}},
    {"task_circleoutside.pcd"}, 1);
  return layout;
}

json builtinTargetAssets()
{
  return json{
    {"bodyinside", "open/bodyinside"},
    {"bodyupper", "open/bodyupper"},
    {"circleoutside", "cover_open/circleoutside"}};
}

// Lists body parts per toilet state. "circleoutside" also appears under "open", although its
// layout exists only under "cover_open"; its target asset names that entry.
json builtinRouter()
{
  json router = json::object();
  router["open"] = json::array({"bodyinside", "bodyupper", "circleoutside"});
  router["cover_open"] = json::array({"circleoutside", "bodyinside"});
  return router;
}

// The three tables are replaced together because they refer to each other's names. The alias table
// and the numeric settings are not touched.
void installBuiltinSpotTables(SpotConfigSettings & settings)
{
  settings.pnt_register = builtinPntRegister();
  settings.target_assets = builtinTargetAssets();
  settings.router = builtinRouter();
}

// A missing key keeps the value already in config, so the caller passes it in filled with
// defaults. Numbers out of range are moved to the nearest limit, not rejected.
void readOutlierFilterConfig(const json & block, DirtYoloOutlierFilterConfig & config, const rclcpp::Logger & logger,
  UnknownOutlierMethod unknown_method)
{
  config.enabled = block.value("enabled", config.enabled);

  std::string method = trimWhitespace(block.value("method", config.method));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII text.
  std::transform(method.begin(), method.end(), method.begin(),
    [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // Only the use_voxel policy replaces an unknown name. Otherwise the trimmed, lower-case text is
  // stored as given and judging it is left to the caller.
  if (unknown_method == UnknownOutlierMethod::use_voxel && method != "voxel" && method != "depth_connected" &&
    method != "kdtree")
  {
    RCLCPP_WARN(logger, "Unknown dirt_yolo_outlier_filter.method='%s'; using voxel", method.c_str());
    method = "voxel";
  }
  config.method = method;

  config.cluster_tolerance_m = block.value("cluster_tolerance_m", config.cluster_tolerance_m);
  // Written as a negation so that NaN also ends at the lower limit; the tolerance is thus always
  // positive. The two checks below do the same with zero as the limit.
  if (!(config.cluster_tolerance_m > 1e-6)) {
    config.cluster_tolerance_m = 1e-6;
  }
  config.depth_connected_min_jump_m = block.value("depth_connected_min_jump_m", config.depth_connected_min_jump_m);
  if (!(config.depth_connected_min_jump_m >= 0.0)) {
    config.depth_connected_min_jump_m = 0.0;
  }
  config.depth_connected_depth_ratio = block.value("depth_connected_depth_ratio", config.depth_connected_depth_ratio);
  if (!(config.depth_connected_depth_ratio >= 0.0)) {
    config.depth_connected_depth_ratio = 0.0;
  }
  // Zero and negative counts become 1.
  config.min_input_points = std::max<int32_t>(1, block.value("min_input_points", config.min_input_points));
  config.min_cluster_points = std::max<int32_t>(1, block.value("min_cluster_points", config.min_cluster_points));
  config.min_keep_ratio = block.value("min_keep_ratio", config.min_keep_ratio);
  // Limits the ratio to 0..1: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  if (config.min_keep_ratio < 0.0) {
    config.min_keep_ratio = 0.0;
  } else if (config.min_keep_ratio > 1.0) {
    config.min_keep_ratio = 1.0;
  }
  config.fallback_to_original_on_invalid =
    block.value("fallback_to_original_on_invalid", config.fallback_to_original_on_invalid);
}

// False means no file was found and only the three built-in tables were installed; the other
// settings keep what the caller put in. True means the file was read. Wrong types in it throw.
bool loadSpotConfig(const std::string & path, SpotConfigSettings & settings, const rclcpp::Logger & logger)
{
  if (!configPathExists(path)) {
    installBuiltinSpotTables(settings);
    return false;
  }
  json root = readYamlSettings(path, logger);

  // The mutable index turns a null (empty) file into an object and rejects any other root.
  settings.pnt_register = root["PnT_register"];
  // Once a file exists, a table missing from it becomes an empty object. The built-in tables are
  // not mixed in.
  settings.target_assets = root.value("target_assets", json::object());
  settings.mesh_body_part_alias = root.value("mesh_body_part_alias", json::object());
  settings.router = root.value("router", json::object());
  settings.default_map_dir = root.value("map_dir", settings.default_map_dir);
  settings.autosave_root_dir = root.value("autosave_root_dir", settings.autosave_root_dir.string());

  const auto filter = root.find("dirt_yolo_outlier_filter");
  if (filter != root.end() && filter->is_object()) {
    readOutlierFilterConfig(*filter, settings.outlier_filter, logger);
  }

  const auto camera_info = root.find("camera_info");
  // A topic that is already set wins over the file. Without a camera_info block an empty topic
  // stays empty here, as the default name applies only when the block lacks "topic".
  if (camera_info != root.end() && camera_info->is_object() && settings.camera_info_topic.empty()) {
    settings.camera_info_topic = camera_info->value("topic", std::string(kDefaultCameraInfoTopic));
  }

  const auto mesh_params = root.find("mesh_params");
  // Without the block, the settings keep their current values. With it, a missing key takes the
  // literal default written here, even if the caller had set something else.
  if (mesh_params != root.end()) {
    const json & params = *mesh_params;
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
    // If traj_marking is an object, the flags are read from there only, and flags of the same name
    // directly in mesh_params are ignored.
    const json & source = (marking != params.end() && marking->is_object()) ? *marking : params;
    // Each flag is the default of the next, so the most specific one present decides. With only
    // enable_cylinder false the result is false; adding enable_connection true makes it true, and
    // enable_swept_segments overrides both.
    const bool enable_cylinder = source.value("enable_cylinder", true);
    const bool enable_connection = source.value("enable_connection", enable_cylinder);
    const bool legacy_swept_segments = source.value("enable_swept_segments", enable_connection);

    // default_capsule_radius wins over capsule_radius; with neither, the radius already in the
    // strategy stays.
    double radius = settings.default_build_strategy.radius;
    if (params.contains("default_capsule_radius")) {
      radius = params.at("default_capsule_radius").get<double>();
    } else if (params.contains("capsule_radius")) {
      radius = params.at("capsule_radius").get<double>();
    }
    settings.default_build_strategy.radius = radius;
    // Both radii are set before the call below, which receives the strategy as its starting point.
    settings.default_build_strategy.cylinder_radius = radius;
    settings.default_build_strategy =
      parseBuildStrategyConfig(params, settings.default_build_strategy, legacy_swept_segments);
  }
  return true;
}

// Returns a window whose lower end is at least 0 and whose upper end is at least one above it. So
// -5 and 3000 give 0 and 3000, and 500 and 200 give 500 and 501.
std::pair<int32_t, int32_t> clampValidDepthWindow(int32_t min_mm, int32_t max_mm)
{
  const int32_t low = std::max<int32_t>(0, min_mm);
  // Computed in 64 bits, since adding 1 to the largest int32_t would overflow. For that lower end
  // alone the final min makes both ends equal.
  const int64_t lowest_max = static_cast<int64_t>(low) + 1;
  if (static_cast<int64_t>(max_mm) >= lowest_max) {
    return {low, max_mm};
  }
  return {low, static_cast<int32_t>(std::min<int64_t>(lowest_max, std::numeric_limits<int32_t>::max()))};
}

// The categories file lies beside the spot configuration: "conf/spot.yaml" gives
// "conf/dirty_categories.json". An empty path gives the bare file name, relative to the working
// directory.
std::string dirtCategoriesPathFor(const std::string & spot_config_path)
{
  return (std::filesystem::path(spot_config_path).parent_path() / "dirty_categories.json").string();
}

// A missing file, or a root that is not an object, leaves the settings unchanged. The three blocks
// are read independently, so a missing one does not affect the others.
void loadDirtCategories(const std::string & path, DirtCategorySettings & settings, const rclcpp::Logger & logger)
{
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    RCLCPP_WARN(logger, "dirty_categories.json not found at %s; yolo filter disabled", path.c_str());
    return;
  }
  const json root = orvane_base_utils::readJson(path, logger);
  if (!root.is_object()) {
    return;
  }
  const auto severities = root.find("stain_severity_by_category");
  if (severities != root.end() && severities->is_object()) {
    readStainSeverities(*severities, path, settings, logger);
  }
  const auto levels = root.find("pollution_area_levels");
  if (levels != root.end() && levels->is_object()) {
    readPollutionLevels(*levels, path, settings, logger);
  }
  const auto categories = root.find("spot_clean_categories");
  if (categories != root.end()) {
    for (auto it = categories->begin(); it != categories->end(); ++it) {
      SpotCleanCategory category;
      // The key serves both as number and as text: "3" gives class_id 3 and cls_str "3". A key
      // that does not start with a number throws, as does a name that is not a string.
      category.class_id = static_cast<int32_t>(std::stoi(it.key()));
      category.cls_str = it.key();
      category.name = it.value().get<std::string>();
      settings.spot_clean_categories[it.key()] = std::move(category);
    }
    RCLCPP_INFO(logger, "Loaded dirty_categories: %zu class(es) from %s",
      settings.spot_clean_categories.size(), path.c_str());
  }
}

std::string deriveStainHistoryConfigPath(const std::string & parameter, const std::string & spot_config_path)
{
  // An explicit parameter wins. If both inputs are empty the result is empty too, which
  // loadStainHistoryConfig treats as a missing file and so as disabled history.
  if (!parameter.empty() || spot_config_path.empty()) {
    return parameter;
  }
  return (std::filesystem::path(spot_config_path).parent_path() / "stain_history_config.yaml").string();
}

// Depends on the document alone. Missing keys mostly keep the defaults of a fresh Config, and the
// alias table is added later by loadStainHistoryConfig.
StainHistoryManager::Config parseStainHistoryConfig(const json & document)
{
  const json history = document.value("stain_history", json::object());
  StainHistoryManager::Config cfg;
  cfg.filter_enabled = history.value("filter_enabled", cfg.filter_enabled);
  const std::string match_mode = history.value("match_mode", std::string("3d_and_contour"));
  // 0 is 3D only, 1 is contour only and 2 is both. Unknown text also gives 2, without a warning.
  cfg.match_mode = match_mode == "3d_only" ? 0 : (match_mode == "contour_only" ? 1 : 2);
  cfg.match_radius_m = history.value("match_radius_m", cfg.match_radius_m);
  cfg.contour_match_thresh = history.value("contour_match_thresh", cfg.contour_match_thresh);
  cfg.elongated_contour_dice_thresh = history.value("elongated_contour_dice_thresh", cfg.elongated_contour_dice_thresh);
  cfg.elongated_pca_ratio_thresh = history.value("elongated_pca_ratio_thresh", cfg.elongated_pca_ratio_thresh);
  cfg.elongated_skeleton_ratio_thresh =
    history.value("elongated_skeleton_ratio_thresh", cfg.elongated_skeleton_ratio_thresh);
  cfg.elongated_skeleton_diagonal_thresh =
    history.value("elongated_skeleton_diagonal_thresh", cfg.elongated_skeleton_diagonal_thresh);
  cfg.elongated_fill_ratio_thresh = history.value("elongated_fill_ratio_thresh", cfg.elongated_fill_ratio_thresh);
  cfg.elongated_min_foreground_pixels =
    history.value("elongated_min_foreground_pixels", cfg.elongated_min_foreground_pixels);
  cfg.confirmed_match_count = history.value("confirmed_match_count", cfg.confirmed_match_count);
  using Limits = StainHistoryManager::Config;
  // The limits are symmetric, so negative settings are kept within the range and not raised to
  // zero.
  cfg.expire_days = boundedIntSetting(history, "expire_days", cfg.expire_days,
      -Limits::kMaxExpireDays, Limits::kMaxExpireDays);
  cfg.normal_expire_hours = boundedIntSetting(history, "normal_expire_hours", cfg.normal_expire_hours,
      -Limits::kMaxNormalExpireHours, Limits::kMaxNormalExpireHours);
  cfg.delete_non_hit = history.value("delete_non_hit", cfg.delete_non_hit);
  cfg.cross_class_match = history.value("cross_class_match", cfg.cross_class_match);
  // Zero or negative counts are raised to 1 here, after they have been read.
  cfg.elongated_min_foreground_pixels = std::max(1, static_cast<int>(cfg.elongated_min_foreground_pixels));
  cfg.confirmed_match_count = std::max(1, static_cast<int>(cfg.confirmed_match_count));

  const auto ignore = history.find("ignore_class_ids");
  if (ignore != history.end() && ignore->is_array()) {
    for (const auto & element : *ignore) {
      if (element.is_number_integer()) {
        cfg.ignore_class_ids.insert(element.get<int>());
      }
    }
  }
  const auto storage = history.find("storage");
  if (storage != history.end() && storage->is_object()) {
    // A storage block without history_dir gives "stain_history"; without the block the default of
    // Config stays.
    cfg.history_dir = storage->value("history_dir", std::string("stain_history"));
  }
  return cfg;
}

// False means there was no file and the settings are unchanged, so the caller has to treat history
// as off. The alias table comes from the spot configuration, not from this file.
bool loadStainHistoryConfig(const std::string & path, const json & mesh_body_part_alias,
  StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  if (!configPathExists(path)) {
    RCLCPP_WARN(logger, "stain_history_config not found at %s; stain history is disabled", path.c_str());
    return false;
  }
  const json root = readYamlSettings(path, logger);
  StainHistoryManager::Config cfg = parseStainHistoryConfig(root);
  const json history = root.value("stain_history", json::object());
  if (mesh_body_part_alias.is_object()) {
    for (auto it = mesh_body_part_alias.begin(); it != mesh_body_part_alias.end(); ++it) {
      // Aliases that are not text are left out without a warning, because the map in the
      // configuration holds strings only.
      if (it.value().is_string()) {
        cfg.mesh_body_part_alias[it.key()] = it.value().get<std::string>();
      }
    }
  }

  const auto audit = history.find("audit");
  if (audit != history.end() && audit->is_object()) {
    readAuditBlock(*audit, settings, logger);
  }

  // An absent block is read as an empty object, so the manual service is off and the scan root is
  // the default one.
  const json replay = history.value("offline_replay", json::object());
  settings.manual_service_enabled = replay.value("manual_service_enabled", false);
  settings.scan_root = replay.value("scan_root", std::string(kDefaultScanRoot));

  settings.stain_history_cfg = cfg;
  RCLCPP_INFO(logger, "Stain history config loaded: %s", path.c_str());

  // Taken from the top level of the file, not from stain_history. Without the block the current
  // values stay; with it, a missing threshold is 0.9 and one of 1.5 becomes 1.0.
  const auto nms = root.find("bbox_nms");
  if (nms != root.end() && nms->is_object()) {
    settings.bbox_nms_enabled = nms->value("enabled", false);
    settings.bbox_nms_iou_threshold = std::clamp(nms->value("iou_threshold", 0.9F), 0.0F, 1.0F);
    RCLCPP_INFO(logger, "bbox_nms config: enabled=%s iou_threshold=%.3f", boolText(settings.bbox_nms_enabled),
      static_cast<double>(settings.bbox_nms_iou_threshold));
  }
  return true;
}

// Returns the settings as JSON without checking keys, so the code that reads them has to supply
// its own defaults. The empty object for a missing file makes each lookup take that default.
json loadVizConfig(const std::string & path, const rclcpp::Logger & logger)
{
  if (!configPathExists(path)) {
    RCLCPP_WARN(logger, "viz_config not found at %s; using built-in viz defaults", path.c_str());
    return json::object();
  }
  json viz = readYamlSettings(path, logger);
  RCLCPP_INFO(logger, "Viz config loaded: %s", path.c_str());
  return viz;
}

}  // namespace tarvic_ns

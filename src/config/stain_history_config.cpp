/*
 * Reads the stain history YAML file into settings for matching, auditing, visualization, offline
 * replay and box suppression. loadStainHistoryConfig drives the load, and parseStainHistoryConfig,
 * which needs just a parsed document, produces the matching part on its own. That part is built
 * apart, completed with the body part aliases and stored near the end, whereas the other readers
 * write into the settings directly. An exception on the way can therefore leave audit values
 * changed beside the earlier matching configuration.
 */
#include "tarvic/config/stain_history_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "config_file.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using nlohmann::json;

/// "toilet_state/body_part": exactly one "/", neither first nor last.
bool isAssetText(const std::string & asset)
{
  // "open/bodyinside" passes, while "open", "/bodyinside", "open/" and "a/b/c" fail. The second
  // search begins just after the first slash and must find nothing.
  const std::size_t slash = asset.find('/');
  return slash != std::string::npos && slash > 0 && slash + 1 < asset.size() &&
         asset.find('/', slash + 1) == std::string::npos;
}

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
    // Keys are stored trimmed, so " a" and "a" are one entry and the one read later, "a", wins.
    // The WARN messages above print the key as the file has it.
    settings.body_part_assets[key] = asset;
  }
}

/// "unmatched_stain_image_filter": a list of statuses, or one status ("all" keeps the set empty).
void readUnmatchedImageFilter(const json & audit, StainHistoryFileSettings & settings)
{
  // Cleared before anything is looked up, so a missing key and a value of another type both end
  // with an empty set, like "all". Statuses from an earlier load do not survive.
  settings.unmatched_stain_image_filter.clear();
  const auto filter = audit.find("unmatched_stain_image_filter");
  if (filter == audit.end()) {
    return;
  }
  if (filter->is_array()) {
    for (const auto & element : *filter) {
      // Elements that are not texts are skipped silently. "all" has its special meaning just as a
      // single text; in a list it is stored like any other status.
      if (element.is_string()) {
        settings.unmatched_stain_image_filter.insert(element.get<std::string>());
      }
    }
  } else if (filter->is_string() && filter->get_ref<const std::string &>() != "all") {
    settings.unmatched_stain_image_filter.insert(filter->get<std::string>());
  }
}

void readHistoryVizStatuses(const json & audit, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  const auto statuses = audit.find("history_viz_statuses");
  // Without a list the present choice is kept, unlike in readUnmatchedImageFilter, which clears
  // first.
  if (statuses == audit.end() || !statuses->is_array()) {
    return;
  }
  // Collected apart and moved in at the end, so the list replaces the present choice and does not
  // add to it. A list without a valid status leaves the set empty.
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

/// A colour is taken whole or not at all: four integers, each clamped to 0..255.
void readRgbaColor(const json & viz, const char * key, RgbaColor & colour)
{
  const auto value = viz.find(key);
  if (value == viz.end() || !value->is_array() || value->size() != 4) {
    return;
  }
  // Channels go into a copy, so a bad third channel cannot leave the colour half changed. [300,
  // -5, 128, 255] is stored as [255, 0, 128, 255].
  RgbaColor copy = colour;
  for (std::size_t i = 0; i < 4; ++i) {
    const json & channel = (*value)[i];
    // A float is refused even when it is whole, so a channel of 1.0 discards the entire colour.
    if (!channel.is_number_integer()) {
      return;
    }
    // Unsigned values are capped at 255 before the change to a signed type. Read directly as
    // int64, 18446744073709551615 would become -1 and be clamped to 0 instead of 255.
    const int64_t raw = channel.is_number_unsigned() ?
      static_cast<int64_t>(std::min<uint64_t>(channel.get<uint64_t>(), 255U)) : channel.get<int64_t>();
    copy[i] = static_cast<int>(std::clamp<int64_t>(raw, 0, 255));
  }
  colour = copy;
}

void readVisualizationBlock(const json & viz, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  // The directory and show_filtered_points return to fixed defaults when their keys are missing.
  // The colours, the edge radius and the asset entries keep what the settings already hold.
  settings.viz_save_dir = viz.value("viz_save_dir", std::string());
  const auto assets = viz.find("body_part_assets");
  if (assets != viz.end() && assets->is_object()) {
    readBodyPartAssets(*assets, settings, logger);
  }
  settings.show_filtered_points = viz.value("show_filtered_points", false);
  readRgbaColor(viz, "filtered_dirt_rgba", settings.filtered_dirt_rgba);
  readRgbaColor(viz, "normal_rgba", settings.normal_rgba);
  readRgbaColor(viz, "confirmed_rgba", settings.confirmed_rgba);
  readRgbaColor(viz, "matched_normal_rgba", settings.matched_normal_rgba);
  readRgbaColor(viz, "matched_confirmed_rgba", settings.matched_confirmed_rgba);
  readRgbaColor(viz, "matched_normal_edge_rgba", settings.matched_normal_edge_rgba);
  readRgbaColor(viz, "matched_confirmed_edge_rgba", settings.matched_confirmed_edge_rgba);

  const auto radius = viz.find("matched_edge_radius_m");
  // The type is tested first, so a text is ignored instead of making get() throw. Zero, negative
  // and non-finite radii leave the present one in place.
  if (radius != viz.end() && radius->is_number()) {
    const double value = radius->get<double>();
    if (std::isfinite(value) && value > 0.0) {
      settings.matched_edge_radius_m = static_cast<float>(value);
    }
  }
}

void readAuditBlock(const json & audit, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  // A switch missing from the block is turned off, even if an earlier load had turned it on. When
  // the whole block is missing this function is not called, and the switches keep their state.
  settings.audit_save_glb = audit.value("save_glb", false);
  settings.audit_save_html = audit.value("save_html", false);
  settings.audit_autosave_log = audit.value("autosave_log", false);
  settings.autosave_log_dir = audit.value("autosave_log_dir", std::string());
  settings.save_filtered_dirt_image = audit.value("save_filtered_dirt_image", false);
  readUnmatchedImageFilter(audit, settings);
  readHistoryVizStatuses(audit, settings, logger);
  const auto viz = audit.find("visualization");
  if (viz != audit.end() && viz->is_object()) {
    readVisualizationBlock(*viz, settings, logger);
  }
}

/// The root's "bbox_nms" block, when it is one.
void readBoxSuppression(const json & root, StainHistoryFileSettings & settings, const rclcpp::Logger & logger)
{
  const auto nms = root.find("bbox_nms");
  if (nms == root.end() || !nms->is_object()) {
    return;
  }
  settings.bbox_nms_enabled = nms->value("enabled", false);
  // A threshold of 1.5 becomes 1 and -0.2 becomes 0. The default is a float literal because
  // value() returns the type of its default, and std::clamp needs all three arguments to have one
  // type.
  settings.bbox_nms_iou_threshold = std::clamp(nms->value("iou_threshold", 0.9F), 0.0F, 1.0F);
  RCLCPP_INFO(logger, "bbox_nms config: enabled=%s iou_threshold=%.3f", boolText(settings.bbox_nms_enabled),
    static_cast<double>(settings.bbox_nms_iou_threshold));
}

}  // namespace

// An explicit parameter always wins. Otherwise the file is expected beside the spot configuration:
// "/cfg/spot.yaml" gives "/cfg/stain_history_config.yaml". When both are empty the result is
// empty, which configPathExists reports as not existing.
std::string deriveStainHistoryConfigPath(const std::string & parameter, const std::string & spot_config_path)
{
  if (!parameter.empty() || spot_config_path.empty()) {
    return parameter;
  }
  return (std::filesystem::path(spot_config_path).parent_path() / "stain_history_config.yaml").string();
}

// Starts from a fresh Config, so a missing key takes that type's own default and nothing carries
// over from an earlier load. `document` has to be an object, since value() throws for any other
// kind, null included.
StainHistoryManager::Config parseStainHistoryConfig(const json & document, const std::string & path,
  const std::string & logger_name)
{
  const json history = document.value("stain_history", json::object());
  StainHistoryManager::Config cfg;
  cfg.filter_enabled = history.value("filter_enabled", cfg.filter_enabled);
  const std::string match_mode = history.value("match_mode", std::string("3d_and_contour"));
  // Stored as a number: 0 for "3d_only", 1 for "contour_only" and 2 for everything else. The
  // comparison is exact, so a misspelt mode or one in other letter case gives 2 without a WARN.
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
  // The integers convert as the JSON library converts them (2.9 is 2, true is 1), clamped instead
  // of wrapping; the day and hour counts to what a timestamp can hold.
  constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
  // Binds the block, its name and the path once, so the calls below differ just in key, default
  // and range.
  const auto setting = [&](const char * key, int32_t fallback, int32_t lowest, int32_t highest) {
      return intSetting(history, key, fallback, lowest, highest, "stain_history", path, logger_name);
    };
  cfg.elongated_min_foreground_pixels =
    setting("elongated_min_foreground_pixels", cfg.elongated_min_foreground_pixels, kIntMin, kIntMax);
  cfg.confirmed_match_count = setting("confirmed_match_count", cfg.confirmed_match_count, kIntMin, kIntMax);
  using Limits = StainHistoryManager::Config;
  // The ranges are symmetric: a negative count is accepted as far down as the mirrored limit and
  // is not raised to zero.
  cfg.expire_days = setting("expire_days", cfg.expire_days, -Limits::kMaxExpireDays, Limits::kMaxExpireDays);
  cfg.normal_expire_hours = setting("normal_expire_hours", cfg.normal_expire_hours,
      -Limits::kMaxNormalExpireHours, Limits::kMaxNormalExpireHours);
  cfg.delete_non_hit = history.value("delete_non_hit", cfg.delete_non_hit);
  cfg.cross_class_match = history.value("cross_class_match", cfg.cross_class_match);
  // Both counts are raised to at least 1 after the int32 clamp, so 0 or -3 in the file becomes 1.
  cfg.elongated_min_foreground_pixels = std::max(1, static_cast<int>(cfg.elongated_min_foreground_pixels));
  cfg.confirmed_match_count = std::max(1, static_cast<int>(cfg.confirmed_match_count));

  const auto ignore = history.find("ignore_class_ids");
  if (ignore != history.end() && ignore->is_array()) {
    for (std::size_t i = 0; i < ignore->size(); ++i) {
      const json & element = (*ignore)[i];
      // Just JSON integers count here: "7" as a text and 7.0 are skipped silently, whereas
      // categoryClassId accepts the text.
      if (!element.is_number_integer()) {
        continue;
      }
      const auto class_id = storedInteger(element, kIntMin, kIntMax, StoredNumber::integer);
      // An id out of range throws instead of being clamped, because the clamped number would make
      // the filter ignore a different class. The index loop exists to name the element in this
      // message.
      if (!class_id) {
        throw std::out_of_range("stain_history.ignore_class_ids[" + std::to_string(i) + "] of " + path + " is " +
                element.dump() + ", beyond the int range");
      }
      cfg.ignore_class_ids.insert(static_cast<int>(*class_id));
    }
  }
  const auto storage = history.find("storage");
  if (storage != history.end() && storage->is_object()) {
    // A storage block without history_dir gives "stain_history"; with no storage block the default
    // of Config stays.
    cfg.history_dir = storage->value("history_dir", std::string("stain_history"));
  }
  return cfg;
}

bool loadStainHistoryConfig(const std::string & path, const json & mesh_body_part_alias,
  StainHistoryFileSettings & settings, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  // Returns before anything is written, so on false the settings are exactly as the caller passed
  // them.
  if (!configPathExists(path)) {
    RCLCPP_WARN(logger, "stain_history_config not found at %s; stain history is disabled", path.c_str());
    return false;
  }
  const json root = orvane_base_utils::readYamlToJson(path, logger);
  StainHistoryManager::Config cfg = parseStainHistoryConfig(root, path, logger_name);
  // Fetched again because parseStainHistoryConfig returns just the matching part, while the audit
  // and replay blocks sit in the same "stain_history" object.
  const json history = root.value("stain_history", json::object());
  if (mesh_body_part_alias.is_object()) {
    for (auto it = mesh_body_part_alias.begin(); it != mesh_body_part_alias.end(); ++it) {
      if (it.value().is_string()) {
        // Aliases from the caller are added to the parsed configuration and replace an entry with
        // the same key. Values that are not texts are skipped.
        cfg.mesh_body_part_alias[it.key()] = it.value().get<std::string>();
      }
    }
  }

  const auto audit = history.find("audit");
  if (audit != history.end() && audit->is_object()) {
    readAuditBlock(*audit, settings, logger);
  }

  // A missing block reads as an empty object, so the two replay settings return to their defaults,
  // unlike the audit settings, which stay when their block is missing.
  const json replay = history.value("offline_replay", json::object());
  settings.manual_service_enabled = replay.value("manual_service_enabled", false);
  settings.scan_root = replay.value("scan_root", std::string(kDefaultScanRoot));

  // Has to follow the alias merge, as it copies `cfg`. Coming after the audit and replay reads, it
  // is not reached if one of them throws.
  settings.stain_history_cfg = cfg;
  RCLCPP_INFO(logger, "Stain history config loaded: %s", path.c_str());
  // Takes the root because "bbox_nms" sits beside "stain_history" in the file, not inside it.
  readBoxSuppression(root, settings, logger);
  return true;
}

}  // namespace tarvic_ns

// Reader of the stain-history configuration file: the history store's settings, the audit
// switches and drawing settings of the history views, the offline replay switch and the
// detection-box suppression.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvic/config/settings.hpp"
#include "tarvic/history/stain_history_manager.hpp"

namespace tarvic_ns
{

inline constexpr const char * kDefaultScanRoot = "/opt/orvane/data/dirty_images";

/// What the stain-history configuration file decides. The view settings are its base.
struct StainHistoryFileSettings : HistoryViewSettings
{
  StainHistoryManager::Config stain_history_cfg;
  bool audit_autosave_log = false;
  std::filesystem::path autosave_log_dir;
  bool save_filtered_dirt_image = false;
  std::set<std::string> unmatched_stain_image_filter;
  bool manual_service_enabled = false;
  /// Empty unless a file was read (which defaults it to the standard scan root).
  std::string scan_root;
  bool bbox_nms_enabled = false;
  float bbox_nms_iou_threshold = 0.9F;
};

/// "stain_history_config" path: the parameter, else "stain_history_config.yaml" beside the
/// spot configuration (whether or not that exists), else empty.
std::string deriveStainHistoryConfigPath(const std::string & parameter, const std::string & spot_config_path);

/// The history settings of a whole stain-history document (its "stain_history" block), without
/// body-part aliases. Values convert as the JSON library converts them (an integer setting takes
/// 2.9 as 2 and true as 1), the integers clamped to their ranges instead of wrapping; a NaN
/// integer keeps its default with a WARN on the logger named `logger_name`, naming `path`. Keys
/// of the wrong JSON type throw the JSON library's type error; an "ignore_class_ids" integer
/// beyond int throws std::out_of_range (it would wrap into another class).
StainHistoryManager::Config parseStainHistoryConfig(const nlohmann::json & document,
  const std::string & path = "the stain-history configuration", const std::string & logger_name = "tarvic");

/// Reads the stain-history configuration at `path`. Missing: WARN, `settings` untouched, false.
/// `mesh_body_part_alias` is the spot configuration's alias table; its string entries are copied
/// into the history settings. Messages go to the logger named `logger_name`.
bool loadStainHistoryConfig(const std::string & path, const nlohmann::json & mesh_body_part_alias,
  StainHistoryFileSettings & settings, const std::string & logger_name);

}  // namespace tarvic_ns

// Readers of the node's configuration files. Each reader fills a plain settings record that
// the node copies into its members; they are free functions so that the file formats can be
// checked without creating a node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"
#include "tarvic/planning/pollution_area_level.hpp"
#include "tarvic/planning/spot_clean_category.hpp"
#include "tarvic/history/stain_history_manager.hpp"

namespace tarvic_ns
{

inline constexpr const char * kDefaultMapDir = "/opt/orvane/data/resource/compartment_map_data/";
inline constexpr const char * kDefaultAutosaveRootDir = "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean";
inline constexpr const char * kDefaultCameraInfoTopic = "/camera_06/color/camera_info";
inline constexpr const char * kDefaultScanRoot = "/opt/orvane/data/dirty_images";

/// Red, green, blue, alpha, each 0 to 255.
using RgbaColor = std::array<int, 4>;

/// What the spot configuration file (or the built-in layout) decides.
struct SpotConfigSettings
{
  nlohmann::json pnt_register;
  nlohmann::json target_assets;
  nlohmann::json mesh_body_part_alias;
  nlohmann::json router;
  /// Default of the "map_dir" parameter.
  std::string default_map_dir = kDefaultMapDir;
  std::filesystem::path autosave_root_dir = kDefaultAutosaveRootDir;
  /// Taken from the file only while empty (the parameter wins).
  std::string camera_info_topic;
  DirtYoloOutlierFilterConfig outlier_filter;
  bool remove_outliers = true;
  bool downsample = true;
  double voxel_size = -1.0;
  double dirt_bbox_bounding = 0.005;
  double dirt_bbox_x_scale = 1.0;
  double dirt_bbox_y_scale = 1.0;
  double dirt_bbox_z_scale = 1.0;
  double heavy_dirt_area_threshold = 1.0;
  BuildStrategyConfig default_build_strategy;
};

/// The layout, asset and router tables of the standard toilet, used when no spot
/// configuration file is available.
nlohmann::json builtinPntRegister();
nlohmann::json builtinTargetAssets();
nlohmann::json builtinRouter();
void installBuiltinSpotTables(SpotConfigSettings & settings);

/// What the outlier-filter reader does with a method word it does not know.
enum class UnknownOutlierMethod
{
  /// WARN and use "voxel" (the live node).
  use_voxel,
  /// Keep the word silently (the offline replay hands it on unchanged).
  keep,
};

/// Reads a "dirt_yolo_outlier_filter" object over `config`, clamping each field; the method is
/// trimmed and lower-cased.
void readOutlierFilterConfig(const nlohmann::json & block, DirtYoloOutlierFilterConfig & config,
  const rclcpp::Logger & logger, UnknownOutlierMethod unknown_method = UnknownOutlierMethod::use_voxel);

/// The valid depth window in millimetres: a negative minimum becomes 0, a maximum not above the
/// minimum becomes the minimum plus 1 (computed in 64 bits, capped at INT32_MAX).
std::pair<int32_t, int32_t> clampValidDepthWindow(int32_t min_mm, int32_t max_mm);

/// Reads the spot configuration at `path` into `settings`. An empty path or one that names
/// nothing installs the built-in tables silently and returns false. Contents of the wrong type
/// throw the JSON library's type error.
bool loadSpotConfig(const std::string & path, SpotConfigSettings & settings, const rclcpp::Logger & logger);

/// What "dirty_categories.json" decides.
struct DirtCategorySettings
{
  std::map<std::string, SpotCleanCategory> spot_clean_categories;
  std::map<int32_t, int32_t> class_severity;
  bool pollution_levels_enabled = false;
  std::vector<PollutionAreaLevel> pollution_levels;
  /// Class id -> index into `pollution_levels`.
  std::map<int32_t, std::size_t> class_pollution_level;
};

/// "dirty_categories.json" in the directory of the spot configuration file.
std::string dirtCategoriesPathFor(const std::string & spot_config_path);

/// Reads the dirt categories file at `path`. A missing file gives a WARN and leaves `settings`
/// untouched; invalid entries are dropped with a WARN; class ids that are neither integers nor
/// integer texts throw.
void loadDirtCategories(const std::string & path, DirtCategorySettings & settings, const rclcpp::Logger & logger);

/// What the stain-history configuration file decides.
struct StainHistoryFileSettings
{
  StainHistoryManager::Config stain_history_cfg;
  bool audit_save_glb = false;
  bool audit_save_html = false;
  bool audit_autosave_log = false;
  std::filesystem::path viz_save_dir;
  std::filesystem::path autosave_log_dir;
  std::map<std::string, std::string> body_part_assets;
  bool show_filtered_points = false;
  RgbaColor filtered_dirt_rgba{0, 0, 255, 255};
  RgbaColor normal_rgba{255, 215, 0, 255};
  RgbaColor confirmed_rgba{255, 0, 0, 255};
  RgbaColor matched_normal_rgba{0, 200, 0, 255};
  RgbaColor matched_confirmed_rgba{160, 0, 255, 255};
  RgbaColor matched_normal_edge_rgba{255, 128, 0, 255};
  RgbaColor matched_confirmed_edge_rgba{255, 0, 80, 255};
  float matched_edge_radius_m = 0.0015F;
  std::set<std::string> history_viz_statuses{"normal", "confirmed"};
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
/// body-part aliases. Keys of the wrong JSON type throw the JSON library's type error.
StainHistoryManager::Config parseStainHistoryConfig(const nlohmann::json & document);

/// Reads the stain-history configuration at `path`. Missing: WARN, `settings` untouched, false.
/// `mesh_body_part_alias` is the spot configuration's alias table; its string entries are copied
/// into the history settings.
bool loadStainHistoryConfig(const std::string & path, const nlohmann::json & mesh_body_part_alias,
  StainHistoryFileSettings & settings, const rclcpp::Logger & logger);

/// The visualisation configuration as read, or an empty object (with a WARN) when missing.
nlohmann::json loadVizConfig(const std::string & path, const rclcpp::Logger & logger);

/// True when `path` is non-empty and names an existing filesystem entry.
bool configPathExists(const std::string & path);

}  // namespace tarvic_ns

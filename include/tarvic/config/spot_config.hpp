// Reader of the spot configuration file: the toilet layout, the YOLO router, the mesh build
// parameters and the projection's outlier filter. Also the depth window of the node's
// parameters, which the offline replay clamps the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"

namespace tarvic_ns
{

inline constexpr const char * kDefaultMapDir = "/opt/orvane/data/resource/compartment_map_data/";
inline constexpr const char * kDefaultAutosaveRootDir = "/opt/orvane/rosbag-donot-touch-me-v2/spot_clean";
inline constexpr const char * kDefaultCameraInfoTopic = "/camera_06/color/camera_info";

/// The values of the spot configuration that its users keep exactly as read.
struct SpotConfigValues
{
  nlohmann::json pnt_register;
  nlohmann::json target_assets;
  nlohmann::json mesh_body_part_alias;
  nlohmann::json router;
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

/// What the spot configuration file (or the built-in layout) decides.
struct SpotConfigSettings : SpotConfigValues
{
  /// Default of the "map_dir" parameter.
  std::string default_map_dir = kDefaultMapDir;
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
/// trimmed and lower-cased. Warnings go to the logger named `logger_name`.
void readOutlierFilterConfig(const nlohmann::json & block, DirtYoloOutlierFilterConfig & config,
  const std::string & logger_name, UnknownOutlierMethod unknown_method = UnknownOutlierMethod::use_voxel);

/// The valid depth window in millimetres: a negative minimum becomes 0, a maximum not above the
/// minimum becomes the minimum plus 1 (computed in 64 bits, capped at INT32_MAX).
std::pair<int32_t, int32_t> clampValidDepthWindow(int32_t min_mm, int32_t max_mm);

/// Reads the spot configuration at `path` into `settings`. An empty path or one that names
/// nothing installs the built-in tables silently and returns false. Contents of the wrong type
/// throw the JSON library's type error.
bool loadSpotConfig(const std::string & path, SpotConfigSettings & settings, const std::string & logger_name);

}  // namespace tarvic_ns

// The settings of the planning core as plain values. The configuration readers fill them from
// the files, the node turns its members into them (src/node/node_settings.cpp), and the units
// that use them never see a node, a parameter or a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/planning/pollution_area_level.hpp"
#include "tarvic/planning/spot_clean_category.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"

namespace tarvic_ns
{

/// Red, green, blue, alpha, each 0 to 255.
using RgbaColor = std::array<int, 4>;

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

/// What one dirt solve reads: the dirt box, the heavy-dirt filter, pollution levels, clean
/// categories, the layout and the logger.
struct SolveSettings
{
  /// Margin (metres) and per-axis scales of the box a dirt cloud marks faces with.
  double dirt_bbox_bounding = 0.005;
  double dirt_bbox_x_scale = 1.0;
  double dirt_bbox_y_scale = 1.0;
  double dirt_bbox_z_scale = 1.0;
  /// Square centimetres from which a dirt of a heavy class marks its faces heavy.
  double heavy_dirt_area_threshold = 1.0;
  bool pollution_levels_enabled = false;
  std::vector<PollutionAreaLevel> pollution_levels;
  /// Class id -> index into `pollution_levels`.
  std::map<int32_t, std::size_t> class_pollution_level;
  /// Class text -> the category whose name the dirt details show.
  std::map<std::string, SpotCleanCategory> spot_clean_categories;
  /// The trajectory-point layout ("block_groups", "ilp_solve_policy" per toilet state and body
  /// part). Not copied: it points at the table of the object these settings were made from,
  /// which must outlive them (the node makes a settings value per call). Null reads as an empty
  /// layout.
  const nlohmann::json * pnt_register = nullptr;
  /// Logger the solve writes to.
  std::string logger_name = "tarvic_node";
};

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

/// What the mesh lookup, the rebuild of one body part and the mesh cache read.
struct MeshStoreSettings
{
  /// Base map directory of queries and rebuilds that name none.
  std::filesystem::path map_dir;
  /// The "PnT_register" layout (toilet state -> body part -> pcd files, block patterns, offsets).
  /// Not copied: it points at the table of the object these settings were made from, which must
  /// outlive them (the node makes a settings value per call). Null reads as an empty layout.
  const nlohmann::json * pnt_register = nullptr;
  /// Body part -> the name its meshes are filed under in the roster and the mesh directories.
  nlohmann::json mesh_body_part_alias = nlohmann::json::object();
  BuildStrategyConfig default_build_strategy;
  bool remove_outliers = true;
  bool downsample = true;
  double voxel_size = -1.0;
  /// Logger the store's lines go to.
  std::string logger_name = "tarvic_node";
  /// Meshes the cache holds before it evicts the least recently used.
  uint64_t max_cache_size = 5;
};

// ---------------------------------------------------------------------------------------------
// Dirt projection
// ---------------------------------------------------------------------------------------------

/// What the projection of YOLO detections into dirt clouds reads; its base is the
/// "dirt_yolo_outlier_filter" configuration block.
struct ProjectionSettings : DirtYoloOutlierFilterConfig
{
  std::set<int32_t> default_cls_to_clean;
  std::map<int32_t, int32_t> stain_severity_by_class;
  /// Carried for the caller; the projection does not read it.
  bool history_filter_active = false;
  bool extract_contours = false;
  bool nms_enabled = false;
  float nms_iou_threshold = 0.9F;
};

// ---------------------------------------------------------------------------------------------
// Stain-history views
// ---------------------------------------------------------------------------------------------

/// What the stain-history scenes and pages read: which files to write, which body parts have a
/// mesh to draw on, which stored stains to show, and the colours of every layer.
struct HistoryViewSettings
{
  bool audit_save_glb = false;
  bool audit_save_html = false;
  std::filesystem::path viz_save_dir;
  /// Body part -> "toilet_state/body_part" of the mesh its views are drawn on.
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
  /// Statuses of the stored stains drawn ("normal", "confirmed").
  std::set<std::string> history_viz_statuses{"normal", "confirmed"};
};

}  // namespace tarvic_ns

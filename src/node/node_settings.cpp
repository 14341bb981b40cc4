/*
 * Turns the node's current members into a fresh settings struct at each call, so a member changed
 * later shows up only in settings made after that. Values are handed on as configuration reading
 * left them, with no check here. The solve and mesh store settings also keep a pointer to the
 * node's `pnt_register`, so they must not be used once the node is gone.
 */
#include "node_settings.hpp"

#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

SolveSettings solveSettingsOf(const TarvicNode & node)
{
  SolveSettings settings;
  settings.dirt_bbox_bounding = node.dirt_bbox_bounding;
  settings.dirt_bbox_x_scale = node.dirt_bbox_x_scale;
  settings.dirt_bbox_y_scale = node.dirt_bbox_y_scale;
  settings.dirt_bbox_z_scale = node.dirt_bbox_z_scale;
  settings.heavy_dirt_area_threshold = node.heavy_dirt_area_threshold;
  settings.pollution_levels_enabled = node.pollution_levels_enabled;
  settings.pollution_levels = node.pollution_levels;
  settings.class_pollution_level = node.class_pollution_level;
  settings.spot_clean_categories = node.spot_clean_categories;
  // Borrowed, not copied: the layout can be large and the node outlives every solve it runs.
  settings.pnt_register = &node.pnt_register;
  settings.logger_name = node.get_logger().get_name();
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

MeshStoreSettings meshStoreSettingsOf(const TarvicNode & node)
{
  MeshStoreSettings settings;
  // The node's constructor sets this and `max_cache_size` from parameters after reading the
  // configuration files, so settings taken before that would miss both values.
  settings.map_dir = node.map_dir;
  // The layout is the node's own table; the settings live no longer than the call they serve.
  settings.pnt_register = &node.pnt_register;
  settings.mesh_body_part_alias = node.mesh_body_part_alias;
  settings.default_build_strategy = node.default_build_strategy;
  settings.remove_outliers = node.remove_outliers;
  settings.downsample = node.downsample;
  settings.voxel_size = node.voxel_size;
  settings.logger_name = node.get_logger().get_name();
  settings.max_cache_size = node.max_cache_size;
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Dirt projection
// ---------------------------------------------------------------------------------------------

ProjectionSettings projectionSettingsOf(const TarvicNode & node)
{
  ProjectionSettings settings;
  // Assigning through the base reference fills just the inherited outlier filter fields; the
  // projection's own fields keep their defaults until set below.
  static_cast<DirtYoloOutlierFilterConfig &>(settings) = node.outlier_filter;
  for (const auto & entry : node.spot_clean_categories) {
    // Takes the class id alone; the category's key is dropped.
    settings.default_cls_to_clean.insert(entry.second.class_id);
  }
  settings.stain_severity_by_class = node.class_severity;
  // The constructor creates `stain_history` late, so the pointer is tested first: without a
  // manager the filter counts as inactive.
  settings.history_filter_active = node.stain_history && node.stain_history->filterEnabled();
  // Reads the flag set just above, so the order matters. An active filter with `match_mode` 0
  // gives false, and so does `match_mode` 1 with an inactive filter.
  settings.extract_contours = settings.history_filter_active && node.stain_history_cfg.match_mode != 0;
  settings.nms_enabled = node.bbox_nms_enabled;
  settings.nms_iou_threshold = node.bbox_nms_iou_threshold;
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Stain-history views
// ---------------------------------------------------------------------------------------------

HistoryViewSettings historyViewSettingsOf(const TarvicNode & node)
{
  // The node keeps these members as the stain-history file's reader filled them.
  return static_cast<const HistoryViewSettings &>(node);
}

}  // namespace tarvic_ns

// Outlier-filter settings of the YOLO dirt projection, as configured for the whole node.
#pragma once

#include <cstdint>
#include <string>

namespace tarvic_ns
{

struct DirtYoloOutlierFilterConfig
{
  bool enabled = false;
  /// "voxel", "depth_connected" or "kdtree".
  std::string method = "depth_connected";
  double cluster_tolerance_m = 0.015;
  double depth_connected_min_jump_m = 0.015;
  double depth_connected_depth_ratio = 0.03;
  int32_t min_input_points = 5;
  int32_t min_cluster_points = 5;
  /// Fraction of the input points the kept cluster must hold, in [0, 1].
  double min_keep_ratio = 0.2;
  bool fallback_to_original_on_invalid = true;
};

}  // namespace tarvic_ns

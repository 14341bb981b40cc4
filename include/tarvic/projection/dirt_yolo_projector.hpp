// Dirt projection: from a YOLO segmentation result, a depth image and the camera model to one
// filtered 3-D point cloud per dirt instance, with the bookkeeping record of every instance.
//
// The records below travel through the whole node (solver replies, stain history, replay); they
// are plain values, freely copyable and movable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <rclcpp/rclcpp.hpp>

#include "orvane_base_utils/camera_model.hpp"
#include "orvane_base_utils/projection.hpp"
#include "orvane_base_utils/yolo_mask_parser.hpp"
#include "tarvic/config/settings.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"

namespace tarvic_ns
{

/// What the pixel or cloud outlier filter did with one instance.
struct DirtOutlierFilterStats
{
  /// The settings' `enabled` when the filter ran.
  bool enabled = false;
  /// The filter's outcome replaced the input (largest cluster kept, or instance rejected).
  bool applied = false;
  /// Pixels (pixel filter) or points (cloud filter) handed to the filter.
  int32_t input_count = 0;
  int32_t kept_count = 0;
  /// input_count - kept_count, never below 0.
  int32_t removed_count = 0;
  int32_t cluster_count = 0;
  int32_t largest_cluster_size = 0;
  double elapsed_ms = 0.0;
  /// Pixel filter only: time spent collecting the pixels of valid depth.
  double depth_collect_ms = 0.0;
  /// Pixel filter only: time spent in the component search.
  double bfs_ms = 0.0;
  /// "depth_connected", or the cloud filter's method ("voxel" when it fell back to the voxel grid).
  std::string method;
  /// Outcome word: "disabled", "below_min_input_points", "largest_cluster", ...
  std::string reason;
};

/// Bookkeeping record of one detected dirt instance.
struct DirtCloudMeta
{
  /// Class id as decimal text ("3", "-1").
  std::string cls_str;
  int32_t class_id = -1;
  /// Severity of the class; never below 1 once projected.
  int32_t stain_severity = 1;
  DirtOutlierFilterStats outlier_filter;
  /// Image box in pixels: x1, y1, x2, y2.
  std::array<float, 4> bbox_2d{};
  /// ROI mask exactly as the YOLO parser delivered it (Base64 PNG).
  std::string roi_mask_base64;
  int32_t roi_width = 0;
  int32_t roi_height = 0;
  /// Base64 PNG (one bit a pixel) of the mask's size with its largest outer contour drawn 255 on
  /// 0; empty when not requested, not available, or longer than the stain-history update takes.
  std::string contour_b64;
  bool has_center_3d = false;
  /// Mean of the kept 3-D points (map frame, metres).
  std::array<float, 3> center_3d{};
  bool has_bbox_3d = false;
  std::array<float, 3> bbox_3d_min{};
  std::array<float, 3> bbox_3d_max{};

  // Stain-history result; the projection leaves these at their defaults.
  bool hit_confirmed = false;
  bool is_old_stain = false;
  std::string stain_id;
  int32_t lifetime_match_count = 0;
  bool history_matched = false;
  /// "normal" or "confirmed".
  std::string history_status;
  /// +infinity when nothing matched.
  float history_match_distance_m = std::numeric_limits<float>::infinity();
  std::string no_match_reason;
};

/// Per-request input of the shared projection.
struct DirtYoloProjectionRequestShared
{
  /// Depth camera model; fx and fy must both be > 0.
  orvane_base_utils::CameraModel camera;
  /// Valid depth window in millimetres (minimum, maximum); minimum >= 0, maximum > minimum.
  std::pair<int32_t, int32_t> depth_valid_range_mm{30, 3000};
  /// YOLO segmentation result as JSON text.
  std::string yolo_result;
  /// 16-bit depth image file; used when `depth_image` is empty.
  std::string depth_path;
  /// Depth image already in memory (16-bit, mm); preferred over `depth_path`.
  cv::Mat depth_image;
  nlohmann::json trans_camera_to_base;
  nlohmann::json trans_base_to_map;
  /// Classes to keep; empty means the settings' `default_cls_to_clean`.
  std::set<int32_t> cls_to_clean;
};

/// The projection's earlier name of its settings.
using DirtYoloProjectionSettingsShared = ProjectionSettings;

/// Output of the shared projection: clouds, their records, stage times (ms) and counters.
struct DirtYoloProjectionResultShared
{
  std::vector<std::vector<std::array<float, 3>>> clouds;
  /// One record per cloud, same order and length as `clouds`.
  std::vector<DirtCloudMeta> metas;
  double total_ms = 0.0;
  double yolo_parse_ms = 0.0;
  double yolo_filter_ms = 0.0;
  double pixel_map_ms = 0.0;
  double meta_ms = 0.0;
  double ctx_ms = 0.0;
  double pixel_filter_ms = 0.0;
  double depth_collect_ms = 0.0;
  double bfs_ms = 0.0;
  double project_ms = 0.0;
  double cloud_filter_ms = 0.0;
  double assemble_ms = 0.0;
  std::size_t instances = 0;
  std::size_t raw_px = 0;
  std::size_t project_px = 0;
  std::size_t projected_pts = 0;
  std::size_t final_clouds = 0;
  std::size_t final_pts = 0;
  int32_t applied_filters = 0;
  int32_t dropped_empty_projection = 0;
  int32_t dropped_after_filter = 0;
  int32_t raw_filter_points = 0;
  int32_t removed_filter_points = 0;
  double nms_ms = 0.0;
  std::size_t nms_suppressed = 0;
  /// Class key text -> Base64 mask image, copied from the parsed YOLO result.
  std::map<std::string, std::string> mask_b64_by_class;
  /// Class-filtered detections before and after same-class suppression; empty when it is off.
  std::vector<orvane_base_utils::yolo_mask_parser::YoloDetection> detections_before_nms;
  std::vector<orvane_base_utils::yolo_mask_parser::YoloDetection> detections_after_nms;
};

/// Keeps the largest group of mask pixels that are 8-connected in the image and whose depth
/// changes smoothly, and records the outcome in `meta.outlier_filter`. Pixels are (x = column,
/// y = row) of the context's depth image. Never throws of its own and does not log.
std::vector<std::array<int, 2>> filterDirtPixelsByDepthConnected(
  const orvane_base_utils::ProjectionContext & context,
  const ProjectionSettings & settings,
  const std::vector<std::array<int, 2>> & pixels,
  DirtCloudMeta & meta);

/// Keeps the largest Euclidean cluster ("kdtree": radius flood fill; any other method: voxel
/// flood fill with 26-neighbourhood) of an instance's 3-D points, and records the outcome in
/// `meta.outlier_filter`. Logs one WARN for an unknown method word. The "kdtree" result (points
/// and their order) is that of a breadth-first fill over a sorted k-d tree radius search: every
/// neighbour strictly inside the radius by the single-precision squared distance, nearest first,
/// equal distances by input order.
std::vector<std::array<float, 3>> filterDirtCloudLargestCluster(
  const ProjectionSettings & settings,
  const rclcpp::Logger & logger,
  const std::vector<std::array<float, 3>> & points,
  DirtCloudMeta & meta);

/// The hash of the voxel method's cell tables. It decides the order in which equally large voxel
/// clusters are met, and so which of them is kept: the projection uses the 32-bit golden-ratio
/// constant, the node's own filter the 64-bit one.
enum class VoxelCellHash
{
  kGolden32,
  kGolden64,
};

/// The same two filters with the nine outlier-filter settings as one record; the entry points
/// above call these with the settings' first nine members and the 32-bit hash.
std::vector<std::array<int, 2>> filterDirtPixelsByDepthConnected(
  const orvane_base_utils::ProjectionContext & context,
  const DirtYoloOutlierFilterConfig & config,
  const std::vector<std::array<int, 2>> & pixels,
  DirtCloudMeta & meta);

std::vector<std::array<float, 3>> filterDirtCloudLargestCluster(
  const DirtYoloOutlierFilterConfig & config,
  VoxelCellHash cell_hash,
  const rclcpp::Logger & logger,
  const std::vector<std::array<float, 3>> & points,
  DirtCloudMeta & meta);

/// Runs the whole projection of one request and logs the "[timing][dirt_yolo_projection]" line.
/// Throws std::runtime_error for invalid intrinsics, an invalid depth window and a pixel set that
/// names an unknown detection, and InputRejected for more mask pixels than kMaxYoloDirtPixels;
/// errors of the utility library and OpenCV pass through.
DirtYoloProjectionResultShared projectDirtsFromYoloShared(
  const DirtYoloProjectionRequestShared & request,
  const ProjectionSettings & settings,
  const rclcpp::Logger & logger);

}  // namespace tarvic_ns

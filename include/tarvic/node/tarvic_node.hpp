// The tarvic ROS 2 node: reads its parameters and configuration files once, captures the depth
// camera model from CameraInfo, and offers the mesh build, dirt planning and stain-history
// services.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/camera_model.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <std_msgs/msg/string.hpp>

#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"
#include "tarvic/node/mesh_query_result.hpp"
#include "tarvic/node/pollution_area_level.hpp"
#include "tarvic/node/spot_clean_category.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/viz/viz_scene_registration.hpp"

namespace tarvic_ns
{

class StainHistoryTaskReplay;

/// Configuration members are written only by the constructor and are read-only afterwards; the
/// service units and tests read them directly.
class TarvicNode : public rclcpp::Node
{
public:
  using StringJson = orvane_protocol::srv::StringJson;
  using StringJsonService = rclcpp::Service<StringJson>;

  /// Reads parameters and configuration files and opens every endpoint. Throws when a parameter
  /// override has the wrong type, a configuration file holds values of the wrong type, or an
  /// endpoint cannot be created; no node exists then.
  explicit TarvicNode(const rclcpp::NodeOptions & options);

  /// Takes the depth camera model from the first message with usable intrinsics.
  void handleCameraInfo(const std::shared_ptr<const sensor_msgs::msg::CameraInfo> & msg);
  /// Copies the cached camera model into `out`; false (and `out` untouched) until one is cached.
  bool getCameraModel(orvane_base_utils::CameraModel & out) const;

  void handleSpotBuild(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);
  void handleSpotDirt(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);
  void handleSpotDirtYolo(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);
  void handleStainHistoryUpdate(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);
  void handleProjectImagePoints(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);

  /// The projection's outlier filters run with the node's `outlier_filter` settings (the cloud
  /// filter hashes voxel cells with VoxelKeyHash and warns on the node's logger). They record
  /// the outcome in `meta.outlier_filter` and return the kept pixels (x = column, y = row) or points.
  std::vector<std::array<int, 2>> filterDirtPixelsByDepthConnected(const orvane_base_utils::ProjectionContext & context,
    const std::vector<std::array<int, 2>> & pixels, DirtCloudMeta & meta) const;
  std::vector<std::array<float, 3>> filterDirtCloudLargestCluster(const std::vector<std::array<float, 3>> & points,
    DirtCloudMeta & meta) const;

  // Mesh store: build, cache and lookup of the meshes of one toilet, and the registered scenes.

  /// The parameters of one dirt query.
  struct DirtRequestParams
  {
    std::string uuid;
    std::string toilet_state;
    std::string body_part;
    /// Requested recommended trajectory index; empty takes the first valid one.
    std::string traj_index;
    /// Base map directory; empty means `map_dir`.
    std::string map_dir;
    std::string viz_save_path;
    bool prefer_continuous = true;
    std::string solve_method = "ilp";
  };

  /// Builds, marks, saves and renders one mesh per recommended trajectory of the body part and
  /// returns its roster entry {"pcd", "tool_id", "trajs"}. Empty save_dir: map dir / uuid /
  /// "meshes"; empty map_dir: the node's; a non-empty filter builds that index only. Failures of
  /// one trajectory are logged and skipped; layout and list errors throw.
  nlohmann::json rebuildTarvic(const std::string & uuid, const std::string & toilet_state,
    const std::string & body_part, const std::string & save_dir, const std::string & traj_index_filter,
    const std::string & map_dir) const;
  /// Finds (loading or rebuilding as needed) the mesh of a dirt query through roster.json and
  /// the cache. A result without a mesh means none could be had; the reason is logged.
  MeshQueryResult resolveMeshForDirtQuery(const DirtRequestParams & params);

  Tarvic * cacheGet(const std::string & path);
  void cachePut(const std::string & path, Tarvic && mesh);
  void cacheErase(const std::string & path);

  std::vector<VizSceneRegistration> getVizSceneRegistrations(const std::string & service_name) const;
  /// Writes the enabled registered scenes of `service_name` for `mesh`; returns the written files.
  std::vector<std::string> renderRegisteredVizs(Tarvic & mesh, const std::string & service_name,
    const std::filesystem::path & directory, const std::string & base_name, const std::set<int> & traj_ids,
    const std::map<std::string, std::set<int>> & block_map) const;

  /// One loaded mesh of the cache with its place in the recency list.
  struct CacheEntry
  {
    Tarvic mesh;
    std::list<std::string>::iterator lru_position;
  };

  std::filesystem::path map_dir;
  std::filesystem::path autosave_root_dir{"/opt/orvane/rosbag-donot-touch-me-v2/spot_clean"};
  std::string camera_info_topic;
  std::string viz_config_path;
  nlohmann::json pnt_register;
  nlohmann::json viz_config;
  nlohmann::json target_assets;
  nlohmann::json mesh_body_part_alias;
  nlohmann::json router;
  bool audit_save_glb = false;
  bool audit_save_html = false;
  bool audit_autosave_log = false;
  std::filesystem::path viz_save_dir;
  std::filesystem::path autosave_log_dir;
  std::map<std::string, std::string> body_part_assets;
  bool show_filtered_points = false;
  std::array<int, 4> filtered_dirt_rgba{0, 0, 255, 255};
  std::array<int, 4> normal_rgba{255, 215, 0, 255};
  std::array<int, 4> confirmed_rgba{255, 0, 0, 255};
  std::array<int, 4> matched_normal_rgba{0, 200, 0, 255};
  std::array<int, 4> matched_confirmed_rgba{160, 0, 255, 255};
  std::array<int, 4> matched_normal_edge_rgba{255, 128, 0, 255};
  std::array<int, 4> matched_confirmed_edge_rgba{255, 0, 80, 255};
  float matched_edge_radius_m = 0.0015F;
  std::set<std::string> history_viz_statuses{"normal", "confirmed"};
  StringJsonService::SharedPtr build_service;
  StringJsonService::SharedPtr dirt_service;
  StringJsonService::SharedPtr dirt_yolo_service;
  StringJsonService::SharedPtr stain_history_update_service;
  StringJsonService::SharedPtr project_image_points_service;
  StringJsonService::SharedPtr replay_service;
  std::shared_ptr<StainHistoryTaskReplay> task_replay;
  uint64_t max_cache_size = 5;
  std::mutex cache_mutex;
  std::list<std::string> cache_lru;
  std::unordered_map<std::string, CacheEntry> cache_map;
  BuildStrategyConfig default_build_strategy;
  bool remove_outliers = true;
  bool downsample = true;
  double voxel_size = -1.0;
  double dirt_bbox_bounding = 0.005;
  double dirt_bbox_x_scale = 1.0;
  double dirt_bbox_y_scale = 1.0;
  double dirt_bbox_z_scale = 1.0;
  double heavy_dirt_area_threshold = 1.0;
  DirtYoloOutlierFilterConfig outlier_filter;
  bool bbox_nms_enabled = false;
  float bbox_nms_iou_threshold = 0.9F;
  mutable std::mutex camera_mutex;
  orvane_base_utils::CameraModel camera_model;
  int32_t valid_depth_min_mm = 30;
  int32_t valid_depth_max_mm = 3000;
  rclcpp::Subscription<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_sub;
  rclcpp::TimerBase::SharedPtr camera_info_timer;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr autosave_pub;
  std::map<std::string, SpotCleanCategory> spot_clean_categories;
  std::map<int32_t, int32_t> class_severity;
  bool pollution_levels_enabled = false;
  std::vector<PollutionAreaLevel> pollution_levels;
  /// Class id -> index into `pollution_levels`.
  std::map<int32_t, std::size_t> class_pollution_level;
  std::unique_ptr<StainHistoryManager> stain_history;
  StainHistoryManager::Config stain_history_cfg;
  bool save_filtered_dirt_image = false;
  std::set<std::string> unmatched_stain_image_filter;
  bool manual_service_enabled = false;
  std::string scan_root;
  std::string spot_config_path;
  std::string stain_history_config_path;

private:
  /// Watchdog: warns while no camera model has been cached.
  void warnCameraInfoNotReady();
  /// The offline replay worker, or null when it cannot be used.
  std::shared_ptr<StainHistoryTaskReplay> createTaskReplay();
  void logSummary();
};

}  // namespace tarvic_ns

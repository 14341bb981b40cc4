#include "tarvic/node/tarvic_node.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <rclcpp_components/register_node_macro.hpp>

#include "tarvic/replay/stain_history_task_replay.hpp"
#include "tarvic_node_config.hpp"
#include "tarvic_node_helpers.hpp"

namespace tarvic_ns
{

namespace
{

std::size_t objectSize(const nlohmann::json & value)
{
  return value.is_object() ? value.size() : 0U;
}

// While one call holds the executor (a build takes seconds), the other requests wait in the
// service's request queue. The default keep-last-10 queue silently drops the oldest of them, and a
// dropped history update is a lost cleaning run, so every service keeps all waiting requests.
// Reliability and durability stay the default ones: default clients still match.
rmw_qos_profile_t serviceRequestQos()
{
  rmw_qos_profile_t qos = rmw_qos_profile_services_default;
  qos.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  return qos;
}

}  // namespace

TarvicNode::TarvicNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("tarvic_node", options)
{
  const rclcpp::Logger logger = get_logger();

  declare_parameter<std::string>("spot_config", "");
  declare_parameter<std::string>("stain_history_config", "");
  declare_parameter<std::string>("camera_info_topic", "");
  declare_parameter<int64_t>("valid_depth_min_mm", 30);
  declare_parameter<int64_t>("valid_depth_max_mm", 3000);
  declare_parameter<std::string>("viz_config", "");
  declare_parameter<bool>("manual_service_enabled", false);
  declare_parameter<std::string>("scan_root", "");

  // The replay switch and scan root are applied only after the stain-history file had its say.
  const bool manual_service_param = get_parameter("manual_service_enabled").as_bool();
  const std::string scan_root_param = get_parameter("scan_root").as_string();
  const std::string spot_config_param = get_parameter("spot_config").as_string();
  const std::string stain_history_config_param = get_parameter("stain_history_config").as_string();
  spot_config_path = spot_config_param;
  stain_history_config_path = deriveStainHistoryConfigPath(stain_history_config_param, spot_config_param);
  camera_info_topic = get_parameter("camera_info_topic").as_string();
  const auto depth_window = clampValidDepthWindow(
    static_cast<int32_t>(get_parameter("valid_depth_min_mm").as_int()),
    static_cast<int32_t>(get_parameter("valid_depth_max_mm").as_int()));
  valid_depth_min_mm = depth_window.first;
  valid_depth_max_mm = depth_window.second;
  // The window needs at least one valid depth: with the largest minimum every depth is rejected.
  if (valid_depth_min_mm == std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("valid_depth_min_mm=" + std::to_string(valid_depth_min_mm) +
            " leaves no valid depth window");
  }
  const std::string viz_config_param = get_parameter("viz_config").as_string();

  // Spot configuration, and the dirt categories beside it.
  SpotConfigSettings spot;
  spot.camera_info_topic = camera_info_topic;
  const bool spot_loaded = loadSpotConfig(spot_config_path, spot, logger);
  DirtCategorySettings categories;
  if (spot_loaded) {
    viz_config_path = !viz_config_param.empty() ? viz_config_param :
      (std::filesystem::path(spot_config_path).parent_path() / "viz_config.yaml").string();
    loadDirtCategories(dirtCategoriesPathFor(spot_config_path), categories, logger);
    RCLCPP_INFO(logger, "Loaded config from: %s", spot_config_path.c_str());
  }
  pnt_register = std::move(spot.pnt_register);
  target_assets = std::move(spot.target_assets);
  mesh_body_part_alias = std::move(spot.mesh_body_part_alias);
  router = std::move(spot.router);
  autosave_root_dir = spot.autosave_root_dir;
  camera_info_topic = spot.camera_info_topic;
  outlier_filter = spot.outlier_filter;
  remove_outliers = spot.remove_outliers;
  downsample = spot.downsample;
  voxel_size = spot.voxel_size;
  dirt_bbox_bounding = spot.dirt_bbox_bounding;
  dirt_bbox_x_scale = spot.dirt_bbox_x_scale;
  dirt_bbox_y_scale = spot.dirt_bbox_y_scale;
  dirt_bbox_z_scale = spot.dirt_bbox_z_scale;
  heavy_dirt_area_threshold = spot.heavy_dirt_area_threshold;
  default_build_strategy = spot.default_build_strategy;
  spot_clean_categories = std::move(categories.spot_clean_categories);
  class_severity = std::move(categories.class_severity);
  pollution_levels_enabled = categories.pollution_levels_enabled;
  pollution_levels = std::move(categories.pollution_levels);
  class_pollution_level = std::move(categories.class_pollution_level);

  // Stain-history configuration.
  StainHistoryFileSettings history;
  history.stain_history_cfg = stain_history_cfg;
  loadStainHistoryConfig(stain_history_config_path, mesh_body_part_alias, history, logger);
  stain_history_cfg = history.stain_history_cfg;
  audit_save_glb = history.audit_save_glb;
  audit_save_html = history.audit_save_html;
  audit_autosave_log = history.audit_autosave_log;
  viz_save_dir = history.viz_save_dir;
  autosave_log_dir = history.autosave_log_dir;
  body_part_assets = history.body_part_assets;
  show_filtered_points = history.show_filtered_points;
  filtered_dirt_rgba = history.filtered_dirt_rgba;
  normal_rgba = history.normal_rgba;
  confirmed_rgba = history.confirmed_rgba;
  matched_normal_rgba = history.matched_normal_rgba;
  matched_confirmed_rgba = history.matched_confirmed_rgba;
  matched_normal_edge_rgba = history.matched_normal_edge_rgba;
  matched_confirmed_edge_rgba = history.matched_confirmed_edge_rgba;
  matched_edge_radius_m = history.matched_edge_radius_m;
  history_viz_statuses = history.history_viz_statuses;
  save_filtered_dirt_image = history.save_filtered_dirt_image;
  unmatched_stain_image_filter = history.unmatched_stain_image_filter;
  manual_service_enabled = history.manual_service_enabled;
  scan_root = history.scan_root;
  bbox_nms_enabled = history.bbox_nms_enabled;
  bbox_nms_iou_threshold = history.bbox_nms_iou_threshold;

  if (viz_config_path.empty() && !viz_config_param.empty()) {
    viz_config_path = viz_config_param;
  }
  if (camera_info_topic.empty()) {
    camera_info_topic = kDefaultCameraInfoTopic;
  }

  camera_info_sub = create_subscription<sensor_msgs::msg::CameraInfo>(
    camera_info_topic, rclcpp::SensorDataQoS(),
    [this](const sensor_msgs::msg::CameraInfo::ConstSharedPtr msg) { handleCameraInfo(msg); });
  camera_info_timer = create_wall_timer(std::chrono::seconds(5), [this]() { warnCameraInfoNotReady(); });
  RCLCPP_INFO(logger, "Depth CameraInfo source: %s | retry_warn=5s until first valid message | depth=[%d,%d]mm",
    camera_info_topic.c_str(), valid_depth_min_mm, valid_depth_max_mm);

  viz_config = loadVizConfig(viz_config_path, logger);

  max_cache_size = static_cast<uint64_t>(declare_parameter<int64_t>("max_cache_size", 5));
  const std::string default_map_dir = spot.default_map_dir;
  std::string map_dir_value = declare_parameter<std::string>("map_dir", default_map_dir);
  if (map_dir_value.empty()) {
    map_dir_value = default_map_dir;
  }
  map_dir = map_dir_value;

  stain_history = std::make_unique<StainHistoryManager>(map_dir, stain_history_cfg, logger);
  RCLCPP_INFO(logger,
    "StainHistoryManager: filter_enabled=%s delete_non_hit=%s draw_filtered_dirt_image=%s map_dir=%s history_dir=%s",
    boolText(stain_history_cfg.filter_enabled), boolText(stain_history_cfg.delete_non_hit),
    boolText(save_filtered_dirt_image), map_dir.c_str(), stain_history->historyDir().c_str());

  manual_service_enabled = manual_service_enabled || manual_service_param;
  if (!scan_root_param.empty()) {
    scan_root = scan_root_param;
  }
  if (manual_service_enabled) {
    task_replay = createTaskReplay();
    if (task_replay) {
      auto forwardManualReplayTask = [this](std::shared_ptr<rmw_request_id_t> request_header,
          std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response) {
          task_replay->handleManualReplayTask(std::move(request_header), std::move(request), std::move(response));
        };
      replay_service = create_service<StringJson>("/stain_history_offline_replay_task", forwardManualReplayTask,
        serviceRequestQos());
      RCLCPP_INFO(logger, "Manual stain-history replay service enabled: /stain_history_offline_replay_task scan_root=%s",
        scan_root.c_str());
    } else {
      RCLCPP_ERROR(logger, "Manual stain-history replay requested but worker initialization failed");
    }
  }

  using namespace std::placeholders;
  build_service = create_service<StringJson>(
    "/tarvic_build", std::bind(&TarvicNode::handleSpotBuild, this, _1, _2, _3), serviceRequestQos());
  dirt_service = create_service<StringJson>(
    "/tarvic_dirt", std::bind(&TarvicNode::handleSpotDirt, this, _1, _2, _3), serviceRequestQos());
  dirt_yolo_service = create_service<StringJson>(
    "/tarvic_dirt_yolo", std::bind(&TarvicNode::handleSpotDirtYolo, this, _1, _2, _3), serviceRequestQos());
  stain_history_update_service = create_service<StringJson>(
    "/spot_stain_history_update", std::bind(&TarvicNode::handleStainHistoryUpdate, this, _1, _2, _3),
    serviceRequestQos());
  project_image_points_service = create_service<StringJson>(
    "/spot_project_image_points", std::bind(&TarvicNode::handleProjectImagePoints, this, _1, _2, _3),
    serviceRequestQos());

  autosave_pub = create_publisher<std_msgs::msg::String>("/tarvic/autosave", rclcpp::QoS(10));

  logSummary();
}

std::shared_ptr<StainHistoryTaskReplay> TarvicNode::createTaskReplay()
{
  auto worker = std::make_shared<StainHistoryTaskReplay>(spot_config_path, stain_history_config_path, scan_root,
    valid_depth_min_mm, valid_depth_max_mm, get_logger());
  if (!worker->ready) {
    return nullptr;
  }
  // A replay folds recorded tasks into its history and may prune it: it must never write the
  // robot's live files, whatever the scan root and history directory settings say.
  const auto resolved = [](const std::filesystem::path & dir) {
      std::error_code error;
      const std::filesystem::path canonical = std::filesystem::weakly_canonical(dir, error);
      return error ? std::filesystem::absolute(dir, error).lexically_normal() : canonical;
    };
  if (resolved(worker->history_manager->historyDir()) == resolved(stain_history->historyDir())) {
    RCLCPP_ERROR(get_logger(), "offline replay history directory %s is the live stain history directory",
      worker->history_manager->historyDir().c_str());
    return nullptr;
  }
  return worker;
}

void TarvicNode::logSummary()
{
  const rclcpp::Logger logger = get_logger();
  RCLCPP_INFO(logger, "TarvicNode initialized, default map_dir: %s", map_dir.c_str());
  RCLCPP_INFO(logger, "AutoSave root dir: %s", autosave_root_dir.c_str());
  RCLCPP_INFO(logger, "AutoSave topic: /tarvic/autosave");
  RCLCPP_INFO(logger, "Dirt YOLO router loaded: target_assets=%zu router_states=%zu",
    objectSize(target_assets), objectSize(router));
  RCLCPP_INFO(logger,
    "Dirt YOLO outlier filter: enabled=%s method=%s cluster_tolerance=%.4fm depth_connected_min_jump=%.4fm "
    "depth_connected_depth_ratio=%.4f min_input_points=%d min_cluster_points=%d min_keep_ratio=%.3f "
    "fallback_to_original_on_invalid=%s",
    boolText(outlier_filter.enabled), outlier_filter.method.c_str(), outlier_filter.cluster_tolerance_m,
    outlier_filter.depth_connected_min_jump_m, outlier_filter.depth_connected_depth_ratio,
    outlier_filter.min_input_points, outlier_filter.min_cluster_points, outlier_filter.min_keep_ratio,
    boolText(outlier_filter.fallback_to_original_on_invalid));
  RCLCPP_INFO(logger, "Mesh default build strategy: type=%s radius=%.3f cylinder_radius=%.3f axis_length=%.3f",
    buildStrategyTypeName(default_build_strategy.type).c_str(), default_build_strategy.radius,
    default_build_strategy.cylinder_radius, default_build_strategy.axis_length);
}

}  // namespace tarvic_ns

RCLCPP_COMPONENTS_REGISTER_NODE(tarvic_ns::TarvicNode)

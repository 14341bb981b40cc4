#include "tarvic/node/tarvic_node.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <orvane_base_utils/atomic_file.hpp>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rclcpp_components/register_node_macro.hpp>

#include "tarvic/config/viz_config.hpp"
#include "tarvic/replay/stain_history_task_replay.hpp"
#include "tarvic_common.hpp"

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

// The node reads its parameters once, while it is built: a later set would change nothing, so
// every parameter refuses it. Values given at start (-p, a parameters file, NodeOptions) still apply.
rcl_interfaces::msg::ParameterDescriptor readOnly()
{
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.read_only = true;
  return descriptor;
}

// A writer killed midway leaves its temporary file, and one of a name written once (a
// time-stamped autosave or audit record, scene or page) is removed by no later write. The node
// clears those its earlier runs left where it writes when a request names no directory: the
// stain histories, the autosave root and the configured scene and audit directories. A directory
// a request names (its depth image's, its scene directory) is known to that request alone.
void removeTemporariesOfEndedWriters(const TarvicNode & node, const rclcpp::Logger & logger)
{
  const std::filesystem::path audit_dir = node.autosave_log_dir.empty() ? node.viz_save_dir : node.autosave_log_dir;
  std::vector<std::filesystem::path> swept;
  for (const std::filesystem::path & dir :
    {node.stain_history->historyDir(), node.autosave_root_dir, node.viz_save_dir, audit_dir})
  {
    if (dir.empty() || std::find(swept.begin(), swept.end(), dir.lexically_normal()) != swept.end()) {
      continue;
    }
    swept.push_back(dir.lexically_normal());
    const std::size_t removed = orvane_base_utils::removeStaleTemporaryFiles(dir.string());
    if (removed > 0) {
      RCLCPP_INFO(logger, "Removed %zu temporary files left by writers that no longer run in %s", removed,
        dir.c_str());
    }
  }
}

}  // namespace

TarvicNode::TarvicNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("tarvic_node", options)
{
  const rclcpp::Logger logger = get_logger();

  declare_parameter<std::string>("spot_config", "", readOnly());
  declare_parameter<std::string>("stain_history_config", "", readOnly());
  declare_parameter<std::string>("camera_info_topic", "", readOnly());
  declare_parameter<int64_t>("valid_depth_min_mm", 30, readOnly());
  declare_parameter<int64_t>("valid_depth_max_mm", 3000, readOnly());
  declare_parameter<std::string>("viz_config", "", readOnly());
  declare_parameter<bool>("manual_service_enabled", false, readOnly());
  declare_parameter<std::string>("scan_root", "", readOnly());

  // The replay switch and scan root are applied only after the stain-history file had its say.
  const bool manual_service_param = get_parameter("manual_service_enabled").as_bool();
  const std::string scan_root_param = get_parameter("scan_root").as_string();
  const std::string spot_config_param = get_parameter("spot_config").as_string();
  const std::string stain_history_config_param = get_parameter("stain_history_config").as_string();
  spot_config_path = spot_config_param;
  stain_history_config_path = deriveStainHistoryConfigPath(stain_history_config_param, spot_config_param);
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

  const std::string default_map_dir = readConfigurationFiles(get_parameter("camera_info_topic").as_string(),
    get_parameter("viz_config").as_string());

  camera_info_sub = create_subscription<sensor_msgs::msg::CameraInfo>(
    camera_info_topic, rclcpp::SensorDataQoS(),
    [this](const sensor_msgs::msg::CameraInfo::ConstSharedPtr msg) { handleCameraInfo(msg); });
  camera_info_timer = create_wall_timer(std::chrono::seconds(5), [this]() { warnCameraInfoNotReady(); });
  RCLCPP_INFO(logger, "Depth CameraInfo source: %s | retry_warn=5s until first valid message | depth=[%d,%d]mm",
    camera_info_topic.c_str(), valid_depth_min_mm, valid_depth_max_mm);

  viz_config = loadVizConfig(viz_config_path, logger.get_name());

  max_cache_size = static_cast<uint64_t>(declare_parameter<int64_t>("max_cache_size", 5, readOnly()));
  std::string map_dir_value = declare_parameter<std::string>("map_dir", default_map_dir, readOnly());
  if (map_dir_value.empty()) {
    map_dir_value = default_map_dir;
  }
  map_dir = map_dir_value;

  stain_history = std::make_unique<StainHistoryManager>(map_dir, stain_history_cfg, logger);
  RCLCPP_INFO(logger,
    "StainHistoryManager: filter_enabled=%s delete_non_hit=%s draw_filtered_dirt_image=%s map_dir=%s history_dir=%s",
    boolText(stain_history_cfg.filter_enabled), boolText(stain_history_cfg.delete_non_hit),
    boolText(save_filtered_dirt_image), map_dir.c_str(), stain_history->historyDir().c_str());
  removeTemporariesOfEndedWriters(*this, logger);

  manual_service_enabled = manual_service_enabled || manual_service_param;
  if (!scan_root_param.empty()) {
    scan_root = scan_root_param;
  }
  if (manual_service_enabled) {
    openReplayService();
  }
  openServices();
  logSummary();
}

std::string TarvicNode::readConfigurationFiles(const std::string & camera_info_topic_param,
  const std::string & viz_config_param)
{
  const rclcpp::Logger logger = get_logger();
  // Spot configuration, and the dirt categories beside it.
  SpotConfigSettings spot;
  spot.camera_info_topic = camera_info_topic_param;
  const bool spot_loaded = loadSpotConfig(spot_config_path, spot, logger.get_name());
  DirtCategorySettings categories;
  if (spot_loaded) {
    viz_config_path = !viz_config_param.empty() ? viz_config_param :
      (std::filesystem::path(spot_config_path).parent_path() / "viz_config.yaml").string();
    loadDirtCategories(dirtCategoriesPathFor(spot_config_path), categories, logger.get_name());
    RCLCPP_INFO(logger, "Loaded config from: %s", spot_config_path.c_str());
  }
  const std::string default_map_dir = spot.default_map_dir;
  static_cast<SpotConfigValues &>(*this) = std::move(spot);
  static_cast<DirtCategorySettings &>(*this) = std::move(categories);

  StainHistoryFileSettings history;
  loadStainHistoryConfig(stain_history_config_path, mesh_body_part_alias, history, logger.get_name());
  static_cast<StainHistoryFileSettings &>(*this) = std::move(history);

  if (viz_config_path.empty() && !viz_config_param.empty()) {
    viz_config_path = viz_config_param;
  }
  if (camera_info_topic.empty()) {
    camera_info_topic = kDefaultCameraInfoTopic;
  }
  return default_map_dir;
}

void TarvicNode::openReplayService()
{
  task_replay = createTaskReplay();
  if (!task_replay) {
    RCLCPP_ERROR(get_logger(), "Manual stain-history replay requested but worker initialization failed");
    return;
  }
  auto forwardManualReplayTask = [this](std::shared_ptr<rmw_request_id_t> request_header,
      std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response) {
      task_replay->handleManualReplayTask(std::move(request_header), std::move(request), std::move(response));
    };
  replay_service = create_service<StringJson>("/stain_history_offline_replay_task", forwardManualReplayTask,
    serviceRequestQos());
  RCLCPP_INFO(get_logger(), "Manual stain-history replay service enabled: /stain_history_offline_replay_task scan_root=%s",
    scan_root.c_str());
}

void TarvicNode::openServices()
{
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
}

std::shared_ptr<StainHistoryTaskReplay> TarvicNode::createTaskReplay()
{
  auto worker = std::make_shared<StainHistoryTaskReplay>(spot_config_path, stain_history_config_path, scan_root,
    valid_depth_min_mm, valid_depth_max_mm, get_logger());
  // A replay whose settings name the live history directory shares it: the node serves one call
  // at a time, and each store takes the history file's lock.
  if (!worker->ready) {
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

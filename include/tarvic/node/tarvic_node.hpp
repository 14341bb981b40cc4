// The tarvic ROS 2 node: reads its parameters and configuration files once, captures the depth
// camera model from CameraInfo, and offers the mesh build, dirt planning and stain-history
// services.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <orvane_base_utils/camera_model.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <std_msgs/msg/string.hpp>

#include "tarvic/config/dirt_categories.hpp"
#include "tarvic/config/spot_config.hpp"
#include "tarvic/config/stain_history_config.hpp"
#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"
#include "tarvic/planning/dirt_solver.hpp"
#include "tarvic/planning/pollution_area_level.hpp"
#include "tarvic/planning/spot_clean_category.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/store/mesh_cache.hpp"
#include "tarvic/store/mesh_query_result.hpp"
#include "tarvic/viz/viz_scene_registration.hpp"

namespace tarvic_ns
{

class StainHistoryTaskReplay;
struct DirtCloudMeta;

/// Configuration members are written only by the constructor and are read-only afterwards; the
/// service units and tests read them directly. The members the configuration files fill as read
/// come from the readers' records, so each record is assigned whole.
class TarvicNode : public rclcpp::Node, public SpotConfigValues, public DirtCategorySettings,
  public StainHistoryFileSettings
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
  using DirtRequestParams = DirtQuery;

  /// Builds, marks, saves and renders one mesh per recommended trajectory of the body part and
  /// returns its roster entry {"pcd", "tool_id", "trajs"}. Empty save_dir: map dir / uuid /
  /// "meshes"; empty map_dir: the node's; a non-empty filter builds that index only. Failures of
  /// one trajectory are logged and skipped; when no mesh was built, `failure` (when given)
  /// receives why. Layout and list errors and a refused point cloud throw.
  nlohmann::json rebuildTarvic(const std::string & uuid, const std::string & toilet_state,
    const std::string & body_part, const std::string & save_dir, const std::string & traj_index_filter,
    const std::string & map_dir, std::string * failure = nullptr) const;
  /// Finds (loading or rebuilding as needed) the mesh of a dirt query through roster.json and
  /// the cache. A result without a mesh means none could be had; the reason is logged (a
  /// rebuild's also given in its `failure`).
  MeshQueryResult resolveMeshForDirtQuery(const DirtRequestParams & params);

  /// The dirt query of both dirt services: finds the mesh of toilet_state/body_part and solves
  /// the clouds on it. Null when no mesh was found (`refusal`, when given, receives why a rebuild
  /// gave none, or is cleared) or the solver refused the plan (an unlisted block group under the
  /// policy "error"; then `refusal` receives the reason);
  /// otherwise the solver's result with "errmsg" and "used_recommend_traj" from the lookup.
  /// `metas` is one record per cloud or empty; the solver fills their stain-history fields.
  /// Exceptions of the lookup and the solver pass on to the caller.
  nlohmann::json processDirt(const std::string & uuid, const std::string & toilet_state,
    const std::string & body_part, const std::vector<Tarvic::DirtCloud> & clouds, const std::string & service,
    const std::string & traj_index, const std::string & map_dir, const std::string & viz_save_path,
    bool prefer_continuous, const std::string & solve_method, std::vector<DirtCloudMeta> & metas,
    const std::string & mesh_body_part, std::string * refusal = nullptr);
  /// The same for a query parsed whole.
  nlohmann::json processDirt(const DirtRequestParams & query, const std::vector<Tarvic::DirtCloud> & clouds,
    const std::string & service, std::vector<DirtCloudMeta> & metas, const std::string & mesh_body_part,
    std::string * refusal = nullptr);
  /// Marks the clouds on `mesh` (which keeps the dirt state of this solve), drops unreachable
  /// dirt and confirmed old stains, applies the heavy-dirt filter, covers the dirty faces with
  /// the fewest trajectory points and returns the plan. Null when the layout's solve policy
  /// refuses unlisted block groups; `refusal`, when given, then names the policy and the groups.
  /// Throws for a mistyped "tool_id" or "unlisted_groups".
  nlohmann::json solveDirtOnMesh(Tarvic & mesh, const std::string & uuid, const std::string & service,
    const std::string & toilet_state, const std::string & body_part, const nlohmann::json & roster_entry,
    const std::vector<Tarvic::DirtCloud> & clouds, const std::string & viz_save_path, bool prefer_continuous,
    const std::string & solve_method, std::vector<DirtCloudMeta> & metas, const std::string & mesh_body_part,
    std::string * refusal = nullptr);

  Tarvic * cacheGet(const std::string & path);
  void cachePut(const std::string & path, Tarvic && mesh);
  void cacheErase(const std::string & path);

  std::vector<VizSceneRegistration> getVizSceneRegistrations(const std::string & service_name) const;
  /// Writes the enabled registered scenes of `service_name` for `mesh`; returns the written files.
  std::vector<std::string> renderRegisteredVizs(Tarvic & mesh, const std::string & service_name,
    const std::filesystem::path & directory, const std::string & base_name, const std::set<int> & traj_ids,
    const std::map<std::string, std::set<int>> & block_map) const;

  // YOLO dirt service "/tarvic_dirt_yolo": request, targets, projection.

  /// How a YOLO dirt request names the body parts to plan for.
  enum class BodyPartMode : int32_t
  {
    /// A non-blank string: that body part (the router's other targets are solved as well).
    Single = 0,
    /// An array of names: exactly those, the router is not consulted.
    List = 1,
    /// Missing, null, blank or an empty list: the router decides.
    Omitted = 2,
  };

  /// One parsed "/tarvic_dirt_yolo" request. Starts with the fields of a dirt query.
  struct DirtYoloRequestParams : DirtRequestParams
  {
    BodyPartMode body_part_mode = BodyPartMode::Omitted;
    /// Mode Single: the trimmed name; empty otherwise.
    std::string requested_body_part;
    /// The requested names, trimmed and de-duplicated.
    std::vector<std::string> body_parts;
    /// "body_part" as the request gave it (a trimmed string, or the array unchanged).
    nlohmann::json body_part_json = "";
    /// The YOLO result as JSON text.
    std::string yolo_result;
    std::string color_path;
    std::string depth_path;
    /// Inline depth image ("depth_image_base64"), decoded unchanged (16-bit stays 16-bit) once the
    /// request's decoding budget admits it; until then empty, and `depth_image_bytes` holds it.
    cv::Mat depth_image;
    /// The inline depth image as sent, judged from its header when the request is read.
    std::vector<unsigned char> depth_image_bytes;
    /// What decoding the YOLO result's masks will cost, estimated from their headers when the
    /// request is read.
    orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate mask_decoding;
    /// Never empty after parsing ("spot" by default).
    std::string case_name;
    nlohmann::json trans_camera_to_base;
    nlohmann::json trans_base_to_map;
    std::set<int> cls_to_clean;
    /// The whole request as received.
    nlohmann::json request_json = nlohmann::json::object();
  };

  /// One body-part target of a YOLO dirt request.
  struct ResolvedYoloTarget
  {
    /// The candidate name (router entry, listed or requested name); "__router__" for the single
    /// failure target of a request that resolved to nothing.
    std::string requested;
    /// "toilet_state/body_part" as configured or formed; empty when nothing was found.
    std::string asset;
    /// Toilet state and body part of the mesh to solve on.
    std::string toilet_state;
    std::string body_part;
    /// The candidate name, or the alias of the resolved body part: keys the stain history, the
    /// dirt lists and the stain images.
    std::string mesh_body_part;
    bool ok = false;
    std::string error;
  };

  /// The node's record of one projection run: the shared projection's result, moved in.
  struct ProjectedDirtData
  {
    std::vector<std::vector<std::array<float, 3>>> clouds;
    /// One record per cloud, same order.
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
    int applied_filters = 0;
    int dropped_empty_projection = 0;
    int dropped_after_filter = 0;
    int raw_filter_points = 0;
    int removed_filter_points = 0;
    double nms_ms = 0.0;
    int nms_suppressed = 0;
    /// Class key text -> Base64 class mask at the colour image's size.
    std::map<std::string, std::string> yolo_extra;
    /// Detections entering and surviving same-class box suppression; empty when it did not run.
    std::vector<orvane_base_utils::yolo_mask_parser::YoloDetection> detections_before_nms;
    std::vector<orvane_base_utils::yolo_mask_parser::YoloDetection> detections_after_nms;
  };

  /// Parses a "/tarvic_dirt_yolo" request text; throws (with a message naming the field) on any
  /// fault and never returns a partly filled record.
  DirtYoloRequestParams parseDirtYoloRequest(const std::string & text) const;
  /// The request's targets in candidate order, never empty; names that cannot be resolved come
  /// back as targets with `ok` false and a message.
  std::vector<ResolvedYoloTarget> resolveDirtYoloTargets(const DirtYoloRequestParams & params) const;
  /// Projects the request's detections with the cached camera model and the node's settings.
  /// Throws when no camera model is cached yet and passes the projection's exceptions on.
  ProjectedDirtData projectDirtsFromYolo(const DirtYoloRequestParams & params, bool disable_outlier_filter) const;
  /// "pollution_area_by_level" and "pollution_area_summary" with every area zero.
  nlohmann::json makeEmptyPollutionAreaByLevel() const;
  nlohmann::json makeEmptyPollutionAreaSummary() const;

  // Views of one stain-history update ("/spot_stain_history_update"): one glTF scene and one
  // HTML page per body part with a `body_part_assets` entry, named
  // "history_update_<body part token>_<stamp>" in `directory`. Each returns {body part: path} for
  // the files that exist afterwards; a body part that fails is logged and left out.

  nlohmann::json renderDirectStainHistoryUpdateViz(const std::string & uuid,
    const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part,
    const std::filesystem::path & directory, const std::string & stamp);
  nlohmann::json renderDirectStainHistoryUpdateVizHtml(const std::string & uuid,
    const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part,
    const std::filesystem::path & directory, const std::string & stamp);
  /// The same kind of scene for one resolved target of a YOLO dirt request, with the projected
  /// dirt points when `show_filtered_points` is set. Nothing when `audit_save_glb` is off or no
  /// file was written (logged, never thrown).
  std::optional<std::string> renderStainHistoryUpdateViz(const DirtYoloRequestParams & params,
    const ResolvedYoloTarget & target, const ProjectedDirtData & projection,
    const std::filesystem::path & directory, const std::string & stamp);

  /// One loaded mesh of the cache with its place in the recency list.
  using CacheEntry = MeshCacheEntry;

  // Besides the members below, those of SpotConfigValues, DirtCategorySettings and
  // StainHistoryFileSettings (with HistoryViewSettings).
  std::filesystem::path map_dir;
  std::string viz_config_path;
  nlohmann::json viz_config;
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
  mutable std::mutex camera_mutex;
  orvane_base_utils::CameraModel camera_model;
  int32_t valid_depth_min_mm = 30;
  int32_t valid_depth_max_mm = 3000;
  rclcpp::Subscription<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_sub;
  rclcpp::TimerBase::SharedPtr camera_info_timer;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr autosave_pub;
  std::unique_ptr<StainHistoryManager> stain_history;
  std::string spot_config_path;
  std::string stain_history_config_path;

private:
  /// The dirt solver over this node's settings, stain history and registered scenes.
  DirtSolver dirtSolver() const;
  /// Watchdog: warns while no camera model has been cached.
  void warnCameraInfoNotReady();
  /// Reads the spot, dirt-category and stain-history files into the configuration members and
  /// settles the camera topic and visualisation path; returns the default of "map_dir".
  std::string readConfigurationFiles(const std::string & camera_info_topic_param, const std::string & viz_config_param);
  /// The offline replay worker, or null when it cannot be used.
  std::shared_ptr<StainHistoryTaskReplay> createTaskReplay();
  /// Starts the replay worker and its service, or logs why not.
  void openReplayService();
  /// The five planning services and the autosave topic.
  void openServices();
  void logSummary();
  /// What a whole build made of the layout.
  struct BuildOutcome
  {
    /// One roster entry per body part that produced a mesh, with "uuid" and "mesh_params".
    nlohmann::json index;
    /// {"toilet_state", "body_part", "reason"} of every body part left out ("body_part" is
    /// absent for a toilet state whose layout value is not a mapping).
    nlohmann::json skipped = nlohmann::json::array();
    /// Body parts whose entry was filed.
    std::size_t built = 0;
  };
  /// Builds every body part of the layout; each one left out is logged at WARN. Throws
  /// BuildInterrupted once ROS is shutting down.
  BuildOutcome buildAllBodyParts(const std::string & uuid, const std::string & save_dir);
  /// Rebuilds one body part and files its entry under its mesh name; a body part that gives no
  /// mesh or fails is logged and noted in `outcome.skipped` instead.
  void addBodyPartToBuildIndex(const std::string & uuid, const std::string & toilet_state,
    const std::string & body_part, const std::string & save_dir, BuildOutcome & outcome);
  /// Fills the reply's "history_update_glb" and "history_update_html" of a saved update.
  void writeHistoryUpdateViews(const std::string & uuid,
    const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part,
    const std::string & request_viz_dir, const std::string & stamp, nlohmann::json & reply);
  /// Writes the audit record of a saved update and fills the reply's "history_update_audit".
  void writeHistoryUpdateAudit(const nlohmann::json & request_dirt,
    const StainHistoryManager::UpdateResult & result, const std::string & stamp, nlohmann::json & reply);
};

}  // namespace tarvic_ns

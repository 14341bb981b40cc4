// Offline task replay: re-runs the dirt-detection requests recorded during one cleaning task,
// loop by loop, through the same dirt projection as the live service and folds every result into
// a stain history of its own below the replay scan root, apart from the robot's live history.
// Engineers tune the history thresholds on such replays; the service reports per recorded file
// what matched and what keeps coming back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/camera_model.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/projection/dirt_yolo_outlier_filter_config.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

/// The replay worker behind "/stain_history_offline_replay_task". Its settings are fixed at
/// construction; `ready` tells the owner whether a replay can work at all.
class StainHistoryTaskReplay
{
public:
  using StringJson = orvane_protocol::srv::StringJson;

  /// The "stain_history" → "offline_replay" settings.
  struct ReplayConfig
  {
    bool save_old_stain_image = true;
    /// A stain is drawn once it occurred more often than this within the run; never negative.
    int32_t old_stain_image_min_count = 3;
    std::filesystem::path scan_root = "/opt/orvane/data/dirty_images";
    /// Loop directory names, byte-wise ordered; never empty.
    std::set<std::string> loop_dirs{"0", "1", "2", "3", "4"};
    /// The fixed depth camera of every replayed projection.
    orvane_base_utils::CameraModel camera_intrinsics;
  };

  /// One recorded request file of a task.
  struct ReplayFile
  {
    /// Task directory / loop directory / file name.
    std::filesystem::path path;
    /// `path` relative to the scan root ('/' separators); the bare file name when none results.
    std::string source;
    std::string uuid;
    std::string body_part;
    std::string task_start_time;
    /// Autosave files: the text between "autosave_spot_" and ".json"; others: the file name.
    std::string request_id;
    std::string loop_dir;
    int32_t loop_index = -1;
  };

  /// What the replay of one file found.
  struct ReplayFileResult
  {
    /// The file belongs to another body part and was left alone.
    bool skipped = false;
    std::string yolo_source = "input.yolo_result";
    std::string toilet_state;
    std::string body_part;
    std::string old_stain_image_path;
    int32_t filtered_count = 0;
    int32_t projected_count = 0;
    /// Instances that matched a stored record.
    int32_t history_match_count = 0;
    /// Distinct stain ids among the matched instances.
    int32_t repeated_count = 0;
    double max_match_distance_m = 0.0;
    int32_t old_stain_count = 0;
    /// Offline summary records of this toilet state and body part, by status.
    int32_t normal_record_count = 0;
    int32_t confirmed_record_count = 0;
  };

  /// Reads the three configuration files and makes the replay's own history store on the scan
  /// root. Never throws for a configuration or file problem: `ready` stays false and one ERROR
  /// line says why.
  StainHistoryTaskReplay(const std::filesystem::path & spot_config,
    const std::filesystem::path & stain_history_config, const std::string & scan_root_override,
    int valid_depth_min_mm, int valid_depth_max_mm, const rclcpp::Logger & logger);

  StainHistoryTaskReplay(const StainHistoryTaskReplay &) = delete;
  StainHistoryTaskReplay & operator=(const StainHistoryTaskReplay &) = delete;

  // --- settings (pure functions of their JSON argument; the JSON library's type errors pass) ---

  /// History settings of the whole stain-history document; no body-part aliases.
  StainHistoryManager::Config parseStainHistoryConfig(const nlohmann::json & document) const;
  /// Replay settings of the document's "stain_history" block.
  ReplayConfig parseReplayConfig(const nlohmann::json & block) const;
  /// The fixed camera of an "offline_replay.camera_intrinsics" object.
  orvane_base_utils::CameraModel parseCameraModel(const nlohmann::json & intrinsics) const;

  void loadRuntimeConfig(const std::filesystem::path & spot_config,
    const std::filesystem::path & stain_history_config, const std::string & scan_root_override);
  void loadDirtyCategoryConfig(const std::filesystem::path & path);

  // --- one run ----------------------------------------------------------------------------------

  /// The recorded request files of a task directory in replay order: the regular files (links
  /// followed) with a request file's name in the configured loop directories (links followed).
  /// Entries of any other kind are passed over without a word; no entry is opened. Any failure
  /// of the file system (a directory that cannot be listed, a status that cannot be read, such as
  /// a symbolic link loop) throws std::filesystem::filesystem_error and lists nothing.
  std::vector<ReplayFile> collectReplayFilesInTaskDir(const std::filesystem::path & task_dir,
    const std::string & uuid, const std::string & body_part, const std::string & task_start_time) const;

  /// Replays one recorded request into the offline history; throws when the file cannot be
  /// replayed. Call only while holding `replay_mutex`.
  ReplayFileResult processReplayFile(const ReplayFile & file);

  /// Draws the instances whose stains recur within the run on the request's colour image and
  /// writes it beside the request file; an empty path when nothing was written. Never throws a
  /// std::exception.
  std::filesystem::path saveOldStainImage(const ReplayFile & file, const nlohmann::json & document,
    const std::vector<DirtCloudMeta> & metas) const;
  /// The same on the request's colour image as the caller found it (`color_path`, empty when none
  /// was) and decoded it (`image`, 8-bit BGR; empty when it could not be read).
  std::filesystem::path saveOldStainImage(const ReplayFile & file, const std::filesystem::path & color_path,
    const cv::Mat & image, const std::vector<DirtCloudMeta> & metas) const;

  /// The colour image of a recorded request, searched from the most to the least certain link: the
  /// recorded frame pair, the recorded colour file, a frame beside the request file named like its
  /// depth frame, the directory's newest pair, the only numbered frame, the frame nearest in time.
  /// Empty when there is none.
  std::filesystem::path findColorImage(const ReplayFile & file, const nlohmann::json & document) const;

  /// The service handler: checks the request and the task directory, replays the task and sets
  /// the reply.
  void handleManualReplayTask(std::shared_ptr<rmw_request_id_t> request_header,
    std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response);

  /// A task directory checked against the scan root: {scan_root}/{uuid}/{body_part}/{task_start_time}.
  struct TaskLocation
  {
    std::filesystem::path task_dir;
    std::string uuid;
    std::string body_part;
    std::string task_start_time;
  };
  /// Replays every recorded request of the task in order and gives the service's reply; null when
  /// the task directory holds no request file. Call only while holding `replay_mutex`.
  nlohmann::json replayTask(const TaskLocation & task);

  rclcpp::Logger logger;
  int32_t valid_depth_min_mm = 0;
  int32_t valid_depth_max_mm = 1;
  DirtYoloOutlierFilterConfig outlier_filter;
  std::set<int> spot_clean_categories;
  std::map<int, int> stain_severity_by_category;
  StainHistoryManager::Config history_config;
  ReplayConfig replay_config;
  std::unique_ptr<StainHistoryManager> history_manager;
  std::mutex replay_mutex;
  /// Replayed instances per stain id in the run in progress; touched only under `replay_mutex`.
  std::map<std::string, int> run_stain_counts;
  bool ready = false;
};

/// Replay order: loop index, then request id, then source (byte-wise).
bool replayFileLess(const StainHistoryTaskReplay::ReplayFile & a, const StainHistoryTaskReplay::ReplayFile & b);

}  // namespace tarvic_ns

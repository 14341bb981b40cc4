// Recorded cleaning tasks for the offline replay: per request a 13-digit depth frame, its colour
// frame and the record the YOLO dirt service saves ("autosave_spot_<stamp>.json"), or a bare
// recorded request ("request_tarvic_dirt_yolo_<stamp>.json"); laid out as
// scan_root/uuid/body_part/task_start_time/<loop>/.
//
// The camera looks straight down from kReplayCameraHeightM above the rim plane (z = 0 of the
// sample toilet), so every depth pixel of the flat frames lies on that plane.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_map.hpp"

namespace tarvic_sample
{

constexpr int kReplayImageWidth = 640;
constexpr int kReplayImageHeight = 480;
constexpr double kReplayFocalPx = 600.0;
constexpr double kReplayCameraHeightM = 0.6;

/// One detected stain: its box x1, y1, x2, y2 (exclusive) in pixels, filled by its mask.
struct ReplayStain
{
  std::array<int, 4> box{};
  int class_id = 3;
};

/// One recorded dirt-detection request.
struct ReplayCase
{
  /// 13-digit millisecond stamp of its frames.
  std::string stamp;
  std::vector<ReplayStain> stains;
  std::string uuid = "sample_toilet";
  std::string toilet_state = "open";
  std::string body_part = "bodyupper";
  /// A bare recorded request instead of an autosave record.
  bool bare_request = false;
};

/// The YOLO segmentation result text of the stains (confidence 0.9, filled instance masks).
std::string replayYoloResultText(const std::vector<ReplayStain> & stains);
/// Camera-to-base transform of the sample frames; the base-to-map transform is the identity.
nlohmann::json replayCameraToBase();
nlohmann::json identityTransform();

/// The recorded request of a case whose depth frame is `depth_path`.
nlohmann::json replayRequestJson(const ReplayCase & replay_case, const std::filesystem::path & depth_path);

/// Writes "<stamp>_depth.png", "<stamp>_color.png" and the case's record into `loop_dir`;
/// returns the record's path.
std::filesystem::path writeReplayCase(const std::filesystem::path & loop_dir, const ReplayCase & replay_case);

struct SampleReplayTask
{
  std::filesystem::path scan_root;
  std::filesystem::path task_dir;
  /// Recorded files in replay order, and how many of them belong to another body part.
  std::vector<std::filesystem::path> records;
  std::size_t other_body_part = 0;
};

/// Writes <scan root>/<uuid>/bodyupper/<time>/{0,1,2}/ for the sample map, whose stain-history
/// configuration already enables the replay on that scan root. One stain comes back in every loop.
SampleReplayTask writeSampleReplayTask(const SampleMap & map);

}  // namespace tarvic_sample

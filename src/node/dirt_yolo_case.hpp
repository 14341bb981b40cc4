// The case of one "/tarvic_dirt_yolo" call: the pinned frame, the time stamps and the paths that
// name every side product of the call, and its autosave record.
// Internal to the node's units.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>

#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

struct DirtYoloCase
{
  /// The 13-digit stamp of the pinned frame pair; empty when none was pinned.
  std::string frame_stamp;
  /// makeTimestampPrefix() taken once per call, after frame pinning.
  std::string service_stamp;
  /// Names this case's files; never empty.
  std::string case_stamp;
  /// Parent of the depth path (the inline depth image file's when only an image was sent).
  std::filesystem::path depth_dir;
  /// The depth directory, or the node's autosave root without one.
  std::filesystem::path autosave_dir;
  std::filesystem::path autosave_file;
  /// The case's colour image; empty when none is known.
  std::filesystem::path color_path;
  /// Base path of the solver's scenes; replaces the request's viz_save_path.
  std::filesystem::path viz_dir;
};

/// Replaces a frame directory in the request by the newest frame pair's files. Pins only when a
/// depth path is given and it or the colour path names a directory; false (request unchanged)
/// when that directory holds no usable pair. File-system errors count as "not a directory".
bool pinDirtYoloFrame(TarvicNode::DirtYoloRequestParams & params, std::string & frame_stamp);

/// The case stamp of a depth path: "TC_<date>_<time>" or "<date>_<time>" parent directory, else a
/// "<13 digits>[_depth[_image]]" or "spot_depth_<stamp>" file stem, else (with a WARN) the
/// service stamp; an empty depth path gives the service stamp silently.
std::string caseTimestampFromDepthPath(const std::filesystem::path & depth_path, const std::string & service_stamp,
  const rclcpp::Logger & logger);

/// The colour image beside a depth file that the request gave no colour path for; empty when
/// none of the names derived from the depth file's stem exists.
std::filesystem::path findColorBesideDepth(const std::filesystem::path & depth_path,
  const std::string & case_stamp);

/// The newest "<13 digits>_color.png" of a directory; empty when there is none.
std::filesystem::path newestColorFrame(const std::filesystem::path & directory);

/// Derives the whole case after frame pinning. Rewrites the request's `depth_path` (to the inline
/// depth image file when only an image was sent) and `viz_save_path` (to the case's scene base).
DirtYoloCase deriveDirtYoloCase(TarvicNode::DirtYoloRequestParams & params, const std::string & frame_stamp,
  const std::string & service_stamp, const std::filesystem::path & autosave_root_dir,
  const rclcpp::Logger & logger);

/// The autosave record of a call: service, stamps, paths, the request (depth path resolved,
/// inline image left out) and the reply.
nlohmann::json makeAutosaveRecord(const TarvicNode::DirtYoloRequestParams & params, const DirtYoloCase & dirt_case,
  const nlohmann::json & reply);

/// Writes the inline depth image (once), publishes the record (when there is a publisher) and saves
/// it beside the depth image. Failures are logged at WARN and skip the remaining steps.
void autosaveDirtYoloCase(const TarvicNode::DirtYoloRequestParams & params, const DirtYoloCase & dirt_case,
  const nlohmann::json & reply, const rclcpp::Publisher<std_msgs::msg::String>::SharedPtr & publisher,
  const rclcpp::Logger & logger);

/// Review files in the depth directory, named by the case stamp: the box suppression (kept and
/// suppressed detections), the detections with their class masks, the reply's filtered dirt list
/// and the detections coloured by pollution level. Logs what it skips; may throw OpenCV errors.
void writeDirtYoloAnnotations(const TarvicNode & node, const DirtYoloCase & dirt_case,
  const TarvicNode::ProjectedDirtData & projection, const nlohmann::json & reply);

}  // namespace tarvic_ns

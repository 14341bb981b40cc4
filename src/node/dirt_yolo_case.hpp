// The case of one "/tarvic_dirt_yolo" call: the pinned frame, the time stamps and the paths that
// name every side product of the call, the images its pictures draw, and its autosave record.
// Internal to the node's units.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>

#include "input/input_files.hpp"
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

/// The images the pictures of one call draw on and with: the case's colour frame and the YOLO
/// result's class masks. Each is read once and decoded at most once, when a picture first needs
/// it, and then shared by every picture of the call (stain images and annotations alike).
class DirtYoloCaseImages
{
public:
  DirtYoloCaseImages() = default;
  /// The colour frame at `color_path`, read now; none when the path is empty.
  explicit DirtYoloCaseImages(const std::filesystem::path & color_path);
  /// The colour frame at `color_path` as `color_frame` holds it (bytes read for 8-bit colour).
  DirtYoloCaseImages(std::filesystem::path color_path, LazyImage color_frame);

  /// The class masks (class text to the Base64 text of an encoded image: the projection's
  /// `yolo_extra`), which must outlive this object.
  void useClassMasks(const std::map<std::string, std::string> & class_masks) { class_masks_ = &class_masks; }
  /// Lets at most `count` pictures be drawn on the colour frame (those the picture budget
  /// admitted); any number without this call.
  void allowPictures(std::size_t count) { pictures_left_ = count; }
  /// True, and one picture counted, when `picture` may be drawn; false, with a WARN naming it, when
  /// the picture budget left it out.
  bool takePicture(const std::string & picture, const rclcpp::Logger & logger);
  /// Draws only the class masks of `classes` (those the picture budget admitted); every one
  /// without this call.
  void admitClassMasks(std::set<std::string> classes) { admitted_ = std::move(classes); }

  const std::filesystem::path & colorPath() const { return color_path_; }
  /// The colour frame, 8-bit BGR, decoded on first use; empty when there is none or it does not
  /// decode.
  const cv::Mat & colorFrame() { return color_.image(); }
  /// The class mask of `cls`, 8-bit grey, decoded on first use and resized (nearest neighbour) to
  /// the colour frame as decoded (turned by its EXIF orientation) when its size differs; empty
  /// when the class has no mask, the mask was not admitted or does not decode, or there is no
  /// colour frame.
  const cv::Mat & classMask(const std::string & cls);

private:
  std::filesystem::path color_path_;
  LazyImage color_;
  const std::map<std::string, std::string> * class_masks_ = nullptr;
  std::optional<std::set<std::string>> admitted_;
  std::optional<std::size_t> pictures_left_;
  /// Per class text the mask as classMask gives it, an empty one included.
  std::map<std::string, cv::Mat> masks_;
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
/// and the detections coloured by pollution level, drawn on the case's colour frame and class
/// masks as `images` holds them. Logs what it skips; may throw OpenCV errors.
void writeDirtYoloAnnotations(const TarvicNode & node, const DirtYoloCase & dirt_case,
  const TarvicNode::ProjectedDirtData & projection, const nlohmann::json & reply, DirtYoloCaseImages & images);

/// The same with the case's colour frame read from `dirt_case.color_path` and the projection's
/// class masks.
void writeDirtYoloAnnotations(const TarvicNode & node, const DirtYoloCase & dirt_case,
  const TarvicNode::ProjectedDirtData & projection, const nlohmann::json & reply);

}  // namespace tarvic_ns

// Annotation files of "/tarvic_dirt_yolo" beside the depth image: what the detector saw next to
// what the service made of it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "dirt_yolo_case.hpp"
#include "input/input_files.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

using Detection = orvane_base_utils::yolo_mask_parser::YoloDetection;

// Colours are in OpenCV's channel order, blue, green, red, so a triple reads backwards from RGB.
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kGrey(128, 128, 128);
const cv::Scalar kBlack(0, 0, 0);
// A tint is chosen by the position of a mask in yolo_extra, not by class id. With eight colours
// the ninth mask takes the first one again.
const std::array<cv::Scalar, 8> kClassMaskPalette = {cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0),
  cv::Scalar(0, 0, 255), cv::Scalar(255, 255, 0), cv::Scalar(255, 0, 255), cv::Scalar(0, 255, 255),
  cv::Scalar(128, 0, 255), cv::Scalar(0, 128, 255)};

/// Box corners come from requests: they are clamped in floating point to a range that the drawing
/// library clips and in which the label arithmetic cannot overflow, then truncated toward zero.
constexpr float kDrawCoordinateLimit = 1048576.0F;

int drawCoordinate(float value)
{
  // The negated comparison is also true for NaN, which goes to the lower limit. Casting a NaN or
  // an out-of-range float to int would be undefined. Examples: 12.9 gives 12, -3.7 gives -3, 5e9
  // gives 1048576.
  if (!(value > -kDrawCoordinateLimit)) {
    return static_cast<int>(-kDrawCoordinateLimit);
  }
  if (value > kDrawCoordinateLimit) {
    return static_cast<int>(kDrawCoordinateLimit);
  }
  return static_cast<int>(value);
}

/// A box (thickness 2) with its label on a filled band above it, black text.
void drawLabelledBox(cv::Mat & image, const std::array<float, 4> & box, const std::string & label,
  const cv::Scalar & color)
{
  const int x1 = drawCoordinate(box[0]);
  const int y1 = drawCoordinate(box[1]);
  cv::rectangle(image, cv::Point(x1, y1), cv::Point(drawCoordinate(box[2]), drawCoordinate(box[3])), color, 2,
    cv::LINE_8);
  // Receives how far letters such as g reach below the text's baseline, so the band can cover them
  // too.
  int baseline = 0;
  const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
  // The text sits 4 pixels above the box, but never so high that the band leaves the top of the
  // image. With a text height of 11, a box top of 100 puts the baseline at 96; a box top of 5
  // would give 1, so 13 is used and the band starts at row 0.
  const int y = std::max(y1 - 4, text.height + 2);
  cv::rectangle(image, cv::Point(x1, y - text.height - 2), cv::Point(x1 + text.width, y + baseline), color,
    cv::FILLED, cv::LINE_8);
  cv::putText(image, label, cv::Point(x1, y), cv::FONT_HERSHEY_SIMPLEX, 0.5, kBlack, 1, cv::LINE_AA);
}

// The strict comparisons reject boxes of zero width or height, swapped corners and NaN corners.
// The drawing call would accept swapped corners and show a box for them.
bool drawableBox(const std::array<float, 4> & box)
{
  return box[0] < box[2] && box[1] < box[3];
}

// A class without text is shown by its number, so the label is never empty.
std::string classLabel(const DirtCloudMeta & meta)
{
  return meta.cls_str.empty() ? std::to_string(meta.class_id) : meta.cls_str;
}

/// Writes one review image; the reason it failed, empty on success.
std::string writeView(const fs::path & path, const cv::Mat & view)
{
  return orvane_base_utils::writeImageAtomically(path.string(), view, orvane_base_utils::FileSync::kCached).error;
}

/// Writes one review image; a failure is a warning naming `what` and the reason.
bool writeView(const char * what, const fs::path & path, const cv::Mat & view, const rclcpp::Logger & logger)
{
  const std::string error = writeView(path, view);
  if (!error.empty()) {
    RCLCPP_WARN(logger, "%s not saved: %s", what, error.c_str());
  }
  return error.empty();
}

// Draws on a deep copy, because the same colour frame is the base of the other pictures. It serves
// both the suppressed and the kept picture; only the list of detections differs.
void saveNmsVisualization(const cv::Mat & color, const fs::path & path, const std::vector<Detection> & detections,
  const rclcpp::Logger & logger)
{
  cv::Mat view = color.clone();
  for (const Detection & detection : detections) {
    // Enough for a score such as "0.87" and its terminator. snprintf cuts longer text to seven
    // characters instead of writing past the buffer: 12345.678 would show as "12345.6".
    char score[8];
    std::snprintf(score, sizeof(score), "%.2f", static_cast<double>(detection.score));
    drawLabelledBox(view, detection.bbox, std::to_string(detection.class_id) + " " + score, kGreen);
  }
  const std::string error = writeView(path, view);
  if (!error.empty()) {
    RCLCPP_WARN(logger, "failed to save NMS visualization: %s (%s)", path.c_str(), error.c_str());
    return;
  }
  RCLCPP_INFO(logger, "NMS visualization saved: %s (%zu boxes)", path.c_str(), detections.size());
}

/// The suppressed detections in their order: those of `before` that did not survive.
std::vector<Detection> suppressedDetections(const std::vector<Detection> & before,
  const std::vector<Detection> & after)
{
  // Detections are matched by index, so two with the same box and score stay distinct. This relies
  // on suppression carrying the index over unchanged. With 0, 1, 2, 3 before and 0, 2 after, the
  // result is 1, 3.
  std::unordered_set<std::size_t> kept;
  for (const Detection & detection : after) {
    kept.insert(detection.index);
  }
  std::vector<Detection> suppressed;
  for (const Detection & detection : before) {
    if (kept.count(detection.index) == 0) {
      suppressed.push_back(detection);
    }
  }
  return suppressed;
}

/// Each class mask tinted in its palette colour, then every record's box labelled with its class.
cv::Mat detectionView(const cv::Mat & color, const TarvicNode::ProjectedDirtData & projection,
  DirtYoloCaseImages & images)
{
  cv::Mat view = color.clone();
  std::size_t entry_index = 0;
  for (const auto & entry : projection.yolo_extra) {
    // The counter advances before the mask is checked, so an entry without a mask does not shift
    // the colours of the entries behind it.
    const cv::Scalar & tint = kClassMaskPalette[entry_index++ % kClassMaskPalette.size()];
    // At the colour frame's size, decoded once for all the call's pictures.
    const cv::Mat & mask = images.classMask(entry.first);
    // OpenCV treats an empty mask as no mask at all, so without this test setTo would tint the
    // whole picture.
    if (mask.empty()) {
      continue;
    }
    // The copy is filled with the tint under the mask and then blended back. Outside the mask both
    // inputs are equal, so 0.35 and 0.65 add up to the old pixel. Inside, a channel of 100 under a
    // tint of 255 becomes about 154. Overlapping masks mix, because each starts from the view left
    // by the one before.
    cv::Mat tinted = view.clone();
    tinted.setTo(tint, mask);
    cv::addWeighted(tinted, 0.35, view, 0.65, 0.0, view);
  }
  for (const DirtCloudMeta & meta : projection.metas) {
    if (!drawableBox(meta.bbox_2d)) {
      continue;
    }
    // Class 7 without a name is labelled "7", with the name "stain" it is labelled "stain(7)".
    const std::string label = meta.cls_str.empty() ? std::to_string(meta.class_id) :
      meta.cls_str + "(" + std::to_string(meta.class_id) + ")";
    drawLabelledBox(view, meta.bbox_2d, label, kGreen);
  }
  return view;
}

// Yellow up to rank 1, orange for rank 2 and red from rank 3 on.
cv::Scalar levelColor(int rank)
{
  if (rank <= 1) {
    return cv::Scalar(0, 255, 255);
  }
  return rank == 2 ? cv::Scalar(0, 165, 255) : cv::Scalar(0, 0, 255);
}

/// Every record's box in the colour of its class's pollution level (grey without one).
cv::Mat resultView(const cv::Mat & color, const TarvicNode & node, const TarvicNode::ProjectedDirtData & projection)
{
  cv::Mat view = color.clone();
  for (const DirtCloudMeta & meta : projection.metas) {
    if (!drawableBox(meta.bbox_2d)) {
      continue;
    }
    std::string label = classLabel(meta);
    cv::Scalar box_color = kGrey;
    const auto level = node.class_pollution_level.find(meta.class_id);
    // The map holds positions in pollution_levels. A class without a level, or with a position
    // beyond the list, keeps the grey box and its class label.
    if (level != node.class_pollution_level.end() && level->second < node.pollution_levels.size()) {
      const PollutionAreaLevel & chosen = node.pollution_levels[level->second];
      label = chosen.key.empty() ? chosen.name : chosen.key;
      box_color = levelColor(chosen.rank);
    }
    drawLabelledBox(view, meta.bbox_2d, label, box_color);
  }
  return view;
}

void writeFilteredDirtList(const fs::path & path, const nlohmann::json & reply, const rclcpp::Logger & logger)
{
  // A reply without the list still produces a file, holding null. Non-ASCII text is written as it
  // is, and invalid UTF-8 is replaced, since dump would otherwise throw on it.
  const auto list = reply.find("filtered_dirt_list");
  const orvane_base_utils::FileWriteResult written = orvane_base_utils::writeFileAtomically(path.string(),
    (list == reply.end() ? nlohmann::json() : *list).dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
    orvane_base_utils::FileSync::kCached);
  if (!written) {
    RCLCPP_WARN(logger, "filtered_dirt_list: failed to open %s for writing", path.c_str());
    return;
  }
  RCLCPP_INFO(logger, "filtered_dirt_list saved: %s", path.c_str());
}

}  // namespace

void writeDirtYoloAnnotations(const TarvicNode & node, const DirtYoloCase & dirt_case,
  const TarvicNode::ProjectedDirtData & projection, const nlohmann::json & reply)
{
  // For callers without an image cache of their own. The masks are registered before the pictures
  // are drawn, because detectionView asks this object for them.
  DirtYoloCaseImages images(dirt_case.color_path);
  images.useClassMasks(projection.yolo_extra);
  writeDirtYoloAnnotations(node, dirt_case, projection, reply, images);
}

// Without a depth directory it returns silently; without a readable colour image it warns and
// writes no file, not even the JSON list. After that each output stands alone: one that fails does
// not stop the next.
void writeDirtYoloAnnotations(const TarvicNode & node, const DirtYoloCase & dirt_case,
  const TarvicNode::ProjectedDirtData & projection, const nlohmann::json & reply, DirtYoloCaseImages & images)
{
  const rclcpp::Logger logger = node.get_logger();
  const fs::path & directory = dirt_case.depth_dir;
  if (directory.empty()) {
    return;
  }
  std::error_code ec;
  // The error_code overload reports a file system error as a missing file instead of throwing.
  if (dirt_case.color_path.empty() || !fs::exists(dirt_case.color_path, ec)) {
    RCLCPP_WARN(logger, "viz annotation: no *_color.png found in %s", directory.c_str());
    return;
  }
  // A reference into images, shared by the views below. Each view clones it before drawing,
  // otherwise boxes of one picture would show up in the next.
  const cv::Mat & color = images.colorFrame();
  if (color.empty()) {
    RCLCPP_WARN(logger, "viz annotation: failed to load color image %s", dirt_case.color_path.c_str());
    return;
  }
  const std::string & stamp = dirt_case.case_stamp;

  const auto & before = projection.detections_before_nms;
  const auto & after = projection.detections_after_nms;
  // Equal counts are taken as nothing suppressed. The suppressed picture would then have no boxes,
  // so neither of the pair is written.
  if (node.bbox_nms_enabled && !before.empty() && before.size() != after.size()) {
    const fs::path suppressed_path = directory / (stamp + "_nms_suppressed.png");
    if (images.takePicture(suppressed_path.string(), logger)) {
      saveNmsVisualization(color, suppressed_path, suppressedDetections(before, after), logger);
    }
    const fs::path kept_path = directory / (stamp + "_nms_kept.png");
    if (images.takePicture(kept_path.string(), logger)) {
      saveNmsVisualization(color, kept_path, after, logger);
    }
  }

  const fs::path detect_path = directory / (stamp + "_yolo_detect.png");
  // The left side runs first, so a refused picture is not rendered at all, and success is logged
  // only after the write succeeded.
  if (images.takePicture(detect_path.string(), logger) &&
    writeView("yolo_detect viz", detect_path, detectionView(color, projection, images), logger))
  {
    RCLCPP_INFO(logger, "yolo_detect viz saved: %s", detect_path.c_str());
  }

  // Not subject to takePicture: the list is written even when the pictures around it are refused.
  writeFilteredDirtList(directory / (stamp + "_filtered_dirt_list.json"), reply, logger);

  const fs::path result_path = directory / (stamp + "_spot_result.png");
  if (images.takePicture(result_path.string(), logger) &&
    writeView("spot_result viz", result_path, resultView(color, node, projection), logger))
  {
    RCLCPP_INFO(logger, "spot_result viz saved: %s", result_path.c_str());
  }
}

}  // namespace tarvic_ns

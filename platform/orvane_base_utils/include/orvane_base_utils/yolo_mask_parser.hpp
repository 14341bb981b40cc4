// YOLO segmentation results: parsing, class filtering, same-class box suppression and the
// pixel sets of instance masks.
//
// Result text (one JSON object):
//   {"success": true, "message": "...",
//    "bbox_xyxy_list": [[x1, y1, x2, y2], ...],   pixels, x2/y2 exclusive
//    "conf_list": [...], "cls_list": [...], "area_list": [...],
//    "instance_masks": [{"input_index": i, "width": w, "height": h, "mask_base64": "<PNG>"}, ...],
//    "mask_b64_by_class": {"3": "<PNG>", ...}}     optional
// Instance masks are Base64 PNG, 8-bit one channel, of the box's size (non-zero = instance).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <rclcpp/rclcpp.hpp>

#include "orvane_base_utils/image_header.hpp"

namespace orvane_base_utils
{
namespace yolo_mask_parser
{

/// A result text that cannot be parsed; what() starts with "yolo_result: " and may quote the
/// text's keys and tokens, so a caller tells this failure apart by its type.
class YoloResultError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

struct YoloDetection
{
  /// Position of the detection in the original result's lists.
  std::size_t index = 0;
  /// x1, y1, x2, y2 in pixels.
  std::array<float, 4> bbox{};
  int32_t class_id = -1;
  float score = 0.0F;
  float area = 0.0F;
  /// The instance mask as delivered (Base64 PNG of the box's size); empty when none was given.
  std::string mask_base64;
  int32_t mask_width = 0;
  int32_t mask_height = 0;
  /// The decoded instance mask (CV_8UC1, mask_width x mask_height); empty when none was given.
  /// Shares its pixels between copies.
  cv::Mat mask;
};

struct ParsedYolo
{
  bool success = false;
  std::string message;
  std::vector<YoloDetection> detections;
  /// Class key text -> Base64 PNG mask at the colour image's size.
  std::map<std::string, std::string> mask_b64_by_class;
};

struct InstancePixelSet
{
  /// `index` of the detection this set was built from.
  std::size_t detection_index = 0;
  std::array<float, 4> bbox{};
  /// Decoded instance mask (CV_8UC1, the box's size).
  cv::Mat mask;
  std::string roi_mask_base64;
  int32_t roi_width = 0;
  int32_t roi_height = 0;
  /// Image pixels of the instance (x = column, y = row), clipped to the image.
  std::vector<cv::Point> pixels;
};

/// Parses a result text; throws YoloResultError.
///
/// Accepted: a JSON object. "bbox_xyxy_list" may be missing or null (no detection); otherwise
/// "conf_list" and "cls_list" must have as many elements, and "area_list", when given, too (when
/// missing, the area is the box's). Boxes are four finite numbers with x2 >= x1 and y2 >= y1;
/// scores finite numbers; class ids 32-bit integers (an integral floating value such as 3.0 is
/// accepted). "instance_masks" elements name their
/// detection by "input_index" (each at most once) and carry a Base64 PNG that must decode to an
/// 8-bit one-channel image of exactly "width" x "height" (both >= 1). "success" (default true),
/// "message" (default empty) and "mask_b64_by_class" (an object of strings) are optional.
ParsedYolo parseYoloResult(const std::string & text, const rclcpp::Logger & logger);

/// The same for the detections of an image of `frame` pixels: an instance mask wider or taller
/// than the frame is refused like one that is no image, judged from its declared size before
/// anything is decoded (a mask has its box's size, and a box lies in the frame). An empty `frame`
/// (no pixels) checks nothing, as the overload without one.
ParsedYolo parseYoloResult(const std::string & text, cv::Size frame, const rclcpp::Logger & logger);

/// What decoding the masks of a result (the parsed JSON object) will cost, estimated from their
/// headers before any is decoded (imageDecodeCost, image_header.hpp). A mask whose header refuses
/// it (imageSizeRefusal), and an instance mask that is not a PNG, is never decoded and costs
/// nothing; so does an entry of another shape, which parseYoloResult refuses.
struct MaskDecodeEstimate
{
  /// The instance masks: parseYoloResult decodes every one.
  uint64_t instance_masks = 0;
  /// Their pixels, as their headers announce them.
  uint64_t instance_mask_pixels = 0;
  /// The class masks by key, with the size each announces: decoded only to be drawn on the colour
  /// image whose size they have.
  std::map<std::string, ImageDecodeEstimate> class_masks;
};
MaskDecodeEstimate estimateMaskDecoding(const nlohmann::json & result);

/// Keeps the detections whose class is in `classes` (an empty set keeps none).
ParsedYolo filterParsedYolo(const ParsedYolo & parsed, const std::set<int32_t> & classes);

/// Greedy by descending score (ties: earlier detection first): drops a detection whose IoU with a
/// kept detection of the same class is above `iou_threshold` (strictly). Boxes are x2/y2
/// exclusive, so a box's area is (x2 - x1) * (y2 - y1); boxes of zero area overlap nothing. The
/// kept detections stay in their original order.
ParsedYolo sameClassBboxNms(const ParsedYolo & parsed, float iou_threshold, const rclcpp::Logger & logger);

/// One pixel set per detection with an instance mask, in detection order; detections without
/// a mask give none. The mask is laid on the image with its top-left corner at the box's
/// (x1, y1) truncated to whole pixels; its non-zero pixels become image pixels, those left of or
/// above the image (negative coordinates) are dropped. Pixels beyond the right or bottom edge are
/// kept here (the image size is not known) and give no point in the projection.
std::vector<InstancePixelSet> buildInstancePixelSets(const ParsedYolo & parsed, const rclcpp::Logger & logger);

/// The same, also clipped to an image of `image_size`.
std::vector<InstancePixelSet> buildInstancePixelSets(const ParsedYolo & parsed,
  const cv::Size & image_size, const rclcpp::Logger & logger);

/// How many pixels the sets of buildInstancePixelSets(parsed, image_size, ...) hold, counted
/// without listing them.
std::size_t countInstancePixels(const ParsedYolo & parsed, const cv::Size & image_size);

}  // namespace yolo_mask_parser
}  // namespace orvane_base_utils

/*
 * Turns the JSON text of a YOLO result into detections with decoded instance masks, then offers
 * steps that filter them by class, suppress overlapping boxes and list mask pixels in image
 * coordinates. Parsing checks the arrays against each other and throws YoloResultError at the
 * first mismatch, while the later steps take the parsed result as const and return new values. A
 * detection keeps its index from the input arrays through filtering. A mask is tied to its box: it
 * has the box's whole-pixel size, and its top-left corner lies on the truncated box corner.
 */
#include "orvane_base_utils/yolo_mask_parser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "orvane_base_utils/base64.hpp"
#include "orvane_base_utils/clamped_int.hpp"
#include "orvane_base_utils/image_header.hpp"
#include "orvane_base_utils/json_utils.hpp"

namespace orvane_base_utils
{
namespace yolo_mask_parser
{
namespace
{

// Masks are decoded only within these sizes: a few kilobytes of PNG can announce gigabytes.
constexpr int64_t kMaxMaskSide = kMaxImageSide;
// Total over all instance masks of one result: 2^26 is 67,108,864 pixels, which 16 masks of
// 2048x2048 reach exactly.
constexpr int64_t kMaxMaskPixelsPerResult = int64_t{1} << 26;

[[noreturn]] void fail(const std::string & what)
{
  throw YoloResultError("yolo_result: " + what);
}

// A missing key and an explicit null both give nullptr, while another non-array type throws. The
// pointer refers into `root`, so it must not outlive it.
const nlohmann::json * optionalArray(const nlohmann::json & root, const char * key)
{
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_array()) {
    fail(std::string("\"") + key + "\" must be an array");
  }
  return &*it;
}

double finiteNumber(const nlohmann::json & value, const std::string & where)
{
  if (!value.is_number()) {
    fail(where + " must be a number");
  }
  const double v = value.get<double>();
  if (!std::isfinite(v)) {
    fail(where + " must be finite");
  }
  return v;
}

int64_t integerValue(const nlohmann::json & value, const std::string & where, int64_t min_value,
  int64_t max_value)
{
  int64_t v = 0;
  // Unsigned values are tested first because the JSON library also reports them as integers. They
  // are compared before the cast, since a value above the int64 maximum would come out negative.
  // This needs a non-negative max_value.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(max_value)) {
      fail(where + " is out of range");
    }
    v = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    v = value.get<int64_t>();
  } else if (value.is_number_float()) {
    // Floats are accepted only when whole: 3.0 gives 3, while 3.5 throws.
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min_value) ||
      d > static_cast<double>(max_value))
    {
      fail(where + " must be an integer");
    }
    v = static_cast<int64_t>(d);
  } else {
    fail(where + " must be an integer");
  }
  if (v < min_value || v > max_value) {
    fail(where + " is out of range");
  }
  return v;
}

/// Whole-pixel width and height of a box: corners truncated toward zero (after clamping to the
/// int range), x2/y2 exclusive.
cv::Size2l boxPixelSize(const std::array<float, 4> & bbox)
{
  // Each corner is truncated on its own, so the result can differ from the truncated width: x1 =
  // 10.7 and x2 = 20.2 give 20 - 10 = 10, although the box is 9.5 wide. The subtraction is done in
  // 64 bits because the difference of two ints can overflow an int.
  return cv::Size2l(
    static_cast<int64_t>(clampedInt(bbox[2])) - static_cast<int64_t>(clampedInt(bbox[0])),
    static_cast<int64_t>(clampedInt(bbox[3])) - static_cast<int64_t>(clampedInt(bbox[1])));
}

/// The mask image of `base64`, which must be a PNG of exactly `expected` pixels: the size is
/// checked in the PNG header, before anything is decoded.
cv::Mat decodeMask(const std::string & base64, const cv::Size2l & expected, std::string * error)
{
  // Each refusal below sets *error and returns an empty Mat, and success leaves *error untouched.
  // Callers rely on this: parsing tests for an empty mask, buildSets for a non-empty error.
  const std::vector<unsigned char> bytes = decodeBase64(base64);
  if (bytes.empty()) {
    *error = "mask_base64 holds no data";
    return cv::Mat();
  }
  uint64_t width = 0;
  uint64_t height = 0;
  if (encodedImageFormat(bytes) != ImageFormat::kPng || !announcedImageSize(bytes, width, height)) {
    *error = "mask_base64 is not a PNG image";
    return cv::Mat();
  }
  // The side limit is checked even if the box has the same size, because a detection assembled by
  // hand gets here through instanceMask without the limits of parseYoloResult.
  if (width > static_cast<uint64_t>(kMaxImageSide) || height > static_cast<uint64_t>(kMaxImageSide)) {
    *error = "mask is " + std::to_string(width) + "x" + std::to_string(height) + ", larger than " +
      std::to_string(kMaxImageSide) + "x" + std::to_string(kMaxImageSide);
    return cv::Mat();
  }
  if (width != static_cast<uint64_t>(expected.width) || height != static_cast<uint64_t>(expected.height)) {
    *error = "mask is " + std::to_string(width) + "x" + std::to_string(height) + ", its box " +
      std::to_string(expected.width) + "x" + std::to_string(expected.height);
    return cv::Mat();
  }
  // The walk of its chunks: an image data stream that goes on after the rows would be inflated
  // whole by the decoder.
  const std::string refusal = imageSizeRefusal(bytes);
  if (!refusal.empty()) {
    *error = "mask_base64 " + refusal;
    return cv::Mat();
  }
  cv::Mat mask;
  try {
    mask = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception & e) {
    *error = std::string("mask_base64 cannot be decoded: ") + e.what();
    return cv::Mat();
  }
  if (mask.empty()) {
    *error = "mask_base64 is not a decodable image";
    return cv::Mat();
  }
  // IMREAD_UNCHANGED keeps the stored depth and channels, so a colour or 16-bit PNG is refused
  // here instead of being converted silently. The pixel loops read one uint8_t per column and
  // depend on this.
  if (mask.type() != CV_8UC1) {
    *error = "mask must be an 8-bit one-channel image";
    return cv::Mat();
  }
  if (mask.cols != expected.width || mask.rows != expected.height) {
    *error = "mask decodes to " + std::to_string(mask.cols) + "x" + std::to_string(mask.rows);
    return cv::Mat();
  }
  return mask;
}

float boxArea(const std::array<float, 4> & b)
{
  const float w = b[2] - b[0];
  const float h = b[3] - b[1];
  // Both sides must be positive; otherwise two negative sides would multiply to a positive area.
  return (w > 0.0F && h > 0.0F) ? w * h : 0.0F;
}

// Intersection over union in box coordinates: (0, 0, 10, 10) and (5, 0, 15, 10) share 50 of 100 +
// 100 - 50 = 150, giving about 0.33. Boxes that only touch give 0.
float boxIou(const std::array<float, 4> & a, const std::array<float, 4> & b)
{
  const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (iw <= 0.0F || ih <= 0.0F) {
    return 0.0F;
  }
  const float inter = iw * ih;
  const float uni = boxArea(a) + boxArea(b) - inter;
  return uni > 0.0F ? inter / uni : 0.0F;
}

// Copies everything except the detections, so that the filtering steps can add just the ones they
// keep.
ParsedYolo copyHeader(const ParsedYolo & parsed)
{
  ParsedYolo out;
  out.success = parsed.success;
  out.message = parsed.message;
  out.mask_b64_by_class = parsed.mask_b64_by_class;
  return out;
}

/// The detection's decoded instance mask; a detection assembled by hand may carry only the text,
/// which is decoded here. Empty when there is no mask or its text does not decode (`error` says why).
cv::Mat instanceMask(const YoloDetection & det, std::string * error)
{
  // An already decoded mask is returned as a cv::Mat that shares its pixels with the detection, so
  // writing through it would change the detection too.
  if (!det.mask.empty() || det.mask_base64.empty()) {
    return det.mask;
  }
  return decodeMask(det.mask_base64, boxPixelSize(det.bbox), error);
}

/// The part of an instance mask of `mask_size` that lies on the image, in mask coordinates: the
/// mask's top-left corner sits at the box's (x1, y1) truncated to whole pixels; without an image
/// size only the left and top edges clip. Empty when nothing of the mask is on the image.
cv::Rect visibleMaskPart(const std::array<float, 4> & bbox, const cv::Size & mask_size, const cv::Size * image_size)
{
  // Kept in 64 bits because -x0 and max_x - x0 can overflow an int when a corner is clamped near
  // the end of the int range.
  const int64_t x0 = clampedInt(bbox[0]);
  const int64_t y0 = clampedInt(bbox[1]);
  const int64_t max_x = image_size ? image_size->width : std::numeric_limits<int>::max();
  const int64_t max_y = image_size ? image_size->height : std::numeric_limits<int>::max();
  // With x0 = -3, a mask 10 wide and an image 5 wide, c_begin is 3 and c_end is min(10, 5 + 3) =
  // 8, so mask columns 3 to 7 fall on image columns 0 to 4.
  const int64_t c_begin = std::max<int64_t>(0, -x0);
  const int64_t c_end = std::min<int64_t>(mask_size.width, max_x - x0);
  const int64_t r_begin = std::max<int64_t>(0, -y0);
  const int64_t r_end = std::min<int64_t>(mask_size.height, max_y - y0);
  // Also covers a box wholly off the image, where the range comes out reversed.
  if (c_begin >= c_end || r_begin >= r_end) {
    return cv::Rect();
  }
  return cv::Rect(static_cast<int>(c_begin), static_cast<int>(r_begin), static_cast<int>(c_end - c_begin),
    static_cast<int>(r_end - r_begin));
}

std::vector<InstancePixelSet> buildSets(const ParsedYolo & parsed, const cv::Size * image_size,
  const rclcpp::Logger & logger)
{
  std::vector<InstancePixelSet> sets;
  sets.reserve(parsed.detections.size());
  for (const auto & det : parsed.detections) {
    std::string error;
    const cv::Mat mask = instanceMask(det, &error);
    // The error is tested before the empty mask, since a failed decode is empty as well.
    // Undecodable text earns a warning, whereas a detection that never had a mask is normal and
    // only logged at debug level.
    if (!error.empty()) {
      RCLCPP_WARN(logger, "yolo_result detection %zu: %s; instance skipped", det.index, error.c_str());
      continue;
    }
    if (mask.empty()) {
      RCLCPP_DEBUG(logger, "yolo_result detection %zu has no instance mask; no pixel set", det.index);
      continue;
    }
    InstancePixelSet set;
    set.detection_index = det.index;
    set.bbox = det.bbox;
    set.mask = mask;
    set.roi_mask_base64 = det.mask_base64;
    set.roi_width = mask.cols;
    set.roi_height = mask.rows;
    // Only the pixels of the part of the mask that lies on the image are read.
    const cv::Rect part = visibleMaskPart(det.bbox, mask.size(), image_size);
    // A mask with nothing on the image still yields a set, with its size and box but no pixels, so
    // a set may have an empty pixel list.
    if (!part.empty()) {
      const int x0 = static_cast<int>(clampedInt(det.bbox[0]));
      const int y0 = static_cast<int>(clampedInt(det.bbox[1]));
      // Counting first reserves the exact number of pixels, so the list does not reallocate while
      // it fills.
      set.pixels.reserve(static_cast<std::size_t>(cv::countNonZero(mask(part))));
      for (int r = part.y; r < part.y + part.height; ++r) {
        const uint8_t * row = mask.ptr<uint8_t>(r);
        for (int c = part.x; c < part.x + part.width; ++c) {
          if (row[c] != 0) {
            // r and c are coordinates in the whole mask, not in `part`, so adding the truncated
            // box corner gives image coordinates: with x0 = -3, mask column 3 becomes x = 0.
            set.pixels.emplace_back(x0 + c, y0 + r);
          }
        }
      }
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

/// The bytes of a mask entry's Base64 text when they may be decoded by their header; empty
/// otherwise (the entry is refused or left out before anything is decoded).
std::vector<unsigned char> decodableMaskBytes(const nlohmann::json & text)
{
  if (!text.is_string()) {
    return {};
  }
  std::vector<unsigned char> bytes = decodeBase64(text.get_ref<const std::string &>());
  if (!imageSizeRefusal(bytes).empty()) {
    return {};
  }
  return bytes;
}

}  // namespace

// Parses and validates in order: header fields, box arrays, instance masks, class masks. An empty
// `frame` switches off the check of mask sizes against the frame.
ParsedYolo parseYoloResult(const std::string & text, cv::Size frame, const rclcpp::Logger & logger)
{
  nlohmann::json root;
  try {
    root = parseJsonText(text);
  } catch (const nlohmann::json::exception & e) {
    // Rethrown as YoloResultError, so that bad JSON reaches the caller as the same type as the
    // other refusals.
    fail(std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) {
    fail("must be a JSON object");
  }

  ParsedYolo parsed;
  // A result without "success", or with null there, counts as successful.
  parsed.success = true;
  if (const auto it = root.find("success"); it != root.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      fail("\"success\" must be a boolean");
    }
    parsed.success = it->get<bool>();
  }
  if (const auto it = root.find("message"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) {
      fail("\"message\" must be a string");
    }
    parsed.message = it->get<std::string>();
  }

  const nlohmann::json * boxes = optionalArray(root, "bbox_xyxy_list");
  const nlohmann::json * confs = optionalArray(root, "conf_list");
  const nlohmann::json * classes = optionalArray(root, "cls_list");
  const nlohmann::json * areas = optionalArray(root, "area_list");
  // Without boxes the lengths of the other arrays are not compared, and any instance mask entry
  // then fails because its index names no detection.
  const std::size_t count = boxes ? boxes->size() : 0;
  if (count > 0 && (!confs || confs->size() != count)) {
    fail("\"conf_list\" must have one entry per box");
  }
  if (count > 0 && (!classes || classes->size() != count)) {
    fail("\"cls_list\" must have one entry per box");
  }
  if (areas && count > 0 && areas->size() != count) {
    fail("\"area_list\" must have one entry per box");
  }

  parsed.detections.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string where = "detection " + std::to_string(i);
    YoloDetection & det = parsed.detections[i];
    det.index = i;
    const nlohmann::json & box = (*boxes)[i];
    if (!box.is_array() || box.size() != 4) {
      fail(where + ": bbox must be [x1, y1, x2, y2]");
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const double v = finiteNumber(box[k], where + " bbox");
      // Checked while still a double, because converting a value beyond the float range is
      // undefined.
      if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        fail(where + " bbox must be finite");
      }
      det.bbox[k] = static_cast<float>(v);
    }
    // Equal corners pass, so a box may have zero size. Such a box cannot have a mask, whose
    // declared width and height must be at least 1.
    if (det.bbox[2] < det.bbox[0] || det.bbox[3] < det.bbox[1]) {
      fail(where + ": bbox corners are inverted");
    }
    det.score = static_cast<float>(finiteNumber((*confs)[i], where + " conf"));
    det.class_id = static_cast<int32_t>(integerValue((*classes)[i], where + " cls",
      std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // "area_list" is optional; without it the area is the full box area, not the mask's pixel
    // count.
    det.area = areas ? static_cast<float>(finiteNumber((*areas)[i], where + " area")) :
      boxArea(det.bbox);
  }

  if (const nlohmann::json * masks = optionalArray(root, "instance_masks")) {
    // Allows at most one mask per detection. Entries may come in any order, and detections without
    // one keep an empty mask.
    std::vector<bool> seen(count, false);
    int64_t mask_pixels = 0;
    for (std::size_t m = 0; m < masks->size(); ++m) {
      const std::string where = "instance_masks[" + std::to_string(m) + "]";
      const nlohmann::json & entry = (*masks)[m];
      if (!entry.is_object()) {
        fail(where + " must be an object");
      }
      if (!entry.contains("input_index") || !entry.contains("width") || !entry.contains("height") ||
        !entry.contains("mask_base64"))
      {
        fail(where + " requires input_index, width, height and mask_base64");
      }
      const int64_t index = integerValue(entry["input_index"], where + ".input_index", 0,
        std::numeric_limits<int64_t>::max());
      if (static_cast<uint64_t>(index) >= count) {
        fail(where + ".input_index names no detection");
      }
      if (seen[static_cast<std::size_t>(index)]) {
        fail(where + ".input_index repeats an earlier mask's");
      }
      seen[static_cast<std::size_t>(index)] = true;
      const int64_t width = integerValue(entry["width"], where + ".width", 1,
        std::numeric_limits<int32_t>::max());
      const int64_t height = integerValue(entry["height"], where + ".height", 1,
        std::numeric_limits<int32_t>::max());
      if (!entry["mask_base64"].is_string()) {
        fail(where + ".mask_base64 must be a string");
      }
      YoloDetection & det = parsed.detections[static_cast<std::size_t>(index)];
      const cv::Size2l box_size = boxPixelSize(det.bbox);
      // The declared size must match the truncated box: (10.7, 5, 20.2, 9) needs a mask of 10x4.
      if (width != box_size.width || height != box_size.height) {
        fail(where + ": mask is declared " + std::to_string(width) + "x" + std::to_string(height) +
          ", its box is " + std::to_string(box_size.width) + "x" + std::to_string(box_size.height));
      }
      // Cannot overflow: both factors fit in an int32, so the product stays below 2^62, and the
      // earlier total is at most 2^26. The limit is tested on each entry before it is decoded, so
      // an oversized result stops early.
      mask_pixels += width * height;
      if (width > kMaxMaskSide || height > kMaxMaskSide || mask_pixels > kMaxMaskPixelsPerResult) {
        fail(where + ": masks larger than " + std::to_string(kMaxMaskSide) + " pixels a side or " +
          std::to_string(kMaxMaskPixelsPerResult) + " pixels in all are not accepted");
      }
      if (!frame.empty() && (width > frame.width || height > frame.height)) {
        fail(where + ": mask is " + std::to_string(width) + "x" + std::to_string(height) +
          ", larger than the frame " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
      }
      det.mask_base64 = entry["mask_base64"].get<std::string>();
      std::string error;
      det.mask = decodeMask(det.mask_base64, box_size, &error);
      // Both sides are at least 1 here, so an empty mask can only mean that decoding failed, and
      // `error` then holds the reason.
      if (det.mask.empty()) {
        fail(where + ": " + error);
      }
      det.mask_width = static_cast<int32_t>(width);
      det.mask_height = static_cast<int32_t>(height);
    }
  }

  if (const auto it = root.find("mask_b64_by_class"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) {
      fail("\"mask_b64_by_class\" must be an object");
    }
    for (const auto & item : it->items()) {
      if (!item.value().is_string()) {
        fail("\"mask_b64_by_class\" entry \"" + quoteText(item.key()) + "\" must be a string");
      }
      // Class masks are kept as text and not decoded here, so a bad image in one does not fail the
      // parse.
      parsed.mask_b64_by_class[item.key()] = item.value().get<std::string>();
    }
  }

  RCLCPP_DEBUG(logger, "yolo_result parsed: %zu detection(s), %zu class mask(s)",
    parsed.detections.size(), parsed.mask_b64_by_class.size());
  return parsed;
}

ParsedYolo parseYoloResult(const std::string & text, const rclcpp::Logger & logger)
{
  // With an empty frame, mask sizes are checked only against their boxes and the fixed limits.
  return parseYoloResult(text, cv::Size(), logger);
}

// Works on the raw JSON before any validation, so entries of the wrong shape are skipped and add
// nothing instead of throwing as parseYoloResult does.
MaskDecodeEstimate estimateMaskDecoding(const nlohmann::json & result)
{
  MaskDecodeEstimate estimate;
  if (!result.is_object()) {
    return estimate;
  }
  const auto masks = result.find("instance_masks");
  if (masks != result.end() && masks->is_array()) {
    for (const nlohmann::json & entry : *masks) {
      // For an entry that is not an object, end() stands for "not found", so one comparison below
      // handles both cases.
      const auto text = entry.is_object() ? entry.find("mask_base64") : entry.end();
      if (text == entry.end()) {
        continue;
      }
      const std::vector<unsigned char> bytes = decodableMaskBytes(*text);
      // Only PNG data is counted, because decodeMask refuses other formats before decoding and
      // they cost no decode.
      if (encodedImageFormat(bytes) == ImageFormat::kPng) {
        const ImageDecodeEstimate mask = estimateImageDecode(bytes);
        estimate.instance_masks = addDecodeCost(estimate.instance_masks, mask.cost);
        estimate.instance_mask_pixels = addDecodeCost(estimate.instance_mask_pixels, mask.width * mask.height);
      }
    }
  }
  const auto class_masks = result.find("mask_b64_by_class");
  if (class_masks != result.end() && class_masks->is_object()) {
    for (const auto & item : class_masks->items()) {
      const std::vector<unsigned char> bytes = decodableMaskBytes(item.value());
      // Unlike instance masks, class masks are estimated without a PNG test and kept separately
      // per key instead of summed.
      if (!bytes.empty()) {
        estimate.class_masks[item.key()] = estimateImageDecode(bytes);
      }
    }
  }
  return estimate;
}

// Keeps detections in their order. An empty class set keeps none; it does not mean "all classes".
ParsedYolo filterParsedYolo(const ParsedYolo & parsed, const std::set<int32_t> & classes)
{
  ParsedYolo out = copyHeader(parsed);
  for (const auto & det : parsed.detections) {
    if (classes.count(det.class_id) > 0) {
      out.detections.push_back(det);
    }
  }
  return out;
}

// Greedy suppression: boxes are visited from the highest score down, and each is dropped if it
// overlaps an already kept box of its class too much. Masks play no part.
ParsedYolo sameClassBboxNms(const ParsedYolo & parsed, float iou_threshold, const rclcpp::Logger & logger)
{
  const std::size_t n = parsed.detections.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps input order among equal scores, so of two tied overlapping boxes the
  // earlier one survives.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return parsed.detections[a].score > parsed.detections[b].score;
    });
  std::vector<bool> keep(n, false);
  std::vector<std::size_t> kept;
  for (const std::size_t i : order) {
    const YoloDetection & cand = parsed.detections[i];
    bool suppressed = false;
    for (const std::size_t k : kept) {
      const YoloDetection & other = parsed.detections[k];
      // Only kept boxes suppress others. If A overlaps B and B overlaps C but A does not overlap
      // C, then A removes B and C stays. An overlap exactly at the threshold is not suppressed.
      if (other.class_id == cand.class_id && boxIou(other.bbox, cand.bbox) > iou_threshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) {
      keep[i] = true;
      kept.push_back(i);
    }
  }
  ParsedYolo out = copyHeader(parsed);
  out.detections.reserve(kept.size());
  // Walks the input again so that the survivors come out in their original order, not by score.
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      out.detections.push_back(parsed.detections[i]);
    }
  }
  RCLCPP_DEBUG(logger, "same-class box suppression (iou > %.3f): %zu -> %zu detection(s)",
    static_cast<double>(iou_threshold), n, out.detections.size());
  return out;
}

std::vector<InstancePixelSet> buildInstancePixelSets(const ParsedYolo & parsed, const rclcpp::Logger & logger)
{
  // Without an image size, pixels beyond the right or bottom edge of the real image may be listed;
  // negative coordinates are still clipped.
  return buildSets(parsed, nullptr, logger);
}

std::vector<InstancePixelSet> buildInstancePixelSets(const ParsedYolo & parsed,
  const cv::Size & image_size, const rclcpp::Logger & logger)
{
  return buildSets(parsed, &image_size, logger);
}

// Gives the total number of pixels that buildInstancePixelSets would list for the same image size,
// without building the lists. Masks that do not decode count as zero, and their error is not
// logged.
std::size_t countInstancePixels(const ParsedYolo & parsed, const cv::Size & image_size)
{
  std::size_t count = 0;
  for (const auto & det : parsed.detections) {
    std::string error;
    const cv::Mat mask = instanceMask(det, &error);
    const cv::Rect part = mask.empty() ? cv::Rect() : visibleMaskPart(det.bbox, mask.size(), &image_size);
    if (!part.empty()) {
      count += static_cast<std::size_t>(cv::countNonZero(mask(part)));
    }
  }
  return count;
}

}  // namespace yolo_mask_parser
}  // namespace orvane_base_utils

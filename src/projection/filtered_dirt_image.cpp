/*
 * Turns a list of filtered dirt items into two independent products. saveFilteredDirtImage reads
 * the colour image, draws an outline and label per usable item while collecting the item masks
 * into one image-sized union, then tints that union and writes the result. It is tolerant: an
 * unusable mask costs an item its tint, an unusable item is skipped, and whole-image problems it
 * detects are logged and returned as false. filteredDirtListToYolo is strict: it validates each
 * item through checkedRoiItem and throws at the first bad one, so its caller gets either a
 * complete detection object or none.
 */
#include "tarvic/projection/filtered_dirt_image.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "input/input_files.hpp"
#include "orvane_base_utils/atomic_file.hpp"
#include "orvane_base_utils/base64.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

const cv::Scalar kFilteredColour(0, 165, 255);  // orange, BGR

/// Grayscale image from a Base64 PNG/JPEG text; empty when there is nothing usable.
cv::Mat decodeMask(const nlohmann::json & value)
{
  if (!value.is_string()) {
    return {};
  }
  const std::vector<unsigned char> bytes = orvane_base_utils::decodeBase64(value.get_ref<const std::string &>());
  if (bytes.empty()) {
    return {};
  }
  try {
    // Only InputRejected is absorbed here; any other exception type from the decoder passes
    // through to the caller.
    return decodeInputImage(bytes, cv::IMREAD_GRAYSCALE, "contour_b64");
  } catch (const InputRejected &) {
    // A corrupt or oversized mask only costs this item its tint.
    return {};
  }
}

// The tail has to supply the closing bracket, which lets it continue with either a field name or a
// plain sentence: index 2 with "].class_id must be..." gives "filtered_dirt_list[2].class_id must
// be...".
std::string itemError(std::size_t index, const char * tail)
{
  return "filtered_dirt_list[" + std::to_string(index) + tail;
}

// Expects a value already known to be an integer. Unsigned values above INT64_MAX are pinned to
// INT64_MAX instead of wrapping to a negative number, so a huge size still looks too large to the
// range check in checkedRoiItem.
int64_t readJsonInteger(const nlohmann::json & value)
{
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return value.get<int64_t>();
}

/// Class id as a non-negative integer; false when it is not one.
bool readClassId(const nlohmann::json & value, uint64_t & out)
{
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading a large one as int64_t would make it look negative.
  if (value.is_number_unsigned()) {
    out = value.get<uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) {
      return false;
    }
    out = static_cast<uint64_t>(v);
    return true;
  }
  if (value.is_string()) {
    const std::string & text = value.get_ref<const std::string &>();
    if (text.empty()) {
      return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return false;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. UINT64_MAX ends in 5, so with v =
      // 1844674407370955161 a next digit of 5 is accepted and a 6 is refused.
      if (v > (UINT64_MAX - digit) / 10) {
        return false;
      }
      v = v * 10 + digit;
    }
    out = v;
    return true;
  }
  return false;
}

/// The item's image box, clamped into the image; none (with a warning) when it has no area.
std::optional<cv::Rect> itemBox(
  const DirtCloudMeta & meta, const cv::Mat & image, std::size_t index,
  const rclcpp::Logger & logger)
{
  const auto & b = meta.bbox_2d;
  // Rejected before clamping because NaN has no order and cannot be meaningfully turned into a
  // pixel index.
  if (!std::isfinite(b[0]) || !std::isfinite(b[1]) || !std::isfinite(b[2]) || !std::isfinite(b[3])) {
    RCLCPP_WARN(logger, "filtered-dirt image item skipped: invalid bbox index=%zu", index);
    return std::nullopt;
  }
  const int x1 = clampCoordinate(b[0], image.cols - 1);
  const int y1 = clampCoordinate(b[1], image.rows - 1);
  const int x2 = clampCoordinate(b[2], image.cols - 1);
  const int y2 = clampCoordinate(b[3], image.rows - 1);
  // After clamping, a box lying wholly beyond one edge has both corners on that edge, so this test
  // drops it along with reversed and zero-width boxes.
  if (x2 <= x1 || y2 <= y1) {
    RCLCPP_WARN(logger, "filtered-dirt image item skipped: invalid bbox index=%zu", index);
    return std::nullopt;
  }
  // Both corners belong to the box, hence the + 1: x1 = 10 and x2 = 19 give a width of 10. Since
  // the corners are at most cols - 1 and rows - 1, the rectangle stays valid as a region of the
  // image and of the union mask.
  return cv::Rect(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

/// Adds the item's mask inside its box to the union of masks: a box-sized ROI mask, else a
/// whole-image mask; an item without a usable one is drawn as its box only.
void addItemMask(
  const nlohmann::json & item, const cv::Rect & box, cv::Mat & union_mask, std::size_t index,
  const rclcpp::Logger & logger)
{
  // The presence of the key decides the mask kind, not whether it decodes. An item with an
  // undecodable roi_mask_base64 is drawn as a box only, even if it also carries mask_base64.
  const bool box_mask = item.is_object() && item.contains("roi_mask_base64");
  const char * key = box_mask ? "roi_mask_base64" : "mask_base64";
  cv::Mat mask;
  if (item.is_object() && item.contains(key)) {
    mask = decodeMask(item.at(key));
  }
  if (mask.empty()) {
    RCLCPP_WARN(logger, "filtered-dirt mask unavailable; drawing bbox only index=%zu", index);
    return;
  }
  // This is a view onto the union's own pixels, so writing to region updates union_mask without a
  // copy back.
  cv::Mat region = union_mask(box);
  if (box_mask) {
    if (mask.size() != box.size()) {
      // Nearest-neighbour scaling copies existing mask values, so no intermediate grey levels
      // appear along the mask edges. bitwise_or needs both operands to be the same size.
      cv::resize(mask, mask, box.size(), 0, 0, cv::INTER_NEAREST);
    }
    cv::bitwise_or(region, mask, region);
  } else {
    if (mask.size() != union_mask.size()) {
      cv::resize(mask, mask, union_mask.size(), 0, 0, cv::INTER_NEAREST);
    }
    // A whole-image mask is cut to the box first, so mask pixels outside this item's box never
    // reach the union.
    cv::bitwise_or(region, mask(box), region);
  }
}

void drawItemLabel(cv::Mat & image, const cv::Rect & box, const DirtCloudMeta & meta)
{
  const cv::Point top_left = box.tl();
  // cv::rectangle takes both corner points as part of the outline, so the + 1 added in itemBox is
  // taken off again.
  const cv::Point bottom_right(box.x + box.width - 1, box.y + box.height - 1);
  cv::rectangle(image, top_left, bottom_right, kFilteredColour, 3, cv::LINE_8);
  const std::string label =
    "FILTERED " + meta.stain_id + " x" + std::to_string(meta.lifetime_match_count);
  // The text baseline sits 6 pixels above the box but never higher than row 20, so a label near
  // the top edge stays readable: a box at y = 5 gets its label at y = 20 rather than -1.
  cv::putText(image, label, cv::Point(box.x, std::max(box.y - 6, 20)), cv::FONT_HERSHEY_SIMPLEX,
    0.55, kFilteredColour, 2, cv::LINE_AA);
}

/// Draws every item the history update gave a stain; gives how many were drawn.
int drawFilteredItems(
  cv::Mat & image, cv::Mat & union_mask, const nlohmann::json & items,
  const std::vector<DirtCloudMeta> & metas, const rclcpp::Logger & logger)
{
  int drawn = 0;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const DirtCloudMeta & meta = metas[i];
    // Index i addresses the same item in metas and items, so skipping must not shift either list.
    // The loop relies on saveFilteredDirtImage having checked that both have the same length.
    if (meta.stain_id.empty() || meta.lifetime_match_count < 1) {
      RCLCPP_WARN(logger, "filtered-dirt image item skipped: missing history result index=%zu", i);
      continue;
    }
    const std::optional<cv::Rect> box = itemBox(meta, image, i, logger);
    if (!box) {
      continue;
    }
    addItemMask(items[i], *box, union_mask, i, logger);
    drawItemLabel(image, *box, meta);
    ++drawn;
  }
  return drawn;
}

// Blends 40 % of the marking colour into masked pixels. A grey (100, 100, 100) becomes (60, 126,
// 162) in BGR, while an unmasked pixel is mixed with its own copy and keeps its value. Working on
// the union means overlapping masks are tinted once, not darkened per item.
void tintMasks(cv::Mat & image, const cv::Mat & union_mask)
{
  if (cv::countNonZero(union_mask) > 0) {
    cv::Mat tinted = image.clone();
    // Any nonzero mask value counts as covered, so masks storing 1 and masks storing 255 behave
    // alike.
    tinted.setTo(kFilteredColour, union_mask > 0);
    cv::addWeighted(tinted, 0.4, image, 0.6, 0.0, image);
  }
}

bool writeFilteredImage(
  const fs::path & output_path, const cv::Mat & image, const rclcpp::Logger & logger)
{
  const fs::path parent = output_path.parent_path();
  // A bare file name has an empty parent, which leaves no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, so it can be logged
    // and returned as false. A directory that already exists is not an error.
    fs::create_directories(parent, ec);
    if (ec) {
      const std::string detail = " (" + ec.message() + ")";
      RCLCPP_WARN(logger, "filtered-dirt image write failed: %s%s", output_path.string().c_str(),
        detail.c_str());
      return false;
    }
  }
  const orvane_base_utils::FileWriteResult written =
    orvane_base_utils::writeImageAtomically(output_path.string(), image, orvane_base_utils::FileSync::kCached);
  if (!written) {
    RCLCPP_WARN(logger, "filtered-dirt image write failed: %s (%s)", output_path.string().c_str(),
      written.error.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns true only once the image has been written. Tinting comes after all drawing because it
// needs the finished union; outlines of the same colour are unchanged by the blend.
bool saveFilteredDirtImage(
  const fs::path & color_path,
  const fs::path & output_path,
  const nlohmann::json & items,
  const std::vector<DirtCloudMeta> & metas,
  const rclcpp::Logger & logger)
{
  if (color_path.empty() || output_path.empty()) {
    RCLCPP_WARN(logger,
      "filtered-dirt image skipped: color_path is empty — pass color_path in the "
      "/spot_stain_history_update request to enable this image");
    return false;
  }
  // The equal-length check is what makes items[i] valid in drawFilteredItems, since const indexing
  // of a JSON array is not bounds-checked.
  if (!items.is_array() || items.empty() || items.size() != metas.size()) {
    RCLCPP_WARN(logger, "filtered-dirt image skipped: list/meta size mismatch list=%zu metas=%zu",
      items.is_array() ? items.size() : static_cast<std::size_t>(0), metas.size());
    return false;
  }
  cv::Mat image = readInputImageOrEmpty(color_path.string(), cv::IMREAD_COLOR);
  if (image.empty()) {
    RCLCPP_WARN(logger, "filtered-dirt image skipped: failed to read RGB image %s",
      color_path.string().c_str());
    return false;
  }
  // Must match the image in size, because item boxes are clamped to the image and then used to
  // index this mask.
  cv::Mat union_mask = cv::Mat::zeros(image.size(), CV_8UC1);
  const int drawn = drawFilteredItems(image, union_mask, items, metas, logger);
  // With nothing drawn, no file is written; each skipped item has already logged its reason.
  if (drawn == 0) {
    return false;
  }
  tintMasks(image, union_mask);
  if (!writeFilteredImage(output_path, image, logger)) {
    return false;
  }
  RCLCPP_INFO(logger, "filtered-dirt image saved: source=%s output=%s boxes=%d",
    color_path.string().c_str(), output_path.string().c_str(), drawn);
  return true;
}

namespace
{

/// The fields of one filtered-dirt item that become a YOLO detection, checked.
struct RoiItem
{
  uint64_t class_id = 0;
  int64_t roi_width = 0;
  int64_t roi_height = 0;
};

/// The four finite bbox_2d corners of an item; throws naming the item otherwise.
std::array<double, 4> itemCorners(const nlohmann::json & bbox, std::size_t i)
{
  std::array<double, 4> corners{};
  for (std::size_t k = 0; k < 4; ++k) {
    // A non-number becomes NaN so that the single check below rejects wrong types and non-finite
    // values together. The caller must already have established that bbox is an array of four.
    const double v = bbox[k].is_number() ? bbox[k].get<double>() : std::nan("");
    if (!std::isfinite(v) || std::abs(v) > static_cast<double>(FLT_MAX)) {
      throw std::runtime_error(itemError(i, "].bbox_2d must contain finite coordinates"));
    }
    corners[k] = v;
  }
  return corners;
}

/// The ROI mask must cover exactly the box, its corners truncated toward zero; a corner outside
/// the int range cannot describe a mask of int size.
void checkRoiMatchesBox(const std::array<double, 4> & corners, const RoiItem & roi, std::size_t i)
{
  std::array<int64_t, 4> box{};
  for (std::size_t k = 0; k < 4; ++k) {
    // Truncation drops the fraction before subtracting: corners 10.9, 20.2, 50.7, 60.1 become 10,
    // 20, 50, 60 and require a 40 by 40 mask.
    const double t = std::trunc(corners[k]);
    // The range is tested while the value is still a double, because converting an out-of-range
    // double to an integer is undefined.
    if (t < static_cast<double>(INT32_MIN) || t > static_cast<double>(INT32_MAX)) {
      throw std::runtime_error(itemError(i, "] ROI mask dimensions do not match bbox_2d"));
    }
    box[k] = static_cast<int64_t>(t);
  }
  // The differences are taken in 64 bits, since two int corners of opposite sign can lie further
  // apart than an int can hold.
  if (box[2] <= box[0] || box[3] <= box[1] || box[2] - box[0] != roi.roi_width ||
    box[3] - box[1] != roi.roi_height)
  {
    throw std::runtime_error(itemError(i, "] ROI mask dimensions do not match bbox_2d"));
  }
}

// Validates in stages: shape, corners, class id, sizes, then sizes against corners. Each stage
// relies on the earlier ones, and the first failure decides which message is thrown.
RoiItem checkedRoiItem(const nlohmann::json & item, std::size_t i)
{
  // The short-circuit order matters: contains guards each item[...] lookup, because const access
  // to a missing key is not valid. Sizes must be JSON integers, so 40.0 is refused.
  const bool shaped = item.is_object() &&
    item.contains("bbox_2d") && item["bbox_2d"].is_array() && item["bbox_2d"].size() == 4 &&
    item.contains("class_id") &&
    item.contains("roi_mask_base64") && item["roi_mask_base64"].is_string() &&
    item.contains("roi_width") && item["roi_width"].is_number_integer() &&
    item.contains("roi_height") && item["roi_height"].is_number_integer();
  if (!shaped) {
    throw std::runtime_error(itemError(i,
      "] requires class_id, bbox_2d[4], roi_mask_base64, roi_width and roi_height"));
  }
  const std::array<double, 4> corners = itemCorners(item["bbox_2d"], i);
  RoiItem roi;
  if (!readClassId(item["class_id"], roi.class_id)) {
    throw std::runtime_error(itemError(i, "].class_id must be a non-negative integer"));
  }
  if (roi.class_id > static_cast<uint64_t>(INT32_MAX)) {
    throw std::runtime_error(itemError(i, "].class_id exceeds the supported integer range"));
  }
  roi.roi_width = readJsonInteger(item["roi_width"]);
  roi.roi_height = readJsonInteger(item["roi_height"]);
  if (item["roi_mask_base64"].get_ref<const std::string &>().empty() || roi.roi_width < 1 ||
    roi.roi_height < 1 || roi.roi_width > INT32_MAX || roi.roi_height > INT32_MAX)
  {
    throw std::runtime_error(itemError(i, "] has invalid ROI mask fields"));
  }
  checkRoiMatchesBox(corners, roi, i);
  return roi;
}

}  // namespace

// Builds parallel lists in which position i describes items[i] throughout. An empty array is
// accepted and gives empty lists with success set; a bad item throws before anything is returned.
nlohmann::json filteredDirtListToYolo(const nlohmann::json & items)
{
  if (!items.is_array()) {
    throw std::runtime_error("filtered_dirt_list must be an array");
  }
  nlohmann::json result = nlohmann::json::object();
  result["success"] = true;
  result["message"] = "stain history update";
  nlohmann::json bboxes = nlohmann::json::array();
  nlohmann::json confs = nlohmann::json::array();
  nlohmann::json classes = nlohmann::json::array();
  nlohmann::json areas = nlohmann::json::array();
  nlohmann::json masks = nlohmann::json::array();

  for (std::size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json & item = items[i];
    const RoiItem roi = checkedRoiItem(item, i);
    bboxes.push_back(item["bbox_2d"]);
    confs.push_back(1.0);
    classes.push_back(static_cast<int64_t>(roi.class_id));
    // This is the area of the ROI rectangle, not a count of mask pixels. Both factors are at most
    // INT32_MAX, so the product fits in int64_t.
    areas.push_back(roi.roi_width * roi.roi_height);
    nlohmann::json mask = nlohmann::json::object();
    mask["height"] = roi.roi_height;
    mask["input_index"] = static_cast<uint64_t>(i);
    // The Base64 text is passed on undecoded; only its being a non-empty string has been checked.
    mask["mask_base64"] = item["roi_mask_base64"];
    mask["width"] = roi.roi_width;
    masks.push_back(std::move(mask));
  }
  result["area_list"] = std::move(areas);
  result["bbox_xyxy_list"] = std::move(bboxes);
  result["cls_list"] = std::move(classes);
  result["conf_list"] = std::move(confs);
  result["instance_masks"] = std::move(masks);
  return result;
}

}  // namespace tarvic_ns

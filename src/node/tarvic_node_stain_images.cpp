// Stain review images of "/tarvic_dirt_yolo": old stains and unmatched stains per body part.
#include <algorithm>
#include <functional>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "input/input_files.hpp"
#include "stain_image_selection.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

/// What differs between the two review images.
struct StainImageStyle
{
  /// "old-stain" or "unmatched-stain": the start of every log line.
  const char * name;
  /// Box, label and tint colour (blue, green, red).
  cv::Scalar color;
  /// Draw only the records with `is_old_stain`.
  bool old_stains_only;
  // A function rather than a fixed text, because the label depends on the fields of each record.
  std::function<std::string(const DirtCloudMeta &)> label;
};

const StainImageStyle & oldStainStyle()
{
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. The label is "OLD 17" for stain id "17" and plain "OLD" for an empty id.
  static const StainImageStyle style{"old-stain", cv::Scalar(0, 0, 255), true,
    [](const DirtCloudMeta & meta) { return meta.stain_id.empty() ? std::string("OLD") : "OLD " + meta.stain_id; }};
  return style;
}

const StainImageStyle & unmatchedStainStyle()
{
  static const StainImageStyle style{"unmatched-stain", cv::Scalar(255, 128, 0), false,
    [](const DirtCloudMeta & meta) {
      // An empty reason is shown as NO_HIST: class "spill" without a reason gives "UNMATCHED spill
      // [NO_HIST]".
      return "UNMATCHED " + meta.cls_str + " [" + (meta.no_match_reason.empty() ? "NO_HIST" : meta.no_match_reason) +
             "]";
    }};
  return style;
}

/// A box corner on the image: clamped in floating point to [0, last] before it becomes an int, so
/// that no request value can overflow the conversion; inside that range it truncates toward zero.
int clampToPixel(float value, int last)
{
  // Written as a negated >= so that NaN, which fails every ordered comparison, lands here together
  // with the negative values. With last = 639, -2 gives 0, 3.9 gives 3 and 1e12 gives 639.
  if (!(value >= 0.0F)) {
    return 0;
  }
  if (value >= static_cast<float>(last)) {
    return last;
  }
  return static_cast<int>(value);
}

/// Draws the boxes, labels and tint; returns the number of boxes drawn.
int drawStainBoxes(const StainImageStyle & style, cv::Mat & image, const std::vector<DirtCloudMeta> & metas,
  DirtYoloCaseImages & images)
{
  // Gathers the mask pixels of all boxes before any tinting, so a pixel covered by several boxes
  // is tinted once and not darker each time.
  cv::Mat overlay = cv::Mat::zeros(image.size(), CV_8UC1);
  int boxes = 0;
  for (const DirtCloudMeta & meta : metas) {
    if (style.old_stains_only && !meta.is_old_stain) {
      continue;
    }
    const int x1 = clampToPixel(meta.bbox_2d[0], image.cols - 1);
    const int y1 = clampToPixel(meta.bbox_2d[1], image.rows - 1);
    const int x2 = clampToPixel(meta.bbox_2d[2], image.cols - 1);
    const int y2 = clampToPixel(meta.bbox_2d[3], image.rows - 1);
    // Clamping folds a box that lies outside the image onto its edge: in a 640 pixel wide image, x
    // from 700 to 800 becomes 639 to 639 and is dropped here. Reversed corners are dropped too.
    if (!(x1 < x2 && y1 < y2)) {
      continue;
    }
    const cv::Mat & mask = images.classMask(meta.cls_str);
    if (!mask.empty()) {
      // Both corners count as part of the box, hence the + 1: x from 10 to 20 is 11 pixels wide.
      // As x2 and y2 are at most the last pixel, the box stays inside the overlay. The mask must
      // cover the same area, or taking the region throws.
      const cv::Rect box(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
      // A view into the overlay, not a copy, so the OR below writes to the overlay itself.
      cv::Mat target = overlay(box);
      cv::bitwise_or(target, mask(box), target);
    }
    cv::rectangle(image, cv::Point(x1, y1), cv::Point(x2, y2), style.color, 3, cv::LINE_8);
    // The text sits 5 pixels above the box, but its baseline never goes above row 18, so that it
    // stays readable at the top edge: y1 = 10 gives 18, y1 = 100 gives 95.
    cv::putText(image, style.label(meta), cv::Point(x1, std::max(y1 - 5, 18)), cv::FONT_HERSHEY_SIMPLEX, 0.55,
      style.color, 2, cv::LINE_AA);
    ++boxes;
  }
  if (cv::countNonZero(overlay) > 0) {
    // Only masked pixels differ between the two images, so blending leaves the rest as they are.
    // In a masked pixel a channel of 100 under a colour value of 255 becomes 0.4 * 255 + 0.6 * 100
    // = 162.
    cv::Mat tinted = image.clone();
    tinted.setTo(style.color, overlay);
    cv::addWeighted(tinted, 0.4, image, 0.6, 0.0, image);
  }
  return boxes;
}

// Folder and write failures meet in one error text, and a non-empty text means failure. It is
// logged and returned as false, and no write is tried if the folder could not be made.
bool writeStainImage(const StainImageStyle & style, const cv::Mat & image, const fs::path & color_path,
  const fs::path & output, int boxes, const rclcpp::Logger & logger)
{
  std::string error;
  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) {
      error = ec.message();
    }
  }
  if (error.empty()) {
    try {
      error =
        orvane_base_utils::writeImageAtomically(output.string(), image, orvane_base_utils::FileSync::kCached).error;
    } catch (const cv::Exception & e) {
      error = e.err;
    }
  }
  if (!error.empty()) {
    RCLCPP_WARN(logger, "%s image write failed: %s (%s)", style.name, output.c_str(), error.c_str());
    return false;
  }
  RCLCPP_INFO(logger, "%s image saved: source=%s output=%s boxes=%d", style.name, color_path.c_str(),
    output.c_str(), boxes);
  return true;
}

// Goes from cheap checks to costly ones: records, path, frame, then permission for the picture.
// Returns true only if a file was written; having no matching record is normal and is not logged.
bool saveStainImage(const StainImageStyle & style, DirtYoloCaseImages & images, const fs::path & output,
  const std::vector<DirtCloudMeta> & metas, const rclcpp::Logger & logger)
{
  const fs::path & color_path = images.colorPath();
  const bool any = style.old_stains_only ?
    std::any_of(metas.begin(), metas.end(), [](const DirtCloudMeta & meta) { return meta.is_old_stain; }) :
    !metas.empty();
  if (!any) {
    return false;
  }
  if (color_path.empty()) {
    RCLCPP_WARN(logger, "%s image skipped: RGB image path is empty", style.name);
    return false;
  }
  const cv::Mat & frame = images.colorFrame();
  if (frame.empty()) {
    RCLCPP_WARN(logger, "%s image skipped: failed to read RGB image %s", style.name, color_path.c_str());
    return false;
  }
  if (!images.takePicture(output.string(), logger)) {
    return false;
  }
  // Drawn on a copy: the call's other pictures use the frame as read.
  cv::Mat image = frame.clone();
  const int boxes = drawStainBoxes(style, image, metas, images);
  // Records may exist while none has a usable box. No file is written then, since it would only
  // repeat the plain frame.
  if (boxes == 0) {
    return false;
  }
  return writeStainImage(style, image, color_path, output, boxes, logger);
}

void removeStaleImage(const fs::path & path, const char * kind, const rclcpp::Logger & logger, bool report)
{
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a warning means that an existing image
  // could not be removed.
  fs::remove(path, ec);
  if (ec && report) {
    RCLCPP_WARN(logger, "failed to remove stale %s image %s: %s", kind, path.c_str(), ec.message().c_str());
  }
}

}  // namespace

bool saveOldStainImage(DirtYoloCaseImages & images, const fs::path & output, const std::vector<DirtCloudMeta> & metas,
  const rclcpp::Logger & logger)
{
  return saveStainImage(oldStainStyle(), images, output, metas, logger);
}

bool saveUnmatchedStainImage(DirtYoloCaseImages & images, const fs::path & output,
  const std::vector<DirtCloudMeta> & metas, const rclcpp::Logger & logger)
{
  return saveStainImage(unmatchedStainStyle(), images, output, metas, logger);
}

bool saveOldStainImage(const fs::path & color_path, const fs::path & output, const std::vector<DirtCloudMeta> & metas,
  const std::map<std::string, std::string> & class_masks, const rclcpp::Logger & logger)
{
  // Wraps the path and masks for this one call. The masks must be set before drawing, which asks
  // for them by class name.
  DirtYoloCaseImages images(color_path);
  images.useClassMasks(class_masks);
  return saveOldStainImage(images, output, metas, logger);
}

bool saveUnmatchedStainImage(const fs::path & color_path, const fs::path & output,
  const std::vector<DirtCloudMeta> & metas, const std::map<std::string, std::string> & class_masks,
  const rclcpp::Logger & logger)
{
  DirtYoloCaseImages images(color_path);
  images.useClassMasks(class_masks);
  return saveUnmatchedStainImage(images, output, metas, logger);
}

fs::path stainImagePath(const fs::path & color_path, const std::string & case_stamp, const std::string & stain_key,
  const std::string & kind)
{
  // An empty result means that no image can be placed, and writeImages skips such keys. Otherwise
  // "/d/rgb.png" with stamp "c1" and kind "matched" gives a file in "/d" that starts with "c1_"
  // and ends with "_matched_stain.png".
  if (color_path.empty()) {
    return fs::path();
  }
  return color_path.parent_path() / (case_stamp + "_" + sanitizeNameToken(stain_key) + "_" + kind + "_stain.png");
}

void removeCaseLevelStainImages(const fs::path & color_path, const std::string & case_stamp,
  const rclcpp::Logger & logger)
{
  const fs::path directory = color_path.parent_path();
  removeStaleImage(directory / (case_stamp + "_matched_stain.png"), "matched-stain", logger, true);
  removeStaleImage(directory / (case_stamp + "_unmatched_stain.png"), "unmatched-stain", logger, false);
}

void StainImageSelection::select(const std::string & stain_key, const std::vector<DirtCloudMeta> & metas,
  const std::set<std::string> & reason_filter)
{
  // The key is noted even if none of its records is selected, so that writeImages still clears its
  // old images. Only the first call for a key fills in records; later ones return below.
  keys_.insert(stain_key);
  if (!filled_keys_.insert(stain_key).second) {
    return;
  }
  const auto reason_selected = [&reason_filter](const std::string & reason) {
      // Filter entries are prefixes: "NO_" selects "NO_HIST", but a reason shorter than the prefix
      // does not match. An empty filter selects every reason.
      return reason_filter.empty() || std::any_of(reason_filter.begin(), reason_filter.end(),
               [&reason](const std::string & prefix) { return reason.compare(0, prefix.size(), prefix) == 0; });
    };
  for (const DirtCloudMeta & meta : metas) {
    // Old stains are taken whatever their reason. Other records need a 3D centre and a selected
    // reason, or they appear in neither image.
    if (meta.is_old_stain) {
      old_stains_[stain_key].push_back(meta);
    } else if (meta.has_center_3d && reason_selected(meta.no_match_reason)) {
      unmatched_[stain_key].push_back(meta);
    }
  }
}

void StainImageSelection::writeImages(DirtYoloCaseImages & images, const std::string & case_stamp,
  const rclcpp::Logger & logger) const
{
  const fs::path & color_path = images.colorPath();
  for (const std::string & key : keys_) {
    const fs::path matched_path = stainImagePath(color_path, case_stamp, key, "matched");
    const fs::path unmatched_path = stainImagePath(color_path, case_stamp, key, "unmatched");
    if (matched_path.empty() || unmatched_path.empty()) {
      continue;
    }
    // Both images go before anything is drawn, so a key that now has no stains, or whose drawing
    // fails, does not keep a picture from an earlier run.
    removeStaleImage(matched_path, "matched-stain", logger, true);
    removeStaleImage(unmatched_path, "unmatched-stain", logger, true);
    const auto old_stains = old_stains_.find(key);
    if (old_stains != old_stains_.end() && !old_stains->second.empty()) {
      saveOldStainImage(images, matched_path, old_stains->second, logger);
    }
    const auto unmatched = unmatched_.find(key);
    if (unmatched != unmatched_.end() && !unmatched->second.empty()) {
      saveUnmatchedStainImage(images, unmatched_path, unmatched->second, logger);
    }
  }
}

}  // namespace tarvic_ns

// Synthetic depth/colour images and YOLO segmentation results for tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace tarvic_test
{

/// CV_16UC1 depth image (millimetres) with every pixel `depth_of(col, row)`.
cv::Mat makeDepthImage(int width, int height, const std::function<uint16_t(int, int)> & depth_of);

/// Depth of a plane z = distance (camera frame, metres) seen head-on: every pixel distance*1000 mm.
cv::Mat makeFlatDepthImage(int width, int height, uint16_t depth_mm);

/// Writes a 16-bit depth PNG or an 8-bit colour/gray PNG; throws std::runtime_error on failure.
void writePng(const std::string & path, const cv::Mat & image);

/// `image` as PNG bytes whose header (with a valid checksum) announces `width` x `height` pixels
/// instead: what a hostile caller sends to make a decoder allocate a huge frame from a small file.
std::vector<unsigned char> pngAnnouncing(const cv::Mat & image, uint32_t width, uint32_t height);

/// A grey progressive JPEG whose frame header announces `width` x `height` pixels, with `scans` DC
/// scans of `scan_data` entropy-coded bytes each (none by default). A decoder walks every block of
/// the frame once per scan however few bytes the scan holds.
std::vector<unsigned char> progressiveJpeg(uint16_t width, uint16_t height, std::size_t scans,
  const std::vector<unsigned char> & scan_data = {});

/// What a hostile caller sends to make a decoder work for seconds: progressiveJpeg of 4096x4096
/// pixels and 5000 scans in 50 KB.
std::vector<unsigned char> jpegScanBomb();

/// `jpeg` with `stray` inserted before every marker from its second segment up to and including its
/// first start-of-scan: bytes between segments, which a decoder passes over with a warning. (The
/// first segment stays right after the start-of-image marker: the three bytes FF D8 FF are how a
/// reader tells a JPEG.)
std::vector<unsigned char> withStrayBytesBetweenSegments(const std::vector<unsigned char> & jpeg,
  const std::vector<unsigned char> & stray);

/// Writes `bytes` to `path`; throws std::runtime_error on failure.
void writeBytes(const std::string & path, const std::vector<unsigned char> & bytes);

/// Makes a named pipe at `path` that nobody writes to; throws std::runtime_error on failure.
void makeFifo(const std::string & path);

/// A BGR colour image of one colour.
cv::Mat makeColorImage(int width, int height, const cv::Scalar & bgr = cv::Scalar(40, 80, 120));

/// Base64 PNG of `mask` (any depth and channels PNG takes; a YOLO mask is 8-bit, one channel).
std::string encodeMaskPng(const cv::Mat & mask);

/// A filled mask of the given size (all 255) or an ellipse inscribed in it.
cv::Mat makeFullMask(int width, int height);
cv::Mat makeEllipseMask(int width, int height);

/// Builds the YOLO result text the services receive under "yolo_result".
class YoloResultBuilder
{
public:
  /// Adds a detection; with a non-empty `mask` (the box's size) an instance mask is added too.
  YoloResultBuilder & add(const std::array<double, 4> & bbox_xyxy, double conf, int cls,
    const cv::Mat & mask = cv::Mat());
  /// Adds a detection whose mask is the whole box.
  YoloResultBuilder & addFilled(const std::array<int, 4> & bbox_xyxy, double conf, int cls);
  YoloResultBuilder & classMask(const std::string & key, const cv::Mat & mask);

  nlohmann::json json() const;
  std::string text() const { return json().dump(); }

private:
  nlohmann::json bboxes_ = nlohmann::json::array();
  nlohmann::json confs_ = nlohmann::json::array();
  nlohmann::json classes_ = nlohmann::json::array();
  nlohmann::json areas_ = nlohmann::json::array();
  nlohmann::json masks_ = nlohmann::json::array();
  nlohmann::json class_masks_ = nlohmann::json::object();
};

/// `result` (a YOLO result object) with the box and instance mask of its first detection widened
/// to `side` x `side` pixels from the image's corner, the mask's pixels where they were: the same
/// dirt, in a mask far larger than the frame.
nlohmann::json withWidenedFirstInstanceMask(nlohmann::json result, int side);

/// {"translation": t, "rotation": [w, x, y, z], "format": "wxyz"}.
nlohmann::json makeTransformJson(const std::array<double, 3> & translation,
  const std::array<double, 4> & rotation_wxyz);
/// The identity transform.
nlohmann::json identityTransformJson();

}  // namespace tarvic_test

// Synthetic inputs of the dirt projection: YOLO result texts with instance masks, depth images,
// transforms and a pinhole camera.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "orvane_base_utils/camera_model.hpp"

namespace tarvic_test
{

/// Base64 text of the PNG encoding of `image`.
std::string pngBase64(const cv::Mat & image);

struct YoloInstanceSpec
{
  /// x1, y1, x2, y2 with x2/y2 exclusive; the mask has the box's size.
  std::array<float, 4> bbox{};
  int32_t class_id = 0;
  float score = 0.9F;
  /// CV_8UC1 of (x2 - x1) x (y2 - y1); empty for a detection without a mask.
  cv::Mat mask;
};

/// A filled (255) box mask of the spec's box size.
cv::Mat fullBoxMask(const std::array<float, 4> & bbox);

/// The YOLO result as JSON (and as text) for the given detections, in order.
nlohmann::json makeYoloResult(const std::vector<YoloInstanceSpec> & detections,
  const nlohmann::json & mask_b64_by_class = nlohmann::json());
std::string makeYoloResultText(const std::vector<YoloInstanceSpec> & detections,
  const nlohmann::json & mask_b64_by_class = nlohmann::json());

/// {"translation": [0,0,0], "rotation": [1,0,0,0], "format": "wxyz"}
nlohmann::json identityTransformJson();

/// Pinhole camera with the given intrinsics (K filled as well).
orvane_base_utils::CameraModel makeTestCamera(
  double fx, double fy, double cx, double cy, uint32_t width, uint32_t height);

/// CV_16UC1 depth image of constant depth (mm).
cv::Mat makeDepthImage(int width, int height, uint16_t depth_mm);

/// Writes a 16-bit PNG; throws std::runtime_error when it cannot.
void writeDepthPng(const std::string & path, const cv::Mat & depth);

}  // namespace tarvic_test

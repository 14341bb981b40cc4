// Inputs of the dirt projection tests: detections given as detections, and a pinhole camera. Built on
// the YOLO and image fixtures of yolo_fixtures.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "orvane_base_utils/camera_model.hpp"
#include "support/yolo_fixtures.hpp"

namespace tarvic_test
{

struct TestDetection
{
  /// x1, y1, x2, y2 with x2/y2 exclusive; the mask has the box's size.
  std::array<float, 4> bbox{};
  int32_t class_id = 0;
  float score = 0.9F;
  /// CV_8UC1 of (x2 - x1) x (y2 - y1); empty for a detection without a mask.
  cv::Mat mask;
};

/// A filled (255) mask of the box's size.
cv::Mat fullBoxMask(const std::array<float, 4> & bbox);

/// The YOLO result text of the given detections, in order.
std::string makeYoloResultText(const std::vector<TestDetection> & detections);

/// Pinhole camera with the given intrinsics (K and P filled as well).
orvane_base_utils::CameraModel makeTestCamera(
  double fx, double fy, double cx, double cy, uint32_t width, uint32_t height);

}  // namespace tarvic_test

// Pinhole camera model of the depth camera.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sensor_msgs/msg/camera_info.hpp>

namespace orvane_base_utils
{

struct CameraRegionOfInterest
{
  uint32_t x_offset = 0;
  uint32_t y_offset = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  bool do_rectify = false;
};

/// Every number 0 and every string empty after default construction.
struct CameraModel
{
  uint32_t width = 0;
  uint32_t height = 0;
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  std::string frame_id;
  std::string distortion_model;
  std::vector<double> d;
  std::array<double, 9> k{};
  std::array<double, 9> r{};
  std::array<double, 12> p{};
  uint32_t binning_x = 0;
  uint32_t binning_y = 0;
  CameraRegionOfInterest roi;
  /// 0 after default construction; 1 once filled from a message or a configuration object.
  int32_t status = 0;
};

/// Fills every field from the message; fx, fy, cx, cy come from K (k[0], k[4], k[2], k[5]).
CameraModel cameraModelFromCameraInfo(const sensor_msgs::msg::CameraInfo & info);

/// Whether pixels can be projected with the model: fx and fy above 0, and fx, fy, cx and cy
/// finite (an infinite focal length or principal point would put every point at infinity or
/// NaN). Nothing else about the model (its size, distortion, names) takes part.
bool cameraModelUsable(const CameraModel & model);

}  // namespace orvane_base_utils

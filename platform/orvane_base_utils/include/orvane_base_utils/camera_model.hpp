// Pinhole camera model of the depth camera.
#pragma once

#include <array>
#include <cstddef>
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

/// Largest focal length, in pixels, a camera model may state: far above any real lens (a
/// 4096-pixel-wide sensor behind it would see a field of about 2 degrees), and far below the
/// values that put every pixel on the optical axis.
constexpr double kMaxFocalLengthPx = 1e5;

/// Most distortion coefficients a model may carry (OpenCV's largest model has 14) and the longest
/// distortion model name ("plumb_bob", "rational_polynomial", "equidistant"): the node echoes
/// both in replies.
constexpr std::size_t kMaxDistortionCoefficients = 14;
constexpr std::size_t kMaxDistortionModelBytes = 64;

/// Why the model cannot be projected with, empty when it can. Its intrinsics must be plausible:
/// width and height at most kMaxImageSide (image_header.hpp); fx and fy finite, above 0 and at most
/// kMaxFocalLengthPx; cx finite and within [-width, 2 * width], cy within [-height, 2 * height],
/// a size of 0 (not stated) counting as kMaxImageSide; at most kMaxDistortionCoefficients
/// coefficients and a distortion model name of at most kMaxDistortionModelBytes. The text names
/// the value, e.g. "fx=1e+308 is not a focal length in (0, 100000] px".
std::string cameraModelRefusal(const CameraModel & model);

}  // namespace orvane_base_utils

#include "orvane_base_utils/camera_model.hpp"

#include <cmath>
#include <sstream>

#include "orvane_base_utils/image_header.hpp"

namespace orvane_base_utils
{

namespace
{

std::string numberText(double value)
{
  std::ostringstream text;
  text << value;
  return text.str();
}

/// Why the focal length `name`=`value` is implausible, empty when it is not.
std::string focalLengthRefusal(const char * name, double value)
{
  if (std::isfinite(value) && value > 0.0 && value <= kMaxFocalLengthPx) {
    return std::string();
  }
  return std::string(name) + "=" + numberText(value) + " is not a focal length in (0, " +
    numberText(kMaxFocalLengthPx) + "] px";
}

/// Why the principal point coordinate `name`=`value` is implausible for an image `side` pixels
/// wide (or tall; 0: not stated), empty when it is not.
std::string principalPointRefusal(const char * name, double value, uint32_t side)
{
  const double extent = side > 0 ? static_cast<double>(side) : static_cast<double>(kMaxImageSide);
  if (std::isfinite(value) && value >= -extent && value <= 2.0 * extent) {
    return std::string();
  }
  return std::string(name) + "=" + numberText(value) + " is outside [" + numberText(-extent) + ", " +
    numberText(2.0 * extent) + "] px";
}

}  // namespace

CameraModel cameraModelFromCameraInfo(const sensor_msgs::msg::CameraInfo & info)
{
  CameraModel model;
  model.width = info.width;
  model.height = info.height;
  model.frame_id = info.header.frame_id;
  model.distortion_model = info.distortion_model;
  model.d = info.d;
  for (std::size_t i = 0; i < model.k.size(); ++i) {
    model.k[i] = info.k[i];
  }
  for (std::size_t i = 0; i < model.r.size(); ++i) {
    model.r[i] = info.r[i];
  }
  for (std::size_t i = 0; i < model.p.size(); ++i) {
    model.p[i] = info.p[i];
  }
  model.fx = info.k[0];
  model.fy = info.k[4];
  model.cx = info.k[2];
  model.cy = info.k[5];
  model.binning_x = info.binning_x;
  model.binning_y = info.binning_y;
  model.roi.x_offset = info.roi.x_offset;
  model.roi.y_offset = info.roi.y_offset;
  model.roi.height = info.roi.height;
  model.roi.width = info.roi.width;
  model.roi.do_rectify = info.roi.do_rectify;
  model.status = 1;
  return model;
}

std::string cameraModelRefusal(const CameraModel & model)
{
  if (model.width > static_cast<uint32_t>(kMaxImageSide) || model.height > static_cast<uint32_t>(kMaxImageSide)) {
    const std::string side = std::to_string(kMaxImageSide);
    return "image size " + std::to_string(model.width) + "x" + std::to_string(model.height) + " is larger than " +
      side + "x" + side + " pixels";
  }
  std::string refusal = focalLengthRefusal("fx", model.fx);
  if (refusal.empty()) {
    refusal = focalLengthRefusal("fy", model.fy);
  }
  if (refusal.empty()) {
    refusal = principalPointRefusal("cx", model.cx, model.width);
  }
  if (refusal.empty()) {
    refusal = principalPointRefusal("cy", model.cy, model.height);
  }
  if (refusal.empty() && model.d.size() > kMaxDistortionCoefficients) {
    refusal = "d holds " + std::to_string(model.d.size()) + " coefficients, more than " +
      std::to_string(kMaxDistortionCoefficients);
  }
  if (refusal.empty() && model.distortion_model.size() > kMaxDistortionModelBytes) {
    refusal = "distortion_model is " + std::to_string(model.distortion_model.size()) + " bytes long, more than " +
      std::to_string(kMaxDistortionModelBytes);
  }
  return refusal;
}

}  // namespace orvane_base_utils

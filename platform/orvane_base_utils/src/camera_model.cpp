/*
 * Copies a ROS CameraInfo message into a camera model and tells whether a model's intrinsics are
 * usable. The conversion validates nothing, so a caller has to ask cameraModelUsable separately.
 */
#include "orvane_base_utils/camera_model.hpp"

#include <cmath>

namespace orvane_base_utils
{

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
  // K is a row-major 3x3 matrix: index 4 is row 1, column 1, and index 5 is row 1, column 2.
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

bool cameraModelUsable(const CameraModel & model)
{
  // NaN already fails the comparison with zero; isfinite is what rejects infinity. An all-zero K,
  // as from an uncalibrated camera, is refused too.
  return model.fx > 0.0 && model.fy > 0.0 && std::isfinite(model.fx) && std::isfinite(model.fy) &&
         std::isfinite(model.cx) && std::isfinite(model.cy);
}

}  // namespace orvane_base_utils

#include "support/projection_fixtures.hpp"

namespace tarvic_test
{

cv::Mat fullBoxMask(const std::array<float, 4> & bbox)
{
  const int w = static_cast<int>(bbox[2] - bbox[0]);
  const int h = static_cast<int>(bbox[3] - bbox[1]);
  return makeFullMask(w, h);
}

std::string makeYoloResultText(const std::vector<TestDetection> & detections)
{
  YoloResultBuilder builder;
  for (const TestDetection & d : detections) {
    builder.add({d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]}, d.score, d.class_id, d.mask);
  }
  return builder.text();
}

orvane_base_utils::CameraModel makeTestCamera(
  double fx, double fy, double cx, double cy, uint32_t width, uint32_t height)
{
  orvane_base_utils::CameraModel camera;
  camera.width = width;
  camera.height = height;
  camera.fx = fx;
  camera.fy = fy;
  camera.cx = cx;
  camera.cy = cy;
  camera.k = {fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0};
  camera.p = {fx, 0.0, cx, 0.0, 0.0, fy, cy, 0.0, 0.0, 0.0, 1.0, 0.0};
  camera.r = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  camera.distortion_model = "plumb_bob";
  camera.d = {0.0, 0.0, 0.0, 0.0, 0.0};
  camera.status = 1;
  return camera;
}

}  // namespace tarvic_test

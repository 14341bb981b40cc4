#include "projection_fixtures.hpp"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "orvane_base_utils/base64.hpp"

namespace tarvic_test
{

std::string pngBase64(const cv::Mat & image)
{
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", image, png)) {
    throw std::runtime_error("PNG encoding failed");
  }
  return orvane_base_utils::encodeBase64(png);
}

cv::Mat fullBoxMask(const std::array<float, 4> & bbox)
{
  const int w = static_cast<int>(bbox[2] - bbox[0]);
  const int h = static_cast<int>(bbox[3] - bbox[1]);
  return cv::Mat(h, w, CV_8UC1, cv::Scalar(255));
}

nlohmann::json makeYoloResult(const std::vector<YoloInstanceSpec> & detections,
  const nlohmann::json & mask_b64_by_class)
{
  nlohmann::json result = nlohmann::json::object();
  result["success"] = true;
  result["message"] = "ok";
  result["bbox_xyxy_list"] = nlohmann::json::array();
  result["conf_list"] = nlohmann::json::array();
  result["cls_list"] = nlohmann::json::array();
  result["area_list"] = nlohmann::json::array();
  result["instance_masks"] = nlohmann::json::array();
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const YoloInstanceSpec & d = detections[i];
    result["bbox_xyxy_list"].push_back({d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]});
    result["conf_list"].push_back(d.score);
    result["cls_list"].push_back(d.class_id);
    result["area_list"].push_back((d.bbox[2] - d.bbox[0]) * (d.bbox[3] - d.bbox[1]));
    if (!d.mask.empty()) {
      result["instance_masks"].push_back({{"input_index", i}, {"width", d.mask.cols},
        {"height", d.mask.rows}, {"mask_base64", pngBase64(d.mask)}});
    }
  }
  if (!mask_b64_by_class.is_null()) {
    result["mask_b64_by_class"] = mask_b64_by_class;
  }
  return result;
}

std::string makeYoloResultText(const std::vector<YoloInstanceSpec> & detections,
  const nlohmann::json & mask_b64_by_class)
{
  return makeYoloResult(detections, mask_b64_by_class).dump();
}

nlohmann::json identityTransformJson()
{
  return {{"translation", {0.0, 0.0, 0.0}}, {"rotation", {1.0, 0.0, 0.0, 0.0}}, {"format", "wxyz"}};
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

cv::Mat makeDepthImage(int width, int height, uint16_t depth_mm)
{
  return cv::Mat(height, width, CV_16UC1, cv::Scalar(depth_mm));
}

void writeDepthPng(const std::string & path, const cv::Mat & depth)
{
  if (!cv::imwrite(path, depth)) {
    throw std::runtime_error("cannot write depth image " + path);
  }
}

}  // namespace tarvic_test

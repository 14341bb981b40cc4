#include "support/large_images.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "support/jpeg_files.hpp"

namespace tarvic_test
{

cv::Mat smoothPicture(int width, int height)
{
  cv::Mat seed(6, 8, CV_8UC3);
  cv::RNG(5).fill(seed, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat picture;
  cv::resize(seed, picture, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
  return picture;
}

const std::vector<unsigned char> & lightFrame()
{
  constexpr int kSide = orvane_base_utils::kMaxImageSide;
  static const std::vector<unsigned char> bytes =
    encodeJpeg(smoothPicture(kSide, kSide), JpegCoding{orvane_base_utils::kMaxJpegScans});
  return bytes;
}

const std::string & largeRgbaMask()
{
  static const std::string base64 = [] {
      constexpr int kSide = orvane_base_utils::kMaxImageSide;
      cv::Mat mask = cv::Mat::zeros(kSide, kSide, CV_16UC4);
      cv::circle(mask, cv::Point(2000, 1500), 700, cv::Scalar::all(65535), cv::FILLED);
      std::vector<unsigned char> png;
      cv::imencode(".png", mask, png, {cv::IMWRITE_PNG_COMPRESSION, 9});
      return orvane_base_utils::encodeBase64(png);
    }();
  return base64;
}

nlohmann::json withClassMasks(nlohmann::json request, std::size_t count, const std::string & base64)
{
  for (std::size_t i = 0; i < count; ++i) {
    request["yolo_result"]["mask_b64_by_class"][std::to_string(i)] = base64;
  }
  return request;
}

}  // namespace tarvic_test

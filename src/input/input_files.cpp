#include "input/input_files.hpp"

#include <cstdint>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"
#include "input/request_text.hpp"

namespace tarvic_ns
{

std::string readInputFile(const std::string & path, std::size_t max_bytes, const std::string & what)
{
  try {
    return orvane_base_utils::readRegularFile(path, max_bytes);
  } catch (const std::runtime_error & e) {
    throw InputRejected(what + ": " + e.what());
  }
}

nlohmann::json readInputJsonFile(const std::string & path, const std::string & what)
{
  const std::string text = readInputFile(path, input_limits::kMaxRecordedFileBytes, what);
  try {
    return orvane_base_utils::parseJsonText(text);
  } catch (const nlohmann::json::exception & e) {
    throw InputRejected(what + ": cannot parse " + path + ": " + quoteInput(e.what()));
  }
}

namespace
{

/// InputRejected naming `what` unless imageSizeRefusal lets `bytes` be decoded.
void checkAnnouncedSize(const std::vector<unsigned char> & bytes, const std::string & what)
{
  const std::string refusal = orvane_base_utils::imageSizeRefusal(bytes);
  if (!refusal.empty()) {
    throw InputRejected(what + " " + refusal);
  }
}

}  // namespace

cv::Mat decodeInputImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what)
{
  checkAnnouncedSize(bytes, what);
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, flags);
  } catch (const cv::Exception & e) {
    throw InputRejected(what + " cannot be decoded: " + e.what());
  }
  if (image.empty()) {
    throw InputRejected(what + " cannot be decoded");
  }
  return image;
}

cv::Mat decodeInputDepthImage(const std::vector<unsigned char> & bytes, const std::string & what)
{
  const orvane_base_utils::DepthImageRefusal refusal = orvane_base_utils::depthImageRefusal(bytes);
  if (refusal.wrong_type) {
    throw DepthImageTypeRejected("深度图类型错误: " + what + " " + refusal.reason);
  }
  return decodeInputImage(bytes, cv::IMREAD_UNCHANGED, what);
}

void checkInputImageFile(const std::string & path, const std::string & what)
{
  const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, what);
  checkAnnouncedSize(std::vector<unsigned char>(content.begin(), content.end()), what + " " + path);
}

cv::Mat readInputImage(const std::string & path, int flags, const std::string & what)
{
  const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, what);
  const std::vector<unsigned char> bytes(content.begin(), content.end());
  return decodeInputImage(bytes, flags, what + " " + path);
}

cv::Mat decodeInputImageOrEmpty(const std::vector<unsigned char> & bytes, int flags)
{
  try {
    return decodeInputImage(bytes, flags, "image");
  } catch (const InputRejected &) {
    return cv::Mat();
  }
}

cv::Mat readInputImageOrEmpty(const std::string & path, int flags)
{
  try {
    return readInputImage(path, flags, "image");
  } catch (const InputRejected &) {
    return cv::Mat();
  }
}

uint64_t checkInputContour(const std::string & text, const std::string & what)
{
  if (text.size() > input_limits::kMaxContourBase64Chars) {
    throw InputRejected(what + " has " + std::to_string(text.size()) + " characters, more than the limit of " +
      std::to_string(input_limits::kMaxContourBase64Chars) + " (kMaxContourBase64Chars)");
  }
  if (text.empty()) {
    return 0;
  }
  const std::vector<unsigned char> bytes = orvane_base_utils::decodeBase64(text);
  checkAnnouncedSize(bytes, what);
  return orvane_base_utils::imageDecodeCost(bytes);
}

void checkDepthMatchesCamera(const cv::Mat & depth, uint32_t width, uint32_t height)
{
  if (width == 0 || height == 0) {
    return;
  }
  if (static_cast<uint32_t>(depth.cols) != width || static_cast<uint32_t>(depth.rows) != height) {
    throw DepthImageTypeRejected("深度图类型错误: depth image is " + std::to_string(depth.cols) + "x" +
      std::to_string(depth.rows) + " pixels, the camera model is " + std::to_string(width) + "x" +
      std::to_string(height));
  }
}

}  // namespace tarvic_ns

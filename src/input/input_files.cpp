#include "input/input_files.hpp"

#include <cstdint>

#include <opencv2/imgcodecs.hpp>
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

cv::Mat decodeInputImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what)
{
  uint64_t width = 0;
  uint64_t height = 0;
  if (!orvane_base_utils::announcedImageSize(bytes, width, height)) {
    throw InputRejected(what + " is not a PNG or JPEG image whose size its header states");
  }
  const auto limit = static_cast<uint64_t>(input_limits::kMaxImageSide);
  if (width > limit || height > limit) {
    throw InputRejected(what + " is " + std::to_string(width) + "x" + std::to_string(height) +
      " pixels, larger than " + std::to_string(limit) + "x" + std::to_string(limit));
  }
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

cv::Mat readInputImage(const std::string & path, int flags, const std::string & what)
{
  const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, what);
  const std::vector<unsigned char> bytes(content.begin(), content.end());
  return decodeInputImage(bytes, flags, what + " " + path);
}

}  // namespace tarvic_ns

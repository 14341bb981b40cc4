// The shared helpers that need more than the header's own includes.
#include "tarvic_common.hpp"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>

#include "input/input_files.hpp"

namespace tarvic_ns
{

std::vector<unsigned char> decodeBase64Bytes(const std::string & text)
{
  return orvane_base_utils::decodeBase64(text);
}

cv::Mat decodeInlineDepthImage(const std::string & base64)
{
  const std::vector<unsigned char> bytes = decodeBase64Bytes(base64);
  if (bytes.empty()) {
    throw std::runtime_error("depth_image_base64 decode returned empty bytes");
  }
  try {
    return decodeInputImage(bytes, cv::IMREAD_UNCHANGED, "inline depth image");
  } catch (const InputRejected & e) {
    throw InputRejected(std::string("depth_image_base64 imdecode failed: ") + e.what());
  }
}

}  // namespace tarvic_ns

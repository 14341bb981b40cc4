#include "replay_files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "tarvic_common.hpp"
#include <orvane_base_utils/image_header.hpp>

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

std::string sizeLimitText(std::uintmax_t limit)
{
  return "limit " + std::to_string(limit);
}

}  // namespace

cv::Mat decodeReplayImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what)
{
  uint64_t width = 0;
  uint64_t height = 0;
  const auto too_large = [&what](uint64_t w, uint64_t h) {
      return std::runtime_error(what + " is too large: " + std::to_string(w) + "x" + std::to_string(h) +
        " pixels (" + sizeLimitText(kMaxReplayImageSide) + " per side)");
    };
  if (orvane_base_utils::announcedImageSize(bytes, width, height) &&
    (width > static_cast<uint64_t>(kMaxReplayImageSide) || height > static_cast<uint64_t>(kMaxReplayImageSide)))
  {
    throw too_large(width, height);
  }
  cv::Mat image = cv::imdecode(bytes, flags);
  if (image.cols > kMaxReplayImageSide || image.rows > kMaxReplayImageSide) {
    throw too_large(static_cast<uint64_t>(image.cols), static_cast<uint64_t>(image.rows));
  }
  return image;
}

cv::Mat readReplayImage(const fs::path & path, int flags)
{
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size == 0) {
    return cv::Mat();
  }
  // An encoded image is never larger than its raw pixels plus headers.
  const std::uintmax_t largest = static_cast<std::uintmax_t>(kMaxReplayImageSide) * kMaxReplayImageSide * 8U;
  if (size > largest) {
    throw std::runtime_error("image file is too large: " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decodeReplayImage(bytes, flags, path.string());
}

}  // namespace tarvic_ns

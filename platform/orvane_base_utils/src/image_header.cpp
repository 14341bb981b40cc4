#include "orvane_base_utils/image_header.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane_base_utils
{
namespace
{

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t readBigEndian32(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  return (static_cast<uint32_t>(bytes[offset]) << 24) |
         (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 8) | static_cast<uint32_t>(bytes[offset + 3]);
}

uint32_t readBigEndian16(const std::vector<unsigned char> & bytes, std::size_t offset)
{
  return (static_cast<uint32_t>(bytes[offset]) << 8) | static_cast<uint32_t>(bytes[offset + 1]);
}

}  // namespace

ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes)
{
  if (bytes.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin())) {
    return ImageFormat::kPng;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    return ImageFormat::kJpeg;
  }
  return ImageFormat::kUnknown;
}

bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height)
{
  if (bytes.size() >= 24 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin()) &&
    bytes[12] == 'I' && bytes[13] == 'H' && bytes[14] == 'D' && bytes[15] == 'R')
  {
    width = readBigEndian32(bytes, 16);
    height = readBigEndian32(bytes, 20);
    return true;
  }
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size()) {
      if (bytes[pos] != 0xFF) {
        return false;
      }
      const unsigned char marker = bytes[pos + 1];
      if (marker == 0xFF) {  // fill byte
        ++pos;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // markers without a length
        pos += 2;
        continue;
      }
      const uint32_t length = readBigEndian16(bytes, pos + 2);
      const bool is_frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
        marker != 0xC8 && marker != 0xCC;
      if (is_frame_header) {
        if (pos + 9 > bytes.size()) {
          return false;
        }
        height = readBigEndian16(bytes, pos + 5);
        width = readBigEndian16(bytes, pos + 7);
        return true;
      }
      if (length < 2) {
        return false;
      }
      pos += 2 + length;
    }
  }
  return false;
}

std::string imageSizeRefusal(const std::vector<unsigned char> & bytes)
{
  uint64_t width = 0;
  uint64_t height = 0;
  if (!announcedImageSize(bytes, width, height)) {
    return "is not a PNG or JPEG image whose size its header states";
  }
  const auto limit = static_cast<uint64_t>(kMaxImageSide);
  if (width > limit || height > limit) {
    return "is " + std::to_string(width) + "x" + std::to_string(height) + " pixels, larger than " +
      std::to_string(limit) + "x" + std::to_string(limit);
  }
  return std::string();
}

}  // namespace orvane_base_utils

#include "orvane_base_utils/image_header.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

/// Codes of the JPEG markers the scan count acts on (the byte after 0xFF).
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;

/// Markers a decoder reads no length after: TEM, the restart markers and SOI, and the reserved
/// codes below the frame headers, which a decoder resynchronising on a restart steps over as
/// stray bytes.
bool isParameterless(unsigned char marker)
{
  return marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD8);
}

/// The position of the code of the first marker at or after `pos`, or bytes.size() when there is
/// none: bytes other than 0xFF, 0xFF fill bytes before a code and stuffed 0xFF00 pairs are passed.
std::size_t nextMarker(const std::vector<unsigned char> & bytes, std::size_t pos)
{
  while (pos < bytes.size()) {
    if (bytes[pos] != 0xFF) {
      ++pos;
      continue;
    }
    while (pos < bytes.size() && bytes[pos] == 0xFF) {
      ++pos;
    }
    if (pos < bytes.size() && bytes[pos] != 0x00) {
      return pos;
    }
  }
  return bytes.size();
}

/// What a PNG's IHDR or a JPEG's frame header states; format kUnknown when neither can be read.
struct ImageHeader
{
  ImageFormat format = ImageFormat::kUnknown;
  uint64_t width = 0;
  uint64_t height = 0;
  /// PNG: bits per pixel of the stored rows (bit depth x channels). JPEG: the frame's components.
  unsigned bits_per_pixel = 0;
  unsigned components = 0;
  bool progressive = false;
  bool arithmetic = false;
};

/// Channels of a PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA); 0 for
/// another value.
unsigned pngChannels(unsigned colour_type)
{
  switch (colour_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

ImageHeader readImageHeader(const std::vector<unsigned char> & bytes)
{
  ImageHeader header;
  const ImageFormat format = encodedImageFormat(bytes);
  if (format == ImageFormat::kPng) {
    if (bytes.size() >= 24 && bytes[12] == 'I' && bytes[13] == 'H' && bytes[14] == 'D' && bytes[15] == 'R') {
      header.format = format;
      header.width = readBigEndian32(bytes, 16);
      header.height = readBigEndian32(bytes, 20);
      if (bytes.size() >= 26) {
        header.bits_per_pixel = bytes[24] * pngChannels(bytes[25]);
      }
    }
    return header;
  }
  if (format != ImageFormat::kJpeg) {
    return header;
  }
  // The segments up to the frame header, walked as a decoder walks them: bytes between segments
  // are passed over up to the next marker (libjpeg warns of them and reads on).
  for (std::size_t pos = nextMarker(bytes, 2); pos < bytes.size(); pos = nextMarker(bytes, pos)) {
    const unsigned char marker = bytes[pos++];
    if (marker == kEndOfImage || marker == kStartOfScan) {
      return header;  // no frame header before the image data
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      continue;
    }
    if (bytes.size() - pos < 2) {
      return header;
    }
    const bool is_frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
      marker != 0xC8 && marker != 0xCC;
    if (is_frame_header) {
      // Length (2), precision (1), height (2), width (2), components (1).
      if (bytes.size() - pos < 8) {
        return header;
      }
      header.format = format;
      header.height = readBigEndian16(bytes, pos + 3);
      header.width = readBigEndian16(bytes, pos + 5);
      header.components = bytes[pos + 7];
      const unsigned process = marker & 0x0F;
      header.progressive = process == 2 || process == 6 || process == 10 || process == 14;
      header.arithmetic = marker >= 0xC9;
      return header;
    }
    const uint32_t length = readBigEndian16(bytes, pos);
    if (length < 2) {
      return header;
    }
    pos += length;
  }
  return header;
}

/// imageSizeRefusal without the JPEG's scans.
std::string announcedSizeRefusal(const std::vector<unsigned char> & bytes)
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
  const ImageHeader header = readImageHeader(bytes);
  if (header.format == ImageFormat::kUnknown) {
    return false;
  }
  width = header.width;
  height = header.height;
  return true;
}

std::size_t countJpegScans(const std::vector<unsigned char> & bytes)
{
  if (encodedImageFormat(bytes) != ImageFormat::kJpeg) {
    return 0;
  }
  std::size_t scans = 0;
  // Every step moves on by at least one byte; a length may point past the end, which ends the walk.
  for (std::size_t pos = nextMarker(bytes, 2); pos < bytes.size(); pos = nextMarker(bytes, pos)) {
    const unsigned char marker = bytes[pos++];
    if (marker == kEndOfImage) {
      break;
    }
    if (isParameterless(marker)) {
      continue;
    }
    if (bytes.size() - pos < 2) {
      break;
    }
    // A length below 2 is read as 2: a decoder that skips the segment goes on after the length.
    pos += std::max<std::size_t>(readBigEndian16(bytes, pos), 2);
    if (marker == kStartOfScan) {
      ++scans;
    }
  }
  return scans;
}

ImageDecodeEstimate estimateImageDecode(const std::vector<unsigned char> & bytes)
{
  // Nanoseconds of one core, measured with OpenCV 4.6's decoders (libpng, libjpeg-turbo) by
  // bench_image_costs on 640x480 and 4096x4096 images of camera-like, flat and noisy content
  // (colour, 4:4:4 colour and grey, the colour output of a grey JPEG included), and set so that
  // every one of them decodes in at most 0.7 of its estimate: an upper bound, which a mask of a
  // few shapes undercuts ten times.
  //
  // A PNG inflates its rows and undoes their filters (Paeth on a photograph is the dearest), then
  // converts each pixel.
  constexpr uint64_t kPngNsPerInflatedByte = 20;
  constexpr uint64_t kPngNsPerPixel = 2;
  // A JPEG transforms and converts every pixel; a progressive one first keeps all its
  // coefficients and walks the frame once per scan (picoseconds per pixel and scan), and every
  // byte of entropy-coded data is decoded, some seven times dearer when arithmetic-coded.
  constexpr uint64_t kJpegNsPerPixel = 20;
  constexpr uint64_t kProgressiveNsPerPixel = 30;
  constexpr uint64_t kHuffmanScanPsPerPixel = 500;
  constexpr uint64_t kArithmeticScanPsPerPixel = 1000;
  constexpr uint64_t kHuffmanNsPerByte = 30;
  constexpr uint64_t kArithmeticNsPerByte = 200;
  const ImageHeader header = readImageHeader(bytes);
  ImageDecodeEstimate estimate;
  if (header.format == ImageFormat::kUnknown) {
    return estimate;
  }
  estimate.width = header.width;
  estimate.height = header.height;
  const auto max_side = static_cast<uint64_t>(kMaxImageSide);
  if (header.width > max_side || header.height > max_side) {
    estimate.cost = UINT64_MAX;  // refused by its size anyway; the products below would overflow
    return estimate;
  }
  const uint64_t pixels = header.width * header.height;
  if (header.format == ImageFormat::kPng) {
    const uint64_t inflated_bytes = header.height * ((header.width * header.bits_per_pixel + 7) / 8 + 1);
    estimate.cost = inflated_bytes * kPngNsPerInflatedByte + pixels * kPngNsPerPixel;
    return estimate;
  }
  // Bytes are at most kMaxImageFileBytes here (larger files are never read), and scans are counted
  // up to a few million at the most: no product overflows.
  const uint64_t coded_bytes = bytes.size();
  estimate.cost = pixels * kJpegNsPerPixel +
    coded_bytes * (header.arithmetic ? kArithmeticNsPerByte : kHuffmanNsPerByte);
  if (header.progressive) {
    const uint64_t scan_ps = header.arithmetic ? kArithmeticScanPsPerPixel : kHuffmanScanPsPerPixel;
    estimate.cost += pixels * kProgressiveNsPerPixel + pixels * countJpegScans(bytes) * scan_ps / 1000;
  }
  return estimate;
}

uint64_t imageDecodeCost(const std::vector<unsigned char> & bytes)
{
  return estimateImageDecode(bytes).cost;
}

uint64_t addDecodeCost(uint64_t total, uint64_t cost)
{
  return cost > UINT64_MAX - total ? UINT64_MAX : total + cost;
}

std::string imageSizeRefusal(const std::vector<unsigned char> & bytes)
{
  const std::string refusal = announcedSizeRefusal(bytes);
  if (!refusal.empty()) {
    return refusal;
  }
  const std::size_t scans = countJpegScans(bytes);
  if (scans > kMaxJpegScans) {
    return "holds " + std::to_string(scans) + " scans, more than kMaxJpegScans (" +
      std::to_string(kMaxJpegScans) + ")";
  }
  return std::string();
}

DepthImageRefusal depthImageRefusal(const std::vector<unsigned char> & bytes)
{
  DepthImageRefusal refusal;
  refusal.reason = announcedSizeRefusal(bytes);
  if (!refusal.reason.empty()) {
    return refusal;
  }
  constexpr const char * kExpected = ", not a 16-bit single-channel PNG";
  if (encodedImageFormat(bytes) == ImageFormat::kJpeg) {
    refusal.reason = std::string("is a JPEG image") + kExpected;
    refusal.wrong_type = true;
    return refusal;
  }
  // IHDR: width and height (4 bytes each) from offset 16, then bit depth and colour type.
  if (bytes.size() < 26) {
    refusal.reason = "is a PNG whose header is cut short";
    return refusal;
  }
  const unsigned bit_depth = bytes[24];
  const unsigned colour_type = bytes[25];
  if (bit_depth != 16 || colour_type != 0) {
    refusal.reason = "is a PNG of bit depth " + std::to_string(bit_depth) + " and colour type " +
      std::to_string(colour_type) + kExpected;
    refusal.wrong_type = true;
  }
  return refusal;
}

}  // namespace orvane_base_utils

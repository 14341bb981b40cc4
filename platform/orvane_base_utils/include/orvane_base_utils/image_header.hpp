// Image sizes read from encoded headers, so that an oversized image is refused before a decoder
// allocates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane_base_utils
{

/// Widest and tallest image any of our readers decodes, judged by the size the header announces.
/// The node's input boundary uses the same bound for every image it takes.
constexpr int kMaxImageSide = 4096;

/// Largest image file any of our readers reads.
constexpr std::size_t kMaxImageFileBytes = std::size_t{64} << 20;

enum class ImageFormat { kUnknown, kPng, kJpeg };

/// The format of encoded image bytes by their signature: PNG, JPEG, or neither.
ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes);

/// Width and height announced by a PNG (IHDR) or JPEG (frame header) header. False for any other
/// format and for a header that cannot be read.
bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height);

/// Why encoded image bytes must not be decoded, empty when they may: "is not a PNG or JPEG image
/// whose size its header states" or "is <w>x<h> pixels, larger than 4096x4096" (kMaxImageSide).
std::string imageSizeRefusal(const std::vector<unsigned char> & bytes);

}  // namespace orvane_base_utils

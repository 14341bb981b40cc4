// Image sizes read from encoded headers, so that an oversized image is refused before a decoder
// allocates it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane_base_utils
{

enum class ImageFormat { kUnknown, kPng, kJpeg };

/// The format of encoded image bytes by their signature: PNG, JPEG, or neither.
ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes);

/// Width and height announced by a PNG (IHDR) or JPEG (frame header) header. False for any other
/// format and for a header that cannot be read.
bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height);

}  // namespace orvane_base_utils

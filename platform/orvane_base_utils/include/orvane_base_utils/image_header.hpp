// What decoding encoded image bytes will cost, judged from their headers, so that an image too
// large or too costly to decode is refused before a decoder spends memory or time on it.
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

/// Most scans a JPEG may hold to be decoded. A progressive decoder walks every block of the frame
/// once per scan, however few bytes the scan holds, so the scans, not the file size, decide its
/// time: at 4096x4096 a scan costs about a millisecond on an idle core, and the 5000 empty scans a
/// 50 KB file holds cost 6 s (over 30 s on a loaded core). Encoders write about ten (libjpeg's
/// progression: 10 for colour, 6 for grey); 64 leaves room for any tuned script and adds about a
/// tenth of a second to the decoding of the largest frame.
constexpr std::size_t kMaxJpegScans = 64;

enum class ImageFormat { kUnknown, kPng, kJpeg };

/// The format of encoded image bytes by their signature: PNG, JPEG, or neither.
ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes);

/// Width and height announced by a PNG (IHDR) or JPEG (frame header) header. False for any other
/// format and for a header that cannot be read.
bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height);

/// The scans (start-of-scan segments) of JPEG bytes, 0 for any other format, counted as a decoder
/// meets them: marker segments are passed by their lengths, everything between them (the
/// entropy-coded data of a scan, stuffed 0xFF00 bytes, fill bytes, restart markers, stray bytes)
/// is passed up to the next marker, and the end-of-image marker or the end of the bytes ends the
/// count. One pass over the bytes; never reads beyond them.
std::size_t countJpegScans(const std::vector<unsigned char> & bytes);

/// What decoding encoded image bytes will cost, estimated from the header alone, in nanoseconds of
/// one idle core (the constants in image_header.cpp are measured with OpenCV's decoders). A PNG
/// costs by the bytes it inflates and the pixels it writes; a JPEG by its samples, and a
/// progressive one also by every pass of a scan over the frame, four times dearer when
/// arithmetic-coded. 0 for bytes whose header states no size (they are refused before decoding).
/// Budgets of a whole request add these up before anything is decoded.
uint64_t imageDecodeCost(const std::vector<unsigned char> & bytes);

/// Why encoded image bytes must not be decoded, empty when they may: "is not a PNG or JPEG image
/// whose size its header states", "is <w>x<h> pixels, larger than 4096x4096" (kMaxImageSide) or,
/// for a JPEG, "holds <n> scans, more than kMaxJpegScans (64)".
std::string imageSizeRefusal(const std::vector<unsigned char> & bytes);

/// Why encoded bytes must not be decoded as a depth frame, which is a 16-bit single-channel PNG
/// (millimetres). `reason` is empty when they may be.
struct DepthImageRefusal
{
  std::string reason;
  /// The bytes are an image of another kind ("is a JPEG image, not a 16-bit single-channel PNG",
  /// "is a PNG of bit depth 8 and colour type 2, not ..."), rather than bytes without a header
  /// stating a size or an image larger than kMaxImageSide (imageSizeRefusal's reasons, checked
  /// first). A JPEG is refused as such, its scans uncounted.
  bool wrong_type = false;
};
DepthImageRefusal depthImageRefusal(const std::vector<unsigned char> & bytes);

}  // namespace orvane_base_utils

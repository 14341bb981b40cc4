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
/// time: at 4096x4096 a scan costs one to a few milliseconds on an idle core, and the 5000 empty
/// scans a 50 KB file holds cost 6 s (over 30 s on a loaded core). Encoders write about ten
/// (libjpeg's progression: 10 for colour, 6 for grey); 64 leaves room for any tuned script. The
/// bound does not make such a frame cheap: at 4096x4096, where a baseline file decodes in 0.2 to
/// 0.5 s, 64 scans take 0.4 to 1.3 s, and with arithmetic coding, which costs some 200 ns per byte
/// of coded data, 2 s for 13 MB and 4.9 s for 33 MB (bench_image_costs). What one request decodes
/// is bounded as a whole, by its callers' budget of imageDecodeCost.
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

/// What decoding encoded image bytes will cost, estimated from the header alone (and a JPEG's
/// markers), in nanoseconds of one core: an upper bound, measured with OpenCV's decoders (the
/// constants in image_header.cpp). A PNG costs by the bytes it inflates and the pixels it
/// writes; a JPEG by its pixels and its bytes of entropy-coded data (some seven times dearer
/// arithmetic-coded), and a progressive one also by its pixels kept as coefficients and every
/// pass of a scan over the frame. 0 for bytes whose header states no size (they are refused
/// before decoding), UINT64_MAX for a size beyond kMaxImageSide. Budgets of a whole request add
/// these up before anything is decoded.
uint64_t imageDecodeCost(const std::vector<unsigned char> & bytes);

/// `total` + `cost`, at most UINT64_MAX: decoding costs add up without wrapping.
uint64_t addDecodeCost(uint64_t total, uint64_t cost);

/// An image as its header describes it before it is decoded: the size it announces (0 x 0 when
/// none can be read) and imageDecodeCost.
struct ImageDecodeEstimate
{
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t cost = 0;
};
ImageDecodeEstimate estimateImageDecode(const std::vector<unsigned char> & bytes);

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

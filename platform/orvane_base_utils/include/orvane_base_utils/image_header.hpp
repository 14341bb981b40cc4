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

/// Most an image's estimate counts of what its compressed parts inflate to, in nanoseconds of
/// one core (a request's whole decoding budget): a PNG's compressed text and profile chunks are
/// inflated to be priced only until its cost passes this, so that pricing stays bounded too; one
/// whose chunks are left uncounted so is estimated at UINT64_MAX.
constexpr uint64_t kMaxCountedDecodeCost = uint64_t{1000} * 1000 * 1000;

enum class ImageFormat { kUnknown, kPng, kJpeg, kTiff, kBmp };

/// The format of encoded image bytes by their signature: PNG, JPEG, TIFF (either byte order, not
/// BigTIFF), BMP, or none of them.
ImageFormat encodedImageFormat(const std::vector<unsigned char> & bytes);

/// Width and height announced by a PNG (IHDR), JPEG (frame header), TIFF (its first image's
/// directory) or BMP (info header; a negative height, of rows stored top-down, as its size) header.
/// False for any other format and for a header that cannot be read.
bool announcedImageSize(const std::vector<unsigned char> & bytes, uint64_t & width, uint64_t & height);

/// The scans (start-of-scan segments) of JPEG bytes, 0 for any other format, counted as a decoder
/// meets them: marker segments are passed by their lengths, everything between them (the
/// entropy-coded data of a scan, stuffed 0xFF00 bytes, fill bytes, restart markers, stray bytes)
/// is passed up to the next marker, and the end-of-image marker or the end of the bytes ends the
/// count. One pass over the bytes; never reads beyond them.
std::size_t countJpegScans(const std::vector<unsigned char> & bytes);

/// What decoding encoded image bytes will cost, estimated before decoding, in nanoseconds of one
/// core: an upper bound, measured with OpenCV's decoders (the constants in image_header.cpp).
/// A PNG costs by the bytes its rows inflate to and the pixels it writes, by every chunk and byte
/// of the file, and by what its compressed text and profile chunks (zTXt, compressed iTXt, iCCP)
/// inflate to, which a walk of its chunks inflates and counts (up to kMaxCountedDecodeCost); a
/// JPEG by its pixels and its bytes of entropy-coded data (some seven times dearer
/// arithmetic-coded), and a progressive one also by its pixels kept as coefficients and every
/// pass of a scan over the frame; a TIFF by its rows' raw bytes, pixels, file bytes and strips;
/// a BMP by its pixels and file bytes. 0 for bytes whose header states no size (they are refused
/// before decoding), UINT64_MAX for a size beyond kMaxImageSide and for a PNG whose compressed
/// chunks would cost more than kMaxCountedDecodeCost. Budgets of a whole request add
/// these up before anything is decoded.
uint64_t imageDecodeCost(const std::vector<unsigned char> & bytes);

/// `total` + `cost`, at most UINT64_MAX: decoding costs add up without wrapping.
uint64_t addDecodeCost(uint64_t total, uint64_t cost);

/// An image as its header describes it before it is decoded: the size it announces (0 x 0 when
/// none can be read), imageDecodeCost and imageSizeRefusal, from one walk over the bytes. The walk
/// of a PNG inflates its image data once, about as long as the decoder's own inflating (some 5 ms
/// for a 640x480 colour frame, 10 to 15 ms for a 1280x720 one): a caller that needs both the cost
/// and the refusal asks for them here, once, rather than from the two functions.
struct ImageDecodeEstimate
{
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t cost = 0;
  std::string refusal;
};
ImageDecodeEstimate estimateImageDecode(const std::vector<unsigned char> & bytes);

/// Why encoded image bytes must not be decoded, empty when they may: "is not a PNG, JPEG, TIFF or
/// BMP image whose size its header states", "is <w>x<h> pixels, larger than 4096x4096"
/// (kMaxImageSide); for a JPEG "holds <n> scans, more than kMaxJpegScans (64)"; for a PNG whose
/// image data stream inflates to more than its rows take (the decoder would inflate all of it,
/// gigabytes if it holds them) "is a PNG whose image data holds more than its rows (<n> bytes
/// inflated)"; for a TIFF compressed otherwise than by LZW, Deflate or PackBits "is a TIFF
/// compressed with scheme <n>, not none, LZW, Deflate or PackBits".
std::string imageSizeRefusal(const std::vector<unsigned char> & bytes);

/// Why encoded bytes must not be decoded as a depth frame, which is a 16-bit single-channel PNG
/// (bit depth 16, colour type 0) or TIFF (BitsPerSample 16, SamplesPerPixel 1, unsigned samples)
/// of millimetres, and what decoding it costs, from one walk over the bytes. `reason` is empty
/// when they may be; a depth frame of the right kind is refused for any other reason of
/// imageSizeRefusal, except that a PNG decoded by readDepthPng (`direct_png`) is never refused for
/// data after its rows, which that reader does not inflate.
struct DepthImageRefusal
{
  std::string reason;
  /// The bytes are an image of another kind ("is a JPEG image, not a 16-bit single-channel
  /// image", "is a BMP image, not ...", "is a PNG of bit depth 8 and colour type 2, not ...",
  /// "is a TIFF of 3 samples of 8 bits, not ..."), rather than bytes without a header stating a
  /// size or an image larger than kMaxImageSide (imageSizeRefusal's reasons, checked first). A
  /// JPEG is refused as such, its scans uncounted.
  bool wrong_type = false;
  /// The bytes are a plain (not interlaced) 16-bit grey PNG without a tRNS chunk, which
  /// readDepthPng decodes to what cv::imdecode gives without inflating text or profile chunks or
  /// anything after the last row; the estimate was walked so, inflating nothing. Any other depth
  /// frame is decoded by cv::imdecode and estimated by estimateImageDecode.
  bool direct_png = false;
  /// estimateImageDecode's answer for a depth frame of the right kind (its refusal is `reason`);
  /// nothing (0 x 0, cost 0) for bytes of another kind, which are never decoded.
  ImageDecodeEstimate estimate;
};
DepthImageRefusal depthImageRefusal(const std::vector<unsigned char> & bytes);

}  // namespace orvane_base_utils

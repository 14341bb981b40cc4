// Images of the largest size a "/tarvic_dirt_yolo" call may name, cheap to make and to send but
// dear to decode, and the class masks of a YOLO result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace tarvic_test
{

/// A smooth colour picture of any size, made in moments: a camera frame's gradients without its
/// detail.
cv::Mat smoothPicture(int width, int height);

/// A smooth colour frame of the largest size (kMaxImageSide square) in kMaxJpegScans
/// Huffman-coded progressive scans: some 100 kB. Made once.
const std::vector<unsigned char> & lightFrame();

/// A class mask of the largest size as a 16-bit RGBA PNG, in base64: some 130 kB that decode to
/// 128 MiB. Made once.
const std::string & largeRgbaMask();

/// `request` (of "/tarvic_dirt_yolo") with `count` class masks of `base64`, keyed "0", "1", ...
nlohmann::json withClassMasks(nlohmann::json request, std::size_t count, const std::string & base64);

/// The compressed ancillary chunks of a PNG, each of which a decoder inflates: zTXt, iTXt with its
/// compression flag set, and iCCP.
enum class CompressedPngChunk { kZtxt, kItxt, kIccp };

/// `image` encoded as a PNG (by OpenCV) with `count` chunks of `kind`, each of which inflates to
/// `inflated_bytes` zero bytes (deflated: some 1 kB per MB), placed after IHDR or, with
/// `after_image_data`, after the last IDAT. 900 zTXt chunks of 8 MB on a 10 x 10 image make a 7 MB
/// file that takes half a minute to decode.
std::vector<unsigned char> pngWithCompressedChunks(const cv::Mat & image, CompressedPngChunk kind, std::size_t count,
  std::size_t inflated_bytes, bool after_image_data = false);

/// `image` encoded as a PNG with `count` uncompressed tEXt chunks of `text_bytes` each, after IHDR
/// or, with `after_image_data`, after the last IDAT.
std::vector<unsigned char> pngWithTextChunks(const cv::Mat & image, std::size_t count, std::size_t text_bytes,
  bool after_image_data = false);

/// `image` encoded as a PNG whose image data stream (one zlib stream over the IDAT chunks) goes on
/// after the image's rows with `extra_bytes` more inflated zero bytes: 4 GiB take a 4 MB file.
std::vector<unsigned char> pngWithDataAfterRows(const cv::Mat & image, uint64_t extra_bytes);
/// The same for a PNG already encoded (one written by handWrittenPng, say).
std::vector<unsigned char> pngWithDataAfterRows(const std::vector<unsigned char> & png, uint64_t extra_bytes);

/// `image` encoded as a PNG with one more chunk of `type` holding `data` before its image data
/// (a tRNS, say).
std::vector<unsigned char> pngWithChunkBeforeData(const cv::Mat & image, const char (&type)[5],
  const std::vector<unsigned char> & data);

/// `image` encoded as a PNG whose image data is cut into IDAT chunks of at most `chunk_bytes`
/// (at least 1) bytes, with `empty_chunks` IDAT chunks of no data after the first one.
std::vector<unsigned char> pngWithSplitImageData(const cv::Mat & image, std::size_t chunk_bytes,
  std::size_t empty_chunks = 0);

/// `image` written as a PNG by hand, in the forms OpenCV's encoder never writes: any bit depth
/// (1, 2, 4, 8, 16) and colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA), Adam7
/// interlaced or not, rows unfiltered. `image` is 8-bit (samples of fewer bits take its high
/// bits) or 16-bit, of as many channels as the colour type has; a palette image holds indices and
/// gets a grey palette of 2^bit_depth entries.
std::vector<unsigned char> handWrittenPng(const cv::Mat & image, int bit_depth, int colour_type, bool interlaced);

}  // namespace tarvic_test

// Files named by requests or found in recorded task directories, and the images they hold, at
// the input boundary: only regular files are opened, every read is bounded, and what decoding an
// image will cost is judged from its header before it is decoded.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "input/input_rejected.hpp"

namespace tarvic_ns
{

/// The whole regular file `path` (at most `max_bytes`); InputRejected naming `what` and the path
/// when it is missing, not a regular file (a FIFO is never waited on), too long or unreadable.
std::string readInputFile(const std::string & path, std::size_t max_bytes, const std::string & what);

/// A recorded JSON file (at most kMaxRecordedFileBytes) through the guarded parser; InputRejected
/// naming `what` for a file that cannot be read or parsed.
nlohmann::json readInputJsonFile(const std::string & path, const std::string & what);

/// Encoded image bytes decoded with cv::imdecode `flags`. The size is read from the PNG or JPEG
/// header and a JPEG's scans are counted first: InputRejected naming `what` for another format, a
/// header that cannot be read, an image wider or taller than kMaxImageSide, a JPEG of more scans
/// than kMaxJpegScans, or bytes that do not decode.
cv::Mat decodeInputImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what);

/// How many images decodeInputImage (and so every reader here) has decoded, or tried to, in this
/// process: the seam through which tests count what one request decodes.
std::size_t inputImageDecodeCount();

/// Encoded depth frame bytes decoded unchanged, judged from the header first (depthImageRefusal):
/// DepthImageTypeRejected "深度图类型错误: `what` is a JPEG image, not a 16-bit single-channel image"
/// for an image of another kind, else InputRejected as decodeInputImage gives it.
cv::Mat decodeInputDepthImage(const std::vector<unsigned char> & bytes, const std::string & what);

/// The image file `path` (at most kMaxImageFileBytes), read and decoded as decodeInputImage does.
cv::Mat readInputImage(const std::string & path, int flags, const std::string & what);

/// The checks of readInputImage without the decoding, for an image named by a request that only
/// a side product decodes later, one that would merely skip it: its bytes, or InputRejected naming
/// `what`.
std::vector<unsigned char> readInputImageBytes(const std::string & path, const std::string & what);

/// decodeInputImage for a mask that is only drawn: an empty image instead of InputRejected, so
/// that the caller leaves the mask out as it does for bytes that are no image.
cv::Mat decodeInputImageOrEmpty(const std::vector<unsigned char> & bytes, int flags);

/// readInputImage for a picture that is only drawn on (a colour frame): an empty image instead of
/// InputRejected, so that the caller skips its drawing as it does for a missing file.
cv::Mat readInputImageOrEmpty(const std::string & path, int flags);

/// Encoded image bytes kept to be decoded at most once, when first needed: an image that several
/// pictures of one request draw on or with is decoded for the first and shared by the others.
/// Bytes whose header the boundary refuses (decodeInputImage's checks) are dropped unread, so the
/// image stays empty, as a picture leaves out an image that is no image.
class LazyImage
{
public:
  LazyImage() = default;
  LazyImage(std::vector<unsigned char> bytes, int flags);
  /// The image file `path` read now (at most kMaxImageFileBytes, regular files only); a file that
  /// cannot be read gives an empty image.
  static LazyImage readFile(const std::string & path, int flags);

  /// What decoding the bytes will cost (imageDecodeCost), 0 without bytes; known before decoding.
  uint64_t decodeCost() const { return estimate_.cost; }
  /// The size and cost the header announces; 0 x 0 without bytes.
  const orvane_base_utils::ImageDecodeEstimate & estimate() const { return estimate_; }
  /// Why there are no bytes to decode: the header's refusal (imageSizeRefusal) or the file's read
  /// error; empty when there are bytes or none were given.
  const std::string & refusal() const { return refusal_; }
  /// Width and height the header announces; 0 x 0 without bytes.
  uint64_t width() const { return estimate_.width; }
  uint64_t height() const { return estimate_.height; }

  /// The decoded image, decoded on the first call (the bytes are then let go); empty without
  /// bytes or when they do not decode, which is not tried again.
  const cv::Mat & image();

private:
  std::vector<unsigned char> bytes_;
  int flags_ = 0;
  orvane_base_utils::ImageDecodeEstimate estimate_;
  std::string refusal_;
  cv::Mat image_;
};

/// Depth frame bytes as their header describes them (estimateImageDecode); nothing (0 x 0, cost 0)
/// when the header refuses them (imageSizeRefusal): their reader refuses them then, before
/// decoding anything, as it refuses an image of another kind than a depth frame.
orvane_base_utils::ImageDecodeEstimate depthImageEstimate(const std::vector<unsigned char> & bytes);

/// The same for the depth frame file at `path`, read whole (at most kMaxImageFileBytes); nothing
/// when it cannot be read: its reader refuses it then, before decoding anything.
orvane_base_utils::ImageDecodeEstimate depthFileEstimate(const std::string & path);

/// A stain's contour text as matching judges it before decoding it: empty (no outline), or Base64
/// of an image that imageSizeRefusal lets be decoded, at most kMaxContourBase64Chars long.
/// InputRejected naming `what` and the limit or the refusal otherwise: such a text is stored as it
/// came but never decoded, so it cannot match by outline. Only the header is read: nothing is
/// decoded. Returns the image as its header describes it (0 x 0 and no cost for no outline), for
/// a DecodeLedger to charge (admitContour) before it is decoded.
orvane_base_utils::ImageDecodeEstimate checkInputContour(const std::string & text, const std::string & what);
/// The same for the bytes a contour text decodes to (no length limit of its own).
orvane_base_utils::ImageDecodeEstimate checkInputContour(const std::vector<unsigned char> & bytes,
  const std::string & what);

/// DepthImageTypeRejected "深度图类型错误: " naming both sizes when `depth` is not `width` x `height` pixels,
/// the size of the camera model its pixels are projected with: a frame of another resolution would
/// put every point in the wrong place. A model that does not state its size (0) checks nothing.
void checkDepthMatchesCamera(const cv::Mat & depth, uint32_t width, uint32_t height);

}  // namespace tarvic_ns

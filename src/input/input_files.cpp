/*
 * Turns file paths and encoded bytes into text, JSON or OpenCV images, putting the caller's label
 * in front of the refusals it throws. Path functions read through readInputFile, and image bytes
 * pass a header check before a decoder sees them. Both decoding routes raise one process-wide
 * counter. The OrEmpty variants and LazyImage turn a refusal into an empty image, while the
 * estimate and contour functions stop at the header and return a cost.
 */
#include "input/input_files.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/depth_png.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"

namespace tarvic_ns
{

std::string readInputFile(const std::string & path, std::size_t max_bytes, const std::string & what)
{
  try {
    return orvane_base_utils::readRegularFile(path, max_bytes);
  } catch (const std::runtime_error & e) {
    // Only std::runtime_error is translated, so exceptions of other families, such as
    // std::bad_alloc, reach the caller unchanged.
    throw InputRejected(what + ": " + e.what());
  }
}

nlohmann::json readInputJsonFile(const std::string & path, const std::string & what)
{
  const std::string text = readInputFile(path, input_limits::kMaxRecordedFileBytes, what);
  try {
    return orvane_base_utils::parseJsonText(text);
  } catch (const nlohmann::json::exception & e) {
    // The parser's message can repeat text from the file, so it goes through quoteInput before it
    // joins the error.
    throw InputRejected(what + ": cannot parse " + path + ": " + quoteInput(e.what()));
  }
}

namespace
{

/// InputRejected naming `what` unless imageSizeRefusal lets `bytes` be decoded.
void checkAnnouncedSize(const std::vector<unsigned char> & bytes, const std::string & what)
{
  const std::string refusal = orvane_base_utils::imageSizeRefusal(bytes);
  if (!refusal.empty()) {
    throw InputRejected(what + " " + refusal);
  }
}

// Nothing here resets it, so the count for one request is the difference of two readings, which
// includes decodes made by other threads in between.
std::atomic<std::size_t> g_input_image_decodes{0};

}  // namespace

std::size_t inputImageDecodeCount()
{
  return g_input_image_decodes.load();
}

cv::Mat decodeInputImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what)
{
  checkAnnouncedSize(bytes, what);
  // Placed between the header check and the decoder: a refused header is not counted, a decode
  // that fails is.
  ++g_input_image_decodes;
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, flags);
  } catch (const cv::Exception & e) {
    throw InputRejected(what + " cannot be decoded: " + e.what());
  }
  // cv::imdecode can report undecodable data by an empty matrix instead of an exception, so both
  // outcomes need handling.
  if (image.empty()) {
    throw InputRejected(what + " cannot be decoded");
  }
  return image;
}

cv::Mat decodeInputDepthImage(const std::vector<unsigned char> & bytes, const std::string & what)
{
  // One walk judges the frame; a plain 16-bit grey PNG is decoded by readDepthPng, which inflates
  // nothing beyond its rows, any other by cv::imdecode as every input image is.
  const orvane_base_utils::DepthImageRefusal refusal = orvane_base_utils::depthImageRefusal(bytes);
  // Tested first so that the more specific exception wins. It derives from InputRejected, so a
  // handler must catch it before the base type to tell them apart.
  if (refusal.wrong_type) {
    throw DepthImageTypeRejected("深度图类型错误: " + what + " " + refusal.reason);
  }
  // This branch leaves before the reason is looked at, because decodeInputImage checks the header
  // and raises the counter itself; counting here too would count the frame twice.
  if (!refusal.direct_png) {
    return decodeInputImage(bytes, cv::IMREAD_UNCHANGED, what);
  }
  if (!refusal.reason.empty()) {
    throw InputRejected(what + " " + refusal.reason);
  }
  ++g_input_image_decodes;
  // Bytes that do not decode are refused as cv::imdecode's empty result is.
  cv::Mat depth;
  std::string error;
  if (!orvane_base_utils::readDepthPng(bytes, depth, error)) {
    throw InputRejected(what + " cannot be decoded");
  }
  return depth;
}

std::vector<unsigned char> readInputImageBytes(const std::string & path, const std::string & what)
{
  const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, what);
  std::vector<unsigned char> bytes(content.begin(), content.end());
  // The header check knows only the bytes, so the path is added to its label here.
  checkAnnouncedSize(bytes, what + " " + path);
  return bytes;
}

cv::Mat readInputImage(const std::string & path, int flags, const std::string & what)
{
  const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, what);
  const std::vector<unsigned char> bytes(content.begin(), content.end());
  return decodeInputImage(bytes, flags, what + " " + path);
}

cv::Mat decodeInputImageOrEmpty(const std::vector<unsigned char> & bytes, int flags)
{
  try {
    return decodeInputImage(bytes, flags, "image");
  } catch (const InputRejected &) {
    return cv::Mat();
  }
}

cv::Mat readInputImageOrEmpty(const std::string & path, int flags)
{
  try {
    return readInputImage(path, flags, "image");
  } catch (const InputRejected &) {
    return cv::Mat();
  }
}

LazyImage::LazyImage(std::vector<unsigned char> bytes, int flags)
: flags_(flags)
{
  // No bytes is not a refusal: refusal_ stays empty and the estimate stays zero.
  if (bytes.empty()) {
    return;
  }
  orvane_base_utils::ImageDecodeEstimate estimate = orvane_base_utils::estimateImageDecode(bytes);
  refusal_ = std::move(estimate.refusal);
  // Tests the member because the local refusal has just been moved from. Bytes and estimate are
  // stored together or not at all, so refused bytes report zero cost and size.
  if (refusal_.empty()) {
    estimate_ = std::move(estimate);
    bytes_ = std::move(bytes);
  }
}

LazyImage LazyImage::readFile(const std::string & path, int flags)
{
  try {
    const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, "image");
    return LazyImage(std::vector<unsigned char>(content.begin(), content.end()), flags);
  } catch (const InputRejected & e) {
    LazyImage unread;
    unread.refusal_ = e.what();
    return unread;
  }
}

const cv::Mat & LazyImage::image()
{
  // Non-empty bytes_ doubles as the mark that decoding is still due. There is no locking, so
  // threads sharing one object must not make the first call at once.
  if (!bytes_.empty()) {
    image_ = decodeInputImageOrEmpty(bytes_, flags_);
    // Assigning a new vector releases the memory, which clear() need not do. It happens after a
    // failed decode too, which prevents a retry.
    bytes_ = std::vector<unsigned char>();
  }
  return image_;
}

orvane_base_utils::ImageDecodeEstimate depthImageEstimate(const std::vector<unsigned char> & bytes)
{
  // One walk of the bytes, as the depth reader judges them; the reader refuses what the header
  // refuses before decoding anything.
  orvane_base_utils::DepthImageRefusal refusal = orvane_base_utils::depthImageRefusal(bytes);
  return refusal.reason.empty() ? std::move(refusal.estimate) : orvane_base_utils::ImageDecodeEstimate();
}

orvane_base_utils::ImageDecodeEstimate depthFileEstimate(const std::string & path)
{
  try {
    const std::string content = readInputFile(path, input_limits::kMaxImageFileBytes, "depth image");
    return depthImageEstimate(std::vector<unsigned char>(content.begin(), content.end()));
  } catch (const InputRejected &) {
    return {};
  }
}

orvane_base_utils::ImageDecodeEstimate checkInputContour(const std::vector<unsigned char> & bytes,
  const std::string & what)
{
  // One walk over the bytes gives both the refusal and the cost.
  orvane_base_utils::ImageDecodeEstimate image = orvane_base_utils::estimateImageDecode(bytes);
  if (!image.refusal.empty()) {
    throw InputRejected(what + " " + image.refusal);
  }
  return image;
}

orvane_base_utils::ImageDecodeEstimate checkInputContour(const std::string & text, const std::string & what)
{
  // Checked before decoding, so the Base64 step yields at most 25,559,052 / 4 * 3 = 19,169,289
  // bytes.
  if (text.size() > input_limits::kMaxContourBase64Chars) {
    throw InputRejected(what + " has " + std::to_string(text.size()) + " characters, more than the limit of " +
      std::to_string(input_limits::kMaxContourBase64Chars) + " (kMaxContourBase64Chars)");
  }
  if (text.empty()) {
    return orvane_base_utils::ImageDecodeEstimate();
  }
  return checkInputContour(orvane_base_utils::decodeBase64(text), what);
}

void checkDepthMatchesCamera(const cv::Mat & depth, uint32_t width, uint32_t height)
{
  // One zero side is enough to skip the check: a 640x480 frame passes against 0x480 but is refused
  // against 1280x720.
  if (width == 0 || height == 0) {
    return;
  }
  if (static_cast<uint32_t>(depth.cols) != width || static_cast<uint32_t>(depth.rows) != height) {
    throw DepthImageTypeRejected("深度图类型错误: depth image is " + std::to_string(depth.cols) + "x" +
      std::to_string(depth.rows) + " pixels, the camera model is " + std::to_string(width) + "x" +
      std::to_string(height));
  }
}

}  // namespace tarvic_ns

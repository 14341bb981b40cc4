// The image header readers on raw bytes. The JPEG scan count, the walk of a PNG's chunks (which
// inflates its image data and compressed text chunks), the TIFF directory and BMP header readers
// and the refusals built on them must never read beyond the bytes and stay bounded (the
// sanitizers and the hang limit watch both), and let through only what they promise: a PNG, JPEG,
// TIFF or BMP whose size is within kMaxImageSide, at most kMaxJpegScans scans, a price for every
// image they accept, and as a depth frame a 16-bit single-channel PNG or TIFF that passes
// imageSizeRefusal too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <orvane_base_utils/depth_png.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "fuzz_support.hpp"

namespace ob = orvane_base_utils;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::vector<unsigned char> bytes(data, data + size);
  const std::string input(bytes.begin(), bytes.end());
  const std::size_t scans = ob::countJpegScans(bytes);
  // Each scan counted takes a marker and a length: four bytes at least.
  if (scans > size / 4) {
    tarvic_fuzz::finding(std::to_string(scans) + " scans counted in " + std::to_string(size) + " bytes", input);
  }
  uint64_t width = 0;
  uint64_t height = 0;
  const bool announced = ob::announcedImageSize(bytes, width, height);
  const auto side = static_cast<uint64_t>(ob::kMaxImageSide);
  const bool within_size = announced && width <= side && height <= side;
  const std::string refusal = ob::imageSizeRefusal(bytes);
  if (refusal.empty() && (!within_size || scans > ob::kMaxJpegScans)) {
    tarvic_fuzz::finding("imageSizeRefusal let through an image beyond its limits", input);
  }
  const ob::ImageDecodeEstimate estimate = ob::estimateImageDecode(bytes);
  if (estimate.refusal != refusal || estimate.cost != ob::imageDecodeCost(bytes)) {
    tarvic_fuzz::finding("estimateImageDecode disagrees with imageSizeRefusal or imageDecodeCost", input);
  }
  if (refusal.empty() && estimate.cost == 0 && width > 0 && height > 0) {
    tarvic_fuzz::finding("an accepted image of some pixels priced at nothing", input);
  }
  const ob::DepthImageRefusal depth = ob::depthImageRefusal(bytes);
  if (depth.wrong_type && depth.reason.empty()) {
    tarvic_fuzz::finding("a depth refusal of the wrong type without a reason", input);
  }
  const ob::ImageFormat format = ob::encodedImageFormat(bytes);
  const bool depth_png = format == ob::ImageFormat::kPng && bytes.size() >= 26 && bytes[24] == 16 && bytes[25] == 0;
  // A depth PNG that readDepthPng decodes is judged without inflating anything, as that reader
  // never inflates text chunks or data beyond the rows: image data the full walk refuses may pass.
  const bool judged_whole = refusal.empty() || depth.direct_png;
  if (depth.reason.empty() && (!within_size || !judged_whole || (!depth_png && format != ob::ImageFormat::kTiff))) {
    tarvic_fuzz::finding("depthImageRefusal let through what is not a 16-bit single-channel PNG or TIFF", input);
  }
  if (depth.reason.empty() && depth.direct_png) {
    cv::Mat pixels;
    std::string error;
    if (ob::readDepthPng(bytes, pixels, error) && (pixels.type() != CV_16UC1 ||
      static_cast<uint64_t>(pixels.cols) != width || static_cast<uint64_t>(pixels.rows) != height))
    {
      tarvic_fuzz::finding("readDepthPng read another image than its header states", input);
    }
  }
  return 0;
}

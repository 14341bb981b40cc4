// The image header readers on raw bytes. The JPEG scan count and the refusals built on it must
// walk the bytes once and never read beyond them (the sanitizers and the hang limit watch both),
// and let through only what they promise: a PNG or JPEG whose size is within kMaxImageSide, at
// most kMaxJpegScans scans, and as a depth frame a 16-bit single-channel PNG.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  if (ob::imageSizeRefusal(bytes).empty() && (!within_size || scans > ob::kMaxJpegScans)) {
    tarvic_fuzz::finding("imageSizeRefusal let through an image beyond its limits", input);
  }
  const ob::DepthImageRefusal depth = ob::depthImageRefusal(bytes);
  if (depth.wrong_type && depth.reason.empty()) {
    tarvic_fuzz::finding("a depth refusal of the wrong type without a reason", input);
  }
  if (depth.reason.empty() && (!within_size || ob::encodedImageFormat(bytes) != ob::ImageFormat::kPng ||
    bytes.size() < 26 || bytes[24] != 16 || bytes[25] != 0))
  {
    tarvic_fuzz::finding("depthImageRefusal let through what is not a 16-bit single-channel PNG", input);
  }
  return 0;
}

// Images of the largest size a "/tarvic_dirt_yolo" call may name, cheap to make and to send but
// dear to decode, and the class masks of a YOLO result.
#pragma once

#include <cstddef>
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

}  // namespace tarvic_test

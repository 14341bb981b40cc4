// Real JPEG files of any scan count and entropy coding, written with libjpeg itself: what an
// encoder tuned by a hostile caller (or a careless one) sends, and what the decoding-cost
// estimate is measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tarvic_test
{

struct JpegCoding
{
  /// 1: a baseline (sequential) JPEG. More: a progressive one of exactly this many scans, at least
  /// 1 + the number of channels (the DC scan, then the AC coefficients of each channel split
  /// into bands of spectral selection).
  std::size_t scans = 1;
  /// Arithmetic instead of Huffman entropy coding.
  bool arithmetic = false;
  int quality = 90;
  /// Colour at full resolution in every channel (4:4:4) instead of libjpeg's halved chroma (4:2:0).
  bool full_chroma = false;
};

/// `image` (8-bit, one or three channels, BGR) as JPEG bytes coded as `coding` says; throws
/// std::runtime_error when libjpeg refuses.
std::vector<unsigned char> encodeJpeg(const cv::Mat & image, const JpegCoding & coding);

/// JPEG bytes with an Exif segment stating `orientation` (1 to 8) inserted after the start of the
/// image: what a camera writes when it was held turned, and what decoders turn the image by.
std::vector<unsigned char> withExifOrientation(const std::vector<unsigned char> & jpeg, uint16_t orientation);

/// A 8-bit BGR picture with the detail of a camera frame (gradients, edges and noise), which
/// compresses about as a photograph does.
cv::Mat makeCameraLikeImage(int width, int height, int channels = 3);

}  // namespace tarvic_test

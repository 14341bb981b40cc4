// A depth frame's PNG decoded with libpng itself, told to do only the work its rows need.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orvane_base_utils
{

/// Decodes a plain (not interlaced) 16-bit grey PNG without a tRNS chunk (depthImageRefusal's
/// `direct_png`) into a CV_16UC1 image of the values cv::imdecode gives for it, doing none of the
/// work a hostile file may ask beyond its rows: text and profile chunks (tEXt, zTXt, iTXt, iCCP,
/// sPLT, eXIf) and unknown ancillary chunks are passed over unread, their CRC checked, never
/// inflated; nothing after the last row is read, so image data beyond the rows is never inflated.
/// False, with libpng's reason in `error`, for bytes that do not decode so (a corrupt or short
/// file, or one of another kind).
bool readDepthPng(const std::vector<unsigned char> & bytes, cv::Mat & depth, std::string & error);

}  // namespace orvane_base_utils

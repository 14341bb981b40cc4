// The limits of the node's input boundary, in one place. Each is far above anything a real robot
// sends or records and far below what would exhaust the node's memory or stall its executor; the
// README's "Input limits" table lists them with the error each one gives.
// Internal to the library; not installed.
#pragma once

#include <cstddef>

#include <orvane_base_utils/image_header.hpp>

namespace tarvic_ns::input_limits
{

/// Longest request text of any service. The largest real request, a YOLO result with its instance
/// masks and an inline depth frame, is a few megabytes.
constexpr std::size_t kMaxRequestTextBytes = std::size_t{16} << 20;

/// Longest path taken from a request or a recorded file: the system's PATH_MAX less its NUL.
constexpr std::size_t kMaxPathBytes = 4095;

/// Most bytes of request text quoted in a reply or a log line; the rest is cut and its full
/// length stated.
constexpr std::size_t kMaxQuotedBytes = 256;

/// Largest recorded JSON file read back (a saved request of the offline replay, a YOLO result).
constexpr std::size_t kMaxRecordedFileBytes = std::size_t{64} << 20;

/// Largest image file read from disk (depth and colour frames).
/// The utility library's depth-file reader applies the same bound.
constexpr std::size_t kMaxImageFileBytes = orvane_base_utils::kMaxImageFileBytes;

/// Widest and tallest image decoded from a request or a file (frames, masks, contours). An
/// image is judged by the size its header announces, before it is decoded.
/// The utility library's instance-mask reader applies the same bound.
constexpr int kMaxImageSide = orvane_base_utils::kMaxImageSide;

}  // namespace tarvic_ns::input_limits

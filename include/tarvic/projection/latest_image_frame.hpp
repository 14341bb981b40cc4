// Colour/depth frame files on disk and the rule that picks the frame pair a request works on.
//
// A frame file is named by its 13-digit millisecond capture stamp, the role suffix "_color" or
// "_depth" and ".png" (for example "1700000000123_depth.png"); a colour and a depth frame belong
// together when their stamps are equal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvic_ns
{

struct LatestImageFrame
{
  std::filesystem::path depth_path;
  /// Empty when no colour partner was found.
  std::filesystem::path color_path;
  /// The 13-digit stamp; empty when a depth file without a stamp in its name was named directly.
  std::string stamp;
};

/// Newest usable frame pair. `depth` is a depth frame file or a directory of frames; `color` a
/// colour frame file, a directory of them, or empty (then colour frames are looked for beside
/// the depth frames). With `require_color` a frame without a colour partner is not usable.
/// Never throws for missing or unreadable paths: no usable frame gives an empty optional.
std::optional<LatestImageFrame> resolveLatestImageFrame(
  const std::filesystem::path & depth, const std::filesystem::path & color, bool require_color);

}  // namespace tarvic_ns

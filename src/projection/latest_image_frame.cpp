#include "tarvic/projection/latest_image_frame.hpp"
#include "tarvic_common.hpp"

#include <map>
#include <regex>
#include <system_error>

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

bool isDirectory(const fs::path & path)
{
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

/// Frames of one role in a directory, stamp -> path. Stamps all have 13 digits, so their byte
/// order is time order and the last entry is the newest frame.
std::map<std::string, fs::path> collectFramesBySuffix(const fs::path & dir, const std::string & suffix)
{
  std::map<std::string, fs::path> frames;
  if (!isDirectory(dir)) {
    return frames;
  }
  const std::regex pattern("^([0-9]{13})" + suffix + "\\.png$", std::regex::ECMAScript);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const fs::directory_iterator end;
  while (!ec && it != end) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) {
      const std::string name = it->path().filename().string();
      std::smatch match;
      if (std::regex_match(name, match, pattern)) {
        frames[match[1].str()] = it->path();
      }
    }
    it.increment(ec);
  }
  return frames;
}

/// The stamp of a depth file named "<13 digits>_depth" (whatever its extension), else empty.
std::string stampOfDepthFile(const fs::path & depth)
{
  const std::string stem = depth.stem().string();
  if (stem.size() != 19 || stem.compare(13, 6, "_depth") != 0) {
    return {};
  }
  for (std::size_t i = 0; i < 13; ++i) {
    if (!isDigit(stem[i])) {
      return {};
    }
  }
  return stem.substr(0, 13);
}

std::optional<LatestImageFrame> resolveSingleFrame(
  const fs::path & depth, const fs::path & color, bool require_color)
{
  LatestImageFrame frame;
  frame.depth_path = depth;
  frame.stamp = stampOfDepthFile(depth);

  fs::path partner;
  if (!color.empty()) {
    if (isRegularFile(color)) {
      partner = color;
    } else {
      if (isDirectory(color)) {
        const fs::path candidate = color / (frame.stamp + "_color.png");
        if (isRegularFile(candidate)) {
          partner = candidate;
        }
      }
      if (partner.empty()) {
        // A colour path recorded elsewhere: the file of that name beside the depth frame.
        const fs::path beside = depth.parent_path() / color.filename();
        if (!color.filename().empty() && isRegularFile(beside)) {
          partner = beside;
        }
      }
    }
  }
  if (require_color && partner.empty()) {
    return std::nullopt;
  }
  frame.color_path = partner;
  return frame;
}

std::optional<LatestImageFrame> resolveFrameDirectory(
  const fs::path & depth, const fs::path & color, bool require_color)
{
  fs::path color_dir;
  if (color.empty()) {
    color_dir = depth;
  } else if (isDirectory(color)) {
    color_dir = color;
  } else {
    color_dir = color.parent_path();
  }
  const auto depth_frames = collectFramesBySuffix(depth, "_depth");
  const auto color_frames = collectFramesBySuffix(color_dir, "_color");

  if (!require_color && !depth_frames.empty()) {
    // The newest depth frame wins even without a colour partner: an older pair would show the
    // robot a scene that is no longer there.
    const auto & newest = *depth_frames.rbegin();
    LatestImageFrame frame;
    frame.depth_path = newest.second;
    frame.stamp = newest.first;
    const auto partner = color_frames.find(newest.first);
    if (partner != color_frames.end()) {
      frame.color_path = partner->second;
    }
    return frame;
  }
  for (auto it = depth_frames.rbegin(); it != depth_frames.rend(); ++it) {
    const auto partner = color_frames.find(it->first);
    if (partner != color_frames.end()) {
      return LatestImageFrame{it->second, partner->second, it->first};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LatestImageFrame> resolveLatestImageFrame(
  const fs::path & depth, const fs::path & color, bool require_color)
{
  if (depth.empty()) {
    return std::nullopt;
  }
  if (isRegularFile(depth)) {
    return resolveSingleFrame(depth, color, require_color);
  }
  if (isDirectory(depth)) {
    return resolveFrameDirectory(depth, color, require_color);
  }
  return std::nullopt;
}

}  // namespace tarvic_ns

// Limits and bounded readers of the images a replay reads: inline depth images and colour frames
// (recorded JSON files go through the input boundary's readInputJsonFile). Internal to the replay units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace tarvic_ns
{

/// Largest image side accepted from a recorded request or a colour frame.
constexpr int kMaxReplayImageSide = 8192;

/// The string member `key` of `value`, or nullptr when `value` is no object or the member is
/// missing or no string.
inline const std::string * stringMember(const nlohmann::json & value, const char * key)
{
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  return (found != value.end() && found->is_string()) ? &found->get_ref<const std::string &>() : nullptr;
}

/// Decodes an image file's bytes with `flags`; empty when they are no image. An image announced
/// or decoded larger than kMaxReplayImageSide on a side throws std::runtime_error naming `what`.
cv::Mat decodeReplayImage(const std::vector<unsigned char> & bytes, int flags, const std::string & what);

/// Reads and decodes an image file with the same bound; empty when it cannot be read.
cv::Mat readReplayImage(const std::filesystem::path & path, int flags);

}  // namespace tarvic_ns

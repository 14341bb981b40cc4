// Limits and bounded readers of the files a replay reads: recorded requests and the offline summary
// (images go through the input boundary). Internal to the replay units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// Largest recorded request or summary file; an autosave record with its YOLO masks is a few MB.
constexpr std::uintmax_t kMaxReplayJsonBytes = 128U * 1024U * 1024U;

/// The whole file parsed strictly as JSON. A file that cannot be opened reads as empty input and
/// fails in the parser; a file above kMaxReplayJsonBytes throws std::runtime_error naming it.
nlohmann::json readReplayJsonFile(const std::filesystem::path & path);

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

}  // namespace tarvic_ns

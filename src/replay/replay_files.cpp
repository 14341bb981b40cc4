/*
 * Reads a recorded JSON file for the replay, turning away one whose reported size is above the
 * limit before it is opened.
 */
#include "replay_files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

std::string sizeLimitText(std::uintmax_t limit)
{
  return "limit " + std::to_string(limit);
}

}  // namespace

nlohmann::json readReplayJsonFile(const fs::path & path)
{
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // A size that cannot be read is passed over here, so a missing file fails in the parser, not
  // with a size error.
  if (!error && size > kMaxReplayJsonBytes) {
    throw std::runtime_error("replay json file is too large: " + path.string() + " (" + std::to_string(size) +
      " bytes, " + sizeLimitText(kMaxReplayJsonBytes) + ")");
  }
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvic_ns

// The regular files below a directory with their contents, to show that a refused request
// touched nothing: take one before the call and compare it with one taken after.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tarvic_test
{

/// Relative path -> content of every regular file below `root` (FIFOs and other special files
/// are listed with an empty content, so that their removal shows too).
using FileSnapshot = std::map<std::string, std::string>;

FileSnapshot snapshotFiles(const std::filesystem::path & root);

}  // namespace tarvic_test

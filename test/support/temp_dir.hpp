// A directory under the system temp folder, removed with everything in it at scope exit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvic_test
{

class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir & operator=(const TempDir &) = delete;

  const std::filesystem::path & path() const { return path_; }
  /// Path of `name` inside the directory (not created).
  std::string file(const std::string & name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

/// Writes `content` to `path`, creating parent directories.
void writeTextFile(const std::string & path, const std::string & content);
std::string readTextFile(const std::string & path);

/// The names of the entries of `dir`, sorted.
std::vector<std::string> entryNames(const std::filesystem::path & dir);

}  // namespace tarvic_test

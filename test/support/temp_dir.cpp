/*
 * Gives a test a directory of its own and simple ways to write, read and list files. The
 * constructor and the file helpers throw when a directory or file cannot be made or opened; the
 * destructor drops its errors, because a throw there would end the program.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarvic_test
{

TempDir::TempDir()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvic_test_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp needs a writable, null-terminated buffer: it replaces the six X in place with the name
  // it made.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = buffer.data();
}

TempDir::~TempDir()
{
  std::error_code ec;
  // Restore write permission first: permission tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
    !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
  {
    // The iterator enters a folder only on the next increment, so the folder is opened up before
    // it is listed.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
      std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
    std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeTextFile(const std::string & path, const std::string & content)
{
  const std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  out << content;
}

std::string readTextFile(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entryNames(const std::filesystem::path & dir)
{
  std::vector<std::string> names;
  for (const auto & entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order; sorting lets a test compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarvic_test

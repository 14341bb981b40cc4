/*
 * Walks a directory tree and maps relative paths to contents, so two snapshots can be compared
 * directly.
 */
#include "support/file_snapshot.hpp"

#include "support/temp_dir.hpp"

namespace tarvic_test
{

FileSnapshot snapshotFiles(const std::filesystem::path & root)
{
  namespace fs = std::filesystem;
  FileSnapshot snapshot;
  for (const fs::directory_entry & entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) {
      snapshot[name] = readTextFile(entry.path().string());
    } else if (!entry.is_directory()) {
      // Not read, because opening a FIFO without a writer would block. Directories are left out.
      snapshot[name] = std::string();
    }
  }
  return snapshot;
}

}  // namespace tarvic_test

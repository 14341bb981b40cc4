// A directory in which nothing can be created, even by root: the case of a frame folder the node
// may read but not write. Root passes every permission check, so for root the directory gets the
// immutable attribute (which root may set on the file systems that offer it); another user gets
// mode 0555.
#pragma once

#include <filesystem>

namespace tarvic_test
{

class UnwritableDirectory
{
public:
  /// Makes `dir` (which must exist) unwritable; the destructor gives it back as it was.
  explicit UnwritableDirectory(std::filesystem::path dir);
  ~UnwritableDirectory();
  UnwritableDirectory(const UnwritableDirectory &) = delete;
  UnwritableDirectory & operator=(const UnwritableDirectory &) = delete;

  /// False where neither way took effect (a file system without the attribute): a file could
  /// still be created there, and the test that needs it skips.
  bool held() const { return held_; }

private:
  void release();

  std::filesystem::path dir_;
  bool held_ = false;
  bool immutable_ = false;
  int old_flags_ = 0;
  std::filesystem::perms old_perms_ = std::filesystem::perms::none;
};

}  // namespace tarvic_test

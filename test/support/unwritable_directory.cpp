#include "support/unwritable_directory.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace tarvic_test
{

namespace fs = std::filesystem;

namespace
{

/// The inode flags of `dir` set to `flags` (after reading the old ones into `old_flags` when
/// given); false when the file system or the caller's rights do not allow it.
bool setInodeFlags(const fs::path & dir, int flags, int * old_flags)
{
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int current = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
  if (ok && old_flags != nullptr) {
    *old_flags = current;
    flags |= current;
  }
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

/// True when a new file can still be made in `dir` (it is removed again).
bool canCreateIn(const fs::path & dir)
{
  const fs::path probe = dir / ".unwritable_probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

UnwritableDirectory::UnwritableDirectory(fs::path dir)
: dir_(std::move(dir))
{
  if (::geteuid() == 0) {
    immutable_ = setInodeFlags(dir_, FS_IMMUTABLE_FL, &old_flags_);
  } else {
    std::error_code ec;
    old_perms_ = fs::status(dir_, ec).permissions();
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec, ec);
  }
  held_ = !canCreateIn(dir_);
  if (!held_) {
    release();
  }
}

UnwritableDirectory::~UnwritableDirectory()
{
  release();
}

void UnwritableDirectory::release()
{
  if (immutable_) {
    setInodeFlags(dir_, old_flags_, nullptr);
    immutable_ = false;
  } else if (old_perms_ != fs::perms::none) {
    std::error_code ec;
    fs::permissions(dir_, old_perms_, ec);
    old_perms_ = fs::perms::none;
  }
}

}  // namespace tarvic_test

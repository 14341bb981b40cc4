/*
 * Holds an advisory flock on a lock file for as long as the object lives. The constructor creates
 * missing parent directories, opens or creates the file, then takes a shared or exclusive lock; a
 * failure at any of these steps leaves fd at -1 and the reason in error, so a caller has to check
 * the object after building it. The destructor, the move assignment and a failed acquisition all
 * go through release(), which that -1 makes harmless to repeat. The lock file itself stays on
 * disk.
 */
#include "tarvic/history/file_lock_utils.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tarvic_ns
{

namespace
{

std::string formatLockError(const std::string & action, const std::filesystem::path & path, int err)
{
  return action + " '" + path.string() + "' failed: " + std::strerror(err);
}

}  // namespace

ScopedFileLock::ScopedFileLock(
  const std::filesystem::path & lock_path_in, Mode mode, bool blocking,
  const rclcpp::Logger & logger)
: fd(-1), lock_path(lock_path_in)
{
  if (lock_path.empty()) {
    error = "lock path is empty";
    RCLCPP_WARN(logger, "%s", error.c_str());
    return;
  }

  const std::filesystem::path parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      error = "create lock directory '" + parent.string() + "' failed: " + ec.message();
      RCLCPP_WARN(logger, "%s", error.c_str());
      return;
    }
  }

  // O_CLOEXEC: a child started by exec must not inherit (and thereby keep) the lock.
  const int opened = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (opened < 0) {
    error = formatLockError("open lock file", lock_path, errno);
    RCLCPP_WARN(logger, "%s", error.c_str());
    return;
  }
  fd = opened;

  int operation = (mode == Mode::Exclusive) ? LOCK_EX : LOCK_SH;
  if (!blocking) {
    operation |= LOCK_NB;
  }
  if (::flock(fd, operation) != 0) {
    // Saved at once, because building the message may change errno before the busy test below
    // reads it.
    const int err = errno;
    error = formatLockError("acquire lock", lock_path, err);
    // A busy non-blocking request is an expected outcome; the holder decides how to report it.
    if (!(err == EWOULDBLOCK && !blocking)) {
      RCLCPP_WARN(logger, "%s", error.c_str());
    }
    release();
  }
}

ScopedFileLock::~ScopedFileLock()
{
  release();
}

ScopedFileLock::ScopedFileLock(ScopedFileLock && other) noexcept
: fd(other.fd), lock_path(std::move(other.lock_path)), error(std::move(other.error))
{
  // With -1 here, the destructor of the moved-from object does not unlock and close the descriptor
  // that now belongs to this one.
  other.fd = -1;
  other.lock_path.clear();
  other.error.clear();
}

ScopedFileLock & ScopedFileLock::operator=(ScopedFileLock && other) noexcept
{
  if (this == &other) {
    return *this;
  }
  // Must come before fd is overwritten, or the old descriptor would stay open with its lock held.
  release();
  fd = other.fd;
  lock_path = std::move(other.lock_path);
  error = std::move(other.error);
  other.fd = -1;
  other.lock_path.clear();
  other.error.clear();
  return *this;
}

void ScopedFileLock::release() noexcept
{
  if (fd < 0) {
    return;
  }
  (void)::flock(fd, LOCK_UN);
  (void)::close(fd);
  fd = -1;
}

}  // namespace tarvic_ns

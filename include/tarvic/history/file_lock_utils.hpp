// Advisory whole-file lock (flock) on a separate lock file, held for the object's lifetime.
#pragma once

#include <filesystem>
#include <string>

#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

/// Holds a shared or exclusive flock(2) lock on `lock_path` from construction until release() or
/// destruction. Never throws for filesystem or lock failures: the lock is then simply not held
/// and `error` says why. The lock file itself is never written, renamed or removed, so every
/// process that locks the same path locks the same inode.
class ScopedFileLock
{
public:
  enum class Mode : int
  {
    Shared = 0,
    Exclusive = 1,
  };

  ScopedFileLock(
    const std::filesystem::path & lock_path, Mode mode, bool blocking,
    const rclcpp::Logger & logger);
  ~ScopedFileLock();

  ScopedFileLock(const ScopedFileLock &) = delete;
  ScopedFileLock & operator=(const ScopedFileLock &) = delete;
  ScopedFileLock(ScopedFileLock && other) noexcept;
  ScopedFileLock & operator=(ScopedFileLock && other) noexcept;

  /// Gives the lock up and closes the descriptor; harmless when nothing is held.
  void release() noexcept;

  bool held() const noexcept { return fd >= 0; }

  /// Open, locked descriptor of the lock file while the lock is held; -1 otherwise.
  int fd = -1;
  std::filesystem::path lock_path;
  /// Why the constructor did not get the lock; empty after success.
  std::string error;
};

}  // namespace tarvic_ns

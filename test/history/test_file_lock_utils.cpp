/*
 * Checks a scoped file lock that is taken in the constructor, reports its result through held(),
 * fd and error, and is given up by release() or at the end of the scope. Conflicts are provoked by
 * opening a second lock on the same path, mostly in non-blocking mode so that a refusal returns at
 * once instead of hanging the test. Such probes also show whether a release or a move really freed
 * or kept the lock. The failure tests expect a warning in the log, except for a busy non-blocking
 * lock, which is refused quietly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/file_lock_utils.hpp"

namespace fs = std::filesystem;
using tarvic_ns::ScopedFileLock;

namespace
{

rclcpp::Logger testLogger() { return rclcpp::get_logger("file_lock_test"); }

// The exact text a refused non-blocking request must leave in error, also used to tell a busy lock
// from other failures.
std::string busyText(const fs::path & path)
{
  return "acquire lock '" + path.string() + "' failed: " + std::strerror(EWOULDBLOCK);
}

class FileLockTest : public ::testing::Test
{
protected:
  tarvic_test::TempDir dir;
  // Only builds the path. The file comes into being when the first lock on it is taken.
  fs::path lockPath() const { return dir.path() / "u1.json.lock"; }
};

TEST_F(FileLockTest, ExclusiveLockCreatesMissingDirectoriesAndEmptyFile)
{
  const fs::path path = dir.path() / "a" / "b" / "u1.json.lock";
  ScopedFileLock lock(path, ScopedFileLock::Mode::Exclusive, true, testLogger());
  ASSERT_TRUE(lock.held());
  EXPECT_GE(lock.fd, 0);
  EXPECT_TRUE(lock.error.empty());
  EXPECT_EQ(lock.lock_path, path);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  // The descriptor must not leak into programs started by exec.
  EXPECT_NE(::fcntl(lock.fd, F_GETFD) & FD_CLOEXEC, 0);
  lock.release();
  EXPECT_TRUE(fs::exists(path)) << "lock files are never removed";
}

TEST_F(FileLockTest, BareFileNameLocksInCurrentDirectory)
{
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes away. The inner scope releases the lock first.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    // A bare name has an empty parent path, which must not be treated as a directory that failed
    // to be created.
    ScopedFileLock lock("bare.lock", ScopedFileLock::Mode::Shared, true, testLogger());
    EXPECT_TRUE(lock.held());
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::exists(dir.path() / "bare.lock"));
}

struct ConflictCase
{
  const char * name;
  ScopedFileLock::Mode first;
  ScopedFileLock::Mode second;
  bool conflicts;
};

// Lets the test framework print a parameter by its name instead of as raw bytes.
std::ostream & operator<<(std::ostream & os, const ConflictCase & c) { return os << c.name; }

class FileLockConflict : public ::testing::TestWithParam<ConflictCase>
{
protected:
  tarvic_test::TempDir dir;
};

// Both locks live in one process, so the lock must belong to the open file and not to the process.
// Record locks set through fcntl would not conflict here.
TEST_P(FileLockConflict, NonBlockingRequestAgainstHolderInSameProcess)
{
  const auto & c = GetParam();
  const fs::path path = dir.path() / "x.json.lock";
  tarvic_test::LogCapture capture;
  ScopedFileLock first(path, c.first, false, testLogger());
  ASSERT_TRUE(first.held());
  ScopedFileLock second(path, c.second, false, testLogger());
  if (c.conflicts) {
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(second.error, busyText(path));
    EXPECT_EQ(capture.count("acquire lock"), 0) << "a busy non-blocking lock is not warned about";
  } else {
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(second.error.empty());
  }
  // Once the first holder is gone the second request always succeeds.
  first.release();
  // In the shared/shared case the second lock is still held at this point, but the third is shared
  // as well and fits beside it. In the other cases the second was refused and holds nothing.
  ScopedFileLock third(path, c.second, false, testLogger());
  EXPECT_TRUE(third.held());
}

// The name function turns each case into part of the test name, so the names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, FileLockConflict, ::testing::Values(
  ConflictCase{"SharedShared", ScopedFileLock::Mode::Shared, ScopedFileLock::Mode::Shared, false},
  ConflictCase{"ExclusiveShared", ScopedFileLock::Mode::Exclusive, ScopedFileLock::Mode::Shared, true},
  ConflictCase{"SharedExclusive", ScopedFileLock::Mode::Shared, ScopedFileLock::Mode::Exclusive, true},
  ConflictCase{"ExclusiveExclusive", ScopedFileLock::Mode::Exclusive,
    ScopedFileLock::Mode::Exclusive, true}),
  [](const ::testing::TestParamInfo<ConflictCase> & info) { return std::string(info.param.name); });

TEST_F(FileLockTest, UnknownModeValueTakesSharedLock)
{
  ScopedFileLock odd(lockPath(), static_cast<ScopedFileLock::Mode>(7), false, testLogger());
  ASSERT_TRUE(odd.held());
  // This succeeds only if the first lock is shared, since an exclusive one would refuse it.
  ScopedFileLock shared(lockPath(), ScopedFileLock::Mode::Shared, false, testLogger());
  EXPECT_TRUE(shared.held());
}

TEST_F(FileLockTest, BlockingRequestWaitsForHolderToRelease)
{
  ScopedFileLock holder(lockPath(), ScopedFileLock::Mode::Shared, true, testLogger());
  ASSERT_TRUE(holder.held());
  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  // A plain bool is enough, because the waiter writes it and this thread reads it only after
  // join().
  bool acquired_before_release = false;
  std::thread waiter([&] {
      ScopedFileLock lock(lockPath(), ScopedFileLock::Mode::Exclusive, true, testLogger());
      acquired_before_release = !released.load();
      acquired = lock.held();
    });
  // Gives the waiter time to reach the blocking call. If it starts late the check below still
  // passes, so a slow machine does not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Set before the release, so a waiter woken by it is sure to see true. The other order could
  // record a proper wait as an early acquisition.
  released = true;
  holder.release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(acquired_before_release);
}

TEST_F(FileLockTest, LockConflictsAcrossProcesses)
{
  ScopedFileLock holder(lockPath(), ScopedFileLock::Mode::Exclusive, true, testLogger());
  ASSERT_TRUE(holder.held());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens the file anew, so it competes with the parent's lock. It reports through its
  // exit code: 0 for the expected refusal, 1 if it got the lock, 2 for another error. Leaving by
  // _exit skips destructors, so the child does not clean up the temporary directory the parent
  // still uses.
  if (child == 0) {
    ScopedFileLock lock(lockPath(), ScopedFileLock::Mode::Shared, false, testLogger());
    ::_exit(lock.held() ? 1 : (lock.error == busyText(lockPath()) ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileLockTest, EmptyPathFailsWithWarning)
{
  tarvic_test::LogCapture capture;
  ScopedFileLock lock("", ScopedFileLock::Mode::Exclusive, true, testLogger());
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error, "lock path is empty");
  EXPECT_EQ(capture.count("lock path is empty", RCUTILS_LOG_SEVERITY_WARN), 1);
}

TEST_F(FileLockTest, UncreatableParentDirectoryFailsWithWarning)
{
  // A regular file stands where a directory is needed, so creating "sub" beneath it fails whatever
  // the user's rights.
  tarvic_test::writeTextFile(dir.file("plain"), "x");
  const fs::path path = dir.path() / "plain" / "sub" / "u.json.lock";
  tarvic_test::LogCapture capture;
  ScopedFileLock lock(path, ScopedFileLock::Mode::Exclusive, true, testLogger());
  EXPECT_FALSE(lock.held());
  const std::string prefix = "create lock directory '" + (dir.path() / "plain" / "sub").string() +
    "' failed: ";
  // Only the start is compared, and the size check then makes sure that a system reason follows
  // it.
  EXPECT_EQ(lock.error.rfind(prefix, 0), 0u) << lock.error;
  EXPECT_GT(lock.error.size(), prefix.size());
  EXPECT_EQ(capture.count(lock.error, RCUTILS_LOG_SEVERITY_WARN), 1);
}

TEST_F(FileLockTest, UnopenableLockFileFailsWithWarning)
{
  // A directory cannot be opened for writing, not even by root.
  const fs::path path = dir.path() / "is_a_dir.lock";
  fs::create_directories(path);
  tarvic_test::LogCapture capture;
  ScopedFileLock lock(path, ScopedFileLock::Mode::Shared, true, testLogger());
  EXPECT_FALSE(lock.held());
  // EISDIR shows that the file is opened for writing even when a shared lock is asked for.
  EXPECT_EQ(lock.error, "open lock file '" + path.string() + "' failed: " + std::strerror(EISDIR));
  EXPECT_EQ(capture.count(lock.error, RCUTILS_LOG_SEVERITY_WARN), 1);
}

TEST_F(FileLockTest, ReleaseIsIdempotentAndFreesTheLock)
{
  ScopedFileLock lock(lockPath(), ScopedFileLock::Mode::Exclusive, true, testLogger());
  ASSERT_TRUE(lock.held());
  lock.release();
  EXPECT_EQ(lock.fd, -1);
  // The first call set fd to -1, so the second has nothing to close. Closing the old number again
  // could hit a descriptor opened since.
  lock.release();
  EXPECT_EQ(lock.fd, -1);
  ScopedFileLock other(lockPath(), ScopedFileLock::Mode::Exclusive, false, testLogger());
  EXPECT_TRUE(other.held());
}

TEST_F(FileLockTest, MoveConstructionTransfersOwnership)
{
  ScopedFileLock source(lockPath(), ScopedFileLock::Mode::Exclusive, true, testLogger());
  ASSERT_TRUE(source.held());
  const int fd = source.fd;
  {
    ScopedFileLock target(std::move(source));
    EXPECT_EQ(target.fd, fd);
    EXPECT_EQ(target.lock_path, lockPath());
    EXPECT_EQ(source.fd, -1);
    EXPECT_TRUE(source.lock_path.empty());
    source.release();  // nothing to do on a moved-from object
    // Comes after source.release() to show that releasing the emptied object does not touch the
    // descriptor now owned by the target.
    ScopedFileLock probe(lockPath(), ScopedFileLock::Mode::Shared, false, testLogger());
    EXPECT_FALSE(probe.held()) << "the moved-to object still holds the lock";
  }
  // The inner scope has ended and the target with it, so an exclusive lock is free again even
  // though source still exists.
  ScopedFileLock probe(lockPath(), ScopedFileLock::Mode::Exclusive, false, testLogger());
  EXPECT_TRUE(probe.held());
}

TEST_F(FileLockTest, MoveAssignmentReleasesTargetsOldLockFirst)
{
  const fs::path other_path = dir.path() / "other.json.lock";
  ScopedFileLock target(other_path, ScopedFileLock::Mode::Exclusive, true, testLogger());
  ScopedFileLock source(lockPath(), ScopedFileLock::Mode::Exclusive, true, testLogger());
  ASSERT_TRUE(target.held());
  ASSERT_TRUE(source.held());
  // The target owns a lock of its own here, which has to be let go or its descriptor would leak
  // and the other path would stay locked.
  target = std::move(source);
  EXPECT_EQ(source.fd, -1);
  EXPECT_EQ(target.lock_path, lockPath());
  ScopedFileLock old_probe(other_path, ScopedFileLock::Mode::Exclusive, false, testLogger());
  EXPECT_TRUE(old_probe.held()) << "the target's old lock was released";
  ScopedFileLock new_probe(lockPath(), ScopedFileLock::Mode::Shared, false, testLogger());
  EXPECT_FALSE(new_probe.held()) << "the taken-over lock is still held";

  // Self-assignment keeps the lock.
  ScopedFileLock & alias = target;
  // Going through the reference makes this a move onto itself. Releasing the old lock first
  // without checking for that would drop the very lock to be kept.
  target = std::move(alias);
  EXPECT_TRUE(target.held());
}

}  // namespace

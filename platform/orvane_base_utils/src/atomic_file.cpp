#include "orvane_base_utils/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace orvane_base_utils
{
namespace
{

namespace fs = std::filesystem;

/// The longest part of the target's name a temporary name repeats: with the suffix it stays below
/// the 255 bytes a name may have on the usual file systems.
constexpr std::size_t kMaxTemporaryStem = 200;

/// A directory whose listing is larger than this is not searched for the temporaries of killed
/// writers: about 500 entries on ext4, some 120 us to read. The directories of audit records,
/// scenes and pages gain a file per call and reach tens of thousands of entries after a soak
/// (24 ms to read 100,000), and the stamped names written there never come round again anyway.
constexpr off_t kMaxSweptDirectoryBytes = 32 * 1024;
/// The most entries read in one search, for a file system whose directories have no size.
constexpr std::size_t kMaxSweptEntries = 1024;
/// The most entries removeStaleTemporaryFiles reads from one directory.
constexpr std::size_t kMaxStaleTemporaryScanEntries = 100000;

std::string failure(const std::string & what, const std::string & path, int err)
{
  return what + " " + path + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view bytes)
{
  const char * data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The directory `target` lies in.
fs::path directoryOf(const fs::path & target)
{
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Makes the rename durable; a failure here does not undo the write, so it is not reported.
void syncDirectory(const fs::path & dir)
{
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The part of a temporary file's name that names its target: the target's name, cut short.
std::string temporaryStem(const fs::path & target)
{
  std::string name = target.filename().string();
  if (name.size() > kMaxTemporaryStem) {
    name.resize(kMaxTemporaryStem);
  }
  return name;
}

// The mark that sets the temporary files of this writer apart from those of any other program:
// "<stem>.tarvic-<pid>-<n>.tmp". Only names of this form are ever removed by a sweep.
constexpr std::string_view kTemporaryMark = ".tarvic-";
constexpr std::string_view kTemporarySuffix = ".tmp";
// The name a temporary file is created under before it is locked, where the file system cannot
// create a file without a name: no sweep takes it, so a live writer's file never looks abandoned.
constexpr std::string_view kUnlockedSuffix = ".new";
// The most process ids Linux hands out (PID_MAX_LIMIT of 64-bit systems): pids lie below it.
constexpr pid_t kPidLimit = 4 * 1024 * 1024;
// The most names one creation or one removal tries before it gives up.
constexpr int kNameAttempts = 100;

// The number of the next temporary name this process makes, unique among its writes and
// sweeps (the pid keeps other processes apart).
uint64_t nextTemporaryNumber()
{
  static std::atomic<uint64_t> counter{0};
  return counter++;
}

// "<stem>.tarvic-<pid of this process>-<n><suffix>".
std::string temporaryName(std::string_view stem, uint64_t n, std::string_view suffix)
{
  std::string name(stem);
  name += kTemporaryMark;
  name += std::to_string(::getpid()) + "-" + std::to_string(n);
  name += suffix;
  return name;
}

// The bound below which this system hands out process ids (kernel.pid_max), PID_MAX_LIMIT when
// it cannot be read.
pid_t pidBound()
{
  std::ifstream in("/proc/sys/kernel/pid_max");
  pid_t bound = 0;
  return in >> bound && bound > 0 && bound < kPidLimit ? bound : kPidLimit;
}

// Reads the decimal number at the start of `text`, written as std::to_string writes it (no sign,
// no leading zero) and followed by `end`; `text` is left at what comes after `end`.
template<typename T>
bool readNumber(std::string_view & text, char end, T & value)
{
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  const auto digits = static_cast<std::size_t>(parsed.ptr - text.data());
  if (parsed.ec != std::errc() || (digits > 1 && text[0] == '0') || digits == text.size() || text[digits] != end) {
    return false;
  }
  text.remove_prefix(digits + 1);
  return true;
}

// What the name of a temporary file tells: the target it was written for and its writer.
struct TemporaryName
{
  std::string_view stem;
  pid_t writer;
};

// `name` read as temporaryName() writes it for a write: "<stem>.tarvic-<pid>-<n>.tmp" with a stem
// of 1 to kMaxTemporaryStem bytes, pid and n in decimal without sign or leading zero and a pid
// this system can hand out; else nothing. The pid and the number hold no mark, so the stem ends
// at the last one.
std::optional<TemporaryName> readTemporaryName(std::string_view name)
{
  const std::size_t stem_end = name.rfind(kTemporaryMark);
  if (stem_end == 0 || stem_end == std::string_view::npos || stem_end > kMaxTemporaryStem) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(stem_end + kTemporaryMark.size());
  pid_t pid = 0;
  uint64_t n = 0;
  if (!readNumber(rest, '-', pid) || pid <= 0 || !readNumber(rest, '.', n) || rest != kTemporarySuffix.substr(1) ||
    pid >= pidBound())
  {
    return std::nullopt;
  }
  return TemporaryName{name.substr(0, stem_end), pid};
}

// Moves `from` to `to` in `dir_fd` unless something is at `to` (EEXIST then). A file system that
// cannot rename so (EINVAL) links and unlinks, which fails alike.
bool moveWithoutReplacing(int dir_fd, const char * from, const char * to)
{
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL || ::linkat(dir_fd, from, dir_fd, to, 0) != 0) {
    return false;
  }
  if (::unlinkat(dir_fd, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, to, 0);
    errno = err;
    return false;
  }
  return true;
}

// Removes the entry `name` of `dir_fd` when it is a regular file nobody holds locked: a writer
// locks its temporary file before it bears a sweepable name, which still tells when the pid has
// been reused or belongs to another pid namespace. It removes the file it checked and no other:
// while still holding the lock, it moves the file to a fresh temporary name of its own (one that
// no other sweep takes while this process runs, and that is again a dead writer's file should
// this one be killed) and unlinks that name only when it holds the very file checked; another
// entry put at `name` in the meantime is moved back. True when the file was removed.
bool removeUnlockedFile(int dir_fd, const char * name, std::string_view stem, unsigned char type)
{
  struct stat st {};
  if (type == DT_UNKNOWN && (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
    return false;
  }
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool removed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string aside = temporaryName(stem, nextTemporaryNumber(), kTemporarySuffix);
      if (::renameat2(dir_fd, name, dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
          continue;
        }
        break;
      }
      struct stat moved {};
      if (::fstatat(dir_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && moved.st_dev == st.st_dev &&
        moved.st_ino == st.st_ino)
      {
        removed = ::unlinkat(dir_fd, aside.c_str(), 0) == 0;
      } else {
        ::renameat2(dir_fd, aside.c_str(), dir_fd, name, RENAME_NOREPLACE);
      }
      break;
    }
  }
  ::close(fd);
  return removed;
}

// What one search for the leftovers of killed writers looks at.
struct TemporarySweep
{
  // The stem of the one target whose temporary files are sought; none: those of every target.
  std::optional<std::string> stem;
  // A directory whose listing is larger is not searched.
  off_t max_directory_bytes;
  // The most entries read.
  std::size_t max_entries;
};

// Removes from `dir` the temporary files that writes left when their process was killed midway
// (one can be as large as a history, 256 MiB, and would stay forever): regular files named as
// temporaryName() names them whose process no longer runs. Those of a running process (this one
// included, and one this process may not signal) are in use; anything else, whatever its name, is
// left alone. Best effort: a directory that cannot be read is simply not searched. Returns how
// many were removed.
std::size_t removeDeadWritersTemporaries(const fs::path & dir, const TemporarySweep & sweep)
{
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return 0;
  }
  struct stat dir_stat {};
  DIR * listing = nullptr;
  if (::fstat(dir_fd, &dir_stat) != 0 || dir_stat.st_size > sweep.max_directory_bytes ||
    (listing = ::fdopendir(dir_fd)) == nullptr)
  {
    ::close(dir_fd);
    return 0;
  }
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  for (std::size_t read = 0; read < sweep.max_entries; ++read) {
    const dirent * entry = ::readdir(listing);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    const std::optional<TemporaryName> temporary = readTemporaryName(entry->d_name);
    if (!temporary || (sweep.stem && temporary->stem != *sweep.stem) || temporary->writer == self ||
      ::kill(temporary->writer, 0) == 0 || errno != ESRCH)
    {
      continue;
    }
    if (removeUnlockedFile(::dirfd(listing), entry->d_name, temporary->stem, entry->d_type)) {
      ++removed;
    }
  }
  ::closedir(listing);
  return removed;
}

// What earlier writes of `target` killed midway left beside it.
void removeStaleTemporaries(const fs::path & target)
{
  removeDeadWritersTemporaries(directoryOf(target),
    TemporarySweep{temporaryStem(target), kMaxSweptDirectoryBytes, kMaxSweptEntries});
}

// Creates the temporary file of a write next to `target`, locked before it bears a name a sweep
// takes (a sweep takes only files nobody holds locked, so that a writer whose pid it cannot see,
// in another pid namespace, keeps its file). -1 with errno set when none can be made, `tmp`
// naming the file that could not be. Where locks are not supported the pid in the name still
// tells.
int createTemporary(const fs::path & target, mode_t mode, std::string & tmp)
{
  const fs::path dir = directoryOf(target);
  const std::string stem = temporaryStem(target);
  // A file without a name, locked, then linked to its name.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX | LOCK_NB);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      tmp = (dir / temporaryName(stem, nextTemporaryNumber(), kTemporarySuffix)).string();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return fd;
      }
      if (errno != EEXIST) {
        break;
      }
    }
    ::close(fd);
  }
  // A file system without unnamed files, or no /proc: created under a name no sweep takes,
  // exclusively and without following links (so never a FIFO or a link's target), locked, then
  // moved to its name.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    const int err = errno;
    tmp = (dir / temporaryName(stem, nextTemporaryNumber(), kTemporarySuffix)).string();
    errno = err;
    return -1;
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const uint64_t n = nextTemporaryNumber();
    const std::string unlocked = temporaryName(stem, n, kUnlockedSuffix);
    const std::string name = temporaryName(stem, n, kTemporarySuffix);
    tmp = (dir / unlocked).string();
    fd = ::openat(dir_fd, unlocked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      err = errno;
      if (err == EEXIST) {
        continue;
      }
      break;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    tmp = (dir / name).string();
    if (moveWithoutReplacing(dir_fd, unlocked.c_str(), name.c_str())) {
      ::close(dir_fd);
      return fd;
    }
    err = errno;
    ::close(fd);
    ::unlinkat(dir_fd, unlocked.c_str(), 0);
    if (err != EEXIST) {
      break;
    }
  }
  ::close(dir_fd);
  errno = err;
  return -1;
}

// Gives the temporary file `fd` the owner, group and permission bits of the file it replaces:
// another account that reads or writes it keeps its access. The owner first, since a change of
// owner clears the set-user-ID and set-group-ID bits. A process that may not give the file away
// keeps the group where it may (one of its own); a file system that cannot store the bits keeps
// what it gives. False with errno set on any other error.
bool takeOverModeAndOwner(int fd, const struct stat & old)
{
  const auto refused = [] { return errno == EPERM || errno == EINVAL; };
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (!refused() || (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && !refused())) {
      return false;
    }
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0 || errno == EPERM;
}

}  // namespace

FileWriteResult writeFileAtomically(const std::string & path, std::string_view bytes, FileSync sync)
{
  const fs::path target(path);
  if (target.filename().empty()) {
    return {path + " names no file"};
  }
  // The entry itself, not what a link at the name points to: only a regular file lends its bits
  // and owner. Until it has them the temporary file is private.
  struct stat old_stat {};
  const bool replaces_file = ::lstat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode);
  // Before the new file takes space: what a killed writer left may be what fills the disk.
  removeStaleTemporaries(target);

  std::string tmp;
  const int fd = createTemporary(target, replaces_file ? 0600 : 0644, tmp);
  if (fd < 0) {
    return {failure("cannot create temporary file", tmp, errno)};
  }
  if (replaces_file && !takeOverModeAndOwner(fd, old_stat)) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return {failure("cannot give the old file's owner and mode to temporary file", tmp, err)};
  }
  bool ok = writeAll(fd, bytes);
  int err = ok ? 0 : errno;
  if (ok && sync == FileSync::kDurable && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // The lock lasts while any descriptor of the file is open: a copy keeps the file locked through
  // the close (which reports what a network file system could not write) until it has left its
  // temporary name.
  const int lock_keeper = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    ::close(lock_keeper);
    return {failure("cannot write temporary file", tmp, err)};
  }
  const bool renamed = ::rename(tmp.c_str(), path.c_str()) == 0;
  err = errno;
  if (!renamed) {
    ::unlink(tmp.c_str());
  }
  ::close(lock_keeper);
  if (!renamed) {
    return {failure("cannot replace", path, err)};
  }
  if (sync == FileSync::kDurable) {
    syncDirectory(directoryOf(target));
  }
  return {};
}

std::size_t removeStaleTemporaryFiles(const std::string & directory)
{
  return removeDeadWritersTemporaries(directory,
    TemporarySweep{std::nullopt, std::numeric_limits<off_t>::max(), kMaxStaleTemporaryScanEntries});
}

FileWriteResult writeImageAtomically(const std::string & path, const cv::Mat & image, FileSync sync)
{
  const std::string extension = fs::path(path).extension().string();
  std::vector<uchar> encoded;
  if (!cv::imencode(extension, image, encoded)) {
    return {"cannot encode " + path + " as " + extension};
  }
  return writeFileAtomically(path,
    std::string_view(reinterpret_cast<const char *>(encoded.data()), encoded.size()), sync);
}

}  // namespace orvane_base_utils

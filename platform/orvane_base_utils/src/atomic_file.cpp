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
#include <limits>
#include <optional>
#include <string>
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

// A name for the temporary file of one write, unique among the writes of this process (the pid
// keeps other processes apart); the caller creates it exclusively and moves on when it is taken.
std::string temporaryName(const fs::path & target)
{
  static std::atomic<uint64_t> counter{0};
  const std::string name = temporaryStem(target) + "." + std::to_string(::getpid()) + "." +
    std::to_string(counter++) + ".tmp";
  return (target.parent_path() / name).string();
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

// The pid in `name` when it is exactly "<stem>.<pid>.<n>.tmp", the name a write of a target of
// that stem gives its temporary file; else 0.
pid_t temporaryWriter(std::string_view name, std::string_view stem)
{
  if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') {
    return 0;
  }
  name.remove_prefix(stem.size() + 1);
  pid_t pid = 0;
  uint64_t n = 0;
  if (!readNumber(name, '.', pid) || pid <= 0 || !readNumber(name, '.', n) || name != "tmp") {
    return 0;
  }
  return pid;
}

// The pid in `name` when it is "<stem>.<pid>.<n>.tmp" for any stem a write may give (not empty,
// at most kMaxTemporaryStem bytes); else 0. The pid and the number hold no dot, so the stem ends
// at the third dot from the end.
pid_t anyTemporaryWriter(std::string_view name)
{
  std::size_t stem_end = name.size();
  for (int dots = 0; dots < 3; ++dots) {
    if (stem_end == 0 || (stem_end = name.rfind('.', stem_end - 1)) == std::string_view::npos) {
      return 0;
    }
  }
  if (stem_end == 0 || stem_end > kMaxTemporaryStem) {
    return 0;
  }
  return temporaryWriter(name, name.substr(0, stem_end));
}

// Removes `name` in `dir_fd` when it is a regular file nobody holds locked: a writer locks its
// temporary file while it writes it, which still tells when the pid has been reused or belongs
// to another pid namespace. True when it was removed.
bool removeUnlockedFile(int dir_fd, const char * name, unsigned char type)
{
  struct stat st {};
  if (type == DT_UNKNOWN && (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
    return false;
  }
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
    ::unlinkat(dir_fd, name, 0) == 0;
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
// included) are in use; anything else, whatever its name, is left alone. Best effort: a
// directory that cannot be read is simply not searched. Returns how many were removed.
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
    const pid_t writer = sweep.stem ? temporaryWriter(entry->d_name, *sweep.stem) : anyTemporaryWriter(entry->d_name);
    if (writer == 0 || writer == self || ::kill(writer, 0) == 0 || errno != ESRCH) {
      continue;
    }
    if (removeUnlockedFile(::dirfd(listing), entry->d_name, entry->d_type)) {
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

// Creates a fresh temporary file next to `target`; -1 with errno set when none can be made.
int createTemporary(const fs::path & target, mode_t mode, std::string & tmp)
{
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tmp = temporaryName(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Marks the file as in use for removeStaleTemporaries(); where locks are not supported the
      // pid in the name still tells.
      ::flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    if (errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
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
    ::close(fd);
    ::unlink(tmp.c_str());
    return {failure("cannot give the old file's owner and mode to temporary file", tmp, err)};
  }
  bool ok = writeAll(fd, bytes);
  int err = ok ? 0 : errno;
  if (ok && sync == FileSync::kDurable && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return {failure("cannot write temporary file", tmp, err)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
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

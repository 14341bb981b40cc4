#include "orvane_base_utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

// Makes the rename durable; a failure here does not undo the write, so it is not reported.
void syncDirectory(const fs::path & dir)
{
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A name for the temporary file of one write, unique among the writes of this process (the pid
// keeps other processes apart); the caller creates it exclusively and moves on when it is taken.
std::string temporaryName(const fs::path & target)
{
  static std::atomic<uint64_t> counter{0};
  std::string name = target.filename().string();
  if (name.size() > kMaxTemporaryStem) {
    name.resize(kMaxTemporaryStem);
  }
  name += "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  return (target.parent_path() / name).string();
}

// Creates a fresh temporary file next to `target`; -1 with errno set when none can be made.
int createTemporary(const fs::path & target, mode_t mode, std::string & tmp)
{
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tmp = temporaryName(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

FileWriteResult writeFileAtomically(const std::string & path, std::string_view bytes, FileSync sync)
{
  const fs::path target(path);
  if (target.filename().empty()) {
    return {path + " names no file"};
  }
  // The entry itself, not what a link at the name points to: only a regular file lends its bits.
  mode_t mode = 0644;
  struct stat old_stat {};
  if (::lstat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
    mode = old_stat.st_mode & 07777;
  }

  std::string tmp;
  const int fd = createTemporary(target, mode, tmp);
  if (fd < 0) {
    return {failure("cannot create temporary file", tmp, errno)};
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
    syncDirectory(target.has_parent_path() ? target.parent_path() : fs::path("."));
  }
  return {};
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

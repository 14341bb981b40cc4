// A lowered file size limit, so that a test can make writes fail on any file system.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tarvic_test
{

/// Lowers the file size limit for its lifetime, so that writes beyond `bytes` fail (with EFBIG
/// rather than a signal), also for root.
class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit & operator=(const FileSizeLimit &) = delete;

private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tarvic_test

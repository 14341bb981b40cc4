#include "support/roster_faults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <utility>
#include <stdexcept>
#include <vector>

#include <orvane_base_utils/json_utils.hpp>

#include "support/temp_dir.hpp"

namespace tarvic_test
{

namespace fs = std::filesystem;

const char * rosterReadFaultName(RosterReadFault fault)
{
  switch (fault) {
    case RosterReadFault::OverTheSizeCap: return "OverTheSizeCap";
    case RosterReadFault::DirectoryInItsPlace: return "DirectoryInItsPlace";
    case RosterReadFault::FifoInItsPlace: return "FifoInItsPlace";
    case RosterReadFault::SymlinkLoop: return "SymlinkLoop";
    case RosterReadFault::WithoutReadPermission: return "WithoutReadPermission";
    case RosterReadFault::MemoryExhausted: return "MemoryExhausted";
    case RosterReadFault::IoError: return "IoError";
  }
  return "";
}

UnreadableRoster::UnreadableRoster(RosterReadFault fault, fs::path path, std::string text)
: fault_(fault), path_(std::move(path)), text_(std::move(text))
{
  const std::string p = path_.string();
  switch (fault_) {
    case RosterReadFault::OverTheSizeCap:
      fs::resize_file(path_, orvane_base_utils::kMaxDataFileBytes + 1);
      reason_ = p + " has " + std::to_string(orvane_base_utils::kMaxDataFileBytes + 1) + " bytes, more than " +
        std::to_string(orvane_base_utils::kMaxDataFileBytes);
      break;
    case RosterReadFault::DirectoryInItsPlace:
      fs::remove(path_);
      fs::create_directories(path_ / "inside");
      reason_ = p + " is not a regular file";
      break;
    case RosterReadFault::FifoInItsPlace:
      fs::remove(path_);
      if (::mkfifo(p.c_str(), 0644) != 0) {
        throw std::runtime_error("mkfifo failed for " + p);
      }
      reason_ = p + " is not a regular file";
      break;
    case RosterReadFault::SymlinkLoop:
      fs::remove(path_);
      fs::create_symlink(path_.filename(), path_);
      reason_ = "cannot open " + p + ": Too many levels of symbolic links";
      break;
    case RosterReadFault::WithoutReadPermission:
      fs::permissions(path_, fs::perms::none);
      in_place_ = ::access(p.c_str(), R_OK) != 0;
      reason_ = "cannot open " + p + ": Permission denied";
      break;
    case RosterReadFault::MemoryExhausted:
      injected_ = std::make_unique<StageAction>("roster_read", [] {throw std::bad_alloc();});
      reason_ = "std::bad_alloc";
      break;
    case RosterReadFault::IoError:
      reason_ = "cannot read " + p + ": Input/output error";
      injected_ = std::make_unique<StageAction>("roster_read", [reason = reason_] {throw std::runtime_error(reason);});
      break;
  }
}

std::string UnreadableRoster::state() const
{
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    return "missing";
  }
  std::string state = "mode " + std::to_string(status.st_mode) + " inode " + std::to_string(status.st_ino) +
    " size " + std::to_string(status.st_size) + " mtime " + std::to_string(status.st_mtim.tv_sec) + "." +
    std::to_string(status.st_mtim.tv_nsec);
  if (S_ISREG(status.st_mode) && ::access(path_.c_str(), R_OK) == 0) {
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> head(64 * 1024);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    state += " head " + std::string(head.data(), static_cast<std::size_t>(in.gcount()));
  }
  return state;
}

void UnreadableRoster::heal()
{
  injected_.reset();
  switch (fault_) {
    case RosterReadFault::OverTheSizeCap:
      fs::resize_file(path_, text_.size());
      break;
    case RosterReadFault::WithoutReadPermission:
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
      break;
    case RosterReadFault::DirectoryInItsPlace:
    case RosterReadFault::FifoInItsPlace:
    case RosterReadFault::SymlinkLoop:
      fs::remove_all(path_);
      writeTextFile(path_.string(), text_);
      break;
    case RosterReadFault::MemoryExhausted:
    case RosterReadFault::IoError:
      break;
  }
}

}  // namespace tarvic_test

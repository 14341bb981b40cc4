// A good mesh roster made unreadable for a moment, in each way the mesh store must tell from a
// damaged one: the read fails, which says nothing about what the file holds.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "support/stage_action.hpp"

namespace tarvic_test
{

enum class RosterReadFault
{
  OverTheSizeCap,         // a sparse file one byte longer than kMaxDataFileBytes
  DirectoryInItsPlace,
  FifoInItsPlace,
  SymlinkLoop,            // the open fails with ELOOP
  WithoutReadPermission,  // mode 000: no fault for root, who reads it anyway
  MemoryExhausted,        // injected at the stage "roster_read"
  IoError,                // injected at the stage "roster_read"
};

const char * rosterReadFaultName(RosterReadFault fault);
inline std::ostream & operator<<(std::ostream & os, RosterReadFault fault) { return os << rosterReadFaultName(fault); }

class UnreadableRoster
{
public:
  /// Makes the roster `path`, which holds `text`, unreadable in the way `fault` says, until
  /// heal() or the end of the object.
  UnreadableRoster(RosterReadFault fault, std::filesystem::path path, std::string text);
  UnreadableRoster(const UnreadableRoster &) = delete;
  UnreadableRoster & operator=(const UnreadableRoster &) = delete;

  /// False for the permission fault when run as root: the file is then read as usual.
  bool inPlace() const { return in_place_; }
  /// What the store names as the reason the read failed.
  const std::string & reason() const { return reason_; }
  /// The path's file type, inode, size, modification time and first 64 KiB: unchanged only when
  /// nothing wrote, replaced or moved it.
  std::string state() const;
  /// Makes the file readable again with the text it held before.
  void heal();

private:
  RosterReadFault fault_;
  std::filesystem::path path_;
  std::string text_;
  bool in_place_ = true;
  std::string reason_;
  std::unique_ptr<StageAction> injected_;
};

}  // namespace tarvic_test

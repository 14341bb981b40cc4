#include "roster_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "history/history_stage_hook.hpp"
#include "tarvic/history/file_lock_utils.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

/// Past this many kept backups a damaged roster stays where it is (and is not written over).
constexpr int kMaxRosterBackups = 1000;

/// "roster_backup.json", else "roster_backup_1.json", "roster_backup_2.json", ...: the first name
/// no file has; empty when all are taken.
fs::path freeBackupPath(const fs::path & roster_path)
{
  for (int n = 0; n < kMaxRosterBackups; ++n) {
    const std::string suffix = n == 0 ? std::string() : "_" + std::to_string(n);
    const fs::path candidate = roster_path.parent_path() / ("roster_backup" + suffix + ".json");
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
      return candidate;
    }
  }
  return fs::path();
}

/// What the roster file was found to be.
enum class RosterOnDisk
{
  Missing,
  Object,
  /// The read failed (not a regular file, longer than kMaxDataFileBytes, an I/O error, memory
  /// exhausted): that says nothing about what the file holds.
  Unreadable,
  /// The whole text was read and is not a JSON object.
  Damaged,
};

/// Reads the roster into `roster`; `reason` says why it is unreadable or damaged. As with the
/// stain history, only the parser's verdict on text read whole proves the content wrong.
RosterOnDisk readRosterOnDisk(const fs::path & roster_path, nlohmann::json & roster, std::string & reason)
{
  std::error_code error;
  if (fs::status(roster_path, error).type() == fs::file_type::not_found) {
    return RosterOnDisk::Missing;
  }
  try {
    history_stage_hook::at("roster_read");
    const std::string text =
      orvane_base_utils::readRegularFile(roster_path.string(), orvane_base_utils::kMaxDataFileBytes);
    roster = orvane_base_utils::parseJsonText(text);
  } catch (const nlohmann::json::exception & e) {
    reason = e.what();
    return RosterOnDisk::Damaged;
  } catch (const std::exception & e) {
    reason = e.what();
    return RosterOnDisk::Unreadable;
  }
  if (!roster.is_object()) {
    reason = std::string("its root is ") + roster.type_name() + ", not an object";
    return RosterOnDisk::Damaged;
  }
  return RosterOnDisk::Object;
}

/// Renames a damaged roster to "roster_backup.json" beside it ("roster_backup_<n>.json" when
/// earlier backups are there) so that what it still holds is not lost when a new roster is
/// written. False, leaving the file, when no name is free or the rename fails.
bool moveDamagedRosterAside(const fs::path & roster_path, const std::string & reason,
  const rclcpp::Logger & logger)
{
  const fs::path backup = freeBackupPath(roster_path);
  if (backup.empty()) {
    RCLCPP_ERROR(logger, "Roster %s is damaged (%s) and no backup name is free; it is left in place",
      roster_path.string().c_str(), reason.c_str());
    return false;
  }
  std::error_code error;
  fs::rename(roster_path, backup, error);
  if (error) {
    RCLCPP_ERROR(logger, "Roster %s is damaged (%s) and could not be moved to %s: %s", roster_path.string().c_str(),
      reason.c_str(), backup.string().c_str(), error.message().c_str());
    return false;
  }
  // The backup is the only copy of what the old file held once the new roster is saved.
  if (!syncPath(backup.parent_path(), true)) {
    RCLCPP_WARN(logger, "fsync of %s failed: %s", backup.parent_path().string().c_str(), std::strerror(errno));
  }
  RCLCPP_WARN(logger, "Roster %s is damaged (%s); moved aside to %s, a new roster is started",
    roster_path.string().c_str(), reason.c_str(), backup.string().c_str());
  return true;
}

/// The roster on disk as an object to merge into, a damaged one moved aside first. False when
/// the file must not be written over: it could not be read, or a damaged one stays in place.
bool readRosterForUpdate(const fs::path & roster_path, nlohmann::json & roster, const rclcpp::Logger & logger)
{
  roster = nlohmann::json::object();
  nlohmann::json on_disk;
  std::string reason;
  switch (readRosterOnDisk(roster_path, on_disk, reason)) {
    case RosterOnDisk::Missing:
      return true;
    case RosterOnDisk::Object:
      roster = std::move(on_disk);
      return true;
    case RosterOnDisk::Unreadable:
      RCLCPP_WARN(logger, "Roster %s could not be read (%s); it is left as it is and not written",
        roster_path.string().c_str(), reason.c_str());
      return false;
    case RosterOnDisk::Damaged:
      break;
  }
  return moveDamagedRosterAside(roster_path, reason, logger);
}

}  // namespace

fs::path rosterLockPath(const fs::path & roster_path)
{
  return fs::path(roster_path.string() + ".lock");
}

RosterUpdate updateRosterFile(const fs::path & roster_path, const std::function<void(nlohmann::json &)> & merge,
  const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  RosterUpdate update;
  ScopedFileLock lock(rosterLockPath(roster_path), ScopedFileLock::Mode::Exclusive, true, logger);
  if (!lock.held()) {
    RCLCPP_ERROR(logger, "Roster %s not written: no lock (%s)", roster_path.string().c_str(), lock.error.c_str());
    update.roster = orvane_base_utils::readJson(roster_path.string(), logger);
    if (!update.roster.is_object()) {
      update.roster = nlohmann::json::object();
    }
    merge(update.roster);
    return update;
  }
  const bool writable = readRosterForUpdate(roster_path, update.roster, logger);
  merge(update.roster);
  if (writable) {
    history_stage_hook::at("roster_save");
    update.saved = orvane_base_utils::saveJson(update.roster, roster_path.string(), 2, logger);
  }
  return update;
}

void mergeRebuiltRosterEntry(nlohmann::json & roster, const std::string & toilet_state,
  const std::string & mesh_body_part, const nlohmann::json & rebuilt)
{
  if (!roster.is_object()) {
    roster = nlohmann::json::object();
  }
  nlohmann::json & state = roster[toilet_state];
  if (!state.is_object()) {
    state = nlohmann::json::object();
  }
  nlohmann::json & target = state[mesh_body_part];
  const auto trajs = target.is_object() ? target.find("trajs") : target.end();
  if (target.is_object() && trajs != target.end() && (trajs->is_object() || trajs->is_null())) {
    for (const auto & [key, value] : rebuilt.at("trajs").items()) {
      target["trajs"][key] = value;
    }
  } else {
    target = rebuilt;
  }
}

}  // namespace tarvic_ns

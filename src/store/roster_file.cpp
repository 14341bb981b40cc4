#include "roster_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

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

/// The roster on disk as an object to merge into, a damaged one moved aside first. False when a
/// damaged one stays in place: it must not be written over.
bool readRosterForUpdate(const fs::path & roster_path, nlohmann::json & roster, const rclcpp::Logger & logger)
{
  roster = nlohmann::json::object();
  std::error_code error;
  const fs::file_type type = fs::status(roster_path, error).type();
  if (type == fs::file_type::not_found) {
    return true;
  }
  if (type != fs::file_type::regular) {
    // Not a damaged roster but something else in its place: neither moved nor written over.
    RCLCPP_ERROR(logger, "Roster %s is not a regular file; it is not written", roster_path.string().c_str());
    return false;
  }
  nlohmann::json on_disk = orvane_base_utils::readJson(roster_path.string(), logger);
  if (on_disk.is_object()) {
    roster = std::move(on_disk);
    return true;
  }
  return moveDamagedRosterAside(roster_path, logger.get_name());
}

}  // namespace

fs::path rosterLockPath(const fs::path & roster_path)
{
  return fs::path(roster_path.string() + ".lock");
}

bool moveDamagedRosterAside(const fs::path & roster_path, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  const fs::path backup = freeBackupPath(roster_path);
  if (backup.empty()) {
    RCLCPP_ERROR(logger, "Roster %s is unreadable and no backup name is free; it is left in place",
      roster_path.string().c_str());
    return false;
  }
  std::error_code error;
  fs::rename(roster_path, backup, error);
  if (error) {
    RCLCPP_ERROR(logger, "Roster %s is unreadable and could not be moved to %s: %s", roster_path.string().c_str(),
      backup.string().c_str(), error.message().c_str());
    return false;
  }
  // The backup is the only copy of what the old file held once the new roster is saved.
  if (!syncPath(backup.parent_path(), true)) {
    RCLCPP_WARN(logger, "fsync of %s failed: %s", backup.parent_path().string().c_str(), std::strerror(errno));
  }
  RCLCPP_WARN(logger, "Roster %s is unreadable; moved aside to %s, a new roster is started",
    roster_path.string().c_str(), backup.string().c_str());
  return true;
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

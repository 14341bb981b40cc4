// The mesh index "roster.json" shared by every process that builds or looks up meshes of one
// toilet: each write re-reads the file under an exclusive lock, so that an entry another process
// wrote since this one read the file is merged, never overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// The lock that serialises the writers of `roster_path`: "<roster>.lock" beside it.
std::filesystem::path rosterLockPath(const std::filesystem::path & roster_path);

struct RosterUpdate
{
  /// The roster after `merge`: as saved when `saved`, else as merged in memory only.
  nlohmann::json roster;
  bool saved = false;
};

/// Takes the roster's lock, reads the file as it is now (an empty object when it is missing), lets
/// `merge` change it, saves it atomically and releases the lock. A file whose text, read whole,
/// is not a JSON object is damaged: it is renamed to "roster_backup.json" beside it
/// ("roster_backup_<n>.json" when earlier backups are there) before the new roster is written,
/// so that what it still holds (the uuid, the mesh parameters, the other entries) is not lost.
/// A file that cannot be read (not a regular file, longer than kMaxDataFileBytes, an I/O error,
/// memory exhausted) proves nothing about its content: it is left as it is (WARN naming the
/// reason). In that case, and when the lock cannot be had or a damaged file cannot be moved
/// aside, the merge runs in memory only and nothing is written. Lines go to the logger
/// `logger_name`.
RosterUpdate updateRosterFile(const std::filesystem::path & roster_path,
  const std::function<void(nlohmann::json &)> & merge, const std::string & logger_name);

/// Files a rebuilt entry under roster[toilet_state][mesh_body_part]: its trajectories join an
/// existing structured entry, an index already there taking the rebuilt directory (its other
/// indices, "tool_id" and "pcd" stay); any other entry is
/// replaced by it. A level of the wrong shape is replaced, never indexed into.
void mergeRebuiltRosterEntry(nlohmann::json & roster, const std::string & toilet_state,
  const std::string & mesh_body_part, const nlohmann::json & rebuilt);

}  // namespace tarvic_ns

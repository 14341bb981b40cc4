// The mesh lookup of dirt queries: trajectory choice, roster entry, cache, load, rebuild.
#include "tarvic/store/mesh_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"
#include "store/roster_file.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

namespace fs = std::filesystem;

std::string compactStrategyJson(const BuildStrategyConfig & strategy)
{
  // An indent of -1 keeps the text on one log line, and the replace handler substitutes invalid
  // UTF-8 where dump would otherwise throw.
  return buildStrategyToJson(strategy).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool strategiesMatch(const BuildStrategyConfig & a, const BuildStrategyConfig & b)
{
  // A NaN difference fails every comparison and so counts as a mismatch.
  const auto close = [](double x, double y) { return std::fabs(x - y) < 1e-9; };
  // Type and flag must be equal and the three lengths within 1e-9, so 0.05 and 0.0500000001 still
  // match.
  return a.type == b.type && a.enable_swept_segments == b.enable_swept_segments && close(a.radius, b.radius) &&
         close(a.cylinder_radius, b.cylinder_radius) && close(a.axis_length, b.axis_length);
}

bool hasBuiltTrajs(const nlohmann::json & entry)
{
  if (!entry.is_object()) {
    return false;
  }
  // The rebuild returns an entry even when it built nothing, with "trajs" empty, so the key alone
  // proves no mesh.
  const auto trajs = entry.find("trajs");
  return trajs != entry.end() && !trajs->empty();
}

// Each of these names a directory below the map directory.
bool isSafeQuery(const MeshQuery & query, const rclcpp::Logger & logger)
{
  // Must run before any path is read. The requested trajectory index is not checked here because
  // it is only used once it equals an entry listed in recommend_poses.yaml.
  if (StainHistoryManager::isValidUuid(query.uuid) && StainHistoryManager::isValidUuid(query.toilet_state) &&
    StainHistoryManager::isValidUuid(query.body_part))
  {
    return true;
  }
  RCLCPP_WARN(logger, "Refusing mesh lookup for unsafe name(s): uuid='%s' toilet_state='%s' body_part='%s'",
    query.uuid.c_str(), query.toilet_state.c_str(), query.body_part.c_str());
  return false;
}

/// One lookup: the query's paths, the roster as last read or written, and the chosen index.
class MeshLookup
{
public:
  // Holds references to all four arguments, so they must outlive the object. The paths build on
  // each other and are initialised in the order of their declaration: base_, meshes_dir_,
  // roster_path_.
  MeshLookup(const MeshStoreSettings & settings, const MeshRebuildHooks & hooks, TarvicMeshCache & cache,
    const MeshQuery & query)
  : settings_(settings), hooks_(hooks), cache_(cache), query_(query),
    logger_(rclcpp::get_logger(settings.logger_name)),
    base_(query.map_dir.empty() ? settings.map_dir : fs::path(query.map_dir)),
    meshes_dir_(base_ / query.uuid / "meshes"), roster_path_(meshes_dir_ / "roster.json")
  {
  }

  MeshQueryResult run();

private:
  void readRoster();
  bool chooseTrajIndex();
  void findRosterEntry();
  std::string rosterTrajPath(const nlohmann::json & trajs) const;
  std::string pathFromRosterEntry() const;
  nlohmann::json rebuildChosen();
  MeshQueryResult noMesh() const;
  void writeBack(const nlohmann::json & rebuilt);
  std::string rebuildMissing();
  bool loadIntoCache(const std::string & path);
  Tarvic * cachedOrRebuilt(std::string & path);
  void compareStrategy(const Tarvic & mesh, const std::string & path) const;

  const MeshStoreSettings & settings_;
  const MeshRebuildHooks & hooks_;
  TarvicMeshCache & cache_;
  const MeshQuery & query_;
  rclcpp::Logger logger_;
  fs::path base_;
  fs::path meshes_dir_;
  fs::path roster_path_;
  nlohmann::json roster_;
  /// The body part's name in the roster and the mesh directories (its alias, if any).
  std::string mesh_body_part_;
  // Null until findRosterEntry finds one; replaced by the merged entry after a rebuild and handed
  // out with the result.
  nlohmann::json entry_;
  // The trajectory index this lookup works with; set by chooseTrajIndex, which must run before
  // anything that resolves a path or rebuilds.
  std::string chosen_;
  // A notice that accompanies a mesh found for another index than the one requested, not a
  // failure.
  std::string errmsg_;
  /// Why the last rebuild gave no mesh.
  std::string rebuild_failure_;
};

void MeshLookup::readRoster()
{
  roster_ = orvane_base_utils::readJson(roster_path_.string(), logger_);
  // Only the roster and the mesh directories use the alias. With "a" aliased to "b", the roster is
  // searched under "b" while the trajectories are still read from the directory of "a".
  mesh_body_part_ = query_.body_part;
  const nlohmann::json & alias = settings_.mesh_body_part_alias;
  if (alias.is_object()) {
    const auto found = alias.find(query_.body_part);
    if (found != alias.end()) {
      mesh_body_part_ = found->get<std::string>();
    }
  }
}

/// The requested index when recommend_poses.yaml lists it by exact text, else the first listed
/// one (with errmsg_ when another was requested). False when none can be had (logged).
bool MeshLookup::chooseTrajIndex()
{
  const std::string & state = query_.toilet_state;
  const std::string & part = query_.body_part;
  const fs::path traj_dir = base_ / query_.uuid / "traj" / state / part;
  try {
    // The empty filter asks for all entries, since the fallback needs the first one even when the
    // requested index is absent.
    const std::vector<RecommendTrajEntry> entries = collectRecommendTrajEntries(traj_dir, "", logger_);
    if (entries.empty()) {
      RCLCPP_WARN(logger_, "No valid recommended traj entry for [%s][%s] under %s", state.c_str(), part.c_str(),
        traj_dir.string().c_str());
      return false;
    }
    const std::string & requested = query_.traj_index;
    // Compared as text, so "01" does not find "1".
    const bool requested_valid = !requested.empty() && std::any_of(entries.begin(), entries.end(),
      [&requested](const RecommendTrajEntry & entry) {return entry.traj_index == requested;});
    chosen_ = requested_valid ? requested : entries.front().traj_index;
    // No notice when no index was requested: taking the first entry is then the normal case.
    if (!requested.empty() && !requested_valid) {
      errmsg_ = "Requested recommend_traj '" + requested + "' is not a valid entry in recommend_poses.yaml for [" +
        state + "][" + part + "]; fallback to first valid recommend_traj '" + chosen_ + "'.";
      RCLCPP_WARN(logger_, "%s", errmsg_.c_str());
    }
    return true;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger_, "Failed to read recommend_poses.yaml for [%s][%s]: %s", state.c_str(), part.c_str(),
      e.what());
    return false;
  }
}

void MeshLookup::findRosterEntry()
{
  const std::string & state = query_.toilet_state;
  // A missing or mistyped level leaves entry_ null, which pathFromRosterEntry turns into an empty
  // path and run() into a rebuild.
  if (roster_.is_object()) {
    const auto state_it = roster_.find(state);
    if (state_it != roster_.end() && state_it->is_object()) {
      const auto part_it = state_it->find(mesh_body_part_);
      if (part_it != state_it->end()) {
        entry_ = *part_it;
      }
    }
  }
  RCLCPP_INFO(logger_, "Roster [%s][%s] type=%s", state.c_str(), mesh_body_part_.c_str(), entry_.type_name());
}

std::string MeshLookup::rosterTrajPath(const nlohmann::json & trajs) const
{
  const char * state = query_.toilet_state.c_str();
  const char * part = query_.body_part.c_str();
  // Serves three sources: the "trajs" of a structured entry, a legacy entry that is itself the
  // dictionary, and the result of a rebuild. An empty return means no path in each case.
  if (jsonEmpty(trajs)) {
    RCLCPP_ERROR(logger_, "trajs dict is empty for [%s][%s], no mesh available", state, part);
    return std::string();
  }
  if (!trajs.is_object() || !trajs.contains(chosen_)) {
    RCLCPP_INFO(logger_, "traj_index '%s' not found in roster for [%s][%s]", chosen_.c_str(), state, part);
    return std::string();
  }
  // Resolved against the meshes directory, which is also the directory the rebuild makes its
  // "rel_path" relative to.
  const std::string path = resolveJsonPath(trajs.at(chosen_), meshes_dir_);
  if (path.empty()) {
    RCLCPP_ERROR(logger_, "Failed to resolve roster traj path for [%s][%s] traj_index='%s'", state, part,
      chosen_.c_str());
  }
  return path;
}

/// The mesh path the roster entry gives for the chosen index, in any of its forms; empty when
/// it gives none.
std::string MeshLookup::pathFromRosterEntry() const
{
  std::string path;
  // Must be tested before the legacy dictionary: a structured entry is a non-empty object as well,
  // and its own keys would be searched for the index.
  if (entry_.is_object() && entry_.contains("trajs")) {
    path = rosterTrajPath(entry_.at("trajs"));
    RCLCPP_INFO(logger_, "Resolved mesh (structured): %s", path.c_str());
  } else if (entry_.is_object() && !entry_.empty()) {
    path = rosterTrajPath(entry_);
    RCLCPP_WARN(logger_, "Resolved mesh (legacy dict): %s — consider re-running build to upgrade roster",
      path.c_str());
  } else if (entry_.is_string() && query_.traj_index.empty()) {
    // A legacy string names one mesh without saying for which index, so it is accepted only when
    // the query asked for none.
    path = resolveJsonPath(entry_, meshes_dir_);
    RCLCPP_WARN(logger_, "Resolved mesh (legacy string): %s — consider re-running build to upgrade roster",
      path.c_str());
  } else if (entry_.is_string()) {
    RCLCPP_WARN(logger_,
      "Ignoring legacy string roster for explicit traj_index='%s'; will rebuild from recommend_poses.yaml",
      chosen_.c_str());
  }
  return path;
}

nlohmann::json MeshLookup::rebuildChosen()
{
  // Passes the body part without its alias, because the layout and the trajectory directory go by
  // that name; the rebuild applies the alias itself when it forms the mesh directory. The chosen
  // index as filter limits the work to one trajectory.
  const MeshRebuildRequest request{query_.uuid, query_.toilet_state, query_.body_part, meshes_dir_.string(), chosen_,
    base_.string()};
  return rebuildBodyPartMeshes(settings_, hooks_, request, &rebuild_failure_);
}

MeshQueryResult MeshLookup::noMesh() const
{
  MeshQueryResult none;
  // Filled only when a rebuild was tried and gave a reason; otherwise the result is the plain
  // default.
  if (!rebuild_failure_.empty()) {
    none.failure = "the mesh of " + query_.toilet_state + "/" + query_.body_part + " traj_index '" + chosen_ +
      "' could not be built: " + rebuild_failure_;
  }
  return none;
}

// Another process may have written the roster since it was read: the rebuilt entry is merged
// into the file as it is now, under its lock.
void MeshLookup::writeBack(const nlohmann::json & rebuilt)
{
  const std::string & state = query_.toilet_state;
  // Takes over the roster as it stands after the merge, including what others wrote meanwhile.
  roster_ = updateRosterFile(roster_path_, [&](nlohmann::json & on_disk) {
      mergeRebuiltRosterEntry(on_disk, state, mesh_body_part_, rebuilt);
    }, settings_.logger_name).roster;
  // Without this refresh the result would carry the entry from before the rebuild.
  entry_ = roster_.at(state).at(mesh_body_part_);
}

/// Rebuilds the chosen index that the roster does not give; its path, or empty (logged).
std::string MeshLookup::rebuildMissing()
{
  const char * state = query_.toilet_state.c_str();
  RCLCPP_WARN(logger_, "Rebuilding missing recommended traj_index='%s' for [%s][%s]...", chosen_.c_str(), state,
    mesh_body_part_.c_str());
  // An InputRejected that the rebuild rethrows is not caught in this class and leaves lookUpMesh.
  const nlohmann::json rebuilt = rebuildChosen();
  std::string path;
  if (hasBuiltTrajs(rebuilt)) {
    writeBack(rebuilt);
    path = rosterTrajPath(rebuilt.at("trajs"));
    // An older copy of this directory may still sit in the cache.
    cache_.erase(path);
    RCLCPP_INFO(logger_, "Rebuilt mesh (targeted): %s", path.c_str());
  } else {
    RCLCPP_WARN(logger_, "Targeted rebuild produced no mesh for [%s][%s] traj_index='%s'", state,
      mesh_body_part_.c_str(), chosen_.c_str());
  }
  // Covers both a rebuild without a mesh and a rebuilt entry whose path cannot be resolved.
  if (path.empty()) {
    RCLCPP_ERROR(logger_, "No mesh path resolved for [%s][%s], aborting dirt query", state,
      query_.body_part.c_str());
  }
  return path;
}

bool MeshLookup::loadIntoCache(const std::string & path)
{
  if (cache_.get(path) != nullptr) {
    return true;
  }
  try {
    RCLCPP_INFO(logger_, "Loading mesh into cache: %s", path.c_str());
    cache_.put(path, Tarvic::load(path, logger_));
    // Success is judged by what the cache holds afterwards, not by the load having returned.
    return cache_.get(path) != nullptr;
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger_, "Failed to load mesh '%s': %s", path.c_str(), e.what());
    // Makes sure that no entry stays under a path whose load has failed.
    cache_.erase(path);
    return false;
  }
}

/// The cached mesh of `path`, loaded when needed; when it cannot be loaded, the chosen index
/// rebuilt, written back and loaded (`path` then names the new directory). Null when none.
Tarvic * MeshLookup::cachedOrRebuilt(std::string & path)
{
  if (cache_.get(path) != nullptr || loadIntoCache(path)) {
    // The cache owns the mesh and evicts the least recently used one, so the pointer is good only
    // while the entry stays cached.
    Tarvic * mesh = cache_.get(path);
    RCLCPP_INFO(logger_, "Using cached mesh: %s", path.c_str());
    return mesh;
  }
  RCLCPP_WARN(logger_, "Rebuilding traj_index='%s' after mesh load failure...", chosen_.c_str());
  const nlohmann::json rebuilt = rebuildChosen();
  if (!hasBuiltTrajs(rebuilt)) {
    RCLCPP_ERROR(logger_, "Rebuild after load failure produced no mesh for traj_index='%s'", chosen_.c_str());
    return nullptr;
  }
  // Done before the load is tried, so the roster names the rebuilt directory even if loading it
  // fails.
  writeBack(rebuilt);
  // Changes the caller's path too, so that compareStrategy logs the directory the mesh really came
  // from.
  path = rosterTrajPath(rebuilt.at("trajs"));
  // A second load failure is final; there is no further rebuild from here.
  if (path.empty() || !loadIntoCache(path)) {
    return nullptr;
  }
  return cache_.get(path);
}

void MeshLookup::compareStrategy(const Tarvic & mesh, const std::string & path) const
{
  // Only logs. A mesh marked with another strategy is still used, and the warning shows both
  // strategies for comparison.
  const std::string mesh_strategy = compactStrategyJson(mesh.build_strategy);
  if (strategiesMatch(mesh.build_strategy, settings_.default_build_strategy)) {
    RCLCPP_DEBUG(logger_, "Mesh traj_marking matched: strategy=%s path=%s", mesh_strategy.c_str(), path.c_str());
  } else {
    RCLCPP_WARN(logger_, "Mesh traj_marking mismatch: mesh=%s runtime=%s path=%s", mesh_strategy.c_str(),
      compactStrategyJson(settings_.default_build_strategy).c_str(), path.c_str());
  }
}

MeshQueryResult MeshLookup::run()
{
  // The steps depend on each other: the roster read settles the alias, the index choice settles
  // which path to look for, and only then can the entry be resolved.
  if (!isSafeQuery(query_, logger_)) {
    return MeshQueryResult{};
  }
  readRoster();
  if (!chooseTrajIndex()) {
    return MeshQueryResult{};
  }
  findRosterEntry();
  std::string path = pathFromRosterEntry();
  if (path.empty()) {
    // The roster gave no path, so the mesh is built now, within the query.
    path = rebuildMissing();
    if (path.empty()) {
      return noMesh();
    }
  }
  // A path fresh from rebuildMissing takes the same route, so one query can rebuild twice if the
  // first result does not load.
  Tarvic * mesh = cachedOrRebuilt(path);
  if (mesh == nullptr) {
    return noMesh();
  }
  compareStrategy(*mesh, path);
  MeshQueryResult result;
  result.mesh = mesh;
  // Taken from entry_ after any rebuild, so it describes the mesh returned with it.
  result.roster_entry = entry_;
  result.used_recommend_traj = chosen_;
  result.errmsg = errmsg_;
  return result;
}

}  // namespace

MeshQueryResult lookUpMesh(const MeshStoreSettings & settings, const MeshRebuildHooks & hooks,
  TarvicMeshCache & cache, const MeshQuery & query)
{
  // The lookup object lives for this one call; the mesh in the result belongs to the cache and so
  // remains after it.
  return MeshLookup(settings, hooks, cache, query).run();
}

}  // namespace tarvic_ns

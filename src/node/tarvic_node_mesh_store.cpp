// The node's mesh cache and the mesh lookup of dirt queries.
#include <cmath>
#include <filesystem>
#include <functional>

#include <orvane_base_utils/json_utils.hpp>

#include "tarvic/node/mesh_cache.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "roster_file.hpp"
#include "tarvic_node_helpers.hpp"

namespace tarvic_ns
{

namespace
{

std::string compactJson(const nlohmann::json & value)
{
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool strategiesMatch(const BuildStrategyConfig & a, const BuildStrategyConfig & b)
{
  // A NaN difference fails every comparison and so counts as a mismatch.
  const auto close = [](double x, double y) { return std::fabs(x - y) < 1e-9; };
  return a.type == b.type && a.enable_swept_segments == b.enable_swept_segments && close(a.radius, b.radius) &&
         close(a.cylinder_radius, b.cylinder_radius) && close(a.axis_length, b.axis_length);
}

bool hasBuiltTrajs(const nlohmann::json & entry)
{
  if (!entry.is_object()) {
    return false;
  }
  const auto trajs = entry.find("trajs");
  return trajs != entry.end() && !trajs->empty();
}

}  // namespace

Tarvic * TarvicNode::cacheGet(const std::string & path)
{
  return MeshCache<CacheEntry>(cache_mutex, cache_lru, cache_map, max_cache_size, get_logger()).get(path);
}

void TarvicNode::cachePut(const std::string & path, Tarvic && mesh)
{
  MeshCache<CacheEntry>(cache_mutex, cache_lru, cache_map, max_cache_size, get_logger()).put(path, std::move(mesh));
}

void TarvicNode::cacheErase(const std::string & path)
{
  MeshCache<CacheEntry>(cache_mutex, cache_lru, cache_map, max_cache_size, get_logger()).erase(path);
}

MeshQueryResult TarvicNode::resolveMeshForDirtQuery(const DirtRequestParams & params)
{
  namespace fs = std::filesystem;
  const rclcpp::Logger logger = get_logger();
  const std::string & toilet_state = params.toilet_state;
  const std::string & body_part = params.body_part;

  // Each of these names a directory below the map directory.
  if (!StainHistoryManager::isValidUuid(params.uuid) || !StainHistoryManager::isValidUuid(toilet_state) ||
    !StainHistoryManager::isValidUuid(body_part))
  {
    RCLCPP_WARN(logger, "Refusing mesh lookup for unsafe name(s): uuid='%s' toilet_state='%s' body_part='%s'",
      params.uuid.c_str(), toilet_state.c_str(), body_part.c_str());
    return MeshQueryResult{};
  }

  const fs::path base = params.map_dir.empty() ? map_dir : fs::path(params.map_dir);
  const fs::path meshes_dir = base / params.uuid / "meshes";
  const fs::path roster_path = meshes_dir / "roster.json";
  nlohmann::json roster = orvane_base_utils::readJson(roster_path.string(), logger);

  std::string mesh_body_part = body_part;
  if (mesh_body_part_alias.is_object()) {
    const auto alias = mesh_body_part_alias.find(body_part);
    if (alias != mesh_body_part_alias.end()) {
      mesh_body_part = alias->get<std::string>();
    }
  }

  const fs::path traj_dir = base / params.uuid / "traj" / toilet_state / body_part;

  MeshQueryResult result;
  std::string chosen;
  try {
    const std::vector<RecommendTrajEntry> entries = collectRecommendTrajEntries(traj_dir, "", logger);
    if (entries.empty()) {
      RCLCPP_WARN(logger, "No valid recommended traj entry for [%s][%s] under %s", toilet_state.c_str(),
        body_part.c_str(), traj_dir.string().c_str());
      return MeshQueryResult{};
    }
    bool requested_valid = false;
    for (const RecommendTrajEntry & entry : entries) {
      if (entry.traj_index == params.traj_index) {
        requested_valid = true;
        break;
      }
    }
    if (params.traj_index.empty()) {
      chosen = entries.front().traj_index;
    } else if (requested_valid) {
      chosen = params.traj_index;
    } else {
      chosen = entries.front().traj_index;
      result.errmsg = "Requested recommend_traj '" + params.traj_index +
        "' is not a valid entry in recommend_poses.yaml for [" + toilet_state + "][" + body_part +
        "]; fallback to first valid recommend_traj '" + chosen + "'.";
      RCLCPP_WARN(logger, "%s", result.errmsg.c_str());
    }
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "Failed to read recommend_poses.yaml for [%s][%s]: %s", toilet_state.c_str(),
      body_part.c_str(), e.what());
    return MeshQueryResult{};
  }

  nlohmann::json entry;
  if (roster.is_object()) {
    const auto state_it = roster.find(toilet_state);
    if (state_it != roster.end() && state_it->is_object()) {
      const auto part_it = state_it->find(mesh_body_part);
      if (part_it != state_it->end()) {
        entry = *part_it;
      }
    }
  }
  RCLCPP_INFO(logger, "Roster [%s][%s] type=%s", toilet_state.c_str(), mesh_body_part.c_str(), entry.type_name());

  const auto resolveRosterTrajPath = [&](const nlohmann::json & trajs) -> std::string {
    if (jsonEmpty(trajs)) {
      RCLCPP_ERROR(logger, "trajs dict is empty for [%s][%s], no mesh available", toilet_state.c_str(),
        body_part.c_str());
      return std::string();
    }
    if (!trajs.is_object() || !trajs.contains(chosen)) {
      RCLCPP_INFO(logger, "traj_index '%s' not found in roster for [%s][%s]", chosen.c_str(),
        toilet_state.c_str(), body_part.c_str());
      return std::string();
    }
    const std::string path = resolveJsonPath(trajs.at(chosen), meshes_dir);
    if (path.empty()) {
      RCLCPP_ERROR(logger, "Failed to resolve roster traj path for [%s][%s] traj_index='%s'",
        toilet_state.c_str(), body_part.c_str(), chosen.c_str());
    }
    return path;
  };

  const auto loadMeshIntoCache = [&](const std::string & path) -> bool {
    if (cacheGet(path) != nullptr) {
      return true;
    }
    try {
      RCLCPP_INFO(logger, "Loading mesh into cache: %s", path.c_str());
      cachePut(path, Tarvic::load(path, logger));
      return cacheGet(path) != nullptr;
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "Failed to load mesh '%s': %s", path.c_str(), e.what());
      cacheErase(path);
      return false;
    }
  };

  // Another process may have written the roster since it was read above: the rebuilt entry is
  // merged into the file as it is now, under its lock.
  const auto writeBack = [&](const nlohmann::json & rebuilt) {
    roster = updateRosterFile(roster_path, [&](nlohmann::json & on_disk) {
        mergeRebuiltRosterEntry(on_disk, toilet_state, mesh_body_part, rebuilt);
      }, logger).roster;
    entry = roster.at(toilet_state).at(mesh_body_part);
  };

  std::string path;
  if (entry.is_object() && entry.contains("trajs")) {
    path = resolveRosterTrajPath(entry.at("trajs"));
    RCLCPP_INFO(logger, "Resolved mesh (structured): %s", path.c_str());
  } else if (entry.is_object() && !entry.empty()) {
    path = resolveRosterTrajPath(entry);
    RCLCPP_WARN(logger, "Resolved mesh (legacy dict): %s — consider re-running build to upgrade roster",
      path.c_str());
  } else if (entry.is_string() && params.traj_index.empty()) {
    path = resolveJsonPath(entry, meshes_dir);
    RCLCPP_WARN(logger, "Resolved mesh (legacy string): %s — consider re-running build to upgrade roster",
      path.c_str());
  } else if (entry.is_string()) {
    RCLCPP_WARN(logger, "Ignoring legacy string roster for explicit traj_index='%s'; will rebuild from recommend_poses.yaml",
      chosen.c_str());
  }

  if (path.empty()) {
    RCLCPP_WARN(logger, "Rebuilding missing recommended traj_index='%s' for [%s][%s]...", chosen.c_str(),
      toilet_state.c_str(), mesh_body_part.c_str());
    const nlohmann::json rebuilt =
      rebuildTarvic(params.uuid, toilet_state, body_part, meshes_dir.string(), chosen, base.string());
    if (hasBuiltTrajs(rebuilt)) {
      writeBack(rebuilt);
      path = resolveRosterTrajPath(rebuilt.at("trajs"));
      // An older copy of this directory may still sit in the cache.
      cacheErase(path);
      RCLCPP_INFO(logger, "Rebuilt mesh (targeted): %s", path.c_str());
    } else {
      RCLCPP_WARN(logger, "Targeted rebuild produced no mesh for [%s][%s] traj_index='%s'", toilet_state.c_str(),
        mesh_body_part.c_str(), chosen.c_str());
    }
    if (path.empty()) {
      RCLCPP_ERROR(logger, "No mesh path resolved for [%s][%s], aborting dirt query", toilet_state.c_str(),
        body_part.c_str());
      return MeshQueryResult{};
    }
  }

  Tarvic * mesh = nullptr;
  if (cacheGet(path) != nullptr || loadMeshIntoCache(path)) {
    mesh = cacheGet(path);
    RCLCPP_INFO(logger, "Using cached mesh: %s", path.c_str());
  } else {
    RCLCPP_WARN(logger, "Rebuilding traj_index='%s' after mesh load failure...", chosen.c_str());
    const nlohmann::json rebuilt =
      rebuildTarvic(params.uuid, toilet_state, body_part, meshes_dir.string(), chosen, base.string());
    if (!hasBuiltTrajs(rebuilt)) {
      RCLCPP_ERROR(logger, "Rebuild after load failure produced no mesh for traj_index='%s'", chosen.c_str());
      return MeshQueryResult{};
    }
    writeBack(rebuilt);
    path = resolveRosterTrajPath(rebuilt.at("trajs"));
    if (path.empty() || !loadMeshIntoCache(path)) {
      return MeshQueryResult{};
    }
    mesh = cacheGet(path);
  }
  if (mesh == nullptr) {
    return MeshQueryResult{};
  }

  const std::string mesh_strategy = compactJson(buildStrategyToJson(mesh->build_strategy));
  if (strategiesMatch(mesh->build_strategy, default_build_strategy)) {
    RCLCPP_DEBUG(logger, "Mesh traj_marking matched: strategy=%s path=%s", mesh_strategy.c_str(), path.c_str());
  } else {
    RCLCPP_WARN(logger, "Mesh traj_marking mismatch: mesh=%s runtime=%s path=%s", mesh_strategy.c_str(),
      compactJson(buildStrategyToJson(default_build_strategy)).c_str(), path.c_str());
  }

  result.mesh = mesh;
  result.roster_entry = entry;
  result.used_recommend_traj = chosen;
  return result;
}

}  // namespace tarvic_ns

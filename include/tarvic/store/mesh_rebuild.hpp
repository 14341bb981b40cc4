// Rebuild of one body part: one mesh per recommended trajectory, built from the body part's point
// clouds, marked with the trajectory's cleaning paths, saved and rendered.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvic/config/settings.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace tarvic_ns
{

/// What the rebuild asks of its caller while it runs.
struct MeshRebuildHooks
{
  /// Asked before every mesh but the first; false stops the build with BuildInterrupted, whose
  /// "trajs" hold the meshes written so far. Empty: never stops.
  std::function<bool()> keep_going;
  /// Renders the build scenes of a saved mesh into its directory (block name key -> segments).
  /// May throw: the mesh stays saved and indexed. Empty: no scenes.
  std::function<void(Tarvic & mesh, const std::filesystem::path & mesh_dir,
    const std::map<std::string, std::set<int>> & block_map)> render_scenes;
};

/// The body part to rebuild and where.
struct MeshRebuildRequest
{
  std::string uuid;
  std::string toilet_state;
  std::string body_part;
  /// Empty: <map dir>/<uuid>/meshes.
  std::string save_dir;
  /// Non-empty: that recommended index only.
  std::string traj_index_filter;
  /// Empty: the settings' map_dir.
  std::string map_dir;
};

/// Builds, marks, saves and renders one mesh per recommended trajectory of the body part and
/// returns its roster entry {"pcd", "tool_id", "trajs"}. Failures of one trajectory are logged
/// and skipped, and a mesh without area is not saved; when "trajs" stays empty, `failure` (when
/// given) receives why, else it is cleared. Layout and list errors throw, and so does a point
/// cloud that the input boundary refuses (std::invalid_argument naming the file and the reason): it
/// fails the whole body part.
nlohmann::json rebuildBodyPartMeshes(const MeshStoreSettings & settings, const MeshRebuildHooks & hooks,
  const MeshRebuildRequest & request, std::string * failure = nullptr);

}  // namespace tarvic_ns

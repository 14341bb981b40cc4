// The node's mesh cache, rebuild and lookup: its members and messages turned into the store's
// settings, with the shutdown check and the registered scenes handed in.
#include <filesystem>
#include <map>
#include <set>

#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/store/mesh_cache.hpp"
#include "tarvic/store/mesh_lookup.hpp"
#include "tarvic/store/mesh_rebuild.hpp"
#include "node_settings.hpp"

namespace tarvic_ns
{

namespace
{

// The scene hook keeps a reference to the node, so the hooks must not outlive it. Both callers in
// this file pass them as a temporary straight into the store call.
MeshRebuildHooks rebuildHooksOf(const TarvicNode & node)
{
  MeshRebuildHooks hooks;
  hooks.keep_going = []() {return rclcpp::ok();};
  hooks.render_scenes = [&node](Tarvic & mesh, const std::filesystem::path & mesh_dir,
    const std::map<std::string, std::set<int>> & block_map) {
      node.renderRegisteredVizs(mesh, "tarvic_build", mesh_dir, "viz_smesh", std::set<int>(), block_map);
    };
  return hooks;
}

/// The cache over the node's own cache members.
TarvicMeshCache cacheOf(TarvicNode & node)
{
  // Each cache call builds a new cache object, so whatever must last from one call to the next has
  // to live in the node's members, not in this object.
  return TarvicMeshCache(node.cache_mutex, node.cache_lru, node.cache_map, node.max_cache_size,
    node.get_logger().get_name());
}

}  // namespace

Tarvic * TarvicNode::cacheGet(const std::string & path)
{
  return cacheOf(*this).get(path);
}

void TarvicNode::cachePut(const std::string & path, Tarvic && mesh)
{
  // The mesh is passed on as an rvalue: a caller must treat its own object as moved from after
  // this call.
  cacheOf(*this).put(path, std::move(mesh));
}

void TarvicNode::cacheErase(const std::string & path)
{
  cacheOf(*this).erase(path);
}

nlohmann::json TarvicNode::rebuildTarvic(const std::string & uuid, const std::string & toilet_state,
  const std::string & body_part, const std::string & save_dir, const std::string & traj_index_filter,
  const std::string & map_dir_override, std::string * failure) const
{
  // Six strings are given by position, so a swapped pair may still compile. Keep the order in step
  // with the fields of the struct.
  const MeshRebuildRequest request{uuid, toilet_state, body_part, save_dir, traj_index_filter, map_dir_override};
  return rebuildBodyPartMeshes(meshStoreSettingsOf(*this), rebuildHooksOf(*this), request, failure);
}

MeshQueryResult TarvicNode::resolveMeshForDirtQuery(const DirtRequestParams & params)
{
  const MeshStoreSettings settings = meshStoreSettingsOf(*this);
  TarvicMeshCache cache = cacheOf(*this);
  const MeshQuery query{params.uuid, params.toilet_state, params.body_part, params.traj_index, params.map_dir};
  return lookUpMesh(settings, rebuildHooksOf(*this), cache, query);
}

}  // namespace tarvic_ns

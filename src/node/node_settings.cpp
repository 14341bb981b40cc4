#include "node_settings.hpp"

#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

SolveSettings solveSettingsOf(const TarvicNode & /*node*/)
{
  SolveSettings settings;
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

MeshStoreSettings meshStoreSettingsOf(const TarvicNode & node)
{
  MeshStoreSettings settings;
  settings.map_dir = node.map_dir;
  // The layout is the node's own table; the settings live no longer than the call they serve.
  settings.pnt_register = &node.pnt_register;
  settings.mesh_body_part_alias = node.mesh_body_part_alias;
  settings.default_build_strategy = node.default_build_strategy;
  settings.remove_outliers = node.remove_outliers;
  settings.downsample = node.downsample;
  settings.voxel_size = node.voxel_size;
  settings.logger_name = node.get_logger().get_name();
  settings.max_cache_size = node.max_cache_size;
  return settings;
}

}  // namespace tarvic_ns

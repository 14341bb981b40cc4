// The mesh lookup of a dirt query: which recommended trajectory, its entry in the toilet's
// "roster.json", and its mesh from the cache, loaded from disk or rebuilt and written back.
#pragma once

#include <string>

#include "tarvic/config/settings.hpp"
#include "tarvic/store/mesh_cache.hpp"
#include "tarvic/store/mesh_query_result.hpp"
#include "tarvic/store/mesh_rebuild.hpp"

namespace tarvic_ns
{

/// The mesh a dirt query asks for.
struct MeshQuery
{
  std::string uuid;
  std::string toilet_state;
  std::string body_part;
  /// Requested recommended trajectory index; empty takes the first valid one.
  std::string traj_index;
  /// Base map directory; empty means the settings' map_dir.
  std::string map_dir;
};

/// Finds the query's mesh through roster.json and `cache`: loads it into the cache, or rebuilds
/// the one trajectory (`hooks` as for the rebuild) and merges its entry into the roster under the
/// roster's lock. A result without a mesh means none could be had; the reason is logged, and a
/// rebuild's is given in its `failure`. A point cloud the rebuild refuses throws
/// std::invalid_argument naming the file and the reason.
MeshQueryResult lookUpMesh(const MeshStoreSettings & settings, const MeshRebuildHooks & hooks,
  TarvicMeshCache & cache, const MeshQuery & query);

}  // namespace tarvic_ns

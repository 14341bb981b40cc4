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

MeshStoreSettings meshStoreSettingsOf(const TarvicNode & /*node*/)
{
  MeshStoreSettings settings;
  return settings;
}

}  // namespace tarvic_ns

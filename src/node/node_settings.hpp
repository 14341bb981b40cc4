// The one place where the node's members become the plain settings of the units it calls.
#pragma once

#include "tarvic/config/settings.hpp"

namespace tarvic_ns
{

class TarvicNode;

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

SolveSettings solveSettingsOf(const TarvicNode & node);

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

MeshStoreSettings meshStoreSettingsOf(const TarvicNode & node);

}  // namespace tarvic_ns

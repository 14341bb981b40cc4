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

// ---------------------------------------------------------------------------------------------
// Dirt projection
// ---------------------------------------------------------------------------------------------

/// The projection settings of the node's configuration, the outlier filter as configured (a
/// call that disables it clears `enabled` itself).
ProjectionSettings projectionSettingsOf(const TarvicNode & node);

// ---------------------------------------------------------------------------------------------
// Stain-history views
// ---------------------------------------------------------------------------------------------

HistoryViewSettings historyViewSettingsOf(const TarvicNode & node);

}  // namespace tarvic_ns

// The settings of the planning core as plain values. The configuration readers fill them from
// the files, the node turns its members into them (src/node/node_settings.cpp), and the units
// that use them never see a node, a parameter or a message.
#pragma once

namespace tarvic_ns
{

// ---------------------------------------------------------------------------------------------
// Dirt solve
// ---------------------------------------------------------------------------------------------

/// What one dirt solve reads: the dirt box, the heavy-dirt filter, severities and pollution
/// levels, clean categories and the scene colours.
struct SolveSettings
{
};

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

/// What the mesh lookup, the rebuild of one body part and the mesh cache read.
struct MeshStoreSettings
{
};

// ---------------------------------------------------------------------------------------------
// Dirt projection
// ---------------------------------------------------------------------------------------------

/// What the projection of YOLO detections into dirt clouds reads.
struct ProjectionSettings
{
};

// ---------------------------------------------------------------------------------------------
// Stain-history views
// ---------------------------------------------------------------------------------------------

/// What the stain-history scenes and pages read.
struct HistoryViewSettings
{
};

}  // namespace tarvic_ns

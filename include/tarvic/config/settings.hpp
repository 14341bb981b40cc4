// The settings of the planning core as plain values. The configuration readers fill them from
// the files, the node turns its members into them (src/node/node_settings.cpp), and the units
// that use them never see a node, a parameter or a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvic/coverage/build_strategy.hpp"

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
  /// Base map directory of queries and rebuilds that name none.
  std::filesystem::path map_dir;
  /// The "PnT_register" layout (toilet state -> body part -> pcd files, block patterns, offsets).
  /// Not copied: it points at the table of the object these settings were made from, which must
  /// outlive them (the node makes a settings value per call). Null reads as an empty layout.
  const nlohmann::json * pnt_register = nullptr;
  /// Body part -> the name its meshes are filed under in the roster and the mesh directories.
  nlohmann::json mesh_body_part_alias = nlohmann::json::object();
  BuildStrategyConfig default_build_strategy;
  bool remove_outliers = true;
  bool downsample = true;
  double voxel_size = -1.0;
  /// Logger the store's lines go to.
  std::string logger_name = "tarvic_node";
  /// Meshes the cache holds before it evicts the least recently used.
  uint64_t max_cache_size = 5;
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

// Outcome of looking up the mesh that a dirt query is solved on.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tarvic/mesh/tarvic.hpp"

namespace tarvic_ns
{

struct MeshQueryResult
{
  /// Owned by the mesh cache; valid within the current callback until the next cache
  /// call that could evict it. Null when no mesh was found.
  Tarvic * mesh = nullptr;
  /// The body part's roster entry as finally held (after a write-back, the merged entry); the
  /// solver reads "tool_id" from it.
  nlohmann::json roster_entry;
  /// The trajectory index the lookup used.
  std::string used_recommend_traj;
  /// Why another trajectory than the requested one was used; empty otherwise.
  std::string errmsg;
  /// Without a mesh: why the rebuild gave none, when one was tried; empty otherwise.
  std::string failure;
};

}  // namespace tarvic_ns

// The dirt solver: marks the dirt of one query on its mesh, decides which dirt the plan covers,
// picks the fewest trajectory points that cover it (per block group or in the layout's stages)
// and answers the plan with its dirt lists, polluted areas, dirt details and scenes. It reads
// its settings as plain values and never sees a node, a parameter or a message.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvic/config/settings.hpp"
#include "tarvic/mesh/tarvic.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

class StainHistoryManager;

/// The parameters of one dirt query, as both dirt services parse them.
struct DirtQuery
{
  std::string uuid;
  std::string toilet_state;
  std::string body_part;
  /// Requested recommended trajectory index; empty takes the first valid one.
  std::string traj_index;
  /// Base map directory; empty means the node's `map_dir`.
  std::string map_dir;
  std::string viz_save_path;
  bool prefer_continuous = true;
  std::string solve_method = "ilp";
};

/// Writes the scenes of a solved mesh: (mesh, service, directory, base name, chosen segments)
/// -> the written files. May throw; the solver then keeps the plan without scenes.
using DirtSceneWriter = std::function<std::vector<std::string>(Tarvic &, const std::string &,
  const std::filesystem::path &, const std::string &, const std::set<int> &)>;

/// What one solve is asked beside its query.
struct DirtSolveTarget
{
  /// The service answering; names the scenes and the timing line.
  std::string service;
  /// The mesh's roster entry; its "tool_id" is answered.
  nlohmann::json roster_entry = nlohmann::json::object();
  /// Keys the stain history and the dirt lists; empty takes the query's body part.
  std::string mesh_body_part;
};

class DirtSolver
{
public:
  /// `stain_history` is null when the history is off; `write_scenes` may be empty (no scenes).
  DirtSolver(SolveSettings settings, StainHistoryManager * stain_history, DirtSceneWriter write_scenes);

  /// Marks the clouds on `mesh` (which keeps the dirt state of this solve), drops unreachable
  /// dirt and confirmed old stains, applies the heavy-dirt filter, covers the dirty faces with
  /// the fewest trajectory points and returns the plan. `metas` is one record per cloud or
  /// empty; the solver fills their stain-history fields. Null when the layout's solve policy
  /// refuses unlisted block groups; `refusal`, when given, then names the policy and the groups.
  /// Throws for a mistyped "tool_id" or "unlisted_groups".
  nlohmann::json solve(Tarvic & mesh, const DirtQuery & query, const DirtSolveTarget & target,
    const std::vector<Tarvic::DirtCloud> & clouds, std::vector<DirtCloudMeta> & metas,
    std::string * refusal = nullptr) const;

private:
  SolveSettings settings_;
  StainHistoryManager * stain_history_;
  DirtSceneWriter write_scenes_;
};

}  // namespace tarvic_ns

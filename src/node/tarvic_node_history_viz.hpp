// What the history-update scenes and pages share: the mesh a body part is drawn on, the layer of
// a current dirt record and the file names of one update.
#pragma once

#include <set>
#include <string>

#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_node_helpers.hpp"

namespace tarvic_ns
{

/// The mesh query of a `body_part_assets` entry "toilet_state/body_part" (an entry without "/"
/// names both): the first valid recommended trajectory in the node's map directory.
inline TarvicNode::DirtRequestParams historyAssetMeshQuery(const std::string & uuid, const std::string & asset)
{
  TarvicNode::DirtRequestParams params;
  params.uuid = uuid;
  const std::size_t slash = asset.find('/');
  params.toilet_state = slash == std::string::npos ? asset : asset.substr(0, slash);
  params.body_part = slash == std::string::npos ? asset : asset.substr(slash + 1);
  return params;
}

/// "normal" or "confirmed" for a record that matched a stored stain of that status, else "new".
inline std::string currentDirtLayer(const DirtCloudMeta & dirt)
{
  if (dirt.history_matched && (dirt.history_status == "normal" || dirt.history_status == "confirmed")) {
    return dirt.history_status;
  }
  return "new";
}

/// Files the record's stain id: among the stored stains this run matched, or, when unmatched and
/// set, among those it left unmatched (the stains the update just created are there).
inline void noteStainId(const DirtCloudMeta & dirt, std::set<std::string> & matched_ids,
  std::set<std::string> & unmatched_ids)
{
  if (currentDirtLayer(dirt) != "new") {
    matched_ids.insert(dirt.stain_id);
  } else if (!dirt.stain_id.empty()) {
    unmatched_ids.insert(dirt.stain_id);
  }
}

/// "history_update_<body part token>_<stamp><extension>".
inline std::string historyUpdateFileName(const std::string & body_part, const std::string & stamp,
  const char * extension)
{
  return "history_update_" + sanitizeNameToken(body_part) + "_" + stamp + extension;
}

}  // namespace tarvic_ns

// What the history-update scenes and pages share: the mesh a body part is drawn on, the layer of
// a current dirt record and the file names of one update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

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

/// Eight hex digits that tell body part names with one token apart: 32-bit FNV-1a, the same on
/// every platform and in every run.
inline std::string bodyPartNameDigest(const std::string & name)
{
  std::uint32_t hash = 2166136261U;
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
  }
  char digits[9];
  std::snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(hash));
  return digits;
}

/// The file name of every body part of one update. Names whose tokens collide ("a b" and "a/b"
/// both give "a_b") would overwrite each other's file: the first of them in byte order keeps the
/// plain name, each other one gets "_" and the digest of its own name after the token (and "-2",
/// "-3", ... in the unlikely case that this is taken too). Names without a collision keep the
/// plain name.
inline std::map<std::string, std::string> historyUpdateFileNames(const std::vector<std::string> & body_parts,
  const std::string & stamp, const char * extension)
{
  std::map<std::string, std::string> tokens;
  std::set<std::string> taken;
  std::vector<std::string> colliding;
  for (const std::string & body_part : std::set<std::string>(body_parts.begin(), body_parts.end())) {
    std::string token = sanitizeNameToken(body_part);
    if (taken.insert(token).second) {
      tokens[body_part] = std::move(token);
    } else {
      colliding.push_back(body_part);
    }
  }
  for (const std::string & body_part : colliding) {
    const std::string base = sanitizeNameToken(body_part) + "_" + bodyPartNameDigest(body_part);
    std::string token = base;
    for (int n = 2; !taken.insert(token).second; ++n) {
      token = base + "-" + std::to_string(n);
    }
    tokens[body_part] = token;
  }
  std::map<std::string, std::string> names;
  for (const auto & [body_part, token] : tokens) {
    names[body_part] = "history_update_" + token + "_" + stamp + extension;
  }
  return names;
}

/// The body part names of one update, the keys of its dirt map.
template<typename Map>
std::vector<std::string> bodyPartNamesOf(const Map & dirt_by_body_part)
{
  std::vector<std::string> names;
  for (const auto & item : dirt_by_body_part) {
    names.push_back(item.first);
  }
  return names;
}

}  // namespace tarvic_ns

// HTML pages of a stain-history update: per body part, this run's dirt, the stored stains and
// the mesh as one data block inside the self-contained viewer page.
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <orvane_base_utils/atomic_file.hpp>

#include "input/service_reply.hpp"
#include "node_settings.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/viz/history_update_page.hpp"
#include "tarvic_node_history_viz.hpp"

namespace tarvic_ns
{

namespace
{

// The caller must guarantee `count` readable floats at `values`; nothing here checks it.
nlohmann::json floatArrayJson(const float * values, std::size_t count)
{
  nlohmann::json array = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    array.push_back(static_cast<double>(values[i]));
  }
  return array;
}

/// The current instances of one body part (records with a 3-D box), noting the stain ids this
/// run matched and those it left unmatched (among them the stains it just created).
nlohmann::json currentInstancesJson(const std::vector<DirtCloudMeta> & dirts, std::set<std::string> & matched_ids,
  std::set<std::string> & new_ids)
{
  nlohmann::json instances = nlohmann::json::array();
  for (std::size_t position = 0; position < dirts.size(); ++position) {
    const DirtCloudMeta & dirt = dirts[position];
    // Skipped before its stain id is noted, so a record without a box marks no stored stain as
    // matched or new.
    if (!dirt.has_bbox_3d) {
      continue;
    }
    noteStainId(dirt, matched_ids, new_ids);
    nlohmann::json instance = nlohmann::json::object();
    // The id uses the position in `dirts`, not in the output: if the second of three records has
    // no box, the ids are "cur_0" and "cur_2".
    instance["id"] = "cur_" + std::to_string(position);
    instance["layer"] = currentDirtLayer(dirt);
    instance["cls_id"] = dirt.class_id;
    instance["bbox_2d"] = floatArrayJson(dirt.bbox_2d.data(), 4);
    instance["center_3d"] = vec3ToJson(dirt.center_3d);
    instance["bbox_3d_min"] = vec3ToJson(dirt.bbox_3d_min);
    instance["bbox_3d_max"] = vec3ToJson(dirt.bbox_3d_max);
    instance["stain_id"] = dirt.stain_id;
    instance["match_count"] = dirt.lifetime_match_count;
    // JSON has no infinity or NaN, so a distance that is not finite is written as -1.
    instance["match_dist_m"] = std::isfinite(dirt.history_match_distance_m) ?
      static_cast<double>(dirt.history_match_distance_m) : -1.0;
    instance["no_match_reason"] = dirt.no_match_reason;
    instances.push_back(std::move(instance));
  }
  return instances;
}

// Both id sets must already be filled by currentInstancesJson for the same body part. A stored
// stain whose id is in neither set gets false for both "matched" and "newly_added", meaning this
// run's boxed dirt did not refer to it.
nlohmann::json historyInstancesJson(const std::vector<StainHistoryManager::VisualizationRecord> & records,
  const std::set<std::string> & matched_ids, const std::set<std::string> & new_ids)
{
  nlohmann::json instances = nlohmann::json::array();
  for (const auto & record : records) {
    if (!record.has_bbox_3d) {
      continue;
    }
    instances.push_back({{"id", "hist_" + record.stain_id}, {"stain_id", record.stain_id},
      {"status", record.status}, {"match_count", record.lifetime_match_count},
      {"matched", matched_ids.count(record.stain_id) != 0}, {"newly_added", new_ids.count(record.stain_id) != 0},
      {"center_3d", vec3ToJson(record.center_3d)}, {"bbox_3d_min", vec3ToJson(record.bbox_3d_min)},
      {"bbox_3d_max", vec3ToJson(record.bbox_3d_max)}});
  }
  return instances;
}

/// The compact `SCENE` object. The members come in key order; the mesh, by far the largest, is
/// written straight into the text.
std::string historyPageSceneJson(const nlohmann::json & colors, const nlohmann::json & current,
  const nlohmann::json & history, const Tarvic * mesh, const nlohmann::json & meta)
{
  // The text is joined by hand, so each literal must supply its own comma, quotes and colon; a new
  // member belongs at its sorted place to keep the key order.
  std::string text = "{\"colors\":" + dumpReply(colors) + ",\"current_instances\":" + dumpReply(current) +
    ",\"history_instances\":" + dumpReply(history) + ",\"mesh\":";
  if (mesh != nullptr) {
    appendHistoryPageMeshJson(text, mesh->vertices, mesh->faces);
  } else {
    // A missing mesh gives the same two members with empty arrays, so the scene keeps its shape.
    text += "{\"faces\":[],\"vertices\":[]}";
  }
  text += ",\"meta\":" + dumpReply(meta) + "}";
  return text;
}

}  // namespace

// Writes one page per body part and returns an object from body part to written path. A body part
// is absent from it when it has no configured asset, its records could not be fetched, or its page
// failed, so callers must not expect an entry for each input.
nlohmann::json TarvicNode::renderDirectStainHistoryUpdateVizHtml(const std::string & uuid,
  const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part,
  const std::filesystem::path & directory, const std::string & stamp)
{
  const rclcpp::Logger logger = get_logger();
  const HistoryViewSettings view = historyViewSettingsOf(*this);
  // The colours depend on the view settings alone, so they are built once and shared by all pages.
  const nlohmann::json colors = {{"current_new", rgbaToCss(view.filtered_dirt_rgba)},
    {"current_matched_normal", rgbaToCss(view.matched_normal_rgba)},
    {"current_matched_confirmed", rgbaToCss(view.matched_confirmed_rgba)},
    {"history_normal", rgbaToCss(view.normal_rgba)}, {"history_confirmed", rgbaToCss(view.confirmed_rgba)},
    {"matched_edges_normal", rgbaToCss(view.matched_normal_edge_rgba)},
    {"matched_edges_confirmed", rgbaToCss(view.matched_confirmed_edge_rgba)}};
  nlohmann::json result = nlohmann::json::object();
  // Names are worked out from all body parts together, before the loop skips any, so the lookup by
  // body part below does not depend on which pages get written.
  const std::map<std::string, std::string> file_names =
    historyUpdateFileNames(bodyPartNamesOf(dirt_by_body_part), stamp, ".html");
  for (const auto & [body_part, dirts] : dirt_by_body_part) {
    const auto asset = view.body_part_assets.find(body_part);
    if (asset == view.body_part_assets.end()) {
      continue;
    }
    // The try block sits inside the loop, so an exception costs one body part its page and the
    // others still get theirs.
    try {
      std::vector<StainHistoryManager::VisualizationRecord> records;
      // A false return skips the page altogether, even if this run found dirt on the body part.
      if (!stain_history->getVisualizationRecords(uuid, body_part, view.history_viz_statuses, records)) {
        continue;
      }
      // Without a mesh the page still shows the boxes.
      const MeshQueryResult mesh = resolveMeshForDirtQuery(historyAssetMeshQuery(uuid, asset->second));
      std::set<std::string> matched_ids;
      std::set<std::string> new_ids;
      // Must run before historyInstancesJson is called below: it fills the two id sets from which
      // the stored stains get their flags. Swapped, every stored stain would show as neither
      // matched nor new.
      const nlohmann::json current = currentInstancesJson(dirts, matched_ids, new_ids);
      // The match count that confirms a stain comes from the history's own configuration, so the
      // page reports the threshold in force.
      const nlohmann::json meta = {{"asset", asset->second}, {"body_part", body_part},
        {"confirmed_match_count", stain_history->getConfig().confirmed_match_count}, {"timestamp", stamp},
        {"uuid", uuid}};
      // The whole text exists before anything is written: the page appears whole or not at all.
      const std::string page = historyUpdatePageText(body_part, stamp,
        historyPageSceneJson(colors, current, historyInstancesJson(records, matched_ids, new_ids), mesh.mesh, meta));

      const std::filesystem::path path = directory / file_names.at(body_part);
      std::error_code error;
      // The error code keeps this call from throwing and is not read; if the directory could not
      // be made, the write below fails and logs the warning.
      std::filesystem::create_directories(directory, error);
      const orvane_base_utils::FileWriteResult written =
        orvane_base_utils::writeFileAtomically(path.string(), page, orvane_base_utils::FileSync::kCached);
      if (!written) {
        RCLCPP_WARN(logger, "[VIZ-HTML] cannot open output path: %s (%s)", path.c_str(), written.error.c_str());
        continue;
      }
      RCLCPP_INFO(logger, "[VIZ-HTML] saved body_part=%s path=%s", body_part.c_str(), path.c_str());
      // Entered only after a successful write, so each path in the result belongs to a page that
      // was saved.
      result[body_part] = path.string();
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "[VIZ-HTML] failed for body_part=%s: %s", body_part.c_str(), e.what());
    }
  }
  return result;
}

}  // namespace tarvic_ns

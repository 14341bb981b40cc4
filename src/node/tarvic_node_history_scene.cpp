// glTF scenes of a stain-history update: on the body part's mesh, the boxes of this run's dirt
// coloured by what the update made of them, the stored stains by status, and a tube outline
// around every stored stain this run matched.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node_settings.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_node_history_viz.hpp"

namespace tarvic_ns
{

namespace
{

using Point3 = std::array<float, 3>;

/// The layers of one scene while they are filled. The current-dirt layers are keyed "confirmed",
/// "new" and "normal", the stored ones and the outlines "confirmed" and "normal"; walking each map
/// in key order gives the layer order of the file.
struct HistorySceneLayers
{
  std::map<std::string, Tarvic::VizBoxLayer> current;
  std::set<std::string> matched_ids;
  /// Stain ids of unmatched current dirt: among them the stains this update just created, which
  /// are drawn once, as current dirt.
  std::set<std::string> current_ids;
  std::size_t current_boxes = 0;
  std::vector<Tarvic::VizPointLayer> points;
  std::vector<Tarvic::VizBoxLayer> boxes;
  std::vector<Tarvic::VizEdgeLayer> edges;
};

Tarvic::VizBoxLayer boxLayer(const std::string & name, const std::array<int, 4> & rgba)
{
  Tarvic::VizBoxLayer layer;
  layer.name = name;
  layer.rgba = rgba;
  return layer;
}

HistorySceneLayers makeHistorySceneLayers(const HistoryViewSettings & view)
{
  HistorySceneLayers layers;
  layers.current.emplace("confirmed", boxLayer("filtered_dirt_matched_confirmed_bbox", view.matched_confirmed_rgba));
  layers.current.emplace("new", boxLayer("filtered_dirt_new_bbox", view.filtered_dirt_rgba));
  layers.current.emplace("normal", boxLayer("filtered_dirt_matched_normal_bbox", view.matched_normal_rgba));
  return layers;
}

void addCurrentBox(const DirtCloudMeta & dirt, HistorySceneLayers & layers)
{
  Tarvic::VizBoxLayer & layer = layers.current.at(currentDirtLayer(dirt));
  layer.mins.push_back(dirt.bbox_3d_min);
  layer.maxs.push_back(dirt.bbox_3d_max);
  ++layers.current_boxes;
}

/// Corner k of a box takes x from the maximum when bit 0 is set, y by bit 1 and z by bit 2.
Point3 boxCorner(const Point3 & min, const Point3 & max, int k)
{
  return {(k & 1) ? max[0] : min[0], (k & 2) ? max[1] : min[1], (k & 4) ? max[2] : min[2]};
}

void addBoxEdges(const Point3 & min, const Point3 & max, Tarvic::VizEdgeLayer & layer)
{
  static constexpr int kEdges[12][2] = {
    {0, 1}, {0, 2}, {0, 4}, {1, 3}, {1, 5}, {2, 3}, {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
  for (const auto & edge : kEdges) {
    layer.starts.push_back(boxCorner(min, max, edge[0]));
    layer.ends.push_back(boxCorner(min, max, edge[1]));
  }
}

/// Moves the non-empty current layers into the box list, then adds the stored stains' layers and
/// the outlines of the matched ones.
void addStoredLayers(const HistoryViewSettings & view, const std::vector<StainHistoryManager::VisualizationRecord> & records,
  HistorySceneLayers & layers)
{
  for (auto & [key, layer] : layers.current) {
    if (!layer.mins.empty()) {
      layers.boxes.push_back(std::move(layer));
    }
  }
  std::map<std::string, Tarvic::VizEdgeLayer> outlines;
  outlines["confirmed"].name = "matched_confirmed_highlight_edges";
  outlines["confirmed"].rgba = view.matched_confirmed_edge_rgba;
  outlines["normal"].name = "matched_normal_highlight_edges";
  outlines["normal"].rgba = view.matched_normal_edge_rgba;
  const std::map<std::string, std::array<int, 4>> stored_colours = {
    {"confirmed", view.confirmed_rgba}, {"normal", view.normal_rgba}};
  for (const auto & [status, colour] : stored_colours) {
    Tarvic::VizBoxLayer layer = boxLayer("history_" + status + "_bbox", colour);
    for (const auto & record : records) {
      if (layers.current_ids.count(record.stain_id) != 0 || record.status != status || !record.has_bbox_3d) {
        continue;
      }
      layer.mins.push_back(record.bbox_3d_min);
      layer.maxs.push_back(record.bbox_3d_max);
      if (layers.matched_ids.count(record.stain_id) != 0) {
        addBoxEdges(record.bbox_3d_min, record.bbox_3d_max, outlines.at(status));
      }
    }
    if (!layer.mins.empty()) {
      layers.boxes.push_back(std::move(layer));
    }
  }
  for (auto & [status, outline] : outlines) {
    outline.radius = view.matched_edge_radius_m;
    if (!outline.starts.empty()) {
      layers.edges.push_back(std::move(outline));
    }
  }
}

}  // namespace

nlohmann::json TarvicNode::renderDirectStainHistoryUpdateViz(const std::string & uuid,
  const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part,
  const std::filesystem::path & directory, const std::string & stamp)
{
  const rclcpp::Logger logger = get_logger();
  const HistoryViewSettings view = historyViewSettingsOf(*this);
  nlohmann::json result = nlohmann::json::object();
  const std::map<std::string, std::string> file_names =
    historyUpdateFileNames(bodyPartNamesOf(dirt_by_body_part), stamp, ".glb");
  for (const auto & [body_part, dirts] : dirt_by_body_part) {
    const auto asset = view.body_part_assets.find(body_part);
    if (asset == view.body_part_assets.end()) {
      RCLCPP_WARN(logger, "[VIZ] skipped body_part=%s: no stain_history audit visualization body_part_assets mapping",
        body_part.c_str());
      continue;
    }
    try {
      std::vector<StainHistoryManager::VisualizationRecord> records;
      if (!stain_history->getVisualizationRecords(uuid, body_part, view.history_viz_statuses, records)) {
        RCLCPP_WARN(logger, "[VIZ] skipped body_part=%s: unable to read history records", body_part.c_str());
        continue;
      }
      const MeshQueryResult mesh = resolveMeshForDirtQuery(historyAssetMeshQuery(uuid, asset->second));
      if (mesh.mesh == nullptr) {
        RCLCPP_WARN(logger, "[VIZ] skipped body_part=%s: unable to resolve configured asset=%s", body_part.c_str(),
          asset->second.c_str());
        continue;
      }
      HistorySceneLayers layers = makeHistorySceneLayers(view);
      for (const DirtCloudMeta & dirt : dirts) {
        if (dirt.has_bbox_3d) {
          addCurrentBox(dirt, layers);
          noteStainId(dirt, layers.matched_ids, layers.current_ids);
        }
      }
      addStoredLayers(view, records, layers);
      const std::filesystem::path path = directory / file_names.at(body_part);
      // Only a scene this call wrote is named: a file left at the name from before is not it.
      if (!mesh.mesh->vizSaveSceneWithLayers(layers.points, layers.boxes, layers.edges, path.string())) {
        RCLCPP_WARN(logger, "[VIZ] GLB export did not produce file for body_part=%s: %s", body_part.c_str(),
          path.c_str());
        continue;
      }
      RCLCPP_INFO(logger, "[VIZ] saved body_part=%s asset=%s path=%s current_bboxes=%zu history_records=%zu",
        body_part.c_str(), asset->second.c_str(), path.c_str(), layers.current_boxes, records.size());
      result[body_part] = path.string();
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "[VIZ] direct history-update GLB failed for body_part=%s asset=%s: %s", body_part.c_str(),
        asset->second.c_str(), e.what());
    }
  }
  return result;
}

std::optional<std::string> TarvicNode::renderStainHistoryUpdateViz(const DirtYoloRequestParams & params,
  const ResolvedYoloTarget & target, const ProjectedDirtData & projection, const std::filesystem::path & directory,
  const std::string & stamp)
{
  const HistoryViewSettings view = historyViewSettingsOf(*this);
  if (!view.audit_save_glb) {
    return std::nullopt;
  }
  const rclcpp::Logger logger = get_logger();
  try {
    std::vector<StainHistoryManager::VisualizationRecord> records;
    if (!stain_history->getVisualizationRecords(params.uuid, target.mesh_body_part, view.history_viz_statuses, records)) {
      RCLCPP_WARN(logger, "[VIZ] skipped: unable to read history records for uuid=%s scope=%s/%s", params.uuid.c_str(),
        target.toilet_state.c_str(), target.mesh_body_part.c_str());
      return std::nullopt;
    }
    DirtRequestParams query = params;
    query.toilet_state = target.toilet_state;
    query.body_part = target.body_part;
    const MeshQueryResult mesh = resolveMeshForDirtQuery(query);
    if (mesh.mesh == nullptr) {
      RCLCPP_WARN(logger, "[VIZ] skipped: unable to resolve mesh for asset=%s", target.asset.c_str());
      return std::nullopt;
    }
    HistorySceneLayers layers = makeHistorySceneLayers(view);
    Tarvic::VizPointLayer points;
    points.name = "filtered_dirt_points";
    points.rgba = view.filtered_dirt_rgba;
    std::size_t filtered_points = 0;
    for (std::size_t i = 0; i < projection.clouds.size(); ++i) {
      const auto & cloud = projection.clouds[i];
      filtered_points += cloud.size();
      if (view.show_filtered_points) {
        points.points.insert(points.points.end(), cloud.begin(), cloud.end());
      }
      if (i < projection.metas.size() && projection.metas[i].has_bbox_3d) {
        addCurrentBox(projection.metas[i], layers);
      }
    }
    if (!points.points.empty()) {
      layers.points.push_back(std::move(points));
    }
    // Every record counts here, with or without a box: a matched stain is outlined even when
    // its current dirt has no box of its own.
    for (const DirtCloudMeta & meta : projection.metas) {
      noteStainId(meta, layers.matched_ids, layers.current_ids);
    }
    addStoredLayers(view, records, layers);
    const std::filesystem::path path = directory / historyUpdateFileName(target.mesh_body_part, stamp, ".glb");
    if (!mesh.mesh->vizSaveSceneWithLayers(layers.points, layers.boxes, layers.edges, path.string())) {
      RCLCPP_WARN(logger, "[VIZ] GLB export did not produce file: %s", path.c_str());
      return std::nullopt;
    }
    RCLCPP_INFO(logger, "[VIZ] saved body_part=%s path=%s filtered_points=%zu filtered_bboxes=%zu history_records=%zu",
      target.mesh_body_part.c_str(), path.c_str(), filtered_points, layers.current_boxes, records.size());
    return path.string();
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "[VIZ] history-update GLB generation failed: %s", e.what());
  } catch (...) {
    RCLCPP_WARN(logger, "[VIZ] history-update GLB generation failed: unknown exception");
  }
  return std::nullopt;
}

}  // namespace tarvic_ns

/*
 * Checks the GLB scenes that a stain history update writes, by reading each file back and naming
 * its meshes by colour. Updates go through the service or straight to the two renderers, and
 * layersOf turns the resulting file into a list of layer names with their sizes. That list is
 * compared with what the update should have made of the dirts: new, matched, confirmed or merely
 * stored. Because layers are recognised by colour alone, the table in layerOfColour has to agree
 * with the colours the node is configured with.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/glb_reader.hpp"
#include "support/history_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::TarvicNode;
using tarvic_test::GlbFile;
using tarvic_test::HistoryNode;
using tarvic_test::HistorySettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::historyDirt;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// Layer names by their default colours (R, G, B; every default colour is distinct).
std::string layerOfColour(const std::array<float, 4> & c)
{
  // Keys are the colour channels scaled to 0..255 and rounded, so 0.62745 becomes 160; alpha is
  // ignored. The surface has two entries because its grey may round to either neighbour.
  const std::map<std::array<int, 3>, std::string> names = {
    {{178, 178, 178}, "surface"},
    {{179, 179, 179}, "surface"},
    {{160, 0, 255}, "filtered_dirt_matched_confirmed_bbox"},
    {{0, 0, 255}, "filtered_dirt_new_bbox"},
    {{0, 200, 0}, "filtered_dirt_matched_normal_bbox"},
    {{255, 0, 0}, "history_confirmed_bbox"},
    {{255, 215, 0}, "history_normal_bbox"},
    {{255, 0, 80}, "matched_confirmed_highlight_edges"},
    {{255, 128, 0}, "matched_normal_highlight_edges"},
  };
  const std::array<int, 3> key = {static_cast<int>(std::lround(c[0] * 255.0F)),
    static_cast<int>(std::lround(c[1] * 255.0F)), static_cast<int>(std::lround(c[2] * 255.0F))};
  const auto it = names.find(key);
  // An unlisted colour gets a name of its own instead of an exception, so it shows up in the
  // failing layer comparison.
  return it == names.end() ? "unknown" : it->second;
}

/// (layer, boxes) per scene mesh after the surface; edge layers count their vertices.
std::vector<std::pair<std::string, std::size_t>> layersOf(const std::string & path)
{
  tarvic_test::keepSceneForValidation(path);
  const GlbFile glb = GlbFile::read(path);
  std::vector<std::pair<std::string, std::size_t>> layers;
  EXPECT_EQ(layerOfColour(glb.colours(0).front()), "surface");
  // Mesh 0 is the surface, checked just above, so the layers start at 1. Their order in the file
  // is kept, and the tests rely on it.
  for (std::size_t i = 1; i < glb.meshCount(); ++i) {
    // The first vertex speaks for the whole mesh, which holds as long as a layer is drawn in one
    // colour.
    const std::string name = layerOfColour(glb.colours(i).front());
    const bool edges = name.find("edges") != std::string::npos;
    // A box has eight vertices, so 24 vertices count as three boxes. Outline tubes have no such
    // fixed size here, so their vertices are returned as they are and only compared with each
    // other.
    layers.emplace_back(name, edges ? glb.vertexCount(i) : glb.vertexCount(i) / 8);
  }
  return layers;
}

using Layers = std::vector<std::pair<std::string, std::size_t>>;

// Gives each test its own node with GLB writing on and confirmation at the third sighting. Two
// extra mappings provide a name unfit for a file name and an asset without a mesh.
class HistoryScenes : public ::testing::Test
{
protected:
  HistoryScenes() : h_(settings(), true) {}

  static HistorySettings settings()
  {
    HistorySettings s;
    s.save_glb = true;
    s.confirmed_match_count = 3;
    s.extra_assets = "        \"body part/1\": open/bodyinside\n        nomesh: open/nowhere\n";
    return s;
  }

  json update(const json & list) { return h_.update(list, views_.path()).at("history_update_glb"); }

  TempDir views_;
  HistoryNode h_;
};

TEST_F(HistoryScenes, LayersShowWhatTheUpdateMadeOfEachDirt)
{
  // The two spots lie 0.2 apart and repeated sightings stay within 0.001 of them, so no dirt can
  // be taken for the neighbour's stain.
  const std::array<double, 3> p = {0.0, 0.0, -0.1};
  const std::array<double, 3> q = {0.2, 0.0, -0.1};
  update({{"bodyinside", {{"3", json::array({historyDirt(3, p), historyDirt(3, q)})}}}});

  // P seen again; Q seen twice by two dirts; R new.
  const json second = update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.001, 0.0, -0.1}),
    historyDirt(3, {0.2, 0.001, -0.1}), historyDirt(3, {0.2, -0.001, -0.1}), historyDirt(3, {-0.2, 0.0, -0.1})})}}}});
  const Layers second_layers = layersOf(second.at("bodyinside"));
  ASSERT_EQ(second_layers.size(), 4u);
  EXPECT_EQ(second_layers[0], std::make_pair(std::string("filtered_dirt_new_bbox"), std::size_t{1}));
  // One box for P and two for Q. Q was stored with one sighting, so counting both of its dirts
  // would take it to three and confirm it; the normal layer shows that it was not.
  EXPECT_EQ(second_layers[1], std::make_pair(std::string("filtered_dirt_matched_normal_bbox"), std::size_t{3}));
  // R's new stored stain is drawn once, as current dirt: only P and Q are stored boxes here.
  EXPECT_EQ(second_layers[2], std::make_pair(std::string("history_normal_bbox"), std::size_t{2}));
  EXPECT_EQ(second_layers[3].first, "matched_normal_highlight_edges");
  // Kept for the end of the test, where the third scene gives the size of a single outline to
  // compare with.
  const std::size_t two_outlines = second_layers[3].second;

  // P's third sighting promotes it to confirmed.
  const json third = update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.0, 0.001, -0.1})})}}}});
  const Layers third_layers = layersOf(third.at("bodyinside"));
  ASSERT_EQ(third_layers.size(), 4u);
  EXPECT_EQ(third_layers[0], std::make_pair(std::string("filtered_dirt_matched_confirmed_bbox"), std::size_t{1}));
  EXPECT_EQ(third_layers[1], std::make_pair(std::string("history_confirmed_bbox"), std::size_t{1}));
  // Q and R are not met by this update but stay stored, so they are still drawn, without outlines.
  EXPECT_EQ(third_layers[2], std::make_pair(std::string("history_normal_bbox"), std::size_t{2}));
  EXPECT_EQ(third_layers[3].first, "matched_confirmed_highlight_edges");
  // Two dirts on Q gave one outline: two stained boxes, twice the tubes of one.
  EXPECT_EQ(two_outlines, 2 * third_layers[3].second);
}

TEST_F(HistoryScenes, EmptyBodyPartShowsOnlyItsStoredStains)
{
  // Puts one stain into the history. The log capture starts after it, so only the second update's
  // line can be counted.
  update({{"bodyupper", {{"2", json::array({historyDirt(2, {0.1, 0.1, 0.0})})}}}});
  LogCapture logs;
  // A body part with no class lists still gets a scene: the surface and its stored stain, with no
  // layer of current dirt.
  const json result = update({{"bodyupper", json::object()}});
  const std::string path = result.at("bodyupper");
  EXPECT_EQ(layersOf(path), Layers({{"history_normal_bbox", 1}}));
  EXPECT_EQ(logs.count("[VIZ] saved body_part=bodyupper asset=open/bodyupper path=" + path +
    " current_bboxes=0 history_records=1", kInfo), 1);
}

TEST_F(HistoryScenes, BodyPartsWithoutAssetOrMeshAreSkippedAndNamesBecomeTokens)
{
  // The two failures differ: "unmapped" has no asset at all, while "nomesh" has one that resolves
  // to nothing. Each logs its own warning and is left out of the result, and the remaining body
  // part is still rendered.
  LogCapture logs;
  const json result = update({{"body part/1", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1})})}}},
    {"unmapped", json::object()}, {"nomesh", json::object()}});
  ASSERT_EQ(result.size(), 1u);
  const std::string path = result.at("body part/1");
  EXPECT_EQ(fs::path(path).parent_path(), views_.path());
  // rfind with position 0 is a test for a prefix; the space and the slash of the name have both
  // become underscores.
  EXPECT_EQ(fs::path(path).filename().string().rfind("history_update_body_part_1_", 0), 0u) << path;
  EXPECT_EQ(layersOf(path), Layers({{"filtered_dirt_new_bbox", 1}}));
  EXPECT_EQ(logs.count("[VIZ] skipped body_part=unmapped: no stain_history audit visualization body_part_assets mapping",
    kWarn), 1);
  EXPECT_EQ(logs.count("[VIZ] skipped body_part=nomesh: unable to resolve configured asset=open/nowhere", kWarn), 1);
}

TEST_F(HistoryScenes, BodyPartsWhoseNamesGiveOneTokenGetTheirOwnScenes)
{
  // The two body parts carry different numbers of dirts, one and two, so the layer counts below
  // also show that neither scene was written over the other.
  h_.node->body_part_assets["a b"] = "open/bodyinside";
  h_.node->body_part_assets["a/b"] = "open/bodyinside";
  const json result = update({{"a b", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1})})}}},
    {"a/b", {{"3", json::array({historyDirt(3, {0.2, 0.0, -0.1}), historyDirt(3, {-0.2, 0.0, -0.1})})}}}});
  ASSERT_EQ(result.size(), 2u);
  const std::string first = result.at("a b");
  const std::string second = result.at("a/b");
  ASSERT_NE(first, second);
  // The first name in byte order keeps the plain file name.
  EXPECT_EQ(fs::path(first).filename().string().rfind("history_update_a_b_2", 0), 0u) << first;
  EXPECT_EQ(layersOf(first), Layers({{"filtered_dirt_new_bbox", 1}}));
  EXPECT_EQ(layersOf(second), Layers({{"filtered_dirt_new_bbox", 2}}));
}

TEST_F(HistoryScenes, DirectCallRendersMatchedDirtWithoutBoxAsPlainStoredStain)
{
  update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1})})}}}});
  std::vector<tarvic_ns::StainHistoryManager::VisualizationRecord> records;
  // Fetches the stored stain's id, which the service reply does not give, so that the hand-built
  // dirt can refer to that record.
  ASSERT_TRUE(h_.node->stain_history->getVisualizationRecords(h_.toilet.uuid(), "bodyinside", {}, records));
  ASSERT_EQ(records.size(), 1u);
  // Matched, but without a box. In the direct call this gives neither a current box nor an
  // outline, so its stain appears as an ordinary stored one.
  DirtCloudMeta boxless;
  boxless.history_matched = true;
  boxless.history_status = "normal";
  boxless.stain_id = records[0].stain_id;
  // Matched, but with a status that is neither normal nor confirmed, so its box goes to the layer
  // of new dirt.
  DirtCloudMeta odd_status;
  odd_status.has_bbox_3d = true;
  odd_status.bbox_3d_max = {0.01F, 0.01F, 0.01F};
  odd_status.history_matched = true;
  odd_status.history_status = "candidate";
  LogCapture logs;
  const json result = h_.node->renderDirectStainHistoryUpdateViz(h_.toilet.uuid(),
    {{"bodyinside", {boxless, odd_status}}, {"", {}}}, views_.path(), "20260101_000000_000");
  EXPECT_EQ(layersOf(result.at("bodyinside")), Layers({{"filtered_dirt_new_bbox", 1}, {"history_normal_bbox", 1}}));
  EXPECT_EQ(logs.count("[VIZ] skipped body_part=: no stain_history audit visualization body_part_assets mapping", kWarn), 1);
}

TEST_F(HistoryScenes, YoloTargetSceneAddsPointsAndOutlinesMatchesWithoutBoxes)
{
  update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1})})}}}});
  std::vector<tarvic_ns::StainHistoryManager::VisualizationRecord> records;
  ASSERT_TRUE(h_.node->stain_history->getVisualizationRecords(h_.toilet.uuid(), "bodyinside", {}, records));
  ASSERT_EQ(records.size(), 1u);

  TarvicNode::DirtYoloRequestParams params;
  params.uuid = h_.toilet.uuid();
  TarvicNode::ResolvedYoloTarget target;
  target.requested = "bodyinside";
  target.asset = "open/bodyinside";
  target.toilet_state = "open";
  target.body_part = "bodyinside";
  target.mesh_body_part = "bodyinside";
  target.ok = true;
  TarvicNode::ProjectedDirtData projection;
  // Clouds and metas are parallel lists: the two points of the first cloud belong to `matched`,
  // the single point of the second to `fresh`. That makes the three vertices and filtered_points=3
  // expected below.
  projection.clouds = {{{0.0F, 0.0F, -0.1F}, {0.001F, 0.0F, -0.1F}}, {{0.3F, 0.0F, -0.1F}}};
  DirtCloudMeta matched;  // no 3-D box, but its stored stain is outlined
  matched.history_matched = true;
  matched.history_status = "normal";
  matched.stain_id = records[0].stain_id;
  DirtCloudMeta fresh;
  fresh.has_bbox_3d = true;
  fresh.bbox_3d_min = {0.29F, -0.01F, -0.11F};
  fresh.bbox_3d_max = {0.31F, 0.01F, -0.09F};
  projection.metas = {matched, fresh};

  // With the switch off the call returns nothing. The same call succeeds once it is on, so the
  // switch alone makes the difference.
  h_.node->audit_save_glb = false;
  EXPECT_FALSE(h_.node->renderStainHistoryUpdateViz(params, target, projection, views_.path(), "20260101_000000_001"));
  h_.node->audit_save_glb = true;
  h_.node->show_filtered_points = true;
  LogCapture logs;
  const auto path = h_.node->renderStainHistoryUpdateViz(params, target, projection, views_.path(), "20260101_000000_001");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (views_.path() / "history_update_bodyinside_20260101_000000_001.glb").string());
  const GlbFile glb = GlbFile::read(*path);
  tarvic_test::keepSceneForValidation(*path);
  // Surface, points, one new box, one stored box and one outline. The outline exists although the
  // matched dirt has no box, unlike in the direct call, because it is drawn around the stored
  // stain.
  ASSERT_EQ(glb.meshCount(), 5u);
  EXPECT_EQ(glb.mode(1), 0);  // the dirt points
  EXPECT_EQ(glb.vertexCount(1), 3u);
  EXPECT_EQ(layerOfColour(glb.colours(2).front()), "filtered_dirt_new_bbox");
  EXPECT_EQ(layerOfColour(glb.colours(3).front()), "history_normal_bbox");
  EXPECT_EQ(layerOfColour(glb.colours(4).front()), "matched_normal_highlight_edges");
  EXPECT_EQ(logs.count("[VIZ] saved body_part=bodyinside path=" + *path +
    " filtered_points=3 filtered_bboxes=1 history_records=1", kInfo), 1);

  // State and asset are changed together to a place without a mesh; the call then returns nothing
  // and warns instead of throwing.
  target.toilet_state = "nowhere";
  target.asset = "nowhere/bodyinside";
  EXPECT_FALSE(h_.node->renderStainHistoryUpdateViz(params, target, projection, views_.path(), "20260101_000000_002"));
  EXPECT_EQ(logs.count("[VIZ] skipped: unable to resolve mesh for asset=nowhere/bodyinside", kWarn), 1);
}

}  // namespace

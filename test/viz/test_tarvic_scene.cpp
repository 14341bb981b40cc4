// glTF scenes of a mesh: what the written file holds (meshes in order, primitive modes, index
// counts and drawn positions, vertex colours, materials) for the mesh scene and the layered scene.
// The exporter joins identical vertices, so counts are checked on indices (one per drawn face
// corner) and geometry on the positions at those indices.
// Every scene written here is also checked by the Khronos validator (tarvic_scene_glb_validate).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <rcutils/logging.h>

#include "support/glb_reader.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/viz/scene_path.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

namespace fs = std::filesystem;
using tarvic_ns::BuildStrategyConfig;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::Tarvic;
using tarvic_test::GlbFile;

constexpr int kPoints = 0;
constexpr int kLines = 1;
constexpr int kTriangles = 4;

using Colour = std::array<float, 4>;
Colour rgba8(int r, int g, int b, int a) { return {r / 255.0F, g / 255.0F, b / 255.0F, a / 255.0F}; }
const Colour kGrey = rgba8(180, 180, 180, 255);
const Colour kBlack = rgba8(0, 0, 0, 255);
const Colour kGreen = rgba8(0, 250, 0, 255);
const Colour kYellow = rgba8(230, 200, 0, 255);

// Everything vizSaveScene takes besides the path, with the node's usual digit sizes.
struct SceneFlags
{
  bool surface = false;
  bool dirty = false;
  bool line = false;
  bool capsule = false;
  bool dirt_points = false;
  bool dirt_bbox = false;
  std::set<int> traj_ids;
  bool selected_faces = false;
  bool id_details = false;
  double digit_w = 0.02;
  double digit_h = 0.04;
};

// Material as the file gives it: opacity is the alpha of the base colour factor.
struct MaterialView
{
  bool double_sided = false;
  std::string alpha_mode;  // empty when absent
  float opacity = 1.0F;
};

MaterialView materialOf(const GlbFile & glb, std::size_t mesh)
{
  const nlohmann::json m = glb.material(mesh);
  MaterialView view;
  if (m.is_null()) {
    return view;
  }
  view.double_sided = m.value("doubleSided", false);
  view.alpha_mode = m.value("alphaMode", std::string());
  if (m.contains("pbrMetallicRoughness") && m["pbrMetallicRoughness"].contains("baseColorFactor")) {
    view.opacity = m["pbrMetallicRoughness"]["baseColorFactor"][3].get<float>();
  }
  return view;
}

std::vector<int> modesOf(const GlbFile & glb)
{
  std::vector<int> modes;
  for (std::size_t i = 0; i < glb.meshCount(); ++i) {
    modes.push_back(glb.mode(i));
  }
  return modes;
}

void expectColour(const std::array<float, 4> & actual, const Colour & expected, const std::string & what)
{
  for (int c = 0; c < 4; ++c) {
    EXPECT_FLOAT_EQ(actual[c], expected[c]) << what << " component " << c;
  }
}

void expectPosition(const std::array<float, 3> & actual, float x, float y, float z, const std::string & what)
{
  EXPECT_NEAR(actual[0], x, 1e-6) << what;
  EXPECT_NEAR(actual[1], y, 1e-6) << what;
  EXPECT_NEAR(actual[2], z, 1e-6) << what;
}

// A strip of five triangles over seven vertices in the plane z = 0:
//   f0 (0,1,2) covered, f1 (1,3,2) polluted, f2 (1,4,3) plain, f3 (4,5,3) covered, f4 (4,6,5) plain.
// Vertices 1 and 2 belong to a covered and a polluted face; vertex 6 only to a plain one.
Tarvic makeStripMesh()
{
  Tarvic mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}, {3, 0, 0}};
  mesh.faces = {{0, 1, 2}, {1, 3, 2}, {1, 4, 3}, {4, 5, 3}, {4, 6, 5}};
  mesh.face_attributes.resize(mesh.faces.size());
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    mesh.face_attributes[f].facet_id = static_cast<int>(f);
  }
  mesh.face_attributes[0].if_cleanable = true;
  mesh.face_attributes[1].if_poluted = true;
  mesh.face_attributes[3].if_cleanable = true;
  // Segment 1 covers face 2; segment 2 names a face that does not exist.
  mesh.segment_faces = {{0}, {2}, {4, 99}};
  return mesh;
}

// Two trajectories: segment ids 0-3 along y = 0 and 4-9 along y = 0.2, all at z = 0.5, 0.1 apart.
void addTrajectories(Tarvic & mesh, const BuildStrategyConfig & strategy)
{
  mesh.trajectories.clear();
  for (int t = 0; t < 2; ++t) {
    std::vector<Eigen::Vector3d> points;
    const int n = (t == 0) ? 4 : 6;
    for (int i = 0; i < n; ++i) {
      points.emplace_back(0.1 * i, 0.2 * t, 0.5);
    }
    mesh.trajectories.push_back(points);
  }
  const double r = strategy.type == BuildStrategyType::vertical_column ? strategy.cylinder_radius : strategy.radius;
  mesh.traj_radii = {r, r};
  mesh.traj_build_strategies = {strategy, strategy};
  mesh.build_strategy = strategy;
  mesh.orig_idx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  mesh.block_name.assign(10, "");
}

BuildStrategyConfig verticalColumn()
{
  BuildStrategyConfig s;
  s.type = BuildStrategyType::vertical_column;
  s.cylinder_radius = 0.03;
  s.axis_length = 0.06;
  s.enable_swept_segments = true;
  return s;
}

class SceneTest : public ::testing::Test
{
protected:
  // Writes the scene of `mesh` under the temp dir and reads it back.
  GlbFile write(Tarvic & mesh, const SceneFlags & f, const std::string & name = "scene")
  {
    const std::string requested = dir_.file(name);
    mesh.vizSaveScene(f.surface, f.dirty, false, f.line, f.capsule, f.dirt_points, f.dirt_bbox, requested, ".glb",
      f.traj_ids, f.selected_faces, f.id_details, f.digit_w, f.digit_h);
    const std::string written = tarvic_ns::sceneOutputPath(requested);
    tarvic_test::keepSceneForValidation(written);
    return GlbFile::read(written);
  }

  GlbFile writeLayers(const Tarvic & mesh, const std::vector<Tarvic::VizPointLayer> & points,
    const std::vector<Tarvic::VizBoxLayer> & boxes, const std::vector<Tarvic::VizEdgeLayer> & edges,
    const std::string & name = "history_update_scene")
  {
    const std::string requested = dir_.file(name);
    mesh.vizSaveSceneWithLayers(points, boxes, edges, requested);
    const std::string written = tarvic_ns::sceneOutputPath(requested);
    tarvic_test::keepSceneForValidation(written);
    return GlbFile::read(written);
  }

  tarvic_test::TempDir dir_;
};

// ------------------------------------------------------------------------------------------------
// Mesh scene: which meshes appear, in which order, with which primitive and material
// ------------------------------------------------------------------------------------------------

enum class Part { surface, lines, markers, labels, tubes, points, boxes };

struct FlagCase
{
  const char * name;
  SceneFlags flags;
  std::vector<Part> parts;
};

void PrintTo(const FlagCase & c, std::ostream * os) { *os << c.name; }

SceneFlags flags(bool line, bool ids, bool capsule, bool points, bool bbox)
{
  SceneFlags f;
  f.line = line;
  f.id_details = ids;
  f.capsule = capsule;
  f.dirt_points = points;
  f.dirt_bbox = bbox;
  return f;
}

class SceneFlagsTest : public SceneTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SceneFlagsTest, MeshesFollowTheFixedOrderWithOneMaterialEach)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, BuildStrategyConfig{});
  mesh.dirt_clouds = {{{0.1F, 0.1F, 0.0F}, {0.2F, 0.1F, 0.0F}}, {{0.5F, 0.5F, 0.0F}}};
  mesh.dirt_bboxes = {{{0.0F, 0.0F, 0.0F}, {0.1F, 0.2F, 0.3F}}};

  const GlbFile glb = write(mesh, GetParam().flags);
  const std::vector<Part> & parts = GetParam().parts;
  ASSERT_EQ(glb.meshCount(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("mesh " + std::to_string(i));
    EXPECT_EQ(glb.materialIndex(i), static_cast<int>(i));
    const MaterialView material = materialOf(glb, i);
    int expected_mode = kTriangles;
    bool double_sided = false;
    float opacity = 1.0F;
    switch (parts[i]) {
      case Part::surface: EXPECT_EQ(glb.vertexCount(i), 7u); EXPECT_EQ(glb.indexCount(i), 15u); break;
      case Part::lines: expected_mode = kLines; EXPECT_EQ(glb.indexCount(i), 16u); break;  // 8 segments
      case Part::markers: EXPECT_EQ(glb.indexCount(i), 10u * 36u); break;                  // 10 cubes
      case Part::labels: expected_mode = kLines; break;
      case Part::tubes:
        EXPECT_EQ(glb.indexCount(i), 8u * 48u);  // 8 segments, 16 triangles each
        double_sided = true;
        opacity = 0.8F;
        break;
      case Part::points: expected_mode = kPoints; EXPECT_EQ(glb.indexCount(i), 3u); break;
      case Part::boxes:
        EXPECT_EQ(glb.vertexCount(i), 8u);
        EXPECT_EQ(glb.indexCount(i), 36u);
        double_sided = true;
        opacity = 0.3F;
        break;
    }
    EXPECT_EQ(glb.mode(i), expected_mode);
    EXPECT_EQ(material.double_sided, double_sided);
    EXPECT_FLOAT_EQ(material.opacity, opacity);
    // The scene sets no alpha mode itself; the exporter blends every material with an opacity.
    EXPECT_EQ(material.alpha_mode, opacity < 1.0F ? "BLEND" : "");
    EXPECT_EQ(glb.colours(i).size(), glb.vertexCount(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
  Flags, SceneFlagsTest,
  ::testing::Values(
    FlagCase{"nothing", flags(false, false, false, false, false), {Part::surface}},
    FlagCase{"lines", flags(true, false, false, false, false), {Part::surface, Part::lines, Part::markers}},
    FlagCase{"labels", flags(false, true, false, false, false), {Part::surface, Part::labels}},
    FlagCase{"tubes", flags(false, false, true, false, false), {Part::surface, Part::tubes}},
    FlagCase{"dirt_points", flags(false, false, false, true, false), {Part::surface, Part::points}},
    FlagCase{"dirt_boxes", flags(false, false, false, false, true), {Part::surface, Part::boxes}},
    FlagCase{"boxes_and_tubes", flags(false, false, true, false, true), {Part::surface, Part::tubes, Part::boxes}},
    FlagCase{"everything", flags(true, true, true, true, true),
      {Part::surface, Part::lines, Part::markers, Part::labels, Part::tubes, Part::points, Part::boxes}}),
  [](const ::testing::TestParamInfo<FlagCase> & info) { return std::string(info.param.name); });

TEST_F(SceneTest, FlagsOnAMeshWithoutTrajectoriesOrDirtLeaveTheSurfaceAlone)
{
  Tarvic mesh = makeStripMesh();
  const GlbFile glb = write(mesh, flags(true, true, true, true, true));
  EXPECT_EQ(modesOf(glb), std::vector<int>({kTriangles}));
  EXPECT_EQ(glb.indexCount(0), 15u);
}

// ------------------------------------------------------------------------------------------------
// Surface colours
// ------------------------------------------------------------------------------------------------

struct ColourCase
{
  const char * name;
  bool surface;
  bool dirty;
  bool selected_mode;
  std::set<int> traj_ids;
  std::vector<Colour> expected;  // per vertex 0..6
};

void PrintTo(const ColourCase & c, std::ostream * os) { *os << c.name; }

class SurfaceColourTest : public SceneTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(SurfaceColourTest, VerticesShowTheMostTellingStateOfTheirFaces)
{
  Tarvic mesh = makeStripMesh();
  SceneFlags f;
  f.surface = GetParam().surface;
  f.dirty = GetParam().dirty;
  f.selected_faces = GetParam().selected_mode;
  f.traj_ids = GetParam().traj_ids;
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(glb.meshCount(), 1u);
  const auto colours = glb.colours(0);
  ASSERT_EQ(colours.size(), GetParam().expected.size());
  for (std::size_t v = 0; v < colours.size(); ++v) {
    expectColour(colours[v], GetParam().expected[v], "vertex " + std::to_string(v));
  }
  // Positions and faces are the mesh's own, whatever the colouring.
  expectPosition(glb.positions(0)[6], 3.0F, 0.0F, 0.0F, "vertex 6");
  EXPECT_EQ(glb.indices(0), std::vector<std::uint32_t>({0, 1, 2, 1, 3, 2, 1, 4, 3, 4, 5, 3, 4, 6, 5}));
}

const Colour G = kGrey;
const Colour K = kBlack;
const Colour V = kGreen;
const Colour Y = kYellow;

INSTANTIATE_TEST_SUITE_P(
  Colours, SurfaceColourTest,
  ::testing::Values(
    ColourCase{"plain", false, false, false, {}, {G, G, G, G, G, G, G}},
    ColourCase{"covered", true, false, false, {}, {V, V, V, V, V, V, G}},
    ColourCase{"polluted", false, true, false, {}, {G, Y, Y, Y, G, G, G}},
    // A vertex of both a covered and a polluted face ends yellow.
    ColourCase{"covered_and_polluted", true, true, false, {}, {V, Y, Y, Y, V, V, G}},
    // Selected mode: the faces of the chosen segments on black, covered faces not shown.
    ColourCase{"selected_segment", true, false, true, {1}, {K, V, K, V, V, K, K}},
    ColourCase{"selected_segment_polluted", true, true, true, {1}, {K, Y, Y, Y, V, K, K}},
    ColourCase{"selected_segment_without_surface_flag", false, false, true, {1}, {K, V, K, V, V, K, K}},
    // A segment naming a face that does not exist marks only the faces that do.
    ColourCase{"selected_segment_with_missing_face", false, false, true, {2}, {K, K, K, K, V, V, V}},
    ColourCase{"selected_unknown_segments", true, false, true, {-1, 7}, {K, K, K, K, K, K, K}},
    ColourCase{"selected_mode_without_ids", true, false, true, {}, {K, K, K, K, K, K, K}},
    ColourCase{"selected_mode_without_ids_polluted", true, true, true, {}, {K, Y, Y, Y, K, K, K}}),
  [](const ::testing::TestParamInfo<ColourCase> & info) { return std::string(info.param.name); });

TEST_F(SceneTest, FacesWithoutRecordsOrWithBadIndicesDoNotBreakTheScene)
{
  Tarvic mesh = makeStripMesh();
  mesh.face_attributes.resize(2);              // records only for faces 0 and 1
  mesh.faces.push_back({5, 6, 42});            // names a vertex that does not exist
  mesh.faces.push_back({-1, 0, 1});
  SceneFlags f;
  f.surface = true;
  f.dirty = true;
  const GlbFile glb = write(mesh, f);
  const auto colours = glb.colours(0);
  ASSERT_EQ(colours.size(), 7u);
  expectColour(colours[0], kGreen, "vertex 0");
  expectColour(colours[1], kYellow, "vertex 1");
  expectColour(colours[4], kGrey, "vertex 4: face 3 has no record");
  // The five faces that fit the mesh are drawn; the two that do not are left out.
  EXPECT_EQ(glb.indexCount(0), 15u);
}

// ------------------------------------------------------------------------------------------------
// Segment selection: lines, markers, labels and tubes
// ------------------------------------------------------------------------------------------------

TEST_F(SceneTest, SelectedSegmentsChooseLinesMarkersLabelsAndCapsuleTubes)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, BuildStrategyConfig{});
  SceneFlags f = flags(true, true, true, false, false);
  f.traj_ids = {5, 6, 8};
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(modesOf(glb), std::vector<int>({kTriangles, kLines, kTriangles, kLines, kTriangles}));

  // Only the line 5-6 has both ends selected.
  ASSERT_EQ(glb.indexCount(1), 2u);
  const auto line = glb.cornerPositions(1);
  expectPosition(line[0], 0.1F, 0.2F, 0.5F, "line start (segment 5)");
  expectPosition(line[1], 0.2F, 0.2F, 0.5F, "line end (segment 6)");
  for (const auto & c : glb.colours(1)) {
    expectColour(c, {0, 0, 0, 1}, "line colour");
  }

  // Markers at 5, 6 and 8: cubes of half edge 1 mm; the first quad (0, 2, 3, 1) starts at
  // corner 0 (-,-,-) and the second (4, 5, 7, 6) reaches corner 7 (+,+,+) at its third corner.
  ASSERT_EQ(glb.indexCount(2), 3u * 36u);
  EXPECT_EQ(glb.vertexCount(2), 24u);
  const auto markers = glb.cornerPositions(2);
  expectPosition(markers[72], 0.4F - 0.001F, 0.2F - 0.001F, 0.5F - 0.001F, "marker 8 corner 0");
  expectPosition(markers[73], 0.4F - 0.001F, 0.2F + 0.001F, 0.5F - 0.001F, "marker 8 corner 2");
  expectPosition(markers[80], 0.4F + 0.001F, 0.2F + 0.001F, 0.5F + 0.001F, "marker 8 corner 7");
  const auto marker_indices = glb.indices(2);
  EXPECT_EQ(std::vector<std::uint32_t>(marker_indices.begin(), marker_indices.begin() + 6),
    std::vector<std::uint32_t>({0, 2, 3, 0, 3, 1}));

  // Labels "5" (5 strokes), "6" (6) and "8" (7): 18 segments.
  EXPECT_EQ(glb.indexCount(3), 36u);
  for (const auto & c : glb.colours(3)) {
    expectColour(c, {0.95F, 0.15F, 0.15F, 1.0F}, "label colour");
  }

  // Capsule tubes start at a selected point: 5-6, 6-7 and 8-9.
  ASSERT_EQ(glb.indexCount(4), 3u * 48u);
  const auto tubes = glb.cornerPositions(4);
  // Tube 8-9 along x: reference z, u = x cross z = -y, so ring vertex 0 sits at -r on y; the
  // first triangle joins ring vertex 0 at the start with ring vertices 0 and 1 at the end.
  expectPosition(tubes[96], 0.4F, 0.2F - 0.04F, 0.5F, "tube 8-9 ring 0");
  expectPosition(tubes[97], 0.5F, 0.2F - 0.04F, 0.5F, "tube 8-9 far ring 0");
  for (const auto & c : glb.colours(4)) {
    expectColour(c, {0.2F, 0.6F, 1.0F, 0.8F}, "tube colour");
  }
}

TEST_F(SceneTest, VerticalColumnsDrawEachSelectedColumnAndTheEdgesTouchingIt)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, verticalColumn());
  SceneFlags f;
  f.capsule = true;
  f.traj_ids = {5, 6, 8};
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(glb.meshCount(), 2u);
  // Columns at 5, 6, 8 and two edge tubes for each of the segments 4-5, 5-6, 6-7, 7-8, 8-9.
  ASSERT_EQ(glb.indexCount(1), (3u + 2u * 5u) * 48u);
  const auto tubes = glb.cornerPositions(1);
  // Column at point 5 (0.1, 0.2, 0.5) from z + 0.03 down to z - 0.03; its axis runs along z,
  // so the rings take the y reference axis: u = (0, 0, -1) x (0, 1, 0) = (1, 0, 0).
  expectPosition(tubes[0], 0.1F + 0.03F, 0.2F, 0.53F, "column 5 upper ring 0");
  expectPosition(tubes[1], 0.1F + 0.03F, 0.2F, 0.47F, "column 5 lower ring 0");
  // First edge tube (segment 4-5, upper edge) follows the trajectory at z + h/2; along x with
  // the y reference its ring starts at u = x cross y = z.
  expectPosition(tubes[3 * 48], 0.0F, 0.2F, 0.53F + 0.03F, "upper edge 4-5 ring 0");
  expectPosition(tubes[3 * 48 + 1], 0.1F, 0.2F, 0.53F + 0.03F, "upper edge 4-5 far ring 0");
}

TEST_F(SceneTest, EmptySelectionDrawsEveryPoint)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, verticalColumn());
  SceneFlags f = flags(true, true, true, false, false);
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(glb.meshCount(), 5u);
  EXPECT_EQ(glb.indexCount(1), 2u * 8u);    // 3 + 5 lines
  EXPECT_EQ(glb.indexCount(2), 36u * 10u);  // 10 markers
  // 10 columns and 2 x 8 swept edges.
  EXPECT_EQ(glb.indexCount(4), (10u + 16u) * 48u);
}

TEST_F(SceneTest, SinglePointTrajectoryGetsMarkerLabelAndColumnButNoLine)
{
  Tarvic mesh = makeStripMesh();
  mesh.trajectories = {{Eigen::Vector3d(0.5, 0.5, 0.5)}};
  mesh.traj_radii = {0.04};
  mesh.traj_build_strategies = {BuildStrategyConfig{}};
  SceneFlags f = flags(true, true, true, false, false);

  GlbFile capsule = write(mesh, f, "capsule");
  // Surface, markers and labels: no line and no capsule tube for a single point.
  EXPECT_EQ(modesOf(capsule), std::vector<int>({kTriangles, kTriangles, kLines}));
  EXPECT_EQ(capsule.indexCount(1), 36u);

  mesh.traj_build_strategies = {verticalColumn()};
  GlbFile column = write(mesh, f, "column");
  ASSERT_EQ(modesOf(column), std::vector<int>({kTriangles, kTriangles, kLines, kTriangles}));
  EXPECT_EQ(column.indexCount(3), 48u);
}

TEST_F(SceneTest, TubeGeometryFollowsTheStrategyRules)
{
  Tarvic mesh = makeStripMesh();
  // Capsule strategy: a vertical step (0,0,0.5) -> (0,0,0.6) and two coincident points.
  mesh.trajectories = {{Eigen::Vector3d(0, 0, 0.5), Eigen::Vector3d(0, 0, 0.6), Eigen::Vector3d(0, 0, 0.6)}};
  mesh.traj_radii = {};  // falls back to the strategy's radius
  BuildStrategyConfig capsule;
  capsule.radius = 0.05;
  mesh.traj_build_strategies = {capsule};
  SceneFlags f;
  f.capsule = true;
  const GlbFile glb = write(mesh, f, "capsule");
  ASSERT_EQ(glb.meshCount(), 2u);
  ASSERT_EQ(glb.indexCount(1), 2u * 48u);
  const auto tubes = glb.cornerPositions(1);
  // Axis along z takes the x reference: u = z cross x = y.
  expectPosition(tubes[0], 0.0F, 0.05F, 0.5F, "vertical capsule tube ring 0");
  // Ring vertex 2 (last corner of the second triangle of step 1) lies a quarter turn on:
  // v = d x u = z cross y = -x.
  expectPosition(tubes[11], -0.05F, 0.0F, 0.5F, "vertical capsule tube ring 2");
  // Coincident points still give a tube, collapsed onto the point.
  for (std::size_t c = 48; c < 96; ++c) {
    expectPosition(tubes[c], 0.0F, 0.0F, 0.6F, "collapsed tube corner " + std::to_string(c));
  }
  const auto indices = glb.indices(1);
  EXPECT_EQ(std::vector<std::uint32_t>(indices.begin(), indices.begin() + 6),
    std::vector<std::uint32_t>({0, 8, 9, 0, 9, 1}));

  // Vertical column strategy: coincident consecutive points get no swept edges.
  mesh.trajectories = {{Eigen::Vector3d(0, 0, 0.5), Eigen::Vector3d(0, 0, 0.5)}};
  mesh.traj_build_strategies = {verticalColumn()};
  const GlbFile columns = write(mesh, f, "column");
  ASSERT_EQ(columns.meshCount(), 2u);
  EXPECT_EQ(columns.indexCount(1), 2u * 48u);
}

TEST_F(SceneTest, TubeRadiusComesFromTheStoredRadiusElseTheLastStrategy)
{
  Tarvic mesh = makeStripMesh();
  mesh.trajectories = {{Eigen::Vector3d(0, 0, 0.5), Eigen::Vector3d(0.1, 0, 0.5)}};
  mesh.traj_radii = {0.07};
  mesh.traj_build_strategies = {};  // falls back to build_strategy (capsule)
  mesh.build_strategy.radius = 0.02;
  SceneFlags f;
  f.capsule = true;
  const GlbFile stored = write(mesh, f, "stored");
  expectPosition(stored.cornerPositions(1)[0], 0.0F, -0.07F, 0.5F, "stored radius");

  mesh.traj_radii = {};
  const GlbFile fallback = write(mesh, f, "fallback");
  expectPosition(fallback.cornerPositions(1)[0], 0.0F, -0.02F, 0.5F, "strategy radius");
}

TEST_F(SceneTest, LabelShowsThePoseIndexAndSkipsTheMinusSign)
{
  Tarvic mesh = makeStripMesh();
  mesh.trajectories = {{Eigen::Vector3d(1.0, 2.0, 3.0)}};
  mesh.orig_idx = {-12};
  SceneFlags f;
  f.id_details = true;
  f.digit_w = 0.02;
  f.digit_h = 0.04;
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(glb.meshCount(), 2u);
  // "1" = "246" (2 segments), "2" = "124356" (5 segments); the '-' draws nothing.
  ASSERT_EQ(glb.indexCount(1), 14u);
  const auto p = glb.cornerPositions(1);
  const float ox = 1.0F + 0.006F;
  const float oy = 2.0F + 0.006F;
  const float oz = 3.0F + 0.015F;
  const float step = 0.02F + 0.008F;
  // The 1 starts one character step right of the origin, at its grid point 2 (x = w, z = 0).
  expectPosition(p[0], ox + step + 0.02F, oy, oz, "digit 1 first point");
  expectPosition(p[1], ox + step + 0.02F, oy, oz + 0.02F, "digit 1 grid point 4");
  // The 2 starts two steps right, at grid point 1.
  expectPosition(p[4], ox + 2 * step, oy, oz, "digit 2 first point");
  expectPosition(p[13], ox + 2 * step + 0.02F, oy, oz + 0.04F, "digit 2 last point (grid 6)");

  // Without a pose index the segment id itself is shown: "0" is one closed stroke of 6 segments.
  mesh.orig_idx.clear();
  const GlbFile by_id = write(mesh, f, "by_id");
  EXPECT_EQ(by_id.indexCount(1), 12u);
}

// ------------------------------------------------------------------------------------------------
// Dirt points and boxes
// ------------------------------------------------------------------------------------------------

TEST_F(SceneTest, DirtPointsAndBoxesAreDrawnFromTheKeptDirt)
{
  Tarvic mesh = makeStripMesh();
  mesh.dirt_clouds = {{{0.1F, 0.2F, 0.3F}, {0.4F, 0.5F, 0.6F}, {0.7F, 0.8F, 0.9F}}, {{1.0F, 1.1F, 1.2F}, {1.3F, 1.4F, 1.5F}}};
  mesh.dirt_bboxes = {
    {{0.0F, 0.0F, 0.0F}, {1.0F, 2.0F, 3.0F}},
    {{5.0F, 5.0F, 5.0F}},                                          // one corner: skipped
    {{-1.0F, -1.0F, -1.0F}, {0.0F, 0.5F, 0.25F}, {9.0F, 9.0F, 9.0F}},  // third corner ignored
  };
  SceneFlags f;
  f.dirt_points = true;
  f.dirt_bbox = true;
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(modesOf(glb), std::vector<int>({kTriangles, kPoints, kTriangles}));

  ASSERT_EQ(glb.vertexCount(1), 5u);
  EXPECT_EQ(glb.indices(1), std::vector<std::uint32_t>({0, 1, 2, 3, 4}));
  expectPosition(glb.positions(1)[3], 1.0F, 1.1F, 1.2F, "first point of the second cloud");
  expectColour(glb.colours(1)[0], {1, 0, 0, 1}, "dirt point colour");

  ASSERT_EQ(glb.vertexCount(2), 16u);
  EXPECT_EQ(glb.indexCount(2), 2u * 36u);
  const auto corners = glb.positions(2);
  expectPosition(corners[0], 0, 0, 0, "box 0 corner 0");
  expectPosition(corners[1], 1, 0, 0, "box 0 corner 1 (max x)");
  expectPosition(corners[2], 0, 2, 0, "box 0 corner 2 (max y)");
  expectPosition(corners[4], 0, 0, 3, "box 0 corner 4 (max z)");
  expectPosition(corners[15], 0.0F, 0.5F, 0.25F, "box 1 corner 7");
  const auto indices = glb.indices(2);
  // The second box's quads are offset by its first corner's index.
  EXPECT_EQ(std::vector<std::uint32_t>(indices.begin() + 36, indices.begin() + 42),
    std::vector<std::uint32_t>({8, 10, 11, 8, 11, 9}));
  expectColour(glb.colours(2)[0], {1.0F, 0.8F, 0.0F, 0.3F}, "box colour");
  EXPECT_EQ(glb.materialIndex(2), 2);
}

TEST_F(SceneTest, NonFiniteGeometryIsLeftOutWithAWarning)
{
  Tarvic mesh = makeStripMesh();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  mesh.vertices[6] = Eigen::Vector3d(nan, 0.0, 0.0);   // only face 4 uses it
  mesh.vertices.emplace_back(1e39, 0.0, 0.0);          // beyond float, used by no face
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  mesh.dirt_clouds = {{{0.1F, 0.2F, 0.3F}, {fnan, 0.5F, 0.6F}}};
  mesh.dirt_bboxes = {{{0.0F, 0.0F, 0.0F}, {1.0F, 2.0F, 3.0F}}, {{0.0F, 0.0F, 0.0F}, {fnan, 1.0F, 1.0F}}};
  SceneFlags f;
  f.surface = true;
  f.dirt_points = true;
  f.dirt_bbox = true;
  tarvic_test::LogCapture logs;
  const GlbFile glb = write(mesh, f);
  ASSERT_EQ(modesOf(glb), std::vector<int>({kTriangles, kPoints, kTriangles}));
  for (std::size_t m = 0; m < glb.meshCount(); ++m) {
    for (const auto & p : glb.positions(m)) {
      EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) << "mesh " << m;
    }
  }
  EXPECT_EQ(glb.indexCount(0), 4u * 3u);
  EXPECT_EQ(glb.vertexCount(1), 1u);
  EXPECT_EQ(glb.vertexCount(2), 8u);
  // Two surface vertices with the one face using them, one dirt point, one box.
  EXPECT_EQ(logs.count("left out non-finite geometry: 3 vertices, 2 faces/lines/points, 1 boxes",
    RCUTILS_LOG_SEVERITY_WARN), 1);
}

// ------------------------------------------------------------------------------------------------
// Paths, empty meshes, failures and the log
// ------------------------------------------------------------------------------------------------

TEST_F(SceneTest, WritesTheFileNamedByThePathRuleAndCreatesItsDirectories)
{
  Tarvic mesh = makeStripMesh();
  const fs::path root = dir_.path();
  struct Case
  {
    std::string requested;
    fs::path written;
  };
  const std::vector<Case> cases = {
    {(root / "out/run.2/scene").string(), root / "out/run.2/scene.glb"},
    {(root / "out/scene.txt").string(), root / "out/scene.glb"},
    {(root / "maps/Room_12.A-3/viz/min_traj_case_01.png").string(), root / "maps/Room_12.A-3/viz/min_traj_case_01.glb"},
  };
  for (const Case & c : cases) {
    mesh.vizSaveScene(true, true, false, false, false, false, false, c.requested, ".glb", {}, false, false, 0.02, 0.04);
    EXPECT_TRUE(fs::is_regular_file(c.written)) << c.requested;
    tarvic_test::keepSceneForValidation(c.written.string());
  }
  // The dot of "run.2" never cut the path short.
  EXPECT_FALSE(fs::exists(root / "out/run.glb"));

  mesh.vizSaveSceneWithLayers({}, {}, {}, (root / "hist/Room_12.A-3/history_update").string());
  EXPECT_TRUE(fs::is_regular_file(root / "hist/Room_12.A-3/history_update.glb"));
}

TEST_F(SceneTest, EmptyPathWarnsAndWritesNothing)
{
  Tarvic mesh = makeStripMesh();
  tarvic_test::LogCapture log;
  mesh.vizSaveScene(true, true, false, true, true, true, true, "", ".glb", {}, false, false, 0.02, 0.04);
  mesh.vizSaveSceneWithLayers({}, {}, {}, "");
  mesh.vizSaveSceneWithPointLayers({}, "");
  EXPECT_EQ(log.count("vizSaveScene: empty path", RCUTILS_LOG_SEVERITY_WARN), 1);
  EXPECT_EQ(log.count("vizSaveSceneWithPointLayers: empty path", RCUTILS_LOG_SEVERITY_WARN), 2);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SceneTest, MeshWithoutVerticesOrFacesIsSkippedWithAWarning)
{
  Tarvic no_faces = makeStripMesh();
  no_faces.faces.clear();
  Tarvic no_vertices;  // a default mesh: nothing built
  tarvic_test::LogCapture log;
  for (Tarvic * mesh : {&no_faces, &no_vertices}) {
    mesh->vizSaveScene(true, true, false, true, true, true, true, dir_.file("sub/scene"), ".glb", {}, false, false,
      0.02, 0.04);
    mesh->vizSaveSceneWithLayers({}, {}, {}, dir_.file("sub/layers"));
  }
  EXPECT_EQ(log.count("vizSaveScene: mesh has no vertices or faces", RCUTILS_LOG_SEVERITY_WARN), 2);
  EXPECT_EQ(log.count("vizSaveSceneWithLayers: mesh has no vertices or faces", RCUTILS_LOG_SEVERITY_WARN), 2);
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
}

TEST_F(SceneTest, ExportFailureIsAWarningAndDirectoryFailureThrows)
{
  // A plain scene: the mesh alone.
  const auto saveScene = [this](Tarvic & mesh, const std::string & name) {
      return mesh.vizSaveScene(true, false, false, false, false, false, false, dir_.file(name), ".glb", {}, false,
        false, 0.02, 0.04);
    };
  Tarvic mesh = makeStripMesh();
  EXPECT_TRUE(saveScene(mesh, "free"));
  EXPECT_TRUE(mesh.vizSaveSceneWithLayers({}, {}, {}, dir_.file("free_layers")));
  // The output path is taken by a directory: the scene cannot be put there. It is a side product,
  // so its loss is a warning naming the file, and the caller learns it was not written.
  fs::create_directories(dir_.path() / "taken.glb");
  const std::string taken = (dir_.path() / "taken.glb").string();
  {
    tarvic_test::LogCapture log;
    EXPECT_FALSE(saveScene(mesh, "taken"));
    EXPECT_FALSE(mesh.vizSaveSceneWithLayers({}, {}, {}, dir_.file("taken.txt")));
    EXPECT_EQ(log.count("GLB export failed: cannot replace " + taken + ": ", RCUTILS_LOG_SEVERITY_WARN), 2);
    EXPECT_EQ(log.count("History-update GLB export failed: cannot replace " + taken + ": ", RCUTILS_LOG_SEVERITY_WARN),
      1);
    EXPECT_EQ(log.count("", RCUTILS_LOG_SEVERITY_ERROR), 0);
  }
  // A scene left from before is not what a failed export drew: nothing finite to draw here.
  Tarvic nowhere = makeStripMesh();
  for (auto & vertex : nowhere.vertices) {
    vertex.x() = std::numeric_limits<double>::quiet_NaN();
  }
  tarvic_test::writeTextFile(dir_.file("stale.glb"), "an older scene");
  {
    tarvic_test::LogCapture log;
    EXPECT_FALSE(saveScene(nowhere, "stale"));
    EXPECT_FALSE(nowhere.vizSaveSceneWithPointLayers({}, dir_.file("stale")));
    EXPECT_EQ(log.count("GLB export failed: no finite geometry to export to " + dir_.file("stale.glb"),
      RCUTILS_LOG_SEVERITY_WARN), 2);
  }
  EXPECT_EQ(tarvic_test::readTextFile(dir_.file("stale.glb")), "an older scene");
  // A parent directory that cannot be created: a plain file stands where a directory must go.
  tarvic_test::writeTextFile(dir_.file("blocker"), "x");
  EXPECT_THROW(saveScene(mesh, "blocker/scene"), fs::filesystem_error);
  EXPECT_THROW(mesh.vizSaveSceneWithLayers({}, {}, {}, dir_.file("blocker/scene")), fs::filesystem_error);
}

TEST_F(SceneTest, SavedLineCountsTheWholeMeshWhateverTheFlags)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, BuildStrategyConfig{});
  mesh.dirt_clouds = {{{0.1F, 0.1F, 0.0F}}, {{0.2F, 0.2F, 0.0F}}, {{0.3F, 0.3F, 0.0F}}};
  mesh.dirt_bboxes = {{{0.0F, 0.0F, 0.0F}, {0.1F, 0.1F, 0.1F}}};
  mesh.logger = rclcpp::get_logger("scene_test_debug");
  mesh.logger.set_level(rclcpp::Logger::Level::Debug);
  tarvic_test::LogCapture log;
  write(mesh, SceneFlags{});
  const std::string written = tarvic_ns::sceneOutputPath(dir_.file("scene"));
  EXPECT_EQ(log.count("Scene saved: " + written + " verts=7 faces=5 trajs=2 traj_pts=10 dirt_clouds=3 bbox=no",
    RCUTILS_LOG_SEVERITY_DEBUG), 1);
  SceneFlags boxes;
  boxes.dirt_bbox = true;
  write(mesh, boxes);
  EXPECT_EQ(log.count("dirt_clouds=3 bbox=yes", RCUTILS_LOG_SEVERITY_DEBUG), 1);
}

TEST_F(SceneTest, SceneLeavesTheMeshUnchanged)
{
  Tarvic mesh = makeStripMesh();
  addTrajectories(mesh, verticalColumn());
  mesh.dirt_bboxes = {{{0.0F, 0.0F, 0.0F}, {0.1F, 0.1F, 0.1F}}};
  const auto vertices = mesh.vertices;
  const auto segment_faces = mesh.segment_faces;
  SceneFlags f = flags(true, true, true, true, true);
  f.surface = true;
  f.dirty = true;
  f.selected_faces = true;
  f.traj_ids = {1, 5};
  write(mesh, f);
  EXPECT_EQ(mesh.vertices, vertices);
  EXPECT_EQ(mesh.segment_faces, segment_faces);
  EXPECT_TRUE(mesh.vertical_columns.empty());
  EXPECT_TRUE(mesh.capsules.empty());
}

// A bowl marked by the real trajectory marking, with dirt, in both strategies: the scenes the
// services write, for the validator and for the segment colouring on real coverage.
TEST_F(SceneTest, MarkedBowlScenesHoldEveryPart)
{
  for (const BuildStrategyType type : {BuildStrategyType::capsule, BuildStrategyType::vertical_column}) {
    const std::string name = type == BuildStrategyType::capsule ? "capsule" : "vertical_column";
    SCOPED_TRACE(name);
    Tarvic mesh = tarvic_test::makeBowlMesh(20);
    BuildStrategyConfig strategy;
    strategy.type = type;
    mesh.markMeshWithTrajs(tarvic_test::makeBowlTrajectorySet(tarvic_test::BowlShape{}, 2, 6, 0.02, 0.01), true, {},
      strategy);
    ASSERT_EQ(mesh.segment_faces.size(), 12u);
    mesh.face_attributes[3].if_poluted = true;
    mesh.dirt_clouds = {{{0.0F, 0.0F, -0.15F}, {0.01F, 0.0F, -0.15F}}};
    mesh.dirt_bboxes = {{{0.0F, 0.0F, -0.15F}, {0.01F, 0.01F, -0.14F}}};
    SceneFlags f = flags(true, true, true, true, true);
    f.surface = true;
    f.dirty = true;
    write(mesh, f, name + "_all");

    // Segments 7 and 8 highlighted: exactly the vertices of their covered faces are green.
    f.selected_faces = true;
    f.traj_ids = {7, 8};
    const GlbFile glb = write(mesh, f, name + "_selected");
    ASSERT_EQ(glb.meshCount(), 7u);
    std::set<int> green_vertices;
    for (const int segment : f.traj_ids) {
      for (const int face : mesh.segment_faces[static_cast<std::size_t>(segment)]) {
        for (int k = 0; k < 3; ++k) {
          green_vertices.insert(mesh.faces[static_cast<std::size_t>(face)][k]);
        }
      }
    }
    ASSERT_FALSE(green_vertices.empty());
    const auto colours = glb.colours(0);
    ASSERT_EQ(colours.size(), mesh.vertices.size());
    for (std::size_t v = 0; v < colours.size(); ++v) {
      const bool polluted = v == static_cast<std::size_t>(mesh.faces[3][0]) ||
        v == static_cast<std::size_t>(mesh.faces[3][1]) || v == static_cast<std::size_t>(mesh.faces[3][2]);
      const Colour expected = polluted ? kYellow : (green_vertices.count(static_cast<int>(v)) ? kGreen : kBlack);
      expectColour(colours[v], expected, "vertex " + std::to_string(v));
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Layered scene
// ------------------------------------------------------------------------------------------------

Tarvic::VizPointLayer pointLayer(const std::string & name, std::vector<std::array<float, 3>> points,
  std::array<int32_t, 4> rgba, float size)
{
  Tarvic::VizPointLayer layer;
  layer.name = name;
  layer.points = std::move(points);
  layer.rgba = rgba;
  layer.point_size = size;
  return layer;
}

Tarvic::VizBoxLayer boxLayer(const std::string & name, std::vector<std::array<float, 3>> mins,
  std::vector<std::array<float, 3>> maxs, std::array<int32_t, 4> rgba)
{
  Tarvic::VizBoxLayer layer;
  layer.name = name;
  layer.mins = std::move(mins);
  layer.maxs = std::move(maxs);
  layer.rgba = rgba;
  return layer;
}

Tarvic::VizEdgeLayer edgeLayer(const std::string & name, std::vector<std::array<float, 3>> starts,
  std::vector<std::array<float, 3>> ends, std::array<int32_t, 4> rgba, float radius)
{
  Tarvic::VizEdgeLayer layer;
  layer.name = name;
  layer.starts = std::move(starts);
  layer.ends = std::move(ends);
  layer.rgba = rgba;
  layer.radius = radius;
  return layer;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST_F(SceneTest, LayersFollowTheSurfaceInGroupOrderAndEmptyOnesAreDropped)
{
  Tarvic mesh = makeStripMesh();
  mesh.face_attributes[1].if_poluted = true;  // face state is not shown in this scene
  const std::vector<Tarvic::VizPointLayer> points = {
    pointLayer("filtered_dirt_points", {{0.1F, 0.1F, 0.1F}, {kNaN, 0.0F, 0.0F}, {0.2F, 0.2F, 0.2F}}, {0, 0, 255, 255}, 0.0F),
    pointLayer("all_invalid", {{kNaN, kNaN, kNaN}, {kInf, 0.0F, 0.0F}}, {0, 0, 255, 255}, 0.0F),
    pointLayer("cubes", {{0.5F, 0.5F, 0.5F}}, {10, 20, 30, 128}, 0.01F),
  };
  const std::vector<Tarvic::VizBoxLayer> boxes = {
    boxLayer("empty", {}, {{1.0F, 1.0F, 1.0F}}, {0, 0, 0, 255}),
    boxLayer("history_normal_bbox", {{0.0F, 0.0F, 0.0F}}, {{0.1F, 0.1F, 0.1F}}, {255, 215, 0, 255}),
  };
  const std::vector<Tarvic::VizEdgeLayer> edges = {
    edgeLayer("matched_normal_highlight_edges", {{0.0F, 0.0F, 0.0F}}, {{0.0F, 0.0F, 0.1F}}, {255, 128, 0, 255}, 0.0015F),
  };
  tarvic_test::LogCapture log;
  const GlbFile glb = writeLayers(mesh, points, boxes, edges);
  ASSERT_EQ(modesOf(glb), std::vector<int>({kTriangles, kPoints, kTriangles, kTriangles, kTriangles}));
  for (std::size_t i = 0; i < glb.meshCount(); ++i) {
    EXPECT_EQ(glb.materialIndex(i), static_cast<int>(i));
  }
  EXPECT_EQ(log.count("History-update GLB saved: " + tarvic_ns::sceneOutputPath(dir_.file("history_update_scene")) +
    " layers=4", RCUTILS_LOG_SEVERITY_INFO), 1);

  // Surface: light grey, every vertex and face, one-sided and opaque.
  ASSERT_EQ(glb.vertexCount(0), 7u);
  EXPECT_EQ(glb.indexCount(0), 15u);
  for (const auto & c : glb.colours(0)) {
    expectColour(c, {0.7F, 0.7F, 0.7F, 1.0F}, "surface");
  }
  const MaterialView surface = materialOf(glb, 0);
  EXPECT_FALSE(surface.double_sided);
  EXPECT_EQ(surface.alpha_mode, "");

  // Non-finite points are dropped, the others kept in order.
  ASSERT_EQ(glb.vertexCount(1), 2u);
  expectPosition(glb.positions(1)[1], 0.2F, 0.2F, 0.2F, "second kept point");
  expectColour(glb.colours(1)[0], {0, 0, 1, 1}, "point layer colour");
  EXPECT_FALSE(materialOf(glb, 1).double_sided);

  // Cube layer: translucent, one-sided.
  EXPECT_EQ(glb.vertexCount(2), 8u);
  expectColour(glb.colours(2)[0], rgba8(10, 20, 30, 128), "cube colour");
  const MaterialView cubes = materialOf(glb, 2);
  EXPECT_FALSE(cubes.double_sided);
  EXPECT_EQ(cubes.alpha_mode, "BLEND");
  EXPECT_FLOAT_EQ(cubes.opacity, 128.0F / 255.0F);

  // Box and edge layers are two-sided.
  EXPECT_TRUE(materialOf(glb, 3).double_sided);
  EXPECT_TRUE(materialOf(glb, 4).double_sided);
  EXPECT_EQ(materialOf(glb, 4).alpha_mode, "");
}

TEST_F(SceneTest, PointLayerCubesAndBoxLayersPairTheirLists)
{
  Tarvic mesh = makeStripMesh();
  const GlbFile glb = writeLayers(mesh,
    {pointLayer("cubes", {{1.0F, 2.0F, 3.0F}, {4.0F, 5.0F, 6.0F}}, {255, 0, 0, 255}, 0.01F)},
    {boxLayer("boxes", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{0.5F, 0.5F, 0.5F}, {1.5F, 1.75F, 2.0F}}, {0, 255, 0, 255})},
    {});
  ASSERT_EQ(glb.meshCount(), 3u);
  // Two cubes: 16 vertices, 24 triangles; corner k of cube i is vertex 8i + k.
  ASSERT_EQ(glb.vertexCount(1), 16u);
  EXPECT_EQ(glb.indexCount(1), 72u);
  expectPosition(glb.positions(1)[8], 3.99F, 4.99F, 5.99F, "cube 1 corner 0");
  expectPosition(glb.positions(1)[9], 4.01F, 4.99F, 5.99F, "cube 1 corner 1");
  expectPosition(glb.positions(1)[15], 4.01F, 5.01F, 6.01F, "cube 1 corner 7");
  EXPECT_EQ(glb.indices(1)[36], 8u);
  // Three mins and two maxs: two boxes.
  ASSERT_EQ(glb.vertexCount(2), 16u);
  EXPECT_EQ(glb.indexCount(2), 72u);
  expectPosition(glb.positions(2)[14], 1.0F, 1.75F, 2.0F, "box 1 corner 6");
  const MaterialView boxes = materialOf(glb, 2);
  EXPECT_TRUE(boxes.double_sided);
  EXPECT_EQ(boxes.alpha_mode, "");
  EXPECT_FLOAT_EQ(boxes.opacity, 1.0F);
}

struct AlphaCase
{
  int alpha;
  bool blend;
  float opacity;
};

TEST_F(SceneTest, LayerAlphaDecidesBlendingAndOutOfRangeColoursAreClamped)
{
  Tarvic mesh = makeStripMesh();
  const std::vector<AlphaCase> cases = {{255, false, 1.0F}, {254, true, 254.0F / 255.0F}, {77, true, 77.0F / 255.0F},
    {0, true, 0.0F}, {300, false, 1.0F}, {-20, true, 0.0F}};
  std::vector<Tarvic::VizBoxLayer> boxes;
  for (const AlphaCase & c : cases) {
    boxes.push_back(boxLayer("alpha_" + std::to_string(c.alpha), {{0, 0, 0}}, {{1, 1, 1}}, {300, -5, 128, c.alpha}));
  }
  const GlbFile glb = writeLayers(mesh, {}, boxes, {});
  ASSERT_EQ(glb.meshCount(), 1u + cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("alpha " + std::to_string(cases[i].alpha));
    const MaterialView material = materialOf(glb, i + 1);
    EXPECT_EQ(material.alpha_mode, cases[i].blend ? "BLEND" : "");
    EXPECT_FLOAT_EQ(material.opacity, cases[i].opacity);
    // glTF colours must lie in 0..1: 300 becomes 1 and -5 becomes 0.
    expectColour(glb.colours(i + 1)[0], {1.0F, 0.0F, 128.0F / 255.0F, cases[i].opacity}, "vertex colour");
  }
}

TEST_F(SceneTest, EdgeLayersDrawCappedTubesAndDropUnusableEdges)
{
  Tarvic mesh = makeStripMesh();
  const std::vector<std::array<float, 3>> starts = {
    {0, 0, 0},          // along x: reference y
    {1, 1, 1},          // start == end: skipped
    {0, 0, 0},          // 1e-6 long: skipped
    {kNaN, 0, 0},       // not finite: skipped
    {0, 0, 0},          // along z: reference x
    {5, 5, 5},          // unpaired
  };
  const std::vector<std::array<float, 3>> ends = {
    {0.1F, 0, 0}, {1, 1, 1}, {1e-6F, 0, 0}, {1, 0, 0}, {0, 0, 0.2F}};
  const std::vector<Tarvic::VizEdgeLayer> edges = {
    edgeLayer("zero_radius", starts, ends, {255, 0, 80, 255}, 0.0F),
    edgeLayer("negative_radius", starts, ends, {255, 0, 80, 255}, -0.01F),
    edgeLayer("nan_radius", starts, ends, {255, 0, 80, 255}, kNaN),
    edgeLayer("infinite_radius", starts, ends, {255, 0, 80, 255}, kInf),
    edgeLayer("nothing_drawable", {{1, 1, 1}}, {{1, 1, 1}}, {255, 0, 80, 255}, 0.01F),
    edgeLayer("matched_confirmed_highlight_edges", starts, ends, {255, 0, 80, 200}, 0.01F),
  };
  const GlbFile glb = writeLayers(mesh, {}, {}, edges);
  ASSERT_EQ(glb.meshCount(), 2u);
  ASSERT_EQ(glb.vertexCount(1), 32u);    // two drawn edges
  EXPECT_EQ(glb.indexCount(1), 2u * 96u);  // 32 triangles each
  const auto p = glb.positions(1);
  // Along x: u = x cross y = z.
  expectPosition(p[0], 0.0F, 0.0F, 0.01F, "x edge ring 0");
  expectPosition(p[8], 0.1F, 0.0F, 0.01F, "x edge far ring 0");
  // Along z: u = z cross x = y.
  expectPosition(p[16], 0.0F, 0.01F, 0.0F, "z edge ring 0");
  expectPosition(p[24], 0.0F, 0.01F, 0.2F, "z edge far ring 0");
  // Side, side, start cap, end cap for each ring step; the second edge is offset by 16.
  const auto idx = glb.indices(1);
  EXPECT_EQ(std::vector<std::uint32_t>(idx.begin(), idx.begin() + 12),
    std::vector<std::uint32_t>({0, 1, 9, 0, 9, 8, 0, 1, 0, 8, 8, 9}));
  EXPECT_EQ(idx[96], 16u);
  const MaterialView material = materialOf(glb, 1);
  EXPECT_TRUE(material.double_sided);
  EXPECT_EQ(material.alpha_mode, "BLEND");
  EXPECT_FLOAT_EQ(material.opacity, 200.0F / 255.0F);
}

TEST_F(SceneTest, VeryLongLayerNamesDoNotLoseTheLayer)
{
  Tarvic mesh = makeStripMesh();
  const std::string long_name(5000, 'n');
  tarvic_test::LogCapture log;
  mesh.vizSaveSceneWithPointLayers({pointLayer(long_name, {{0, 0, 0}}, {1, 2, 3, 255}, 0.0F)}, dir_.file("long"));
  const std::string written = tarvic_ns::sceneOutputPath(dir_.file("long"));
  tarvic_test::keepSceneForValidation(written);
  const GlbFile glb = GlbFile::read(written);
  EXPECT_EQ(modesOf(glb), std::vector<int>({kTriangles, kPoints}));
  EXPECT_TRUE(log.contains("layers=1", RCUTILS_LOG_SEVERITY_INFO));
}

}  // namespace

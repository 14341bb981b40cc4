// The dirt solver on a small bowl whose trajectory coverage is known (support/dirt_solve_fixtures),
// with its settings built here rather than read by a node.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "planning/dirt_solver_records.hpp"
#include "support/bowl_surface.hpp"
#include "support/dirt_solve_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/planning/dirt_solver.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::Tarvic;
using tarvic_ns::DirtQuery;
using tarvic_ns::DirtSolver;
using tarvic_test::makeRingMesh;
using tarvic_test::ringPatch;
using tarvic_test::BowlShape;
using tarvic_test::LogCapture;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;
// Used as an angle, this puts a patch on the opposite side of the ring from angle 0, under a
// different stretch of the trajectory.
constexpr double kPi = 3.14159265358979323846;

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

using Clouds = std::vector<Tarvic::DirtCloud>;

// s runs up the bowl: 0.0 is the bottom, the ring trajectory lies at 0.5, and the tests reach the
// rim block with 0.85. theta is the angle around the bowl, w and h the cells per side.
Tarvic::DirtCloud patch(double s, double theta, int w, int h) { return tarvic_test::bowlPatch(s, theta, w, h); }
Tarvic::DirtCloud bottomPatch() { return patch(0.0, 0.0, 6, 6); }
// A single point far from the bowl, for a dirt that marks no face.
Tarvic::DirtCloud offMesh() { return {{5.0F, 5.0F, 5.0F}}; }
DirtCloudMeta meta(int class_id, int severity = 1) { return tarvic_test::dirtMeta(class_id, severity); }

/// The mesh's dirt state: polluted flags, levels and the clouds and boxes kept for drawing.
struct DirtState
{
  std::vector<bool> polluted;
  std::vector<int> levels;
  std::vector<Tarvic::DirtCloud> clouds;
  std::vector<Tarvic::DirtCloud> boxes;
  bool operator==(const DirtState & o) const
  {
    // Compares element by element, so both meshes need the same face order and must have been
    // marked in the same order. Meshes built by makeRingMesh with equal arguments meet this.
    return polluted == o.polluted && levels == o.levels && clouds == o.clouds && boxes == o.boxes;
  }
};

DirtState dirtState(const Tarvic & mesh)
{
  // Copies the clouds and boxes, so the state stays valid when the mesh is marked again.
  DirtState state{{}, {}, mesh.dirt_clouds, mesh.dirt_bboxes};
  for (const auto & face : mesh.face_attributes) {
    state.polluted.push_back(face.if_poluted);
    state.levels.push_back(face.dirt_level);
  }
  return state;
}

/// Polluted faces that some trajectory covers: what a plan over every dirt must cover.
std::size_t coverableDirtyFaces(const Tarvic & mesh)
{
  // A polluted face without cl_segments is out of reach for the trajectories and is left out, as
  // no plan could cover it.
  return static_cast<std::size_t>(std::count_if(mesh.face_attributes.begin(), mesh.face_attributes.end(),
    [](const tarvic_ns::FaceAttributes & f) { return f.if_poluted && !f.cl_segments.empty(); }));
}

std::set<int> coveredFaces(const json & result)
{
  // A set, because several trajectories may hit the same face. Its size can then be compared with
  // a count of distinct mesh faces.
  std::set<int> faces;
  for (const auto & row : result.at("traj_coverage")) {
    for (const int f : row.at("hit_dirty_faces")) {
      faces.insert(f);
    }
  }
  return faces;
}

// Holds the inputs of a solver as members. A test changes settings, layout, history or scenes
// first and then calls solve, which builds a new solver from their current values.
class DirtSolveTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The settings keep a pointer to the member, not a copy, so a layout set later is seen by the
    // next solve.
    settings.pnt_register = &layout;
  }

  /// Block groups (and optionally a solve policy) for open/bodyupper.
  void setLayout(const json & part)
  {
    // Assigns in place. The address stored in the settings stays valid, so setLayout may be called
    // at any point before a solve, also between two of them.
    layout = {{"open", {{"bodyupper", part}}}};
  }

  // mesh and metas are changed by the call: the mesh keeps the marks of this dirt, and the records
  // receive their old-stain flags and no-match reasons. A test that checks them must hold on to
  // both.
  json solve(Tarvic & mesh, const Clouds & clouds, std::vector<DirtCloudMeta> & metas,
    const std::string & body_part = "bodyupper", const std::string & mesh_body_part = "",
    const std::string & viz_save_path = "", const json & roster_entry = json{{"tool_id", 3}},
    std::string * refusal = nullptr)
  {
    DirtQuery query;
    query.uuid = "u1";
    query.toilet_state = "open";
    query.body_part = body_part;
    query.viz_save_path = viz_save_path;
    // The history pointer is null unless a fixture has created a store, and the solver then works
    // without history.
    return DirtSolver(settings, stain_history.get(), scenes).solve(mesh, query, {"/tarvic_dirt", roster_entry,
      mesh_body_part}, clouds, metas, refusal);
  }

  // Solves clouds that have no records, so the result carries no dirt_details and the records
  // passed in are thrown away.
  json solve(Tarvic & mesh, const Clouds & clouds)
  {
    std::vector<DirtCloudMeta> none;
    return solve(mesh, clouds, none);
  }

  tarvic_test::TempDir tmp;
  json layout = json::object();
  tarvic_ns::SolveSettings settings;
  // Stays null here; DirtSolveHistoryTest fills it in its SetUp.
  std::unique_ptr<tarvic_ns::StainHistoryManager> stain_history;
  // Holds no writer until a test assigns one.
  tarvic_ns::DirtSceneWriter scenes;
};

// ---------------------------------------------------------------------------------------------
// Dirt scope, records, old stains
// ---------------------------------------------------------------------------------------------

TEST_F(DirtSolveTest, DirtScopeKeepsOnlyDirtThatATrajectoryReaches)
{
  Tarvic mesh = makeRingMesh();
  // In order: no points, off the mesh, at the bottom where the ring does not reach, under the
  // ring, and at the bottom again. Only index 3 can be planned.
  const Clouds clouds = {Tarvic::DirtCloud{}, offMesh(), bottomPatch(), ringPatch(0.0), bottomPatch()};
  std::vector<DirtCloudMeta> metas(5, meta(3));
  for (auto & m : metas) {
    m.has_center_3d = true;
  }
  // Dirt 4 lies where dirt 2 does and is excluded as well, but without a centre it must not get
  // the NOT_ACTIONABLE tag.
  metas[4].has_center_3d = false;
  LogCapture logs;
  const json result = solve(mesh, clouds, metas);
  EXPECT_TRUE(logs.contains("[重污][mark] dirt[0] cls_id=3 pts=0", kInfo));
  EXPECT_TRUE(logs.contains("[dirt scope] target=bodyupper dirt[0] excluded: dirty_faces=0 clean_traj_segs=0"));
  EXPECT_TRUE(logs.contains("[dirt scope] target=bodyupper dirt[1] excluded: dirty_faces=0 clean_traj_segs=0"));
  EXPECT_TRUE(logs.contains("[dirt scope] target=bodyupper dirt[2] excluded:"));
  EXPECT_FALSE(logs.contains("dirt[3] excluded"));
  // old_filtered is detected minus planning, 5 - 1 = 4. It therefore also counts dirts out of
  // reach, although none of these is an old stain.
  EXPECT_TRUE(logs.contains("重污过滤: detected=5 planning=1 old_filtered=4 heavy=0 kept=1", kInfo));
  for (std::size_t i : {0U, 1U, 2U}) {
    EXPECT_EQ(metas[i].no_match_reason, "NOT_ACTIONABLE") << i;
  }
  EXPECT_EQ(metas[3].no_match_reason, "");
  EXPECT_EQ(metas[4].no_match_reason, "") << "no 3-D centre, no tag";
  ASSERT_EQ(result.at("dirt_details").size(), 1U);
  // The list is nested by body part and then by class id, with the class written as a string
  // because JSON keys are strings.
  EXPECT_EQ(result.at("filtered_dirt_list"), json({{"bodyupper", {{"3", {tarvic_ns::dirtCloudMetaToJson(metas[3])}}}}}));
  EXPECT_GT(result.at("n_traj_min").get<int>(), 0);
}

// Every z equal (a flat body part): the dirt lying on the plane is dirty and gets a plan.
TEST_F(DirtSolveTest, DirtOnAFlatMeshIsMarkedAndPlanned)
{
  const BowlShape shape;
  const double z = -0.125;  // exact in float, as the dirt points are
  Tarvic mesh = tarvic_test::makeFlatBowlMesh(24, z, shape);
  // The trajectory is built for the bowl shape, so its points follow the bowl's height and have to
  // be moved onto the flat mesh next.
  std::vector<Eigen::Vector3d> ring = tarvic_test::makeBowlRingTrajectory(shape, 0.5, 16, 0.01);
  for (Eigen::Vector3d & p : ring) {
    // Puts the points 0.01 above the plane, the same distance that was asked for above the bowl.
    p.z() = z + 0.01;
  }
  // Gives the faces their covering segments. This has to come before the solve, or no dirty face
  // would count as reachable.
  mesh.markMeshWithTrajs({ring}, true, {}, tarvic_ns::BuildStrategyConfig{});
  Tarvic::DirtCloud dirt = ringPatch(0.0);
  for (auto & p : dirt) {
    p[2] = static_cast<float>(z);
  }
  const json result = solve(mesh, {dirt});
  EXPECT_GT(result.at("n_dirty_faces").get<int>(), 0);
  EXPECT_FALSE(result.at("min_traj_indexes").empty());
  // Guards the next check, which would also hold as 0 == 0 if no face were covered.
  EXPECT_GT(coverableDirtyFaces(mesh), 0U);
  EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
}

// No dirt is a normal request: the answer is a complete object with zero counts and empty lists,
// not null.
TEST_F(DirtSolveTest, NoDirtAnswersAnEmptyPlan)
{
  Tarvic mesh = makeRingMesh();
  LogCapture logs;
  const json result = solve(mesh, {});
  EXPECT_TRUE(logs.contains("重污过滤: detected=0 planning=0 old_filtered=0 heavy=0 kept=0"));
  EXPECT_EQ(result.at("n_traj_min"), 0);
  EXPECT_EQ(result.at("n_dirty_faces"), 0);
  EXPECT_EQ(result.at("traj_coverage"), json::array());
  EXPECT_EQ(result.at("block_group_summary"), json::array());
  // The body part keeps its key even without records, so a reader can look it up without a check.
  EXPECT_EQ(result.at("filtered_dirt_list"), json({{"bodyupper", json::object()}}));
  EXPECT_FALSE(result.contains("dirt_details")) << "no records: no details";
}

TEST_F(DirtSolveTest, UncoveredFacesOfAPlannedDirtCountButAreNotCandidates)
{
  Tarvic mesh = makeRingMesh();
  // From the bottom up to the ring: some faces are covered, the bottom ones are not.
  const json result = solve(mesh, {patch(0.3, 0.0, 100, 8)});
  // Counts the dirty faces that no trajectory reaches. They belong to a dirt that is planned as a
  // whole because other faces of it are reachable.
  std::size_t uncovered = 0;
  for (const auto & face : mesh.face_attributes) {
    uncovered += face.if_poluted && face.cl_segments.empty() ? 1 : 0;
  }
  // Without an uncovered face the sum below would prove nothing.
  ASSERT_GT(uncovered, 0U);
  EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
  // n_dirty_faces describes the dirt, not the plan: it is the covered faces plus the unreachable
  // ones.
  EXPECT_EQ(result.at("n_dirty_faces").get<std::size_t>(), coveredFaces(result).size() + uncovered);
}

TEST_F(DirtSolveTest, PresetOldStainLeavesThePlanWithoutAHistory)
{
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> metas = {meta(3), meta(4)};
  // The caller sets the flag itself. It must be respected even though this fixture has no history
  // store that could have found the match.
  metas[1].is_old_stain = true;
  metas[1].stain_id = "s1";
  const json result = solve(mesh, {ringPatch(0.0), ringPatch(kPi)}, metas, "bodyupper", "");
  const json & details = result.at("dirt_details");
  ASSERT_EQ(details.size(), 2U);
  // The old stain was second in the input but comes first in the details. Its face count is 0
  // because its marks have left the mesh.
  EXPECT_EQ(details[0].at("is_old_stain"), true) << "old stains come first";
  EXPECT_EQ(details[0].at("stain_id"), "s1");
  EXPECT_EQ(details[0].at("n_dirty_faces"), 0);
  EXPECT_FALSE(details[1].contains("is_old_stain")) << "no history store enabled";
  // The mesh holds only the remaining dirt.
  Tarvic expected = makeRingMesh();
  // Builds the expected state by marking a fresh mesh with the remaining dirt alone. The arguments
  // have to agree with those the solver uses, or the states differ for reasons unrelated to the
  // old stain.
  expected.markMeshByDirtPointCloud(ringPatch(0.0), 0.005, 1, 1, 1, true, 3, 1.0);
  EXPECT_TRUE(dirtState(mesh) == dirtState(expected));
}

// Adds a history store with one confirmed stain opposite angle 0. A dirt matches it when the solve
// uses the same uuid, mesh body part and class, and the dirt lies at the same place.
class DirtSolveHistoryTest : public DirtSolveTest
{
protected:
  void SetUp() override
  {
    DirtSolveTest::SetUp();
    tarvic_ns::StainHistoryManager::Config config;
    config.filter_enabled = true;
    config.match_mode = 0;
    // The store writes below the temporary directory, so tests do not see each other's history.
    stain_history = std::make_unique<tarvic_ns::StainHistoryManager>(tmp.path(), config, rclcpp::get_logger("tarvic_node"));
    tarvic_ns::StainHistoryManager::HistoryFile history;
    tarvic_ns::StainHistoryManager::StainRecord record;
    record.stain_id = "old1";
    const Tarvic::DirtCloud old_cloud = ringPatch(kPi);
    // Takes a point from the middle of the patch that the tests later pass as the detected dirt,
    // so both lie at the same place.
    record.center_3d = old_cloud[old_cloud.size() / 2];
    record.status = "confirmed";
    record.lifetime_match_count = 7;
    record.first_seen_at = record.last_seen_at = record.confirmed_at = "2024-01-01T08:00:00+08:00";
    // Far in the future, so the stain does not expire when the test runs in a later year.
    record.expires_at = "2099-01-01T00:00:00+08:00";
    // Filed under body part "inner" and class 4. A solve has to name "inner" as its mesh body part
    // to find it.
    history.body_parts["inner"][4].push_back(record);
    // "u1" is the uuid that solve puts into its query.
    ASSERT_TRUE(stain_history->saveHistory("u1", history));
  }
};

TEST_F(DirtSolveHistoryTest, ConfirmedOldStainIsListedAndLeavesTheMeshAndThePlan)
{
  Tarvic mesh = makeRingMesh();
  // A new dirt, the dirt at the recorded stain, and one off the mesh. The last two leave the plan
  // for different reasons but are counted together, which gives old_filtered=2.
  const Clouds clouds = {ringPatch(0.0), ringPatch(kPi), offMesh()};
  std::vector<DirtCloudMeta> metas = {meta(3), meta(4), meta(3)};
  for (auto & m : metas) {
    m.bbox_2d = {1.0F, 2.0F, 3.0F, 4.0F};
  }
  LogCapture logs;
  const json result = solve(mesh, clouds, metas, "bodyupper", "inner");
  EXPECT_TRUE(logs.contains("重污过滤: detected=3 planning=1 old_filtered=2 heavy=0 kept=1"));
  EXPECT_TRUE(metas[1].is_old_stain);
  EXPECT_EQ(metas[1].stain_id, "old1");
  EXPECT_FALSE(metas[0].is_old_stain);
  EXPECT_FALSE(metas[0].no_match_reason.empty()) << "examined, not matched";
  const json & matched = result.at("matched_dirt_list").at("inner").at("4");
  ASSERT_EQ(matched.size(), 1U);
  // More than the ten keys of a plain record: a matched stain also carries facts from its history,
  // such as stain_id and lifetime_match_count.
  EXPECT_EQ(matched[0].size(), 13U);
  EXPECT_EQ(matched[0].at("stain_id"), "old1");
  EXPECT_EQ(matched[0].at("lifetime_match_count"), 7);
  // Both lists use the mesh body part "inner" as their key, not the "bodyupper" of the query.
  // Class 4 is absent here because its one dirt moved to the matched list.
  EXPECT_TRUE(result.at("filtered_dirt_list").at("inner").contains("3"));
  EXPECT_FALSE(result.at("filtered_dirt_list").at("inner").contains("4"));
  const json & details = result.at("dirt_details");
  ASSERT_EQ(details.size(), 2U);
  EXPECT_EQ(details[0].at("stain_id"), "old1");
  EXPECT_EQ(details[1].at("is_old_stain"), false) << "history enabled: the key is written";
  // The mesh's dirt state is that of a literal reset and re-mark of the remaining dirt.
  Tarvic expected = makeRingMesh();
  // The old stain and the off-mesh dirt leave no trace, so marking the first cloud alone must give
  // the same mesh.
  expected.markMeshByDirtPointCloud(clouds[0], 0.005, 1, 1, 1, true, 3, 1.0);
  EXPECT_TRUE(dirtState(mesh) == dirtState(expected));
  EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
}

TEST_F(DirtSolveHistoryTest, FewerRecordsThanCloudsSkipTheOldStainCheck)
{
  Tarvic mesh = makeRingMesh();
  // Records and clouds belong together by index. With one record for two clouds the pairing is not
  // known, so the check is skipped with a warning instead of flagging the wrong dirt.
  std::vector<DirtCloudMeta> metas = {meta(4)};
  LogCapture logs;
  const json result = solve(mesh, {ringPatch(0.0), ringPatch(kPi)}, metas, "bodyupper", "inner");
  EXPECT_TRUE(logs.contains("Old-stain check skipped for [open][inner]: 1 dirt records for 2 dirt clouds", kWarn));
  EXPECT_FALSE(metas[0].is_old_stain);
  EXPECT_EQ(result.at("matched_dirt_list"), json({{"inner", json::object()}}));
  EXPECT_FALSE(result.contains("dirt_details")) << "records not one per cloud";
  EXPECT_FALSE(result.contains("total_dirty_area"));
}

// ---------------------------------------------------------------------------------------------
// Heavy-dirt filter
// ---------------------------------------------------------------------------------------------

struct HeavyCase
{
  const char * name;
  std::string body_part;
  // Runs parallel to patches: entry i gives the class of dirt i, so both lists need the same
  // length.
  std::vector<int> classes;
  std::vector<std::pair<double, int>> patches;  // angle, cells per side
  std::string summary;
  std::vector<std::size_t> kept;                // the dirts the plan must cover
};

// DirtSolveTest is already a ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class HeavyFilterTest : public DirtSolveTest, public ::testing::WithParamInterface<HeavyCase>
{
protected:
  // The indexes refer to the patches of the current case, so the same function gives the full
  // input and any selection from it.
  Clouds cloudsOf(const std::vector<std::size_t> & which) const
  {
    Clouds clouds;
    for (const std::size_t i : which) {
      clouds.push_back(ringPatch(GetParam().patches[i].first, GetParam().patches[i].second));
    }
    return clouds;
  }

  /// The pose indexes that cover exactly the dirts `which`, solved without the filter: each
  /// patch lies under its own stretch of the ring, so they name the dirts the plan kept.
  json planOf(const std::vector<std::size_t> & which)
  {
    Tarvic mesh = makeRingMesh();
    std::vector<DirtCloudMeta> metas(which.size(), meta(3));
    // Uses "bodyinside", where the heavy filter does not apply, so the threshold that the test has
    // set cannot change this reference plan.
    return solve(mesh, cloudsOf(which), metas, "bodyinside").at("min_traj_indexes");
  }
};

// Identifies the kept dirts by the poses of the plan: the result must equal a separate plan made
// for them alone.
TEST_P(HeavyFilterTest, KeepsOneHeavyDirtOutsideTheBowl)
{
  const HeavyCase & c = GetParam();
  Tarvic mesh = makeRingMesh();
  std::vector<std::size_t> all(c.patches.size());
  std::vector<DirtCloudMeta> metas;
  for (std::size_t i = 0; i < c.patches.size(); ++i) {
    all[i] = i;
    metas.push_back(meta(c.classes[i]));
  }
  const Clouds clouds = cloudsOf(all);
  // In square centimetres. An area has to be above this value to be heavy; being equal is not
  // enough.
  settings.heavy_dirt_area_threshold = 1.0;
  LogCapture logs;
  const json result = solve(mesh, clouds, metas, c.body_part);
  EXPECT_TRUE(logs.contains(c.summary)) << c.summary;
  // In the bowl the filter is not run at all, so even its log lines are absent.
  EXPECT_EQ(logs.contains("[重污][filter]"), c.body_part != "bodyinside");
  EXPECT_EQ(result.at("dirt_details").size(), c.kept.size());
  const json kept_plan = planOf(c.kept);
  EXPECT_EQ(result.at("min_traj_indexes"), kept_plan);
  for (std::size_t i = 0; i < c.patches.size(); ++i) {
    // A dropped dirt with the same angle and size as a kept one has the same trajectories, as in
    // SameBoxLightThenHeavy, so the check below could not tell them apart and is left out.
    const bool lies_where_one_kept_lies = std::any_of(c.kept.begin(), c.kept.end(),
      [&](std::size_t k) { return c.patches[k] == c.patches[i]; });
    if (!lies_where_one_kept_lies) {
      // Makes sure that the plan comparison means something: if a dropped dirt had the same plan,
      // keeping the wrong one would go unnoticed.
      EXPECT_NE(planOf({i}), kept_plan) << "dirt " << i << " cannot be told from the kept ones by its trajectories";
    }
  }
  // The mesh still shows every remaining dirt.
  EXPECT_EQ(mesh.dirt_clouds.size(), clouds.size());
}

// A cell has 0.01 square centimetres, so 10 x 10 cells are exactly 1.00 and not heavy. Class 5
// with 20 x 20 cells has 4.00 and still is not heavy, since size alone is not enough.
INSTANTIATE_TEST_SUITE_P(Cases, HeavyFilterTest, ::testing::Values(
  // 11 x 11 cells = 1.21 cm² > 1 cm²: heavy for class 0 only.
  HeavyCase{"HeavyAloneKept", "bodyupper", {3, 0}, {{0.0, 8}, {kPi, 11}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=1 kept=1", {1}},
  HeavyCase{"HeavyFirstKept", "bodyupper", {0, 3}, {{0.0, 11}, {kPi, 8}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=1 kept=1", {0}},
  HeavyCase{"BowlKeepsAll", "bodyinside", {3, 0}, {{0.0, 8}, {kPi, 11}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=0 kept=2", {0, 1}},
  HeavyCase{"AreaAtThresholdNotHeavy", "bodyupper", {0, 3}, {{0.0, 10}, {kPi, 8}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=0 kept=2", {0, 1}},
  HeavyCase{"OtherClassNeverHeavy", "bodyupper", {5}, {{0.0, 20}},
    "重污过滤: detected=1 planning=1 old_filtered=0 heavy=0 kept=1", {0}},
  // A small dirt of another class inside the heavy one: heavy by overlap; the larger is kept.
  HeavyCase{"HeavyByOverlap", "bodyupper", {4, 0}, {{0.0, 4}, {0.0, 30}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=2 kept=1", {1}},
  // A larger dirt of another class only partly over the heavy one has faces that are not heavy:
  // it is not a heavy dirt, and it does not take the heavy one's place.
  HeavyCase{"PartlyOverAHeavyDirtNotHeavy", "bodyupper", {3, 0}, {{0.17, 24}, {0.0, 11}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=1 kept=1", {1}},
  // The same box once light, then heavy: the heavy marking is its own, and makes both heavy.
  HeavyCase{"SameBoxLightThenHeavy", "bodyupper", {3, 0}, {{0.0, 11}, {0.0, 11}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=2 kept=1", {0}},
  // Several heavy dirts: the one with the most cleanable faces stays, wherever it stands.
  HeavyCase{"MoreCleanableFacesWinsSecond", "bodyupper", {0, 0}, {{0.0, 11}, {kPi, 24}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=2 kept=1", {1}},
  HeavyCase{"MoreCleanableFacesWinsFirst", "bodyupper", {0, 0}, {{0.0, 24}, {kPi, 11}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=2 kept=1", {0}},
  // Equal patches on opposite sides of the ring: equal cleanable counts, the lower index stays.
  HeavyCase{"EqualCountsFirstWins", "bodyupper", {0, 0}, {{0.0, 12}, {kPi, 12}},
    "重污过滤: detected=2 planning=2 old_filtered=0 heavy=2 kept=1", {0}}),
  [](const ::testing::TestParamInfo<HeavyCase> & info) { return std::string(info.param.name); });

TEST_F(DirtSolveTest, HeavyFilterLogsEachRemainingDirt)
{
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> metas = {meta(0)};
  LogCapture logs;
  solve(mesh, {ringPatch(0.0, 11)}, metas);
  // Counted after the solve, which is what marks the faces. With a single heavy dirt its faces and
  // the heavy faces are the same set, so one number fits both places in the log line.
  const int faces = static_cast<int>(std::count_if(mesh.face_attributes.begin(), mesh.face_attributes.end(),
    [](const tarvic_ns::FaceAttributes & f) { return f.if_poluted; }));
  EXPECT_TRUE(logs.contains("[重污][filter] dirt[0] cls_id=0: faces=" + std::to_string(faces) + " heavy_faces=" +
    std::to_string(faces) + " all_heavy=true", kInfo));
}

// ---------------------------------------------------------------------------------------------
// Block groups and the staged cover
// ---------------------------------------------------------------------------------------------

TEST_F(DirtSolveTest, WithoutPolicyEachBlockGroupIsCoveredOnItsOwn)
{
  // Defines groups but no ilp_solve_policy, so there are no stages and the solver covers group by
  // group.
  setLayout({{"block_groups", json::array({{{"group_name", "layer"}, {"patterns", {"layer_\\d+"}}}})}});
  // layer_1 and layer_2 both match the pattern and so share the group "layer".
  Tarvic mesh = makeRingMesh({"layer_1", "layer_2", ""});
  // Spreads the dirt around the ring and up to the rim, so the groups checked below all have faces
  // to cover.
  const json result = solve(mesh, {ringPatch(0.0, 40), ringPatch(kPi, 40), ringPatch(2.0 * kPi * 13 / 16, 20),
    patch(0.85, 0.0, 20, 20)});
  std::set<std::string> groups;
  for (const auto & row : result.at("block_group_summary")) {
    groups.insert(row.at("block_group").get<std::string>());
    EXPECT_GT(row.at("n_traj_min"), 0);
  }
  EXPECT_EQ(groups.count("layer"), 1U);
  EXPECT_EQ(groups.count("rim"), 1U);
  bool own_group = false;
  for (const auto & name : groups) {
    // rfind with position 0 looks at the start of the name alone, which makes this a test for the
    // prefix.
    own_group = own_group || name.rfind("__seg_", 0) == 0;
  }
  EXPECT_TRUE(own_group) << "segments without a block name form groups of their own";
  // Solving the groups apart must not lose a face: together they still cover what is reachable.
  EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
}

struct PolicyCase
{
  const char * name;
  // A null value leaves the key out of the policy, which tests the default.
  json unlisted;
  bool rim_covered;
  // When set, the solve is refused, and the test ends before it reads any plan values.
  bool null_result;
  const char * log;
  int severity;
};

class SolvePolicyTest : public DirtSolveTest, public ::testing::WithParamInterface<PolicyCase>
{
};

TEST_P(SolvePolicyTest, UnlistedGroupsFollowThePolicy)
{
  const PolicyCase & c = GetParam();
  // Four entries, of which two become stages. The 5 inside the first is ignored, "absent" names a
  // group that no block has, and the bare 3 and the empty list give no stage. The stage for
  // unlisted groups therefore gets index 2.
  json policy = {{"stages", json::array({json::array({"layer", 5}), json::array({"absent"}), 3, json::array()})}};
  if (!c.unlisted.is_null()) {
    policy["unlisted_groups"] = c.unlisted;
  }
  // No pattern covers "rim", so that block keeps its own name as its group, and no stage lists it.
  setLayout({{"block_groups", json::array({{{"group_name", "layer"}, {"patterns", {"layer_\\d+"}}}})},
    {"ilp_solve_policy", policy}});
  Tarvic mesh = makeRingMesh();
  LogCapture logs;
  // One dirt under the ring and one at the rim, so leaving out the rim group changes the plan.
  const json result = solve(mesh, {ringPatch(0.0, 40), patch(0.85, kPi, 20, 20)});
  if (c.log[0] != '\0') {
    EXPECT_TRUE(logs.contains(c.log, c.severity)) << c.log;
  }
  if (c.null_result) {
    EXPECT_TRUE(result.is_null());
    // A refused solve ends before the timing line, so that line stands for a finished plan.
    EXPECT_FALSE(logs.contains("[timing][dirt_solve]"));
    // The caller learns why, to tell the client.
    std::vector<DirtCloudMeta> none;
    std::string refusal;
    // The second solve passes a place for the reason, which the first left out. Asking for the
    // reason must not change the null answer.
    EXPECT_TRUE(solve(mesh, {ringPatch(0.0, 40), patch(0.85, kPi, 20, 20)}, none, "bodyupper", "", "",
      json{{"tool_id", 3}}, &refusal).is_null());
    EXPECT_EQ(refusal, "plan refused by ilp_solve_policy.unlisted_groups \"error\": the policy for "
      "[open][bodyupper] misses block_group(s): rim");
    // A null result has no keys, and at() below would throw on it.
    return;
  }
  const json & summary = result.at("block_group_summary");
  // Stops the test before the indexing below if a stage is missing.
  ASSERT_EQ(summary.size(), c.rim_covered ? 3U : 2U);
  EXPECT_EQ(summary[0].at("groups"), json({"layer"}));
  EXPECT_GT(summary[0].at("n_traj_min"), 0);
  EXPECT_EQ(summary[1].at("n_candidate_trajs"), 0) << "a stage naming only absent groups";
  EXPECT_EQ(summary[1].at("n_traj_min"), 0);
  EXPECT_EQ(summary[1].at("n_removed_faces"), 0);
  std::set<std::string> blocks;
  for (const auto & row : result.at("traj_coverage")) {
    blocks.insert(row.at("block_name").get<std::string>());
  }
  EXPECT_EQ(blocks.count("rim") == 1, c.rim_covered);
  if (c.rim_covered) {
    // Comparing the whole object also fixes its set of keys. The counts that depend on the mesh
    // are taken from the result itself, so the real checks are the index, the group, the flag and
    // that the stage starts with what the one before left over.
    EXPECT_EQ(summary[2], json({{"stage_index", 2}, {"groups", {"rim"}}, {"unlisted_stage", true},
      {"n_candidate_trajs", summary[2].at("n_candidate_trajs")}, {"n_reachable_faces", summary[2].at("n_reachable_faces")},
      {"n_remaining_before", summary[1].at("n_remaining_after")}, {"n_removed_faces", summary[2].at("n_removed_faces")},
      {"n_remaining_after", summary[2].at("n_remaining_after")}, {"n_traj_min", summary[2].at("n_traj_min")}}));
    EXPECT_EQ(summary[2].at("n_remaining_before").get<int>() - summary[2].at("n_removed_faces").get<int>(),
      summary[2].at("n_remaining_after").get<int>());
    EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
  }
}

// "append" equals the default. "ignore" and an unknown word both leave the rim out, but the
// unknown word also logs a warning. "error" gives no plan at all.
INSTANTIATE_TEST_SUITE_P(Cases, SolvePolicyTest, ::testing::Values(
  PolicyCase{"DefaultAppends", json(), true, false, "", kInfo},
  PolicyCase{"Append", "append", true, false, "", kInfo},
  PolicyCase{"Ignore", "ignore", false, false, "", kInfo},
  PolicyCase{"Error", "error", false, true, "ilp_solve_policy for [open][bodyupper] misses block_group(s): rim", kError},
  PolicyCase{"Unknown", "drop", false, false,
    "Unknown ilp_solve_policy.unlisted_groups='drop' for [open][bodyupper], ignoring unlisted groups: rim", kWarn}),
  [](const ::testing::TestParamInfo<PolicyCase> & info) { return std::string(info.param.name); });

TEST_F(DirtSolveTest, FacesCoveredInAStageAreNotOfferedAgain)
{
  // Two groups in two stages, so the order of the cover is fixed: layer_1 first, then layer_2.
  setLayout({{"block_groups", json::array({{{"group_name", "first"}, {"patterns", {"layer_1"}}},
    {{"group_name", "second"}, {"patterns", {"layer_2"}}}})},
    {"ilp_solve_policy", {{"stages", {{"first"}, {"second"}}}}}});
  Tarvic mesh = makeRingMesh();
  // One dirt wide enough to reach both halves of the ring.
  const json result = solve(mesh, {ringPatch(0.0, 60), ringPatch(kPi, 60)});
  const json & summary = result.at("block_group_summary");
  ASSERT_EQ(summary.size(), 2U);
  // The stages form a chain: the second starts with exactly the faces that the first left over.
  EXPECT_EQ(summary[1].at("n_remaining_before"), summary[0].at("n_remaining_after"));
  // A stage covers all it can reach among the remaining faces. If faces covered earlier were
  // offered again, the reachable count would be larger than the removed one.
  EXPECT_EQ(summary[1].at("n_reachable_faces"), summary[1].at("n_removed_faces"));
  EXPECT_LE(summary[1].at("n_reachable_faces").get<int>(), summary[0].at("n_remaining_after").get<int>());
}

TEST_F(DirtSolveTest, MistypedRosterAndPolicyValuesThrow)
{
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> none;
  const Clouds clouds = {ringPatch(0.0)};
  // A string and null have the wrong type, and the numbers lie outside the range of a 32-bit int.
  // 4294967296 is 2^32, which would wrap to tool 0 if it were narrowed unchecked.
  for (const json & tool : {json("3"), json(nullptr), json(1e10), json(-3e9), json(4294967296LL)}) {
    EXPECT_ANY_THROW(solve(mesh, clouds, none, "bodyupper", "", "", json{{"tool_id", tool}})) << tool;
  }
  // A fraction is cut, not rounded: 3.9 becomes 3.
  EXPECT_EQ(solve(mesh, clouds, none, "bodyupper", "", "", json{{"tool_id", 3.9}}).at("tool_id"), 3);
  EXPECT_EQ(solve(mesh, clouds, none, "bodyupper", "", "", json{{"tool_id", true}}).at("tool_id"), 1);
  // A roster entry that is not an object has no tool_id to read, and the answer is 0 instead of an
  // error.
  EXPECT_EQ(solve(mesh, clouds, none, "bodyupper", "", "", json("legacy")).at("tool_id"), 0);
  // The stages are well formed here, so it is the number in unlisted_groups that makes the solve
  // throw.
  setLayout({{"ilp_solve_policy", {{"stages", {{"layer_1"}}}, {"unlisted_groups", 1}}}});
  EXPECT_ANY_THROW(solve(mesh, clouds));
}

// ---------------------------------------------------------------------------------------------
// Coverage rows and the result object
// ---------------------------------------------------------------------------------------------

TEST_F(DirtSolveTest, CoverageRowsAreSortedAndDescribeTheirSegments)
{
  // A few rows; then, with every point a group of its own (no block names), every candidate is a
  // row: 17 and more.
  for (const bool many : {false, true}) {
    Tarvic mesh = many ? makeRingMesh({""}) : makeRingMesh();
    Clouds clouds;
    for (int k = 0; k < (many ? 16 : 2); ++k) {
      // Steps of a sixteenth of a turn, the spacing of the 16 ring points. The small case uses two
      // neighbouring patches, the large one goes all the way round.
      clouds.push_back(ringPatch(2.0 * kPi * k / 16.0, 30));
    }
    // Eight more patches at the rim, an eighth of a turn apart, for 24 dirts in total. The ring
    // alone has 16 points and could not give 17 rows.
    for (int k = 0; many && k < 8; ++k) {
      clouds.push_back(patch(0.85, 2.0 * kPi * k / 8.0, 30, 30));
    }
    const json result = solve(mesh, clouds);
    const json & rows = result.at("traj_coverage");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.size() >= 17U, many) << rows.size();
    // Lies below the first possible index, so a row for segment 0 passes.
    int previous = -1;
    for (const auto & row : rows) {
      const int seg = row.at("seg_idx");
      // Strictly greater, so this checks both the order and that no segment is listed twice.
      EXPECT_GT(seg, previous);
      previous = seg;
      // seg_idx is a position in the mesh's lists, while pose_idx is the original index stored
      // there. The two may differ.
      EXPECT_EQ(row.at("pose_idx"), mesh.orig_idx[static_cast<std::size_t>(seg)]);
      EXPECT_EQ(row.at("n_faces"), mesh.segment_faces[static_cast<std::size_t>(seg)].size());
      EXPECT_EQ(row.at("n_dirtface"), row.at("hit_dirty_faces").size());
    }
    EXPECT_EQ(result.at("n_traj_min"), rows.size());
    EXPECT_EQ(coveredFaces(result).size(), coverableDirtyFaces(mesh));
  }
}

TEST_F(DirtSolveTest, SegmentsBeyondTheMeshListsAndSharedPoseIndexes)
{
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> metas = {meta(3, 2), meta(3, 5)};
  const Clouds clouds = {ringPatch(0.0, 20), ringPatch(kPi, 20)};
  // Every point of the ring shares one pose index; the rim points have no pose data at all.
  std::fill(mesh.orig_idx.begin(), mesh.orig_idx.begin() + 16, 7);
  // Cuts the per-segment lists to the 16 ring points. The rim segments then have indexes past the
  // end, and the solver has to check before it reads.
  mesh.orig_idx.resize(16);
  mesh.block_name.resize(16);
  mesh.segment_faces.resize(16);
  const json result = solve(mesh, clouds, metas);
  // Several chosen rows share pose 7, and the list names a pose once.
  ASSERT_EQ(result.at("min_traj_indexes"), json({7}));
  EXPECT_EQ(result.at("min_traj_severity_indexes"), json({5})) << "the highest severity of its rows";
  // A second mesh cut in the same way, now with dirt at the rim alone, so the rows below all
  // describe segments past the end of the lists.
  Tarvic both = makeRingMesh();
  std::fill(both.orig_idx.begin(), both.orig_idx.begin() + 16, 7);
  both.orig_idx.resize(16);
  both.block_name.resize(16);
  both.segment_faces.resize(16);
  const json rim = solve(both, {patch(0.85, 0.0, 20, 20)});
  for (const auto & row : rim.at("traj_coverage")) {
    // Without a stored pose index the segment's own index takes its place.
    EXPECT_EQ(row.at("pose_idx"), row.at("seg_idx"));
    EXPECT_EQ(row.at("block_name"), "");
    EXPECT_EQ(row.at("block_group"), "");
    EXPECT_EQ(row.at("n_faces"), 0);
  }
}

// A face that dirts of several severities share takes the highest of them, whichever came first.
TEST_F(DirtSolveTest, SharedFacesTakeTheHighestSeverity)
{
  // The cases differ in order and in size, so neither the last mark nor the larger dirt can pass
  // for the rule that the highest severity wins.
  const struct
  {
    const char * name;
    Clouds clouds;
    std::vector<int> severities;
  } cases[] = {
    {"same box, light first", {ringPatch(0.0, 20), ringPatch(0.0, 20)}, {1, 4}},
    {"same box, severe first", {ringPatch(0.0, 20), ringPatch(0.0, 20)}, {4, 1}},
    {"light inside the severe one", {ringPatch(0.0, 8), ringPatch(0.0, 20)}, {1, 4}},
  };
  for (const auto & c : cases) {
    Tarvic mesh = makeRingMesh();
    std::vector<DirtCloudMeta> metas = {meta(3, c.severities[0]), meta(3, c.severities[1])};
    const json result = solve(mesh, c.clouds, metas);
    // The loop below would pass without checking anything if there were no rows.
    ASSERT_FALSE(result.at("traj_coverage").empty()) << c.name;
    for (const auto & row : result.at("traj_coverage")) {
      EXPECT_EQ(row.at("max_stain_severity"), 4) << c.name << ": " << row.dump();
    }
    // One severity for each pose index, in a list of the same length, and all of them 4.
    EXPECT_EQ(result.at("min_traj_severity_indexes"),
      json(std::vector<int>(result.at("min_traj_indexes").size(), 4))) << c.name;
  }
}

TEST_F(DirtSolveTest, ResultKeysAndTimingLine)
{
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> metas = {meta(3)};
  LogCapture logs;
  const json result = solve(mesh, {ringPatch(0.0)}, metas);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. Comparing it
  // whole catches an added key as well as a missing one.
  for (const auto & item : result.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"block_group_summary", "dirt_details", "filtered_dirt_list",
    "matched_dirt_list", "min_traj_indexes", "min_traj_severity_indexes", "n_dirty_faces", "n_traj_min",
    "n_traj_total", "prefer_continuous", "solve_method", "tool_id", "total_dirty_area", "traj_coverage",
    "viz_result_paths"}));
  EXPECT_EQ(result.at("tool_id"), 3);
  EXPECT_EQ(result.at("solve_method"), "ilp");
  EXPECT_EQ(result.at("viz_result_paths"), json::array());
  // The default patch has 8 x 8 = 64 points, one for each cell of 0.01 square centimetres, which
  // gives 0.64.
  EXPECT_NEAR(result.at("total_dirty_area").get<double>(), 0.64, 1e-12);
  // Takes the counts from the result, so the log line has to agree with the answer and not with
  // fixed numbers.
  const std::string prefix = "[timing][dirt_solve] service=/tarvic_dirt target=open/bodyupper clouds=1 points=64 "
    "dirty_faces=" + std::to_string(result.at("n_dirty_faces").get<int>()) + " clean_trajs=" +
    std::to_string(result.at("n_traj_total").get<int>()) + " groups=";
  EXPECT_TRUE(logs.contains(prefix, kInfo)) << prefix;
  // The times differ from run to run, so only the labels around them are checked.
  for (const char * stage : {" mark=", "ms grouping=", "ms solve=", "ms viz=", "ms output=", "ms total="}) {
    EXPECT_TRUE(logs.contains(stage)) << stage;
  }
}

TEST_F(DirtSolveTest, SharedCellsCountOnceAndLevelsSumTheirFaces)
{
  Tarvic mesh = makeRingMesh();
  settings.pollution_levels_enabled = true;
  tarvic_ns::PollutionAreaLevel light{"light", "轻度", 1, {3}, 0.0};
  // The threshold is tiny, so the area of the patch is sure to exceed it.
  tarvic_ns::PollutionAreaLevel heavy{"heavy", "重度", 2, {4}, 1e-9};
  settings.pollution_levels = {light, heavy};
  // Maps a class to a position in pollution_levels, not to a rank: class 4 points to position 1,
  // the level with rank 2.
  settings.class_pollution_level = {{3, 0}, {4, 1}};
  // Dirt 1 repeats half of dirt 0 (same class); dirt 2 has another class and no level.
  Tarvic::DirtCloud first = ringPatch(0.0, 10);
  // Repeats the first 50 of the 100 points, which must not be counted a second time.
  Tarvic::DirtCloud second(first.begin(), first.begin() + 50);
  // One point 0.05 to the side lies in a cell of its own, the single cell that this dirt adds.
  second.push_back({first[0][0] - 0.05F, first[0][1], first[0][2]});
  std::vector<DirtCloudMeta> metas = {meta(3), meta(3), meta(4)};
  const json result = solve(mesh, {first, second, ringPatch(kPi, 10)}, metas);
  const json & details = result.at("dirt_details");
  ASSERT_EQ(details.size(), 3U);
  EXPECT_DOUBLE_EQ(details[0].at("dirty_area").get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(details[1].at("dirty_area").get<double>(), 0.01) << "only its own cell";
  // 100 cells, 1 cell and 100 cells at 0.01 each, 2.01 in all.
  EXPECT_DOUBLE_EQ(result.at("total_dirty_area").get<double>(), 1.0 + 0.01 + 1.0);
  const json & summary = result.at("pollution_area_summary");
  // Both levels have area, and the one with the higher rank is reported.
  EXPECT_EQ(summary.at("highest_level"), "heavy");
  EXPECT_EQ(summary.at("level_keys_by_rank"), json({"light", "heavy"}));
  const json & by_level = result.at("pollution_area_by_level");
  EXPECT_EQ(by_level.at("heavy").at("exceeded"), true);
  EXPECT_EQ(by_level.at("light").at("exceeded"), false) << "a threshold of 0 is never exceeded";
  EXPECT_NEAR(summary.at("total_area_m2").get<double>(),
    by_level.at("light").at("area_m2").get<double>() + by_level.at("heavy").at("area_m2").get<double>(), 1e-15);
  // Adds up the mesh faces once each. The level areas are measured on faces in square metres,
  // unlike dirty_area above, which counts the cells of the dirt.
  double polluted = 0.0;
  for (std::size_t f = 0; f < mesh.face_attributes.size(); ++f) {
    polluted += mesh.face_attributes[f].if_poluted ? mesh.face_areas[f] : 0.0;
  }
  EXPECT_NEAR(summary.at("total_area_m2").get<double>(), polluted, 1e-12);
}

TEST_F(DirtSolveTest, NoPollutedAreaGivesNullHighestLevel)
{
  Tarvic mesh = makeRingMesh();
  settings.pollution_levels_enabled = true;
  // The one level takes class 9 while the dirt has class 3, so the dirt is planned but adds
  // nothing to any level.
  settings.pollution_levels = {tarvic_ns::PollutionAreaLevel{"light", "轻度", 1, {9}, 0.5}};
  settings.class_pollution_level = {{9, 0}};
  std::vector<DirtCloudMeta> metas = {meta(3)};
  const json result = solve(mesh, {ringPatch(0.0)}, metas);
  const json & summary = result.at("pollution_area_summary");
  EXPECT_TRUE(summary.at("highest_level").is_null());
  EXPECT_TRUE(summary.at("highest_level_name").is_null());
  EXPECT_EQ(summary.at("highest_rank"), 0);
  // With no area at all the ratio is written as 0.0, so no division by zero reaches the JSON.
  EXPECT_EQ(summary.at("area_ratio_by_rank"), json({0.0}));
}

// Replaces the scene writer with one that records its calls. The scenes may fail or be left out
// without any effect on the plan.
TEST_F(DirtSolveTest, ScenesAreSideProductsOfThePlan)
{
  struct SceneCall
  {
    std::string service;
    fs::path directory;
    std::string base_name;
    std::set<int> chosen;
  };
  std::vector<SceneCall> calls;
  // The writer captures this by reference, so setting it later makes the same writer throw.
  bool fail = false;
  scenes = [&](Tarvic & mesh, const std::string & service, const fs::path & directory, const std::string & base_name,
    const std::set<int> & chosen) {
      // Recorded before the throw, so a failing call is listed too.
      calls.push_back({service, directory, base_name, chosen});
      if (fail) {
        throw std::runtime_error("disk full");
      }
      EXPECT_FALSE(mesh.dirt_clouds.empty()) << "the scene shows the solved dirt";
      return std::vector<std::string>{(directory / ("min_" + base_name)).string()};
    };
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> none;
  EXPECT_EQ(solve(mesh, {ringPatch(0.0)}, none).at("viz_result_paths"), json::array());
  EXPECT_TRUE(calls.empty()) << "no scene path, no scenes";

  // The last part of the path is the base name of the scene files and the rest is their directory.
  // "viz/case" becomes directory "viz" and name "case".
  const fs::path viz_path = tmp.path() / "viz" / "case";
  const json ok = solve(mesh, {ringPatch(0.0)}, none, "bodyupper", "", viz_path.string());
  EXPECT_EQ(ok.at("viz_result_paths"), json({(tmp.path() / "viz" / "min_case").string()}));
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].service, "/tarvic_dirt");
  EXPECT_EQ(calls[0].directory, tmp.path() / "viz");
  EXPECT_EQ(calls[0].base_name, "case");
  std::set<int> chosen;
  for (const auto & row : ok.at("traj_coverage")) {
    chosen.insert(row.at("seg_idx").get<int>());
  }
  EXPECT_EQ(calls[0].chosen, chosen) << "the scenes show the chosen segments";

  fail = true;
  LogCapture logs;
  // Solves the same dirt on the same mesh as the call that worked, so its coverage can be compared
  // with that one directly.
  const json result = solve(mesh, {ringPatch(0.0)}, none, "bodyupper", "", viz_path.string());
  EXPECT_TRUE(logs.contains("Dirt scenes for '" + viz_path.string() + "' not written: disk full", kWarn));
  EXPECT_EQ(result.at("viz_result_paths"), json::array());
  EXPECT_EQ(result.at("traj_coverage"), ok.at("traj_coverage")) << "the plan is kept";
}

TEST_F(DirtSolveTest, SolvingAnotherDirtAndBackAnswersTheSame)
{
  Tarvic mesh = makeRingMesh();
  const Clouds a = {ringPatch(0.0, 12), patch(0.85, 1.0, 15, 15)};
  const Clouds b = {ringPatch(kPi, 30)};
  const json first = solve(mesh, a);
  // Leaves the marks of another dirt on the mesh. The next solve must clear them fully, or faces
  // of b would show up in the plan for a.
  solve(mesh, b);
  // Compares the full text, so the order of the rows and the digits of the numbers have to repeat
  // as well.
  EXPECT_EQ(solve(mesh, a).dump(), first.dump());
  Tarvic expected = makeRingMesh();
  for (const auto & cloud : a) {
    // The clouds are marked one after the other onto the same mesh, without a reset in between, as
    // dirts of one solve add up.
    expected.markMeshByDirtPointCloud(cloud, 0.005, 1, 1, 1, true, -1, 1.0);
  }
  EXPECT_TRUE(dirtState(mesh) == dirtState(expected));
}

TEST(DirtCloudMetaToJson, WritesTheTenKeysFromTheStoredFields)
{
  DirtCloudMeta m = meta(-1);
  m.bbox_2d = {0.1F, 64.0F, 0.25F, 120.0F};
  // JSON has no form for infinity or NaN, and nlohmann::json writes both as null.
  m.center_3d = {std::numeric_limits<float>::infinity(), std::nanf(""), 1.0F};
  // The centre is written although the flag is false, and the flag itself is not among the ten
  // keys. A reader cannot tell from the record that the centre is not valid.
  m.has_center_3d = false;
  const json record = tarvic_ns::dirtCloudMetaToJson(m);
  EXPECT_EQ(record.size(), 10U);
  // 0.1F becomes 0.10000000149011612 because the float is widened to double before it is printed.
  // 64, 0.25 and 120 are exact in both types.
  EXPECT_EQ(record.dump(), "{\"bbox_2d\":[0.10000000149011612,64.0,0.25,120.0],\"bbox_3d_max\":[0.0,0.0,0.0],"
    "\"bbox_3d_min\":[0.0,0.0,0.0],\"center_3d\":[null,null,1.0],\"class_id\":-1,\"contour_b64\":\"\","
    "\"hit_confirmed\":false,\"roi_height\":0,\"roi_mask_base64\":\"\",\"roi_width\":0}");
}

}  // namespace

// "/tarvic_dirt" on the sample toilet: request reading, the dirt query and its failures; the
// node's solver adapter on a small bowl.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "input/input_limits.hpp"
#include "support/bowl_surface.hpp"
#include "support/dirt_solve_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::SampleToilet;
using tarvic_test::readTextFile;
using tarvic_test::writeTextFile;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr double kPi = 3.14159265358979323846;

// GoogleTest takes ownership of the raw pointer and sets the environment up before the first test,
// so nothing here deletes it. The variable exists so that the registration runs as a static
// initialiser, ahead of RUN_ALL_TESTS.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Calls the service handler directly, without a client or a spinning executor. The handler must
// fill the response before it returns, because the text is read straight afterwards.
std::string callDirt(TarvicNode & node, const std::string & request)
{
  auto req = std::make_shared<TarvicNode::StringJson::Request>();
  req->data = request;
  auto resp = std::make_shared<TarvicNode::StringJson::Response>();
  node.handleSpotDirt(std::make_shared<rmw_request_id_t>(), req, resp);
  return resp->data;
}

/// Sample dirt of the bowl: the generator's request without its scene path.
json sampleRequest(const SampleToilet & toilet)
{
  json req = json::parse(readTextFile(toilet.map().dirt_request.string()));
  // The key has to go, not just be emptied: a viz_save_path that is present wins over
  // viz_save_dir, even as an empty string, and tests that set viz_save_dir would then get no
  // scene.
  req.erase("viz_save_path");
  return req;
}

// Shares one sample toilet with a mesh already built among the tests of a suite, and gives each
// test its own node. The derived parameterised suites run the same set-up again for themselves,
// one suite after the other, so the single static pointer serves them in turn. Files under the
// toilet outlive a test, so a test that changes a shared one must put it back.
class DirtServiceTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    toilet = std::make_unique<SampleToilet>();
    // This node serves just the build and is gone when set-up ends. The tests' nodes therefore
    // depend on what the build left on disk, not on anything held in memory.
    const auto node = toilet->makeNode(toilet->map().spot_config.string());
    ASSERT_EQ(json::parse(tarvic_test::callBuild(*node, "{\"uuid\": \"toilet_t1\"}")).at("success"), true);
  }
  static void TearDownTestSuite() { toilet.reset(); }

  // A new node starts with an empty mesh cache, which the tests rely on when they check that
  // cache_map is empty or holds exactly one mesh.
  void SetUp() override { node = toilet->makeNode(toilet->map().spot_config.string()); }

  json call(const json & request) { return json::parse(callDirt(*node, request.dump())); }

  static std::unique_ptr<SampleToilet> toilet;
  std::shared_ptr<TarvicNode> node;
};

std::unique_ptr<SampleToilet> DirtServiceTest::toilet;

// One malformed request, given in one of two ways: as raw text, for input that is not a usable
// object, or as a single key changed in the otherwise valid sample, so that the changed key is the
// one cause of the refusal.
struct BadRequest
{
  const char * name;
  std::string text;    // whole request text when set
  const char * key;    // else: the sample request with this key ...
  json value;          // ... set to this value (null erases nothing: it sets null)
  const char * reason; // in the message after "请求字段解析失败: "
};

class DirtRequestTest : public DirtServiceTest, public ::testing::WithParamInterface<BadRequest>
{
};

TEST_P(DirtRequestTest, AnswersRequestParseErrorAndTouchesNothing)
{
  const BadRequest & c = GetParam();
  std::string text = c.text;
  // Empty text selects the key mode, so a row cannot stand for an empty request body. The key is
  // overwritten if the sample has it and added if not.
  if (text.empty()) {
    json req = sampleRequest(*toilet);
    req[c.key] = c.value;
    text = req.dump();
  }
  // Taken before the call and compared as whole text at the end, so even a rewrite of the roster
  // with equal content but other formatting would fail the test.
  const std::string roster = readTextFile((toilet->meshesDir() / "roster.json").string());
  // The capture starts just before the call, which keeps the node's start-up lines out of the
  // checks below.
  LogCapture logs;
  const json reply = json::parse(callDirt(*node, text));
  EXPECT_EQ(reply.at("success"), false);
  EXPECT_EQ(reply.at("error_code"), "REQUEST_PARSE_ERROR");
  const std::string message = reply.at("message");
  // With a start position of 0, rfind can match at the beginning only, so a result of 0 means
  // "starts with". The reason is then looked for anywhere, as the parser may put words of its own
  // around it.
  EXPECT_EQ(message.rfind("请求字段解析失败: ", 0), 0U) << message;
  EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  EXPECT_TRUE(logs.contains("Dirt service exit: request_parse_error", kInfo));
  EXPECT_FALSE(logs.contains("Using cached mesh")) << "no mesh is looked up";
  EXPECT_TRUE(node->cache_map.empty());
  EXPECT_EQ(readTextFile((toilet->meshesDir() / "roster.json").string()), roster);
}

// Wraps the points of one cloud into a list of clouds: {{0.1, 0.2}} becomes [[[0.1,0.2]]], so the
// bad point is dirts[0][0]. Beware of two-element points led by a string: nlohmann::json reads a
// braced list made of such pairs as an object, not an array.
json cloudsOf(const json & points) { return json::array({points}); }

// The expected index names the point at fault: in BooleanCoordinate the first point is valid, so
// the message must say dirts[0][1]. The largest float is about 3.4028e38, so 1e39 and -3.5e38 are
// finite as doubles yet do not fit, one on each side of zero.
INSTANTIATE_TEST_SUITE_P(Cases, DirtRequestTest, ::testing::Values(
  BadRequest{"NotJson", "{", "", json(), "parse error"},
  BadRequest{"NotAnObject", "[1]", "", json(), "request must be a JSON object"},
  BadRequest{"MissingUuid", "{\"toilet_state\": \"open\"}", "", json(), "uuid"},
  BadRequest{"UnsafeUuid", "", "uuid", "../x", "uuid must be a safe single path component"},
  BadRequest{"NullTrajIndex", "", "traj_index", json(nullptr), "null"},
  BadRequest{"StringFlag", "", "prefer_continuous", "true", "boolean"},
  BadRequest{"NumericVizDir", "", "viz_save_dir", 5, "string"},
  BadRequest{"DirtsNotArray", "", "dirts", json::object(), "dirts must be an array"},
  BadRequest{"CloudNotArray", "", "dirts", json::array({1}), "dirts[0] must be an array of points"},
  BadRequest{"TwoNumbers", "", "dirts", cloudsOf({{0.1, 0.2}}), "dirts[0][0] must be an array of at least three"},
  BadRequest{"StringCoordinate", "", "dirts", cloudsOf({{0.1, "0.2", 0.3}}), "dirts[0][0]: "},
  BadRequest{"BooleanCoordinate", "", "dirts", cloudsOf({{0.1, 0.2, 0.3}, {true, 0.2, 0.3}}), "dirts[0][1]: "},
  BadRequest{"NullCoordinate", "", "dirts", cloudsOf({{0.1, nullptr, 0.3}}), "dirts[0][0]: "},
  BadRequest{"BeyondFloat", "", "dirts", cloudsOf({{0.1, 0.2, 1e39}}),
    "dirts[0][0] has a coordinate beyond the float range: 1e+39"},
  BadRequest{"BeyondFloatNegative", "", "dirts", cloudsOf({{-3.5e38, 0.2, 0.3}}),
    "dirts[0][0] has a coordinate beyond the float range"}),
  [](const ::testing::TestParamInfo<BadRequest> & info) { return std::string(info.param.name); });

TEST_F(DirtServiceTest, PlansTheSampleDirtCoveringEveryCoverableFace)
{
  json req = sampleRequest(*toilet);
  req["dirts"][0][0].push_back(42.0);  // a fourth number is ignored
  req["viz_save_dir"] = (toilet->tmp().path() / "scenes" / "dirt").string();
  LogCapture logs;
  const json reply = call(req);
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(reply.at("message"), "ok");
  EXPECT_EQ(reply.at("used_recommend_traj"), "1");
  EXPECT_FALSE(reply.contains("errmsg"));
  EXPECT_EQ(reply.at("tool_id"), 3);
  EXPECT_FALSE(reply.contains("dirt_details")) << "no records";
  // The doubled braces make an object with one key, {"bodyinside": {}}. The body part stays as a
  // key although the request brought no records to file under it.
  EXPECT_EQ(reply.at("filtered_dirt_list"), json({{"bodyinside", json::object()}}));
  ASSERT_EQ(reply.at("viz_result_paths").size(), 1U) << "viz_save_dir is the default scene path";
  EXPECT_TRUE(fs::exists(reply.at("viz_result_paths")[0].get<std::string>()));
  EXPECT_TRUE(logs.contains("\"traj_index\": \"<auto>\""));
  EXPECT_TRUE(logs.contains("Dirt service exit: completed", kInfo));

  // Every dirty face that a trajectory of the mesh covers is covered by a chosen row.
  ASSERT_EQ(node->cache_map.size(), 1U);
  // The dirt marks are read from the cached mesh that the query worked on, so this must come after
  // the call and on the same node. The size check above guards the begin() access.
  const tarvic_ns::Tarvic & mesh = node->cache_map.begin()->second.mesh;
  std::set<int> coverable;
  for (std::size_t f = 0; f < mesh.face_attributes.size(); ++f) {
    if (mesh.face_attributes[f].if_poluted && !mesh.face_attributes[f].cl_segments.empty()) {
      coverable.insert(static_cast<int>(f));
    }
  }
  // A union over the chosen rows: a face hit by two trajectories counts once, since only full
  // coverage matters here, not overlap.
  std::set<int> covered;
  for (const auto & row : reply.at("traj_coverage")) {
    for (const int f : row.at("hit_dirty_faces")) {
      covered.insert(f);
    }
  }
  // Two empty sets would compare equal, so without this check a query that marked no face at all
  // would pass.
  EXPECT_FALSE(coverable.empty());
  EXPECT_EQ(covered, coverable);
}

/// Dirt far from the map origin, within the float range: answered, and it touches no face.
class FarDirtTest : public DirtServiceTest, public ::testing::WithParamInterface<std::array<double, 3>> {};

TEST_P(FarDirtTest, IsPlannedAndHitsNoFace)
{
  json req = sampleRequest(*toilet);
  const std::array<double, 3> far = GetParam();
  // Two clouds: a single far point, and a pair mirrored in x and z whose box lies across the
  // origin. For {2e4, 0.2, 0.3} that box runs from -2e4 to 2e4 in x and from -0.3 to 0.3 in z but
  // is flat at y = 0.2, so it has to miss the mesh by its y alone.
  req["dirts"] = json::array({json::array({json::array({far[0], far[1], far[2]})}),
    json::array({json::array({far[0], far[1], far[2]}), json::array({-far[0], far[1], -far[2]})})});
  req["viz_save_dir"] = (toilet->tmp().path() / "scenes" / "far").string();
  const json reply = call(req);
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(reply.at("n_dirty_faces"), 0) << reply.dump();
  EXPECT_EQ(reply.at("n_traj_min"), 0) << reply.dump();
}

// The last row stays just below the float maximum of about 3.4028e38. Each coordinate fits, but
// the mirrored pair is 6.8e38 apart, so a box size computed in float would overflow to infinity.
INSTANTIATE_TEST_SUITE_P(Cases, FarDirtTest, ::testing::Values(std::array<double, 3>{2e4, 0.2, 0.3},
  std::array<double, 3>{0.1, -1e7, 0.3}, std::array<double, 3>{1e30, 1e30, 1e30},
  std::array<double, 3>{3.4e38, 0.2, -3.4e38}));

TEST_F(DirtServiceTest, VizSavePathWinsAndNoDirtIsAValidRequest)
{
  json req = sampleRequest(*toilet);
  req["dirts"] = json::array();
  req["viz_save_dir"] = (toilet->tmp().path() / "ignored" / "x").string();
  // Present but empty: it still takes precedence, so no scene is written and the directory named
  // by viz_save_dir is not even created.
  req["viz_save_path"] = "";
  // An index the part does not have is no failure: the plan falls back to trajectory "1" and
  // errmsg reports the one that was asked for.
  req["traj_index"] = "9";
  const json reply = call(req);
  ASSERT_EQ(reply.at("success"), true);
  EXPECT_EQ(reply.at("viz_result_paths"), json::array());
  EXPECT_EQ(reply.at("n_traj_min"), 0);
  EXPECT_EQ(reply.at("used_recommend_traj"), "1");
  EXPECT_NE(reply.at("errmsg").get<std::string>().find("Requested recommend_traj '9'"), std::string::npos);
  EXPECT_FALSE(fs::exists(toilet->tmp().path() / "ignored"));
}

TEST_F(DirtServiceTest, NoMeshIsProcessDirtFailed)
{
  // The list holds C strings, so a temporary std::string is made for each pass and lives until
  // that pass ends. The empty part must give the same failure, with nothing between the second
  // pair of brackets.
  for (const std::string & part : {"nosuchpart", ""}) {
    json req = sampleRequest(*toilet);
    req["body_part"] = part;
    LogCapture logs;
    const json reply = call(req);
    EXPECT_EQ(reply.at("error_code"), "PROCESS_DIRT_FAILED");
    EXPECT_EQ(reply.at("message"),
      "processDirt return None: Loading mesh failed or roster[open][" + part + "] not exist.");
    EXPECT_TRUE(logs.contains("Dirt service exit: process_dirt_failed"));
  }
}

// A bowl scanned as a line meshes into faces without area: the rebuild refuses that mesh, so no
// plan is made on it.
TEST(DirtOnCloudsWithoutASurface, FailsNamingWhyTheMeshCouldNotBeBuilt)
{
  // A toilet of its own, because the test overwrites the scanned clouds, and the suite's shared
  // one has to keep its real surface.
  SampleToilet toilet;
  const std::string inside = toilet.pcdPath("open", "task_bodyinside.pcd").string();
  const std::string water = toilet.pcdPath("open", "task_waterarea.pcd").string();
  std::vector<Eigen::Vector3d> line;
  for (int i = 0; i < 200; ++i) {
    // The steps are constant in x and y, and z is fixed, so the 200 points run straight from
    // (-0.15, 0, -0.1) to (0.1485, 0.0796, -0.1). Whatever three of them a triangle joins, it has
    // no area beyond rounding.
    line.emplace_back(-0.15 + 0.0015 * i, 0.0004 * i, -0.1);
  }
  // Both clouds become the line, since the mesh is built from the two together, as the expected
  // message shows; real points in either one could give it area.
  tarvic_test::writeAsciiPcd(inside, line);
  tarvic_test::writeAsciiPcd(water, line);
  const auto node = toilet.makeNode(toilet.map().spot_config.string());
  // No build was requested beforehand, so the dirt query itself has to attempt it and pass the
  // reason on in its reply.
  const json reply = json::parse(callDirt(*node, sampleRequest(toilet).dump()));
  EXPECT_EQ(reply.at("error_code"), "PROCESS_DIRT_FAILED") << reply.dump();
  EXPECT_EQ(reply.at("message").get<std::string>().rfind("processDirt return None: the mesh of open/bodyinside "
    "traj_index '1' could not be built: traj file " + (toilet.trajDir("open", "bodyinside") / "path-1.yaml").string() +
    ": the mesh built from " + inside + ", " + water + " has no area: its ", 0), 0U) << reply.dump();
  // A refused build must leave no roster behind, or a later query could find an entry for a mesh
  // that was not made.
  EXPECT_FALSE(fs::exists(toilet.meshesDir() / "roster.json"));
}

TEST_F(DirtServiceTest, FailuresInsideTheQueryAreAnsweredAndTheNodeServesOn)
{
  // A refused plan (unlisted group under "error"), a mistyped policy value and a mistyped tool id.
  const std::string base = readTextFile(toilet->map().spot_config.string());
  const struct
  {
    const char * name;
    std::string policy;
    const char * message;
  } cases[] = {
    {"refused", "      ilp_solve_policy: {stages: [[other]], unlisted_groups: error}\n",
     "processDirt return None: plan refused by ilp_solve_policy.unlisted_groups \"error\": the policy for "
     "[open][bodyinside] misses block_group(s): "},
    {"mistyped", "      ilp_solve_policy: {stages: [[other]], unlisted_groups: 5}\n", "processDirt failed: "},
  };
  for (const auto & c : cases) {
    std::string spot = base;
    // The policy text goes in ahead of the first layer_offset_dist key and carries the same
    // six-space indent, which makes the two siblings in the YAML. The expected message needs that
    // first match to belong to open/bodyinside. If the key were missing, find would return npos
    // and insert would throw.
    const std::string anchor = "      layer_offset_dist:";
    spot.insert(spot.find(anchor), c.policy);
    // Each case writes a config file under its own name, so the base config used by the fixture's
    // node stays as it was.
    const std::string path = (toilet->map().config_dir / (std::string(c.name) + ".yaml")).string();
    writeTextFile(path, spot);
    const auto policy_node = toilet->makeNode(path);
    LogCapture logs;
    const json reply = json::parse(callDirt(*policy_node, sampleRequest(*toilet).dump()));
    EXPECT_EQ(reply.at("error_code"), "PROCESS_DIRT_FAILED") << c.name;
    EXPECT_EQ(reply.at("message").get<std::string>().rfind(c.message, 0), 0U) << reply.dump();
    if (std::string(c.name) == "refused") {
      // The reply names the same missing groups as the log, and there are some.
      const std::string logged = "ilp_solve_policy for [open][bodyinside] misses block_group(s): ";
      std::string groups;
      // Takes the list of missing groups from the log instead of spelling it out, so the test does
      // not depend on which groups the sample layout has. The reply must then match in full, not
      // just at its start.
      for (const auto & line : logs.lines()) {
        if (line.message.rfind(logged, 0) == 0) {
          groups = line.message.substr(logged.size());
        }
      }
      EXPECT_FALSE(groups.empty());
      EXPECT_EQ(reply.at("message"), c.message + groups);
    }
    EXPECT_FALSE(reply.contains("used_recommend_traj"));
    EXPECT_TRUE(logs.contains("Dirt service exit: process_dirt_failed", kInfo));
    // One error line per failed query: the exit line is logged at info level and so does not add
    // to this count.
    EXPECT_EQ(logs.count("[PROCESS_DIRT_FAILED] ", kError), 1);
  }

  // A roster whose tool id is not a number: the exception is answered, the node serves on.
  const fs::path roster_path = toilet->meshesDir() / "roster.json";
  const std::string roster_text = readTextFile(roster_path.string());
  json roster = json::parse(roster_text);
  roster["open"]["bodyinside"]["tool_id"] = "brush";
  writeTextFile(roster_path.string(), roster.dump());
  const json failed = call(sampleRequest(*toilet));
  // Restored before any check, because the roster is shared by the whole suite and a wrong tool id
  // left in it would break the tests that follow.
  writeTextFile(roster_path.string(), roster_text);
  EXPECT_EQ(failed.at("error_code"), "PROCESS_DIRT_FAILED");
  EXPECT_EQ(failed.at("message").get<std::string>().rfind("processDirt failed: ", 0), 0U);
  // The same node answers again, so the failed query must not have left it holding the mistyped
  // tool id.
  EXPECT_EQ(call(sampleRequest(*toilet)).at("success"), true) << "the next request is served";
}

TEST_F(DirtServiceTest, ProcessDirtKeepsTheCallersRecordsAndAliasKey)
{
  // Records run parallel to the clouds: metas[i] describes clouds[i], so both lists get two
  // entries.
  std::vector<tarvic_ns::DirtCloudMeta> metas(2);
  for (auto & m : metas) {
    m.class_id = 3;
    m.cls_str = "3";
  }
  const json req = sampleRequest(*toilet);
  std::vector<tarvic_ns::Tarvic::DirtCloud> clouds;
  // The sample must hold at least two clouds, as operator[] on a const json array does not check
  // its index.
  for (std::size_t i = 0; i < 2; ++i) {
    tarvic_ns::Tarvic::DirtCloud cloud;
    for (const auto & p : req.at("dirts")[i]) {
      cloud.push_back({p[0].get<float>(), p[1].get<float>(), p[2].get<float>()});
    }
    clouds.push_back(cloud);
  }
  const json result = node->processDirt("toilet_t1", "open", "bodyinside", clouds, "/tarvic_dirt_yolo", "", "", "",
    true, "ilp", metas, "inner");
  ASSERT_TRUE(result.is_object());
  // The last argument, "inner", replaces the body part as the outer key, and cls_str becomes the
  // key below it, so both records end up under inner/3.
  EXPECT_EQ(result.at("filtered_dirt_list").at("inner").at("3").size(), 2U);
  EXPECT_EQ(result.at("dirt_details").size(), 2U);
  EXPECT_EQ(result.at("used_recommend_traj"), "1");
  // A part without a mesh gives a null result, not an exception; callers have to test for it
  // before reading any field.
  EXPECT_TRUE(node->processDirt("toilet_t1", "open", "nosuchpart", clouds, "/tarvic_dirt_yolo", "", "", "", true,
    "ilp", metas, "").is_null());
}

/// A cloud of two points whose box holds the whole mesh, `grown` millimetres wider than the
/// smallest such box of this test.
json spanningCloud(int grown)
{
  // Only the lower x side moves: grown = 3 gives a box from x = -5.003 to 5. The boxes thus differ
  // from one another while hitting the same faces. Two opposite corners are enough to fix a box.
  const double reach = 5.0 + 1e-3 * grown;
  return json::array({json::array({-reach, -5.0, -5.0}), json::array({5.0, 5.0, 5.0})});
}

// With distinct set, box i is i millimetres wider, so no two are equal; otherwise all of them are
// the box for 0.
json spanningClouds(std::size_t count, bool distinct)
{
  json clouds = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    clouds.push_back(spanningCloud(distinct ? static_cast<int>(i) : 0));
  }
  return clouds;
}

// Measures what one box costs on this mesh, derives from it how many boxes fit the budget, and
// then checks both sides of that edge along with the limits on clouds and points.
TEST_F(DirtServiceTest, WorkBeyondTheBudgetsIsRefusedNamingTheLimitAndJustUnderIsPlanned)
{
  json probe = sampleRequest(*toilet);
  probe["dirts"] = json::array({spanningCloud(0)});
  const json probed = call(probe);
  ASSERT_EQ(probed.at("success"), true);
  // Each box marked charges the faces it hits: here every face of the mesh.
  const std::size_t faces = probed.at("n_dirty_faces").get<std::size_t>();
  ASSERT_EQ(faces, node->cache_map.begin()->second.mesh.faces.size());
  constexpr std::size_t kBudget = tarvic_ns::input_limits::kMaxDirtHitFacesPerSolve;
  // Identical boxes only stay within the budget when they cost once.
  ASSERT_GT(faces * 1000, kBudget) << "the mesh is too small to tell";
  // Integer division gives the largest count that still fits. Say the budget were 100 and the mesh
  // had 30 faces: 3 boxes would cost 90 and pass, a fourth would make 120 and be refused.
  const std::size_t affordable = kBudget / faces;
  // The refused row uses one box more than fits. That count must not exceed the 1000 clouds
  // allowed, or the request would be turned down for its clouds before the face budget came into
  // play.
  ASSERT_LE(affordable + 1, 1000U);

  json one_point_clouds = json::array();
  // One cloud more than the limit, each with a single point, so the number of clouds is what gets
  // refused.
  for (int i = 0; i < 1001; ++i) {
    one_point_clouds.push_back(json::array({json::array({0.001 * (i % 50), 0.0, -0.1})}));
  }
  constexpr std::size_t kMaxPoints = tarvic_ns::input_limits::kMaxDirtPoints;
  json many_points = json::array({json::array()});
  // The inclusive bound yields kMaxPoints + 1 points, all in one cloud, which leaves the cloud
  // limit out of it.
  for (std::size_t i = 0; i <= kMaxPoints; ++i) {
    many_points[0].push_back(json::array({0.0, 0.0, -0.1}));
  }
  struct Row
  {
    const char * name;
    json dirts;
    const char * error_code;  // empty: planned
    std::string limit;
  };
  // The first two rows fail while the request is read, the third during solving, hence the
  // different error codes. The last two must be planned: one spends the face budget as far as
  // whole boxes allow, the other repeats a single box 1000 times.
  const std::vector<Row> rows = {
    {"clouds", one_point_clouds, "REQUEST_PARSE_ERROR", "kMaxDirtClouds (1000)"},
    {"points", many_points, "REQUEST_PARSE_ERROR", "kMaxDirtPoints (" + std::to_string(kMaxPoints) + ")"},
    {"hit_faces", spanningClouds(affordable + 1, true), "PROCESS_DIRT_FAILED", "kMaxDirtHitFacesPerSolve (" + std::to_string(kBudget) + ")"},
    {"hit_faces_just_under", spanningClouds(affordable, true), "", ""},
    {"identical_boxes_cost_once", spanningClouds(1000, false), "", ""},
  };
  const std::string roster_path = (toilet->meshesDir() / "roster.json").string();
  const std::string roster = readTextFile(roster_path);
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    json req = sampleRequest(*toilet);
    req["dirts"] = row.dirts;
    const json reply = call(req);
    // Holds for planned and refused rows alike: a dirt query on a mesh that is already built does
    // not rewrite the roster.
    EXPECT_EQ(readTextFile(roster_path), roster);
    if (std::string(row.error_code).empty()) {
      EXPECT_EQ(reply.at("success"), true) << reply.dump().substr(0, 400);
      EXPECT_EQ(reply.at("n_dirty_faces"), faces);
      continue;
    }
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(reply.at("error_code"), row.error_code);
    EXPECT_EQ(reply.count("min_traj_indexes"), 0U) << "no part of a plan";
    EXPECT_NE(reply.at("message").get<std::string>().find(row.limit), std::string::npos) << reply.at("message");
  }
}


/// The sample request's text with one cloud of `count` copies of `point` (JSON text).
std::string requestWithPoints(const SampleToilet & toilet, std::size_t count, const std::string & point)
{
  json request = sampleRequest(toilet);
  request["dirts"] = "@DIRTS@";
  std::string cloud;
  // Room for each point with a comma, plus four brackets. Two points of 34 characters need 68 + 1
  // + 4 = 73 bytes of the 74 reserved, as the first point has no comma.
  cloud.reserve(count * (point.size() + 1) + 4);
  cloud += "[[";
  for (std::size_t i = 0; i < count; ++i) {
    cloud += i == 0 ? "" : ",";
    cloud += point;
  }
  cloud += "]]";
  std::string text = request.dump();
  // The dump puts quotes around the placeholder, so they belong to the searched text; left in
  // place, they would turn the cloud array into a string.
  const std::string placeholder = "\"@DIRTS@\"";
  return text.replace(text.find(placeholder), placeholder.size(), cloud);
}

TEST_F(DirtServiceTest, AtSixDecimalsThePointsLimitBindsBeforeTheTextLimit)
{
  namespace limits = tarvic_ns::input_limits;
  // Within 100 m of the origin no point at six decimals is longer than this one.
  const std::string longest = "[-12.345678,-12.345678,-12.345678]";
  // Three numbers of 10 characters, two commas and two brackets make 34, and the comma between
  // points brings it to 35 bytes per point.
  ASSERT_EQ(longest.size() + 1, limits::kDirtPointTextBytes);
  const std::string over = requestWithPoints(*toilet, limits::kMaxDirtPoints + 1, longest);
  // The text has to stay under its own limit even with one point too many, otherwise the refusal
  // would not show that the points limit is reached first.
  EXPECT_LT(over.size(), limits::kMaxRequestTextBytes);
  const json refused = json::parse(callDirt(*node, over));
  EXPECT_EQ(refused.at("success"), false);
  EXPECT_EQ(refused.at("error_code"), "REQUEST_PARSE_ERROR");
  EXPECT_NE(refused.at("message").get<std::string>().find("dirts (points) holds " +
    std::to_string(limits::kMaxDirtPoints + 1) + ", more than kMaxDirtPoints (" +
    std::to_string(limits::kMaxDirtPoints) + ")"), std::string::npos) << refused.at("message");

  // At the limit a cloud on the bowl, written at six decimals, is planned.
  const json first = sampleRequest(*toilet).at("dirts").at(0).at(0);
  char on_bowl[128];
  std::snprintf(on_bowl, sizeof(on_bowl), "[%.6f,%.6f,%.6f]", first.at(0).get<double>(), first.at(1).get<double>(),
    first.at(2).get<double>());
  // Exactly the permitted number of points, all of them the same one, so this also plans a cloud
  // without any extent; it still has to mark a face.
  const json planned = json::parse(callDirt(*node, requestWithPoints(*toilet, limits::kMaxDirtPoints, on_bowl)));
  EXPECT_EQ(planned.at("success"), true) << planned.dump().substr(0, 400);
  EXPECT_GT(planned.at("n_dirty_faces").get<int>(), 0);
}

// ---------------------------------------------------------------------------------------------
// solveDirtOnMesh: the node's members and arguments reach the solver
// ---------------------------------------------------------------------------------------------

using tarvic_ns::DirtCloudMeta;
using tarvic_ns::Tarvic;
using tarvic_test::makeRingMesh;
using tarvic_test::ringPatch;

// Runs solveDirtOnMesh on a small generated mesh, without the sample toilet or its config. The
// register starts as an empty object, so no solve policy applies until a test puts one in.
class SolveAdapterTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    node = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("map_dir", tmp.path().string())}));
    node->pnt_register = json::object();
  }

  // Fills in the arguments that stay the same and defaults the rest. It passes no place for a
  // refusal text, so a test that needs the reason calls the node itself.
  json solve(Tarvic & mesh, const std::vector<Tarvic::DirtCloud> & clouds, std::vector<DirtCloudMeta> & metas,
    const std::string & body_part = "bodyupper", const std::string & mesh_body_part = "",
    const std::string & viz_save_path = "", const json & roster_entry = json{{"tool_id", 3}})
  {
    return node->solveDirtOnMesh(mesh, "u1", "/tarvic_dirt", "open", body_part, roster_entry, clouds, viz_save_path,
      true, "ilp", metas, mesh_body_part);
  }

  // Declared before the node and therefore destroyed after it, so the directory is still there
  // while the node shuts down.
  tarvic_test::TempDir tmp;
  std::shared_ptr<TarvicNode> node;
};

TEST_F(SolveAdapterTest, ArgumentsAndMembersReachTheSolver)
{
  // The layout refuses the rim for open/bodyupper: the refusal names the query's state and part.
  node->pnt_register = {{"open", {{"bodyupper", {{"ilp_solve_policy",
    {{"stages", json::array({json::array({"layer_1", "layer_2"})})}, {"unlisted_groups", "error"}}}}}}}};
  std::vector<DirtCloudMeta> metas = {tarvic_test::dirtMeta(3)};
  Tarvic mesh = makeRingMesh();
  std::string refusal;
  EXPECT_TRUE(node->solveDirtOnMesh(mesh, "u1", "/tarvic_dirt", "open", "bodyupper", json{{"tool_id", 3}},
    {tarvic_test::bowlPatch(0.85, kPi, 20, 20)}, "", true, "ilp", metas, "", &refusal).is_null());
  EXPECT_EQ(refusal, "plan refused by ilp_solve_policy.unlisted_groups \"error\": the policy for "
    "[open][bodyupper] misses block_group(s): rim");

  // An enabled history writes "is_old_stain" into the details; the node's heavy threshold
  // decides what is heavy (11 x 11 cells of class 0 are heavy from 1 cm², not from 2 cm²).
  tarvic_ns::StainHistoryManager::Config config;
  config.filter_enabled = true;
  node->stain_history = std::make_unique<tarvic_ns::StainHistoryManager>(tmp.path(), config, node->get_logger());
  node->heavy_dirt_area_threshold = 2.0;
  metas = {tarvic_test::dirtMeta(0)};
  LogCapture logs;
  // Uses the state "closed", which the policy registered above for "open" does not cover, so the
  // solve goes through on the mesh that was just refused. Service, tool id, method and continuity
  // flag also differ from the first call, so a value fixed inside the adapter would show up in the
  // checks.
  const json result = node->solveDirtOnMesh(mesh, "u1", "/svc", "closed", "bodyupper", json{{"tool_id", 7}},
    {ringPatch(0.0, 11)}, "", false, "greedy", metas, "inner");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.at("tool_id"), 7);
  EXPECT_EQ(result.at("solve_method"), "greedy");
  EXPECT_EQ(result.at("prefer_continuous"), false);
  EXPECT_TRUE(result.at("filtered_dirt_list").contains("inner"));
  EXPECT_EQ(result.at("dirt_details").at(0).at("is_old_stain"), false);
  EXPECT_TRUE(logs.contains("[timing][dirt_solve] service=/svc target=closed/bodyupper ", kInfo));
  EXPECT_TRUE(logs.contains("all_heavy=false", kInfo));
}

TEST_F(SolveAdapterTest, ScenesAreSideProductsOfThePlan)
{
  // A single output is configured, so a plan with a scene path is expected to name exactly one
  // file.
  node->viz_config = json::parse(R"({"tarvic_dirt": {"default": {"enabled": {"default_value": true}},
    "outputs": [{"name": "min", "file_name_template": "min_{base_name}"}]}})");
  Tarvic mesh = makeRingMesh();
  std::vector<DirtCloudMeta> none;
  // The undisturbed plan, kept as the baseline: each later solve breaks the scene output in some
  // way and must still give the same n_traj_min.
  const json ok = solve(mesh, {ringPatch(0.0)}, none, "bodyupper", "", (tmp.path() / "viz" / "case").string());
  ASSERT_EQ(ok.at("viz_result_paths").size(), 1U);
  const std::string scene = ok.at("viz_result_paths")[0].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(scene));

  // A directory at the scene's name: the scene is not written, so it is not named.
  fs::remove(scene);
  fs::create_directory(scene);
  {
    LogCapture logs;
    const json result = solve(mesh, {ringPatch(0.0)}, none, "bodyupper", "", (tmp.path() / "viz" / "case").string());
    EXPECT_EQ(result.at("viz_result_paths"), json::array());
    EXPECT_EQ(logs.count("GLB export failed: cannot replace " + scene + ": ", kWarn), 1);
    // An empty text matches any message, so this asks for no error lines at all: a scene that
    // cannot be written is worth a warning only.
    EXPECT_EQ(logs.count("", kError), 0);
    EXPECT_EQ(result.at("n_traj_min"), ok.at("n_traj_min"));
  }

  // A file where the scene directory belongs, then a mistyped flag: the plan is kept.
  tarvic_test::writeTextFile(tmp.file("blocker"), "x");
  for (const std::string & viz_path : {tmp.file("blocker") + "/sub/case", (tmp.path() / "viz" / "case").string()}) {
    // The flag is spoiled on the second pass only. Were it done earlier, the first path would fail
    // for the flag and not for the regular file that stands where a directory is needed.
    if (viz_path.find("blocker") == std::string::npos) {
      node->viz_config["tarvic_dirt"]["default"]["enabled"]["default_value"] = "yes";
    }
    LogCapture logs;
    const json result = solve(mesh, {ringPatch(0.0)}, none, "bodyupper", "", viz_path);
    EXPECT_TRUE(logs.contains("Dirt scenes for '" + viz_path + "' not written: ", kWarn)) << viz_path;
    EXPECT_EQ(result.at("viz_result_paths"), json::array());
    EXPECT_EQ(result.at("n_traj_min"), ok.at("n_traj_min"));
  }
}


}  // namespace

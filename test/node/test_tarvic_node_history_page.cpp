/*
 * Checks the HTML pages that a stain history update writes, one per body part, by reading each
 * page back and parsing the JSON embedded in it. A test either sends an update through the service
 * and takes the page paths from the reply, or calls the renderer directly with hand-built dirt and
 * a fixed stamp that makes the file name predictable. The path then goes to dataBlockOf, and the
 * parsed scene is compared with the request, the reply and the node's own mesh. The fixture holds
 * the view directory and the node, and gtest builds a new one for each test.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/history_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_test::HistoryNode;
using tarvic_test::HistorySettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::historyDirt;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

// Registered while namespace-scope objects are initialised, so that gtest runs its SetUp before
// the first test. gtest takes ownership of the pointer, so nothing here may delete it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The text assigned to `SCENE` in a page file.
std::string dataBlockOf(const std::string & path)
{
  const std::string page = tarvic_test::readTextFile(path);
  // The block is taken to end at the first semicolon followed by a newline. A JSON dump escapes
  // newlines inside strings, so that pair cannot occur within a compact dump.
  const std::string open = "const SCENE = ";
  const std::size_t begin = page.find(open);
  const std::size_t end = page.find(";\n", begin);
  // A non-fatal check, since the ASSERT macros contain a bare return and cannot be used in a
  // function that returns a string.
  EXPECT_NE(begin, std::string::npos);
  return page.substr(begin + open.size(), end - begin - open.size());
}

// Rounds an expected value to float and back, as the scene's coordinates have been stored as
// floats: 0.1 becomes about 0.100000001490116, which would not equal the double 0.1.
double widened(double value)
{
  return static_cast<double>(static_cast<float>(value));
}

/// When TARVIC_PAGE_KEEP_DIR is set, copies a page there for the browser test.
void keepPageForBrowser(const std::string & path, const std::string & name)
{
  const char * keep = std::getenv("TARVIC_PAGE_KEEP_DIR");
  // An empty value counts as unset, so no copy is made for it.
  if (keep != nullptr && *keep != '\0') {
    fs::create_directories(keep);
    fs::copy_file(path, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  }
}

// The node is configured in the member initialiser, which is why settings() is static: no fixture
// member exists yet when it runs. A stain is confirmed from its third sighting here.
class HistoryPages : public ::testing::Test
{
protected:
  HistoryPages() : h_(settings(), true) {}

  static HistorySettings settings()
  {
    HistorySettings s;
    s.save_html = true;
    s.confirmed_match_count = 3;
    // Adds two mappings to the fixture's YAML, so the indentation matters: one to an asset that
    // has no mesh, and one whose body part name holds characters that cannot stay in a file name.
    s.extra_assets = "        nomesh: open/nowhere\n        \"body part/1\": open/bodyupper\n";
    return s;
  }

  // Returns the body part to page path object of the reply. A refused update has no such member,
  // so at() throws and the test fails there.
  json update(const json & list) { return h_.update(list, views_.path()).at("history_update_html"); }

  // Declared ahead of the node, so it is constructed first and destroyed last: the directory is
  // still there for as long as the node exists.
  TempDir views_;
  HistoryNode h_;
};

TEST_F(HistoryPages, DataBlockCarriesTheRunTheStoreAndTheMesh)
{
  // Stores two stains, at x = 0 and x = 0.2. The next update meets the first one 0.001 away,
  // misses the second and adds one at x = -0.2, so the page must show two current dirts and three
  // stored records.
  update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1}), historyDirt(3, {0.2, 0.0, -0.1})})}}}});
  const json pages = update({{"bodyinside", {{"3", json::array({historyDirt(3, {0.001, 0.0, -0.1}),
    historyDirt(3, {-0.2, 0.0, -0.1})})}}}, {"nomesh", json::object()}});
  ASSERT_EQ(pages.size(), 2u);
  // Kept as a named string because the match results below hold iterators into it.
  const std::string path = pages.at("bodyinside");
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(path, stamp, std::regex(".*/history_update_bodyinside_(\\d{8}_\\d{6}_\\d{3})\\.html")));
  keepPageForBrowser(path, "node_update.html");

  const std::string block = dataBlockOf(path);
  const json scene = json::parse(block);
  // Written as the compact dump of the same value, mesh included.
  EXPECT_EQ(block, scene.dump());
  EXPECT_EQ(scene.at("meta"), json({{"asset", "open/bodyinside"}, {"body_part", "bodyinside"},
    {"confirmed_match_count", 3}, {"timestamp", stamp[1].str()}, {"uuid", h_.toilet.uuid()}}));
  EXPECT_EQ(scene.at("colors"), json({{"current_new", "rgba(0,0,255,1.000)"},
    {"current_matched_normal", "rgba(0,200,0,1.000)"}, {"current_matched_confirmed", "rgba(160,0,255,1.000)"},
    {"history_normal", "rgba(255,215,0,1.000)"}, {"history_confirmed", "rgba(255,0,0,1.000)"},
    {"matched_edges_normal", "rgba(255,128,0,1.000)"}, {"matched_edges_confirmed", "rgba(255,0,80,1.000)"}}));

  const json & current = scene.at("current_instances");
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].at("id"), "cur_0");
  EXPECT_EQ(current[0].at("layer"), "normal");
  // The first dirt's stain has now been seen twice, one short of the three that confirm it, so its
  // layer is still normal.
  EXPECT_EQ(current[0].at("match_count"), 2);
  EXPECT_GT(current[0].at("match_dist_m").get<double>(), 0.0);
  EXPECT_EQ(current[0].at("bbox_3d_min"), json({widened(0.001 - 0.01), widened(-0.01), widened(-0.1 - 0.01)}));
  EXPECT_EQ(current[0].at("bbox_2d"), json({10.0, 20.0, 30.0, 40.0}));
  EXPECT_EQ(current[0].at("cls_id"), 3);
  EXPECT_EQ(current[1].at("id"), "cur_1");
  EXPECT_EQ(current[1].at("layer"), "new");
  EXPECT_EQ(current[1].at("match_dist_m"), -1.0);
  // Looks at the text as well, because the JSON comparison above treats the integer -1 and -1.0 as
  // equal.
  EXPECT_NE(block.find("\"match_dist_m\":-1.0"), std::string::npos);

  const json & history = scene.at("history_instances");
  ASSERT_EQ(history.size(), 3u);
  // Looks records up by stain id, so the checks do not depend on the order in which the page lists
  // them.
  std::map<std::string, json> by_id;
  for (const json & record : history) {
    by_id[record.at("stain_id")] = record;
    EXPECT_EQ(record.at("id"), "hist_" + record.at("stain_id").get<std::string>());
  }
  const json & matched = by_id.at(current[0].at("stain_id"));
  EXPECT_TRUE(matched.at("matched").get<bool>());
  EXPECT_FALSE(matched.at("newly_added").get<bool>());
  const json & created = by_id.at(current[1].at("stain_id"));
  EXPECT_FALSE(created.at("matched").get<bool>());
  EXPECT_TRUE(created.at("newly_added").get<bool>());

  // Resolves the mesh through the node's own lookup, so the page is compared with the geometry the
  // node really uses. One vertex and the last face are compared in full, and the sizes cover the
  // rest.
  tarvic_ns::TarvicNode::DirtRequestParams query;
  query.uuid = h_.toilet.uuid();
  query.toilet_state = "open";
  query.body_part = "bodyinside";
  const tarvic_ns::Tarvic * mesh = h_.node->resolveMeshForDirtQuery(query).mesh;
  ASSERT_NE(mesh, nullptr);
  const json & vertices = scene.at("mesh").at("vertices");
  const json & faces = scene.at("mesh").at("faces");
  ASSERT_EQ(vertices.size(), mesh->vertices.size());
  ASSERT_EQ(faces.size(), mesh->faces.size());
  EXPECT_EQ(vertices[5], json({widened(mesh->vertices[5].x()), widened(mesh->vertices[5].y()),
    widened(mesh->vertices[5].z())}));
  EXPECT_EQ(faces.back(), json({mesh->faces.back()[0], mesh->faces.back()[1], mesh->faces.back()[2]}));

  // No mesh for the asset: the page is written without one.
  const json empty_mesh = json::parse(dataBlockOf(pages.at("nomesh"))).at("mesh");
  EXPECT_EQ(empty_mesh, json({{"faces", json::array()}, {"vertices", json::array()}}));
}

TEST_F(HistoryPages, DirectCallSkipsBoxlessPositionsAndKeepsNamesAsText)
{
  // Three dirts differ in one respect each: a plain one with a box, one without a box, and one
  // that claims a match with an unknown status and a NaN distance.
  DirtCloudMeta boxed;
  boxed.class_id = 2;
  boxed.has_bbox_3d = true;
  boxed.bbox_3d_min = {0.1F, 0.1F, 0.1F};
  boxed.bbox_3d_max = {0.2F, 0.2F, 0.2F};
  DirtCloudMeta boxless = boxed;
  boxless.has_bbox_3d = false;
  DirtCloudMeta odd = boxed;
  odd.history_matched = true;
  odd.history_status = "candidate";
  odd.stain_id = "abc";
  odd.history_match_distance_m = std::numeric_limits<float>::quiet_NaN();
  const std::string markup = "<img src=x onerror=alert(1)>";
  h_.node->body_part_assets[markup] = "open/bodyinside";

  LogCapture logs;
  const json pages = h_.node->renderDirectStainHistoryUpdateVizHtml(h_.toilet.uuid(),
    {{"bodyupper", {boxed, boxless, odd}}, {markup, {}}, {"unmapped", {boxed}}, {"body part/1", {}}},
    views_.path() / "new" / "dir", "20260101_120000_000");
  // Three of the four body parts get a page. The one without an asset mapping is left out, and
  // here without a log line.
  EXPECT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages.contains("unmapped"));
  EXPECT_EQ(pages.at("body part/1"), (views_.path() / "new/dir/history_update_body_part_1_20260101_120000_000.html").string());
  EXPECT_EQ(logs.count("unmapped"), 0);
  EXPECT_EQ(logs.count("[VIZ-HTML] saved body_part=bodyupper path=" + pages.at("bodyupper").get<std::string>(), kInfo), 1);

  const json current = json::parse(dataBlockOf(pages.at("bodyupper"))).at("current_instances");
  // The dirt without a box is dropped, but ids keep the position in the input list: the third dirt
  // is cur_2, not cur_1. Its unknown status falls back to the new layer, and its NaN distance is
  // written as -1.0.
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].at("id"), "cur_0");
  EXPECT_EQ(current[1].at("id"), "cur_2");
  EXPECT_EQ(current[1].at("layer"), "new");
  EXPECT_EQ(current[1].at("match_dist_m"), -1.0);

  const std::string page = tarvic_test::readTextFile(pages.at(markup));
  // Searches the whole page, data block included. The name must therefore be escaped in the script
  // too, in a form that still parses back to the same text, as the last check of this test shows.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<title>Stain History &lt;img src=x onerror=alert(1)&gt; 20260101_120000_000</title>"),
    std::string::npos);
  EXPECT_EQ(json::parse(dataBlockOf(pages.at(markup))).at("meta").at("body_part"), markup);
}

TEST_F(HistoryPages, BodyPartsWhoseNamesGiveOneTokenGetTheirOwnPages)
{
  // Both names reduce to the token a_b. A space sorts before a slash, so "a b" keeps the plain
  // file name and "a/b" gets eight hex digits added; without them both pages would share one path.
  h_.node->body_part_assets["a b"] = "open/bodyinside";
  h_.node->body_part_assets["a/b"] = "open/bodyinside";
  const json pages = update({{"a b", {{"3", json::array({historyDirt(3, {0.0, 0.0, -0.1})})}}},
    {"a/b", {{"3", json::array({historyDirt(3, {0.2, 0.0, -0.1})})}}}});
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_NE(pages.at("a b"), pages.at("a/b"));
  EXPECT_TRUE(std::regex_match(pages.at("a b").get<std::string>(),
    std::regex(".*/history_update_a_b_\\d{8}_\\d{6}_\\d{3}\\.html")));
  EXPECT_TRUE(std::regex_match(pages.at("a/b").get<std::string>(),
    std::regex(".*/history_update_a_b_[0-9a-f]{8}_\\d{8}_\\d{6}_\\d{3}\\.html")));
  for (const char * name : {"a b", "a/b"}) {
    EXPECT_EQ(json::parse(dataBlockOf(pages.at(name))).at("meta").at("body_part"), name);
  }
}

TEST_F(HistoryPages, DirectoryThatCannotBeMadeLeavesNoPage)
{
  // A regular file stands where the parent directory should be, so nothing can be created below
  // it. Each of the two body parts logs its own warning, and the result is an empty object instead
  // of an exception.
  const fs::path blocked = views_.path() / "file";
  tarvic_test::writeTextFile(blocked.string(), "x");
  LogCapture logs;
  const json pages = h_.node->renderDirectStainHistoryUpdateVizHtml(h_.toilet.uuid(),
    {{"bodyinside", {}}, {"bodyupper", {}}}, blocked / "sub", "20260101_120000_000");
  EXPECT_EQ(pages, json::object());
  EXPECT_EQ(logs.count("[VIZ-HTML] cannot open output path: " + (blocked / "sub").string() + "/history_update_", kWarn), 2);
}

// Adds a parameter to the HistoryPages fixture, so each kind of occupant runs against a new node
// and directory.
class OccupiedPageName : public HistoryPages, public ::testing::WithParamInterface<tarvic_test::Occupant> {};

TEST_P(OccupiedPageName, IsReplacedNotWaitedOnOrWrittenThrough)
{
  const fs::path victim = views_.path() / "victim.txt";
  tarvic_test::writeVictim(victim);
  const fs::path dir = views_.path() / "pages";
  fs::create_directories(dir);
  // Must equal the name the renderer builds from the body part and the fixed stamp; otherwise the
  // occupant would sit beside the page and the test would prove nothing.
  const fs::path page = dir / "history_update_bodyinside_20260101_120000_000.html";
  tarvic_test::occupy(page, GetParam(), victim);
  json pages;
  EXPECT_TRUE(tarvic_test::returnsByItself([&] {
      pages = h_.node->renderDirectStainHistoryUpdateVizHtml(h_.toilet.uuid(), {{"bodyinside", {}}}, dir,
        "20260101_120000_000");
    }, dir));
  EXPECT_EQ(pages, json({{"bodyinside", page.string()}}));
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
  ASSERT_TRUE(tarvic_test::isPlainFile(page));
  EXPECT_EQ(json::parse(dataBlockOf(page.string())).at("meta").at("body_part"), "bodyinside");
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedPageName, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

}  // namespace

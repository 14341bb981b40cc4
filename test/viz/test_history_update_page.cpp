/*
 * Checks the generated HTML page and its mesh JSON as plain strings, then writes three sample
 * pages for a browser to open. The string tests cut the title and the data block out of the page
 * and compare them, or parse the block back into JSON. For the sample pages, small builders supply
 * colours, metadata and instances, the test assembles them into a scene, and writePage dumps that
 * scene into a file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "tarvic/viz/history_update_page.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::appendHistoryPageMeshJson;
using tarvic_ns::historyUpdatePageText;
using tarvic_test::TempDir;

/// The text assigned to `SCENE` in a page.
std::string dataBlockOf(const std::string & page)
{
  // The block runs to the first semicolon followed by a newline. Compact JSON holds no raw
  // newline, since strings escape it, so that pair cannot occur inside the data.
  const std::string open = "const SCENE = ";
  const std::size_t begin = page.find(open);
  const std::size_t end = page.find(";\n", begin);
  EXPECT_NE(begin, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  return page.substr(begin + open.size(), end - begin - open.size());
}

std::string titleOf(const std::string & page)
{
  const std::size_t begin = page.find("<title>") + 7;
  return page.substr(begin, page.find("</title>") - begin);
}

TEST(HistoryUpdatePage, IsOneDocumentAroundTheTitleAndTheDataBlock)
{
  const std::string scene = R"({"a":[1.5,"x"]})";
  const std::string page = historyUpdatePageText("bodyinside", "20260101_120000_000", scene);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  EXPECT_EQ(titleOf(page), "Stain History bodyinside 20260101_120000_000");
  EXPECT_EQ(dataBlockOf(page), scene);
  // The first and last matches coincide, so there is no second script element.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  for (const char * id : {"sidebar-header", "hdr-bp", "hdr-ts", "layer-panel", "instance-list", "info-panel", "views",
         "cv-top", "cv-front", "cv-side", "lyr-all-cur", "lyr-new", "lyr-mnorm", "lyr-mconf", "lyr-all-hist", "lyr-hnorm",
         "lyr-hconf", "lyr-all-edge", "lyr-enorm", "lyr-econf", "lyr-mesh"}) {
    EXPECT_NE(page.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
  }
}

TEST(HistoryUpdatePage, MarkupInTheDataCannotLeaveItsPlace)
{
  // Copied raw, the first string would end the script element early: an HTML parser looks for the
  // closing tag before any JavaScript is read, even inside a string literal.
  const json scene = {{"meta", {{"body_part", "</script><img src=x onerror=alert(1)>"}}},
    {"history_instances", {{{"stain_id", "<!--<script>"}}}}};
  const std::string page = historyUpdatePageText("<b>\"a&b\"</b>", "1", scene.dump());
  EXPECT_EQ(titleOf(page), "Stain History &lt;b&gt;&quot;a&amp;b&quot;&lt;/b&gt; 1");
  const std::string block = dataBlockOf(page);
  // No raw '<' may remain, yet the parse below must return the original strings, so the page has
  // to carry that character as a JSON escape.
  EXPECT_EQ(block.find('<'), std::string::npos);
  EXPECT_EQ(json::parse(block), scene);  // the same JSON value
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  // Invalid UTF-8 in a name becomes U+FFFD in the title.
  EXPECT_EQ(titleOf(historyUpdatePageText("a\xff", "1", "{}")), "Stain History a\xEF\xBF\xBD 1");
}

TEST(HistoryUpdatePageMesh, WritesWhatTheJsonTreeWouldDump)
{
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
  // These values cover number forms that are easy to print differently: small and large exponents,
  // negative zero, and whole numbers, which need a trailing ".0".
  std::vector<Eigen::Vector3d> vertices = {{0.1, 1.0, -2.0}, {1e-7, 123456789.0, -0.0}, {0.5, 3.0e20, 1e-30}};
  for (int i = 0; i < 300; ++i) {
    vertices.emplace_back(coordinate(rng), coordinate(rng), std::round(coordinate(rng)));
  }
  std::vector<Eigen::Vector3i> faces;
  // The 303 vertices give 301 overlapping triangles, the last being (300, 301, 302).
  for (int i = 0; i + 2 < static_cast<int>(vertices.size()); ++i) {
    faces.emplace_back(i, i + 1, i + 2);
  }
  json tree = {{"faces", json::array()}, {"vertices", json::array()}};
  for (const auto & f : faces) {
    tree["faces"].push_back({f[0], f[1], f[2]});
  }
  for (const auto & v : vertices) {
    // Coordinates pass through float because the expected text has single precision: 0.1 widened
    // back to double prints as 0.10000000149011612. Without the casts the tree would print 0.1 and
    // the comparison would fail.
    tree["vertices"].push_back({static_cast<double>(static_cast<float>(v[0])), static_cast<double>(static_cast<float>(v[1])),
      static_cast<double>(static_cast<float>(v[2]))});
  }
  // The leading character shows that text already in the string is kept and the mesh is appended
  // after it.
  std::string text = "x";
  appendHistoryPageMeshJson(text, vertices, faces);
  // nlohmann::json sorts object keys, so the tree dumps "faces" before "vertices" whatever the
  // insertion order, and the writer has to use the same order.
  EXPECT_EQ(text, "x" + tree.dump());
  EXPECT_NE(text.find("[0.10000000149011612,1.0,-2.0]"), std::string::npos);

  std::string empty;
  appendHistoryPageMeshJson(empty, {}, {});
  EXPECT_EQ(empty, R"({"faces":[],"vertices":[]})");
}

// --- pages for the browser test -----------------------------------------------------------------
// Each page is written here and, when TARVIC_PAGE_KEEP_DIR is set, copied there under a fixed
// name; test/browser/check_pages.js then opens them in Chromium and knows what each one holds.

json defaultColors()
{
  return {{"current_new", "rgba(0,0,255,1.000)"}, {"current_matched_normal", "rgba(0,200,0,1.000)"},
    {"current_matched_confirmed", "rgba(160,0,255,1.000)"}, {"history_normal", "rgba(255,215,0,1.000)"},
    {"history_confirmed", "rgba(255,0,0,1.000)"}, {"matched_edges_normal", "rgba(255,128,0,1.000)"},
    {"matched_edges_confirmed", "rgba(255,0,80,0.502)"}};
}

json currentInstance(int position, const std::string & layer, int cls, const json & min, const json & max,
  const std::string & stain_id, int match_count, double distance, const std::string & reason)
{
  // The 2D box and the centre are fixed samples; the centre does not follow the min and max passed
  // in.
  return {{"id", "cur_" + std::to_string(position)}, {"layer", layer}, {"cls_id", cls}, {"bbox_2d", {10.25, 20.0, 30.5, 40.75}},
    {"center_3d", {0.1, 0.2, 0.3}}, {"bbox_3d_min", min}, {"bbox_3d_max", max}, {"stain_id", stain_id},
    {"match_count", match_count}, {"match_dist_m", distance}, {"no_match_reason", reason}};
}

json historyInstance(const std::string & stain_id, const std::string & status, int match_count, bool matched,
  const json & min, const json & max)
{
  return {{"id", "hist_" + stain_id}, {"stain_id", stain_id}, {"status", status}, {"match_count", match_count},
    {"matched", matched}, {"newly_added", false}, {"center_3d", {0.0, 0.0, 0.0}}, {"bbox_3d_min", min},
    {"bbox_3d_max", max}};
}

json meta(const std::string & body_part)
{
  return {{"asset", "open/bodyinside"}, {"body_part", body_part}, {"confirmed_match_count", 6},
    {"timestamp", "20260101_120000_000"}, {"uuid", "toilet_t1"}};
}

void writePage(const TempDir & dir, const std::string & name, const std::string & body_part, const json & scene)
{
  const std::string path = dir.file(name);
  tarvic_test::writeTextFile(path, historyUpdatePageText(body_part, "20260101_120000_000", scene.dump()));
  const char * keep = std::getenv("TARVIC_PAGE_KEEP_DIR");
  // A variable set to an empty string counts as unset, so no directory is created from an empty
  // path.
  if (keep != nullptr && *keep != '\0') {
    fs::create_directories(keep);
    // Without the overwrite option, copy_file reports an error when a page from an earlier run is
    // still there.
    fs::copy_file(path, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  }
}

TEST(HistoryUpdatePageFiles, WritesThePagesTheBrowserChecks)
{
  TempDir dir;
  // One of each kind of instance, apart from one another; one mesh triangle in a corner.
  json scene = {{"colors", defaultColors()}, {"meta", meta("bodyinside")},
    {"mesh", {{"vertices", {{-1.0, -1.0, -1.0}, {-0.4, -1.0, -1.0}, {-1.0, -0.4, -1.0}}}, {"faces", {{0, 1, 2}}}}}};
  // Stain ids tie the two lists together: cur_3 and cur_5 each have a history entry with the same
  // stain_id and match count, while cur_0 has an empty id and "cand" has no current partner.
  scene["current_instances"] = {
    currentInstance(0, "new", 2, {0.2, 0.2, 0.2}, {0.4, 0.4, 0.4}, "", 0, -1.0, "NO_HIST"),
    currentInstance(3, "normal", 2, {0.5, -0.4, 0.0}, {0.7, -0.2, 0.2}, "aaaabbbbccccdddd1234", 4, 0.0123, ""),
    currentInstance(5, "confirmed", 7, {-0.3, 0.5, 0.5}, {-0.1, 0.7, 0.7}, "c0nf1rmed", 7, 0.0, "")};
  scene["history_instances"] = {
    historyInstance("aaaabbbbccccdddd1234", "normal", 4, true, {0.8, 0.6, -0.6}, {1.0, 0.8, -0.4}),
    historyInstance("c0nf1rmed", "confirmed", 7, true, {-0.8, 0.2, 0.6}, {-0.6, 0.4, 0.8}),
    historyInstance("cand", "candidate", 1, false, {1.5, 1.5, 1.5}, {1.6, 1.6, 1.6})};
  writePage(dir, "scene.html", "bodyinside", scene);

  // Empty lists are written as arrays rather than left out, so the page still finds each key it
  // finds in the full scene.
  writePage(dir, "empty.html", "bodyupper", {{"colors", defaultColors()}, {"meta", meta("bodyupper")},
    {"current_instances", json::array()}, {"history_instances", json::array()},
    {"mesh", {{"vertices", json::array()}, {"faces", json::array()}}}});

  // The image source cannot load, so if this string were ever inserted as HTML its error handler
  // would run and leave a flag on window. It is used as body part, stain id and no-match reason,
  // covering both the title and the data.
  const std::string markup = "<img src=x onerror=\"window.__pwned=1\">";
  json hostile = {{"colors", defaultColors()}, {"meta", meta(markup)},
    {"current_instances", {currentInstance(0, "new", 1, {0.0, 0.0, 0.0}, {0.1, 0.1, 0.1}, markup, 1, -1.0, markup)}},
    {"history_instances", {historyInstance(markup, "normal", 1, false, {0.2, 0.2, 0.2}, {0.3, 0.3, 0.3}),
      historyInstance("<!--<script>", "confirmed", 6, false, {0.4, 0.4, 0.4}, {0.5, 0.5, 0.5})}},
    {"mesh", {{"vertices", json::array()}, {"faces", json::array()}}}};
  writePage(dir, "markup.html", markup, hostile);
  EXPECT_TRUE(fs::is_regular_file(dir.file("markup.html")));
}

}  // namespace

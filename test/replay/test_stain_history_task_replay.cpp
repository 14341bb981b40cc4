// Replay settings, the worker's construction and the task directory scan.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/replay_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::StainHistoryTaskReplay;
using tarvic_test::LogCapture;
using tarvic_test::ReplayWorkspace;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// The variable exists only so that registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment and deletes it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// A worker that is not ready: the parsers depend on their argument alone.
const StainHistoryTaskReplay & parser()
{
  // Built on first use and shared by the settings tests. The empty paths make construction stop
  // early, but the parsing methods remain usable.
  static const StainHistoryTaskReplay worker("", "", "", 30, 3000, rclcpp::get_logger("test_replay_parser"));
  return worker;
}

/// The message of what `parse` throws, or "" when it does not.
std::string errorOf(const std::function<void()> & parse)
{
  try {
    parse();
  } catch (const std::exception & e) {
    // Anything not derived from std::exception escapes and fails the test. A parse that succeeds
    // returns "", which can never equal the non-empty messages in the tables.
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

TEST(ReplaySettings, HistorySettingsOfADocument)
{
  const auto parse = [](const char * text) { return parser().parseStainHistoryConfig(json::parse(text)); };
  // A document without the block is valid and yields the defaults, unlike a block that is present
  // but null, which throws further down.
  const auto defaults = parse("{}");
  EXPECT_FALSE(defaults.filter_enabled);
  EXPECT_EQ(defaults.match_mode, 2);
  EXPECT_EQ(defaults.history_dir, "stain_history");
  EXPECT_TRUE(defaults.mesh_body_part_alias.empty());

  // Mode names are matched exactly, without trimming or case folding. Text that is not recognised
  // falls back silently to the default, 2.
  EXPECT_EQ(parse(R"({"stain_history": {"match_mode": "3D_ONLY"}})").match_mode, 2);
  EXPECT_EQ(parse(R"({"stain_history": {"match_mode": " 3d_only"}})").match_mode, 2);
  EXPECT_EQ(parse(R"({"stain_history": {"match_mode": "3d_only"}})").match_mode, 0);
  EXPECT_EQ(parse(R"({"stain_history": {"match_mode": "contour_only"}})").match_mode, 1);
  // The two counts are raised to at least 1, while a negative expire_days or match_radius_m is
  // kept as written.
  const auto clamped = parse(R"({"stain_history": {"elongated_min_foreground_pixels": 0, "confirmed_match_count": -3,
    "expire_days": -1, "match_radius_m": -0.1}})");
  EXPECT_EQ(clamped.elongated_min_foreground_pixels, 1);
  EXPECT_EQ(clamped.confirmed_match_count, 1);
  EXPECT_EQ(clamped.expire_days, -1);
  EXPECT_FLOAT_EQ(clamped.match_radius_m, -0.1F);
  // Numbers are converted, not validated: 2.9 is cut to 2, and true counts as 1 for integer and
  // float settings alike.
  EXPECT_EQ(parse(R"({"stain_history": {"elongated_min_foreground_pixels": 2.9}})").elongated_min_foreground_pixels, 2);
  EXPECT_EQ(parse(R"({"stain_history": {"elongated_min_foreground_pixels": true}})").elongated_min_foreground_pixels, 1);
  EXPECT_FLOAT_EQ(parse(R"({"stain_history": {"match_radius_m": true}})").match_radius_m, 1.0F);
  // Only JSON integers are kept: "2" and 3.0 are dropped, the repeated 1 collapses in the set, and
  // -4 stays although it is negative.
  EXPECT_EQ(parse(R"({"stain_history": {"ignore_class_ids": [1, "2", 3.0, 1, -4]}})").ignore_class_ids,
    (std::set<int32_t>{-4, 1}));
  EXPECT_TRUE(parse(R"({"stain_history": {"ignore_class_ids": 5}})").ignore_class_ids.empty());
  // The default directory stands in for an absent key, not for an empty value. A storage entry
  // that is not an object is ignored as if it were absent.
  EXPECT_EQ(parse(R"({"stain_history": {"storage": {"history_dir": ""}}})").history_dir, "");
  EXPECT_EQ(parse(R"({"stain_history": {"storage": "elsewhere"}})").history_dir, "stain_history");

  struct Row { const char * document; const char * error; };
  // Whole messages are compared, so the rows depend on the wording of the JSON library. Null and
  // array fail where an object is needed; text in a number field is refused, even when it reads as
  // a number.
  const Row rows[] = {
    {R"({"stain_history": null})", "[json.exception.type_error.306] cannot use value() with null"},
    {R"([1])", "[json.exception.type_error.306] cannot use value() with array"},
    {R"({"stain_history": {"elongated_min_foreground_pixels": "20"}})",
     "[json.exception.type_error.302] type must be number, but is string"},
    {R"({"stain_history": {"storage": {"history_dir": 7}}})",
     "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const Row & row : rows) {
    EXPECT_EQ(errorOf([&row]() { parser().parseStainHistoryConfig(json::parse(row.document)); }), row.error)
      << row.document;
  }
}

TEST(ReplaySettings, ReplaySettingsAndCameraOfTheBlock)
{
  const auto parse = [](const char * text) { return parser().parseReplayConfig(json::parse(text)); };
  const auto defaults = parse("{}");
  EXPECT_TRUE(defaults.save_old_stain_image);
  EXPECT_EQ(defaults.old_stain_image_min_count, 3);
  EXPECT_EQ(defaults.scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_EQ(defaults.loop_dirs, (std::set<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(defaults.camera_intrinsics.frame_id, "arm_camera_tool_link");
  EXPECT_EQ(defaults.camera_intrinsics.fx, 0.0);
  // With no intrinsics given, the matrix is assembled from zero focal lengths and centres, which
  // leaves only its constant last element at 1.
  EXPECT_EQ(defaults.camera_intrinsics.k, (std::array<double, 9>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(defaults.camera_intrinsics.p, (std::array<double, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(defaults.camera_intrinsics.status, 1);

  // Truncation and clamping work as for the history counts, but the lower limit here is 0: -5
  // becomes 0 and 2.9 becomes 2.
  EXPECT_EQ(parse(R"({"offline_replay": {"old_stain_image_min_count": -5}})").old_stain_image_min_count, 0);
  EXPECT_EQ(parse(R"({"offline_replay": {"old_stain_image_min_count": 2.9}})").old_stain_image_min_count, 2);
  // The configured scan root is kept literally, with its spaces or empty.
  EXPECT_EQ(parse(R"({"offline_replay": {"scan_root": " /data/x "}})").scan_root, " /data/x ");
  EXPECT_EQ(parse(R"({"offline_replay": {"scan_root": ""}})").scan_root, "");

  struct LoopRow { const char * loop_dirs; std::set<std::string> expected; };
  // In the first row " 2 " is trimmed, the integer 3 becomes text and is stored once, and "a"
  // stays, while blank texts, 1.5 and true are dropped. When nothing usable remains, or the value
  // is not a list, the defaults return; "0,1" is not split.
  const LoopRow loops[] = {
    {R"([" 2 ", 3, 3, "a", "", "   ", 1.5, true])", {"2", "3", "a"}},
    {"[]", {"0", "1", "2", "3", "4"}},
    {"[1.5, null]", {"0", "1", "2", "3", "4"}},
    {R"("0,1")", {"0", "1", "2", "3", "4"}},
    {"[-1]", {"-1"}},
    {R"(["1", 1])", {"1"}},
  };
  for (const LoopRow & row : loops) {
    const json block = {{"offline_replay", {{"loop_dirs", json::parse(row.loop_dirs)}}}};
    EXPECT_EQ(parser().parseReplayConfig(block).loop_dirs, row.expected) << row.loop_dirs;
  }

  const auto camera = [](const char * text) { return parser().parseCameraModel(json::parse(text)); };
  // A value that is not an object gives a blank model with status 0 and no frame name, whereas an
  // absent camera block gets the default frame name and status 1.
  const auto not_an_object = camera("[1, 2]");
  EXPECT_EQ(not_an_object.frame_id, "");
  EXPECT_EQ(not_an_object.status, 0);
  // A "k" of 8 numbers is too short and is replaced by one built from fx, fy, cx and cy: 500, 0,
  // 300, 0, 510, 200, 0, 0, 1. The "p" has its full 12 entries and is taken over.
  const auto built = camera(R"({"fx": 500, "fy": 510, "cx": 300, "cy": 200, "k": [1, 2, 3, 4, 5, 6, 7, 8],
    "p": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "width": 640, "frame_id": ""})");
  EXPECT_EQ(built.k, (std::array<double, 9>{500, 0, 300, 0, 510, 200, 0, 0, 1}));
  EXPECT_EQ(built.p[11], 12.0);
  EXPECT_EQ(built.width, 640U);
  EXPECT_EQ(built.frame_id, "");
  // A complete "k" is stored as given but is not copied back into the scalar fields, so fx stays 0
  // while k[0] is 600.
  const auto k_only = camera(R"({"k": [600, 0, 320, 0, 600, 240, 0, 0, 1]})");
  EXPECT_EQ(k_only.fx, 0.0);
  EXPECT_EQ(k_only.k[0], 600.0);

  struct ErrorRow { const char * block; const char * error; };
  // Types are stricter here than for the history numbers: 1 is not accepted as a boolean, nor true
  // as a focal length. One text element is enough to refuse the whole "k".
  const ErrorRow errors[] = {
    {R"({"offline_replay": null})", "[json.exception.type_error.306] cannot use value() with null"},
    {R"({"offline_replay": {"save_old_stain_image": 1}})",
     "[json.exception.type_error.302] type must be boolean, but is number"},
    {R"({"offline_replay": {"camera_intrinsics": {"fx": true}}})",
     "[json.exception.type_error.302] type must be number, but is boolean"},
    {R"({"offline_replay": {"camera_intrinsics": {"k": [1, 2, 3, 4, "5", 6, 7, 8, 9]}}})",
     "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const ErrorRow & row : errors) {
    EXPECT_EQ(errorOf([&row]() { parser().parseReplayConfig(json::parse(row.block)); }), row.error) << row.block;
  }
}

// ---------------------------------------------------------------------------------------------
// Worker construction
// ---------------------------------------------------------------------------------------------

TEST(ReplayWorker, ConfigurationFilesDecideReadinessWithOneLine)
{
  struct Row
  {
    const char * name;
    std::function<void(ReplayWorkspace &)> prepare;
    bool ready;
    std::string line;
  };
  // Construction stops at the first failure, so each row names a single cause. The "history
  // disabled" document has no camera either, yet only the filter is reported, which shows that the
  // filter is checked before the camera.
  const std::vector<Row> rows = {
    {"complete", [](ReplayWorkspace &) {}, true, "StainHistoryTaskReplay ready: scan_root="},
    {"history disabled",
     [](ReplayWorkspace & w) { w.writeHistoryConfig("stain_history: {filter_enabled: false}\n"); }, false,
     "Failed to initialize task replay: stain_history.filter_enabled=false"},
    {"no history block", [](ReplayWorkspace & w) { w.writeHistoryConfig("bbox_nms: {}\n"); }, false,
     "Failed to initialize task replay: stain_history.filter_enabled=false"},
    {"no camera",
     [](ReplayWorkspace & w) { w.writeHistoryConfig("stain_history: {filter_enabled: true}\n"); }, false,
     "Failed to initialize task replay: offline_replay.camera_intrinsics is invalid"},
    {"document is a list", [](ReplayWorkspace & w) { w.writeHistoryConfig("- 1\n"); }, false,
     "Failed to initialize task replay: [json.exception.type_error.306] cannot use value() with array"},
    {"missing history file", [](ReplayWorkspace & w) { fs::remove(w.historyConfig()); }, false,
     "Failed to initialize task replay: stain_history_config is required and must exist: "},
    {"outlier enabled as text",
     [](ReplayWorkspace & w) {
       // The quotes make the YAML value a text, and it must not be taken for the boolean true.
       tarvic_test::writeTextFile(w.spotConfig().string(), "dirt_yolo_outlier_filter: {enabled: \"true\"}\n");
     }, false,
     "Failed to initialize task replay: [json.exception.type_error.302] type must be boolean, but is string"},
  };
  for (const Row & row : rows) {
    // Each row gets its own workspace because prepare() changes or removes files. Capturing starts
    // after that and before the worker is built, so the constructor's lines are the ones counted.
    ReplayWorkspace workspace;
    row.prepare(workspace);
    LogCapture logs;
    const auto worker = workspace.makeWorker();
    EXPECT_EQ(worker->ready, row.ready) << row.name;
    EXPECT_EQ(logs.count(row.line, row.ready ? kInfo : kError), 1) << row.name;
    // The sum over both outcomes must be 1, so a worker can report neither success and failure
    // together nor the same outcome twice.
    EXPECT_EQ(logs.count("Failed to initialize task replay", kError) + logs.count("StainHistoryTaskReplay ready", kInfo),
      1) << row.name;
  }
}

TEST(ReplayWorker, EmptySpotPathFailsBeforeAnyFileIsRead)
{
  LogCapture logs;
  // Both paths are unusable, but only spot_config may be reported: it is checked first and ends
  // the construction, leaving the history manager unset.
  const StainHistoryTaskReplay worker("", "/nonexistent/history.yaml", "", 30, 3000, rclcpp::get_logger("t"));
  EXPECT_FALSE(worker.ready);
  EXPECT_EQ(logs.count("Failed to initialize task replay: spot_config is required and must exist: ", kError), 1);
  EXPECT_EQ(logs.count("stain_history_config"), 0);
  EXPECT_FALSE(worker.history_manager);
}

TEST(ReplayWorker, StoreDirectoryIsMadeBeforeTheCameraCheck)
{
  ReplayWorkspace workspace;
  // This configuration has no camera, so the worker ends up not ready, yet the store directory
  // already exists by then. A failed construction can thus leave a directory behind.
  workspace.writeHistoryConfig("stain_history:\n  filter_enabled: true\n  offline_replay: {scan_root: \"" +
    workspace.scanRoot().string() + "\"}\n");
  const auto worker = workspace.makeWorker();
  EXPECT_FALSE(worker->ready);
  EXPECT_TRUE(fs::is_directory(workspace.scanRoot() / "stain_history"));
}

TEST(ReplayWorker, UncreatableHistoryDirectoryDisablesTheStore)
{
  ReplayWorkspace workspace;
  // A regular file in place of the scan root makes it impossible to create a directory below it.
  // The constructor does not throw; it logs the disabled store and stays not ready.
  tarvic_test::writeTextFile(workspace.scanRoot().string(), "a file where the scan root should be");
  LogCapture logs;
  const auto worker = workspace.makeWorker();
  EXPECT_FALSE(worker->ready);
  EXPECT_EQ(logs.count("Failed to initialize task replay: StainHistoryManager is disabled", kError), 1);
}

TEST(ReplayWorker, AbsoluteHistoryDirectoryIsTakenAsItStands)
{
  ReplayWorkspace workspace;
  const fs::path elsewhere = workspace.root() / "replay_history";
  workspace.writeHistoryConfig(workspace.historyYaml("  storage: {history_dir: \"" + elsewhere.string() + "\"}\n"));
  LogCapture logs;
  const auto worker = workspace.makeWorker();
  ASSERT_TRUE(worker->ready);
  EXPECT_EQ(worker->history_manager->historyDir(), elsewhere);
  EXPECT_TRUE(fs::is_directory(elsewhere));
  // The default directory below the scan root must not appear as well, so history has a single
  // location.
  EXPECT_FALSE(fs::exists(workspace.scanRoot() / "stain_history"));
  EXPECT_EQ(logs.count("history_dir", kWarn), 0);
}

TEST(ReplayWorker, ScanRootOverrideAndDepthWindow)
{
  ReplayWorkspace workspace;
  const fs::path other = workspace.root() / "other scan";
  struct Row { std::string override_text; fs::path scan_root; };
  // An override made only of whitespace counts as absent, and the configured root is used. Any
  // other text is taken unchanged, so the leading space in the last row becomes part of the path.
  const Row rows[] = {{"", workspace.scanRoot()}, {" \t\n", workspace.scanRoot()}, {other.string(), other},
    {" " + other.string(), " " + other.string()}};
  for (const Row & row : rows) {
    LogCapture logs;
    const auto worker = workspace.makeWorker(row.override_text);
    EXPECT_EQ(worker->replay_config.scan_root, row.scan_root) << row.override_text;
    EXPECT_EQ(logs.count("StainHistoryTaskReplay ready: scan_root=" + row.scan_root.string(), kInfo), 1);
  }

  struct Window { int min; int max; int32_t want_min; int32_t want_max; };
  // The minimum is raised to 0 and the maximum to at least one above the minimum: 100 and 50
  // become 100 and 101. At INT_MAX there is no room for one more, so both ends stay equal instead
  // of overflowing.
  const Window windows[] = {{-5, 10, 0, 10}, {100, 50, 100, 101}, {100, 100, 100, 101},
    {INT_MAX, 5, INT_MAX, INT_MAX}, {INT_MAX - 1, INT_MIN, INT_MAX - 1, INT_MAX}};
  for (const Window & w : windows) {
    const auto worker = workspace.makeWorker("", w.min, w.max);
    EXPECT_EQ(worker->valid_depth_min_mm, w.want_min) << w.min << " " << w.max;
    EXPECT_EQ(worker->valid_depth_max_mm, w.want_max) << w.min << " " << w.max;
  }
}

TEST(ReplayWorker, OutlierBlockAndDirtCategoriesAreReadLeniently)
{
  ReplayWorkspace workspace;
  // The method name is trimmed and lowercased. Each number is pulled to its nearest limit: a
  // tolerance of 0 becomes 1e-6, a jump of -1 becomes 0, -3 points become 1, and a ratio of 1.5
  // becomes 1. The 2.9 is truncated to 2.
  tarvic_test::writeTextFile(workspace.spotConfig().string(),
    "dirt_yolo_outlier_filter:\n  enabled: true\n  method: \" Median \"\n  cluster_tolerance_m: 0\n"
    "  depth_connected_min_jump_m: -1\n  min_input_points: -3\n  min_cluster_points: 2.9\n  min_keep_ratio: 1.5\n");
  // In the severity table the key is the severity and the list holds classes. Class 1 appears
  // under 1 and 2 and ends with 2. Keys "0", "-2" and "x" contribute nothing, nor does "3", whose
  // value is not a list; "5x" still counts as class 5.
  tarvic_test::writeTextFile((workspace.root() / "config" / "dirty_categories.json").string(),
    R"({"spot_clean_categories": {"3": "a", " 7": "b", "+8": "c", "12abc": "d", "-1": "e", "abc": "f", "9.0": "g",
                                  "99999999999": "h"},
        "stain_severity_by_category": {"1": [1], "2": ["3", 1, 2.5, 4.0, true, null, "abc", 4294967299, "5x"],
                                       "0": [4], "-2": [5], "x": [6], "3": 7}})");
  LogCapture logs;
  const auto worker = workspace.makeWorker();
  ASSERT_TRUE(worker->ready);
  EXPECT_TRUE(worker->outlier_filter.enabled);
  EXPECT_EQ(worker->outlier_filter.method, "median");
  EXPECT_EQ(logs.count("Unknown dirt_yolo_outlier_filter.method"), 0);
  EXPECT_DOUBLE_EQ(worker->outlier_filter.cluster_tolerance_m, 1e-6);
  EXPECT_DOUBLE_EQ(worker->outlier_filter.depth_connected_min_jump_m, 0.0);
  EXPECT_EQ(worker->outlier_filter.min_input_points, 1);
  EXPECT_EQ(worker->outlier_filter.min_cluster_points, 2);
  EXPECT_DOUBLE_EQ(worker->outlier_filter.min_keep_ratio, 1.0);
  // Keys are read as std::stoi reads them: "12abc" is class 12, "9.0" class 9; a key std::stoi
  // refuses is left out with std::stoi's own word.
  EXPECT_EQ(worker->spot_clean_categories, (std::set<int>{-1, 3, 7, 8, 9, 12}));
  for (const char * key : {"abc", "99999999999"}) {
    EXPECT_EQ(logs.count(std::string("Ignoring invalid spot_clean_categories key '") + key + "': stoi", kWarn), 1)
      << key;
  }
  // Floats, booleans, null, texts std::stoi refuses and integers beyond int are skipped silently.
  EXPECT_EQ(worker->stain_severity_by_category, (std::map<int, int>{{1, 2}, {3, 2}, {5, 2}}));
  EXPECT_EQ(logs.count("stain_severity_by_category", kWarn), 0);

  // The categories file is optional: without it the worker is still ready and only a warning
  // naming the expected path is logged.
  fs::remove(workspace.root() / "config" / "dirty_categories.json");
  LogCapture missing;
  EXPECT_TRUE(workspace.makeWorker()->ready);
  EXPECT_EQ(missing.count("dirty_categories.json not found at " +
    (workspace.root() / "config" / "dirty_categories.json").string(), kWarn), 1);
}

// ---------------------------------------------------------------------------------------------
// Task directory scan
// ---------------------------------------------------------------------------------------------

TEST(ReplayScan, OneTreeGivesTheQualifyingFilesInReplayOrder)
{
  ReplayWorkspace workspace;
  // The names cover the special cases: a leading zero, a numeric prefix, a number too large for
  // int, and "Two" against a directory called "two", which does not match because case counts.
  workspace.writeHistoryConfig(workspace.historyYaml("", "    loop_dirs: [\"1\", \"07\", \"10\", \"9\", \"Two\", "
    "\"3x\", \"99999999999\", \"4\", \"5\"]\n"));
  const auto worker = workspace.makeWorker();
  ASSERT_TRUE(worker->ready);
  const fs::path task = workspace.taskDir();
  const auto touch = [&task](const std::string & relative) {
      tarvic_test::writeTextFile((task / relative).string(), "{}");
    };
  touch("1/autosave_spot_9.json");
  touch("1/autosave_spot_10.json");
  touch("1/request_tarvic_dirt_yolo_1.json");
  touch("1/autosave_spot_.json");
  // This and the next files must be left out: the prefix and the extension are case-sensitive,
  // ".json" has to come last, and the scan neither enters subdirectories of a loop nor takes
  // requests lying directly in the task directory.
  touch("1/autosave_spot_AUTO.JSON");
  touch("1/autosave_spot_x.json.bak");
  touch("1/Autosave_spot_y.json");
  touch("1/other.json");
  touch("1/sub/autosave_spot_deep.json");
  touch("07/autosave_spot_a.json");
  touch("10/autosave_spot_b.json");
  touch("9/autosave_spot_c.json");
  touch("two/autosave_spot_d.json");
  touch("3x/autosave_spot_e.json");
  touch("99999999999/autosave_spot_f.json");
  touch("autosave_spot_top.json");
  tarvic_test::writeTextFile((task / "4").string(), "a file named like a loop");
  fs::create_directories(workspace.root() / "elsewhere");
  tarvic_test::writeTextFile((workspace.root() / "elsewhere" / "autosave_spot_g.json").string(), "{}");
  // A link to a directory counts as a loop, and its file keeps the path through the link, so the
  // parent check below holds for it too.
  fs::create_directory_symlink(workspace.root() / "elsewhere", task / "5");
  // The link is listed next to its target; files are not merged by what they point to.
  fs::create_symlink(task / "9" / "autosave_spot_c.json", task / "9" / "autosave_spot_link.json");

  const auto files = worker->collectReplayFilesInTaskDir(task, "u", "p", "t");
  std::vector<std::string> order;
  for (const auto & file : files) {
    order.push_back(file.loop_dir + ":" + file.request_id);
    EXPECT_EQ(file.uuid, "u");
    EXPECT_EQ(file.body_part, "p");
    EXPECT_EQ(file.task_start_time, "t");
    EXPECT_EQ(file.path.parent_path().parent_path(), task);
  }
  // Loops are ordered by number, so "07" comes before "9" and "10" is last. Within a loop the
  // request ids are compared as text, which puts "10" before "9". An autosave name with nothing
  // after its prefix uses the whole file name as its id, as recorded requests do.
  EXPECT_EQ(order, (std::vector<std::string>{"1:10", "1:9", "1:autosave_spot_.json",
    "1:request_tarvic_dirt_yolo_1.json", "3x:e", "5:g", "07:a", "9:c", "9:link", "10:b"}));
  // The source is given relative to the scan root, so it does not change when the whole tree is
  // moved.
  EXPECT_EQ(files.front().source, "sample_toilet/bodyupper/20250301_093000/1/autosave_spot_10.json");
  // The index is the leading number of the directory name, 3 for "3x" and 7 for "07", while
  // loop_dir keeps the original spelling.
  EXPECT_EQ(files[4].loop_index, 3);
  EXPECT_EQ(files[6].loop_index, 7);
}

/// A ready worker and its task directory, whose loop "0" holds one request file.
class ReplayScanOfATask : public ::testing::Test
{
protected:
  void SetUp() override
  {
    worker = workspace.makeWorker();
    ASSERT_TRUE(worker->ready);
    task = workspace.taskDir();
    tarvic_test::writeTextFile((task / "0" / "autosave_spot_1.json").string(), "{}");
  }

  // Declared before the worker, so the workspace is destroyed after it and its files outlast the
  // object that uses them.
  ReplayWorkspace workspace;
  std::unique_ptr<StainHistoryTaskReplay> worker;
  fs::path task;
};

TEST_F(ReplayScanOfATask, RelativeScanRootGivesBareNames)
{
  tarvic_test::writeTextFile((task / "2" / "autosave_spot_2.json").string(), "{}");
  // The scan reads the root at call time, so changing it after construction takes effect. An
  // absolute task path cannot be expressed relative to a relative root, and the source falls back
  // to the file name.
  worker->replay_config.scan_root = "relative/scan";
  const auto files = worker->collectReplayFilesInTaskDir(task, "u", "p", "t");
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].source, "autosave_spot_1.json");
  EXPECT_EQ(files[1].source, "autosave_spot_2.json");
}

// A big task is listed whole: it holds the service as long as its files take.
TEST_F(ReplayScanOfATask, EveryFileOfALargeTaskIsListed)
{
  // Numbers 2 to 260 add 259 files, even ones in loop 0 and odd ones in loop 1; with the file from
  // SetUp() that makes 260.
  for (int i = 2; i <= 260; ++i) {
    tarvic_test::writeTextFile((task / (i % 2 == 0 ? "0" : "1") / ("autosave_spot_" + std::to_string(i) + ".json"))
      .string(), "{}");
  }
  EXPECT_EQ(worker->collectReplayFilesInTaskDir(task, "u", "p", "t").size(), 260U);
}

/// An entry below the task directory that is neither a regular file nor a directory where its
/// name asks for one.
struct OtherEntry
{
  const char * name;
  /// Below the task directory.
  const char * path;
  /// Plants the entry at `path`.
  std::function<void(const fs::path & path)> plant;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside OtherEntry.
// Without it a failing parameter would be shown as raw bytes.
void PrintTo(const OtherEntry & entry, std::ostream * out) { *out << entry.name; }

void plantFifo(const fs::path & path) { tarvic_test::makeFifo(path.string()); }
void plantDirectory(const fs::path & path) { fs::create_directories(path); }
// Creating a link does not require its target, so the link exists while looking through it reports
// "not found" rather than an error.
void plantDanglingLink(const fs::path & path) { fs::create_symlink(path.string() + ".absent", path); }
// The link points to its own name in the same directory. Resolving it fails with an error, unlike
// a dangling link, and that difference separates the two test suites below.
void plantLinkLoop(const fs::path & path) { fs::create_symlink(path.filename(), path); }

class ReplayScanOtherEntry : public ReplayScanOfATask, public ::testing::WithParamInterface<OtherEntry> {};

// Each is passed over without a word and never opened: reading a FIFO nobody writes would wait
// forever.
TEST_P(ReplayScanOtherEntry, IsPassedOverSilentlyWithoutBeingOpened)
{
  // Entries below "1" need their parent directory first. Loop "2" is not created, because some
  // rows plant something under exactly that name.
  fs::create_directories(task / "1");
  const fs::path planted = task / GetParam().path;
  GetParam().plant(planted);
  // Capturing starts after SetUp() has built the worker; otherwise its "ready" line would break
  // the check for no log lines.
  LogCapture logs;
  const auto files = worker->collectReplayFilesInTaskDir(task, "u", "p", "t");
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].path, task / "0" / "autosave_spot_1.json");
  EXPECT_EQ(logs.lines().size(), 0U);
}

// The lambda at the end turns each entry's name into a test name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReplayScanOtherEntry, ::testing::Values(
  OtherEntry{"fifo_request_file", "1/autosave_spot_2.json", plantFifo},
  OtherEntry{"fifo_recorded_request", "1/request_tarvic_dirt_yolo_2.json", plantFifo},
  OtherEntry{"directory_request_file", "1/autosave_spot_2.json", plantDirectory},
  OtherEntry{"dangling_link_request_file", "1/autosave_spot_2.json", plantDanglingLink},
  OtherEntry{"fifo_loop", "2", plantFifo},
  OtherEntry{"dangling_link_loop", "2", plantDanglingLink},
  OtherEntry{"link_to_fifo_loop", "2", [](const fs::path & path) {
      // The link target is relative and is resolved from the link's own directory. The pipe
      // itself, "2.pipe", is not a configured loop name.
      plantFifo(path.string() + ".pipe");
      fs::create_symlink(path.filename().string() + ".pipe", path);
    }}),
  [](const auto & info) {return std::string(info.param.name);});

class ReplayScanFileSystemFailure : public ReplayScanOfATask, public ::testing::WithParamInterface<OtherEntry> {};

// A failure of the file system fails the whole scan, which lists nothing.
TEST_P(ReplayScanFileSystemFailure, FailsTheScan)
{
  fs::create_directories(task / "1");
  // A valid request sits next to the failing entry, so the exception shows that good files are not
  // returned as a partial list.
  tarvic_test::writeTextFile((task / "1" / "autosave_spot_2.json").string(), "{}");
  GetParam().plant(task / GetParam().path);
  EXPECT_THROW(worker->collectReplayFilesInTaskDir(task, "u", "p", "t"), fs::filesystem_error);
}

// Two rows use names the scan would otherwise ignore, "notes.txt" and "elsewhere". They still fail
// it, so an entry's type is looked up even when its name does not qualify.
INSTANTIATE_TEST_SUITE_P(Table, ReplayScanFileSystemFailure, ::testing::Values(
  OtherEntry{"link_loop_named_as_a_request_file", "1/autosave_spot_3.json", plantLinkLoop},
  OtherEntry{"link_loop_of_another_name_in_a_loop", "1/notes.txt", plantLinkLoop},
  OtherEntry{"link_loop_named_as_a_loop", "2", plantLinkLoop},
  OtherEntry{"link_loop_in_the_task_directory", "elsewhere", plantLinkLoop}),
  [](const auto & info) {return std::string(info.param.name);});

TEST_F(ReplayScanOfATask, AnUnlistableLoopDirectoryFailsTheScan)
{
  if (geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  tarvic_test::writeTextFile((task / "2" / "autosave_spot_2.json").string(), "{}");
  fs::permissions(task / "2", fs::perms::none);
  EXPECT_THROW(worker->collectReplayFilesInTaskDir(task, "u", "p", "t"), fs::filesystem_error);
  // The rights are given back so that the directory can be listed and removed again. The check
  // above is non-fatal, so this line runs even when no exception came.
  fs::permissions(task / "2", fs::perms::owner_all);
}

}  // namespace

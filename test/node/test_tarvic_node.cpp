/*
 * Builds real TarvicNode objects from parameter overrides and small configuration files, then
 * checks what the constructor leaves behind: public members, service endpoints, directories on
 * disk and the log lines with their order. Most tests follow one path: write files into a TempDir,
 * start a LogCapture, call makeNode, and compare. The capture has to exist before the node,
 * because the lines under test come from the constructor. One parameterised suite shares a single
 * fully configured node across its rows. The last two tests look at the request queues, and the
 * final one spins the node on a thread of its own while a second node sends requests.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/replay/stain_history_task_replay.hpp"
#include "tarvic/config/spot_config.hpp"
#include "node/node_settings.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

// These severities narrow LogCapture::count to one level; calls that leave the level out are used
// where a text should not appear at all, or where its total matters.
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// The trailing slash is part of the expected value: the default log line is built as this text
// plus "stain_history", with no separator added between them.
const char * const kDefaultMapDir = "/opt/orvane/data/resource/compartment_map_data/";

// googletest takes ownership of the environment, so nothing here deletes it. The variable exists
// to give the registration an initializer that runs during static initialization, before the tests
// start.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Parameters arrive as overrides, as a launch file would supply them, so the constructor already
// sees them when it declares its own. Exceptions from the constructor pass through, which the
// EXPECT_THROW tests rely on.
std::shared_ptr<TarvicNode> makeNode(const std::vector<rclcpp::Parameter> & parameters = {})
{
  return std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(parameters));
}

// getenv returns null when TARVIC_SOURCE_DIR is unset; the path then starts at the working
// directory, so "viz_config.yaml" becomes "./config/viz_config.yaml". That fallback depends on the
// directory the test binary is started from.
std::string sourceConfig(const std::string & name)
{
  const char * root = std::getenv("TARVIC_SOURCE_DIR");
  return std::string(root ? root : ".") + "/config/" + name;
}

/// Index of the first captured line equal to `message`, or -1.
int lineIndex(const LogCapture & logs, const std::string & message)
{
  // Whole messages are compared here, while count() also accepts part of a message: the depth test
  // counts "depth=[0,10]mm" inside a longer line. Text passed to lineIndex must therefore be the
  // complete line.
  const auto lines = logs.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message == message) {
      return static_cast<int>(i);
    }
  }
  // Callers use -1 as a value below every real index, so an ordering check against an earlier line
  // that was found also fails when the later line is missing.
  return -1;
}

/// Copies the shipped configuration files into `dir`.
void copyShippedConfig(const std::filesystem::path & dir, const std::vector<std::string> & names)
{
  for (const auto & name : names) {
    // copy_file without options refuses to overwrite and throws, so a name listed twice or a
    // missing source ends the test at once instead of leaving a half-configured directory.
    std::filesystem::copy_file(sourceConfig(name), dir / name);
  }
}

// Switches the working directory for one scope. The working directory belongs to the whole
// process, so it must be put back before later tests resolve relative paths such as the "."
// fallback of sourceConfig.
class CwdGuard
{
public:
  // The old directory is read in the initializer list, before the body changes it; reading it
  // afterwards would save the new one and the destructor would restore nothing.
  explicit CwdGuard(const std::filesystem::path & dir) : previous_(std::filesystem::current_path())
  {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(previous_); }

private:
  std::filesystem::path previous_;
};

// Pins the complete state of a node that gets neither parameters nor files. A deliberate change of
// a default has to be made here too, both in the member checks and in the log lines that print the
// same value.
TEST(TarvicNodeConstruction, NoParametersAndNoFilesGiveTheDefaults)
{
  LogCapture logs;
  const auto node = makeNode();
  EXPECT_STREQ(node->get_name(), "tarvic_node");
  EXPECT_EQ(node->pnt_register, tarvic_ns::builtinPntRegister());
  EXPECT_EQ(node->router, tarvic_ns::builtinRouter());
  EXPECT_EQ(node->target_assets, tarvic_ns::builtinTargetAssets());
  // Null, not an empty object: the test with the shipped files expects json::object() for the same
  // member, so the two cases stay distinguishable.
  EXPECT_TRUE(node->mesh_body_part_alias.is_null());
  EXPECT_EQ(node->camera_info_topic, "/camera_06/color/camera_info");
  EXPECT_EQ(node->valid_depth_min_mm, 30);
  EXPECT_EQ(node->valid_depth_max_mm, 3000);
  EXPECT_EQ(node->map_dir, kDefaultMapDir);
  EXPECT_EQ(node->max_cache_size, 5U);
  EXPECT_TRUE(node->spot_config_path.empty());
  EXPECT_TRUE(node->stain_history_config_path.empty());
  EXPECT_TRUE(node->viz_config_path.empty());
  EXPECT_EQ(node->viz_config, json::object());
  EXPECT_TRUE(node->scan_root.empty());
  EXPECT_FALSE(node->manual_service_enabled);
  EXPECT_FALSE(node->stain_history_cfg.filter_enabled);
  EXPECT_TRUE(node->stain_history_cfg.mesh_body_part_alias.empty());
  EXPECT_FALSE(node->bbox_nms_enabled);
  EXPECT_FLOAT_EQ(node->bbox_nms_iou_threshold, 0.9F);
  EXPECT_TRUE(node->spot_clean_categories.empty());
  EXPECT_FALSE(node->pollution_levels_enabled);

  // ASSERT is used for these pointers because the following lines dereference them; an EXPECT
  // would go on and crash on a null service.
  ASSERT_TRUE(node->build_service);
  ASSERT_TRUE(node->dirt_service);
  ASSERT_TRUE(node->dirt_yolo_service);
  ASSERT_TRUE(node->stain_history_update_service);
  ASSERT_TRUE(node->project_image_points_service);
  EXPECT_STREQ(node->build_service->get_service_name(), "/tarvic_build");
  EXPECT_STREQ(node->dirt_service->get_service_name(), "/tarvic_dirt");
  EXPECT_STREQ(node->dirt_yolo_service->get_service_name(), "/tarvic_dirt_yolo");
  EXPECT_STREQ(node->stain_history_update_service->get_service_name(), "/spot_stain_history_update");
  EXPECT_STREQ(node->project_image_points_service->get_service_name(), "/spot_project_image_points");
  // Replay is off unless a parameter or the history file asks for it, so neither the worker nor
  // its service may exist here.
  EXPECT_FALSE(node->replay_service);
  EXPECT_FALSE(node->task_replay);
  ASSERT_TRUE(node->autosave_pub);
  EXPECT_STREQ(node->autosave_pub->get_topic_name(), "/tarvic/autosave");
  EXPECT_TRUE(node->camera_info_sub);
  EXPECT_TRUE(node->camera_info_timer);
  ASSERT_TRUE(node->stain_history);

  // Both paths are empty in this case, so the messages have nothing between "at " and the
  // semicolon. The odd spacing is the expected text.
  EXPECT_EQ(logs.count("stain_history_config not found at ; stain history is disabled", kWarn), 1);
  EXPECT_EQ(logs.count("viz_config not found at ; using built-in viz defaults", kWarn), 1);
  // With no spot file given, the node neither reports a loaded one nor complains about
  // dirty_categories.json, which it looks for beside a spot file.
  EXPECT_EQ(logs.count("Loaded config from:"), 0);
  EXPECT_EQ(logs.count("dirty_categories.json"), 0);

  // Complete messages in the order the constructor must log them. Other lines may appear in
  // between, since just the relative order of the indexes is compared.
  const std::vector<std::string> ordered = {
    "Depth CameraInfo source: /camera_06/color/camera_info | retry_warn=5s until first valid message | "
    "depth=[30,3000]mm",
    "StainHistoryManager: filter_enabled=false delete_non_hit=false draw_filtered_dirt_image=false map_dir=" +
    std::string(kDefaultMapDir) + " history_dir=" + std::string(kDefaultMapDir) + "stain_history",
    "TarvicNode initialized, default map_dir: " + std::string(kDefaultMapDir),
    "AutoSave root dir: /opt/orvane/rosbag-donot-touch-me-v2/spot_clean",
    "AutoSave topic: /tarvic/autosave",
    "Dirt YOLO router loaded: target_assets=3 router_states=2",
    "Dirt YOLO outlier filter: enabled=false method=depth_connected cluster_tolerance=0.0150m "
    "depth_connected_min_jump=0.0150m depth_connected_depth_ratio=0.0300 min_input_points=5 "
    "min_cluster_points=5 min_keep_ratio=0.200 fallback_to_original_on_invalid=true",
    "Mesh default build strategy: type=capsule radius=0.040 cylinder_radius=0.040 axis_length=0.060",
  };
  // Starting at -1 lets the first expected line sit at index 0 and still makes a missing one fail,
  // because -1 is not greater than -1.
  int previous = -1;
  for (const auto & line : ordered) {
    const int index = lineIndex(logs, line);
    EXPECT_GT(index, previous) << line;
    // A missing line resets this to -1, so it doesn't drag the next one down: indexes 3, -1, 5
    // fail at the second line, and the third passes because 5 is greater than -1.
    previous = index;
  }
}

// One row of the depth table. The parameters are 64-bit, as ROS integer parameters are, while the
// expected values are 32-bit; the row with values above 2^32 depends on that difference.
struct DepthCase
{
  int64_t min_param;
  int64_t max_param;
  int32_t min_expected;
  int32_t max_expected;
};

// googletest finds this by argument-dependent lookup and prints the row through it. Without it a
// failing row would be shown as raw bytes.
void PrintTo(const DepthCase & c, std::ostream * out)
{
  *out << "min=" << c.min_param << " max=" << c.max_param;
}

// An empty fixture is enough, because each row builds a node of its own and shares nothing with
// the others.
class TarvicNodeDepthWindow : public ::testing::TestWithParam<DepthCase> {};

TEST_P(TarvicNodeDepthWindow, IsClampedToAtLeastOneValidDepth)
{
  LogCapture logs;
  const auto node = makeNode({rclcpp::Parameter("valid_depth_min_mm", GetParam().min_param),
    rclcpp::Parameter("valid_depth_max_mm", GetParam().max_param)});
  EXPECT_EQ(node->valid_depth_min_mm, GetParam().min_expected);
  EXPECT_EQ(node->valid_depth_max_mm, GetParam().max_expected);
  // The logged window must show the clamped values, not the parameters as given: for the row (500,
  // 100) the line contains "depth=[500,501]mm".
  EXPECT_EQ(logs.count("depth=[" + std::to_string(GetParam().min_expected) + "," +
    std::to_string(GetParam().max_expected) + "]mm", kInfo), 1);
}

// A negative minimum becomes 0, and a maximum that isn't above the minimum becomes minimum + 1, so
// 500 and 100 give 500 and 501. A window one wide, 200 to 201, stays as it is. Values above 32
// bits keep their low half: 2^32 + 40 gives 40. The last row is the largest minimum that leaves
// room for a maximum: INT32_MAX - 1 gives INT32_MAX.
INSTANTIATE_TEST_SUITE_P(Table, TarvicNodeDepthWindow, ::testing::Values(
  DepthCase{-5, 10, 0, 10},
  DepthCase{500, 100, 500, 501},
  DepthCase{500, 500, 500, 501},
  DepthCase{200, 201, 200, 201},
  DepthCase{(int64_t{1} << 32) + 40, (int64_t{1} << 32) + 900, 40, 900},
  DepthCase{INT32_MAX - 1, 5, INT32_MAX - 1, INT32_MAX}));

// The spot path is passed but the file is never written. The node must keep the path, use its
// directory to look for the history file, and otherwise run on the built-in values.
TEST(TarvicNodeConstruction, MissingSpotFileStillLocatesTheHistoryFileBesideIt)
{
  TempDir dir;
  LogCapture logs;
  const std::string spot = dir.file("spot_config.yaml");
  const auto node = makeNode({rclcpp::Parameter("spot_config", spot)});
  EXPECT_EQ(node->spot_config_path, spot);
  EXPECT_EQ(node->stain_history_config_path, dir.file("stain_history_config.yaml"));
  EXPECT_EQ(node->pnt_register, tarvic_ns::builtinPntRegister());
  // The viz path is treated differently from the history path: it is not derived from a spot file
  // that doesn't exist. SpotFileWithoutCompanionsWarnsForEach shows the derived path once the file
  // is there.
  EXPECT_TRUE(node->viz_config_path.empty());
  EXPECT_EQ(logs.count("stain_history_config not found at " + dir.file("stain_history_config.yaml") +
    "; stain history is disabled", kWarn), 1);
  EXPECT_EQ(logs.count("dirty_categories.json"), 0);
  EXPECT_EQ(logs.count("Loaded config from:"), 0);

  // A second capture keeps the lines of the second node apart from those already counted for the
  // first.
  LogCapture viz_logs;
  const auto with_viz = makeNode({rclcpp::Parameter("spot_config", spot),
    rclcpp::Parameter("viz_config", dir.file("my_viz.yaml"))});
  // An explicit viz_config is kept although neither it nor the spot file exists, and the warning
  // then names that path.
  EXPECT_EQ(with_viz->viz_config_path, dir.file("my_viz.yaml"));
  EXPECT_EQ(viz_logs.count("viz_config not found at " + dir.file("my_viz.yaml"), kWarn), 1);
}

// Ties the tests to the files in the config directory. Adding a category, a pollution level or a
// body part asset there changes the sizes expected below.
TEST(TarvicNodeConstruction, StartsWithTheShippedConfigurationFiles)
{
  TempDir dir;
  copyShippedConfig(dir.path(), {"spot_config.yaml", "dirty_categories.json", "stain_history_config.yaml",
    "viz_config.yaml"});
  const std::string map_dir = dir.file("maps");
  LogCapture logs;
  // map_dir is overridden so that the history directory is created under the temporary directory
  // and not at the path an installed system uses. The other three files are found beside the spot
  // file without being named.
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot_config.yaml")),
    rclcpp::Parameter("map_dir", map_dir)});
  EXPECT_EQ(node->pnt_register, tarvic_ns::builtinPntRegister());
  EXPECT_EQ(node->mesh_body_part_alias, json::object());
  EXPECT_EQ(node->stain_history_config_path, dir.file("stain_history_config.yaml"));
  EXPECT_EQ(node->viz_config_path, dir.file("viz_config.yaml"));
  EXPECT_TRUE(node->viz_config.contains("tarvic_build"));
  EXPECT_EQ(node->spot_clean_categories.size(), 4U);
  EXPECT_TRUE(node->pollution_levels_enabled);
  EXPECT_EQ(node->pollution_levels.size(), 2U);
  EXPECT_TRUE(node->stain_history_cfg.filter_enabled);
  EXPECT_EQ(node->body_part_assets.size(), 3U);
  EXPECT_EQ(node->scan_root, "/opt/orvane/data/dirty_images");
  EXPECT_EQ(node->map_dir, map_dir);
  // Nothing in the test creates this directory. It comes from constructing the node with the
  // history filter switched on.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("maps/stain_history")));

  const int categories = lineIndex(logs, "Loaded dirty_categories: 4 class(es) from " +
    dir.file("dirty_categories.json"));
  const int loaded = lineIndex(logs, "Loaded config from: " + dir.file("spot_config.yaml"));
  const int history = lineIndex(logs, "Stain history config loaded: " + dir.file("stain_history_config.yaml"));
  const int viz = lineIndex(logs, "Viz config loaded: " + dir.file("viz_config.yaml"));
  // This first check rules out -1; each following line must then have a strictly larger index, so
  // the chain proves that all four lines are present as well as in order.
  EXPECT_GE(categories, 0);
  EXPECT_GT(loaded, categories);
  EXPECT_GT(history, loaded);
  EXPECT_GT(viz, history);
  // Here map_dir has no trailing slash, and the history path gains the separator that the default
  // directory already carries.
  EXPECT_EQ(logs.count("StainHistoryManager: filter_enabled=true delete_non_hit=false draw_filtered_dirt_image=false "
    "map_dir=" + map_dir + " history_dir=" + map_dir + "/stain_history", kInfo), 1);
  // With all four files in place, none of the "not found" warnings that the other tests expect may
  // appear.
  EXPECT_EQ(logs.count("", kWarn), 0);
}

// Writers name their temporary files after their process id. At construction the node must delete
// those of ended processes in its four output directories and leave everything else alone. The
// table mixes both kinds, so it guards against deleting too much as well as too little.
TEST(TarvicNodeConstruction, RemovesWhatEndedWritersLeftWhereItWritesByDefault)
{
  TempDir dir;
  // Two of the four searched directories come from the spot file and the other two from the
  // history file beside it, so both files have to be read before the clean-up can run.
  tarvic_test::writeTextFile(dir.file("spot.yaml"),
    "map_dir: " + dir.file("map") + "\nautosave_root_dir: " + dir.file("autosave") + "\n");
  tarvic_test::writeTextFile(dir.file("stain_history_config.yaml"),
    "stain_history:\n"
    "  filter_enabled: true\n"
    "  audit:\n"
    "    autosave_log: true\n"
    "    autosave_log_dir: " + dir.file("audit") + "\n"
    "    visualization: {viz_save_dir: " + dir.file("viz") + "}\n");
  // This object has to stay in scope until both nodes have been built; its process id stands for a
  // writer that is still running, and the files marked with it must survive.
  const tarvic_test::LiveProcess live;
  const std::string ended = std::to_string(tarvic_test::endedProcess());
  const std::string running = std::to_string(live.pid);
  const std::string stamp = "20260105_093012_417";
  // A file planted before the node starts, and whether the constructor is expected to delete it.
  struct Leftover
  {
    std::string path;
    bool removed;
  };
  // Builds the name form the clean-up recognises. With name "u1.json", process id 4242 and n = 5
  // it gives "u1.json.tarvic-4242-5.tmp". The files of other programs below also end in ".tmp" but
  // lack the ".tarvic-" part.
  const auto temporary = [](const std::string & name, const std::string & pid, int n) {
      return name + ".tarvic-" + pid + "-" + std::to_string(n) + ".tmp";
    };
  // The entries marked true add up to two in autosave, two in viz, one in audit and one in
  // map/stain_history. The counts expected from the log further down must change together with
  // this list.
  const std::vector<Leftover> leftovers = {
    {dir.file(temporary("autosave/autosave_case_" + stamp + ".json", ended, 0)), true},
    {dir.file(temporary("autosave/spot_depth_" + stamp + ".png", ended, 1)), true},
    {dir.file(temporary("viz/history_update_bodyinside_" + stamp + ".glb", ended, 2)), true},
    {dir.file(temporary("viz/history_update_bodyinside_" + stamp + ".html", ended, 3)), true},
    {dir.file(temporary("audit/history_update_" + stamp + ".json", ended, 4)), true},
    {dir.file(temporary("map/stain_history/u1.json", ended, 5)), true},
    // A writer at work.
    {dir.file(temporary("autosave/autosave_other_" + stamp + ".json", running, 0)), false},
    {dir.file(temporary("viz/history_update_bodyinside_" + stamp + ".glb", running, 1)), false},
    // A request's own directory is not the node's to search.
    {dir.file(temporary("autosave/TC_20260105_093012/autosave_case_" + stamp + ".json", ended, 6)), false},
    // Files of other programs (the autosave root lies in a recording folder), and what writers of
    // earlier versions left under names other programs may use too.
    {dir.file("map/stain_history/operator_notes.20250301.1.tmp"), false},
    {dir.file("map/stain_history/other.json.4000001.7.tmp"), false},
    {dir.file("autosave/sample_toilet.json.20250301.1.tmp"), false},
    {dir.file("autosave/autosave_case_" + stamp + ".json." + ended + ".7.tmp"), false}};
  // All files have to be on disk before the node is built, because the clean-up under test runs
  // inside the constructor.
  for (const Leftover & leftover : leftovers) {
    tarvic_test::writeTextFile(leftover.path, "partial");
  }

  LogCapture logs;
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml"))});
  for (const Leftover & leftover : leftovers) {
    // One comparison covers both directions: a file marked for removal that still exists fails,
    // and so does a protected file that has vanished.
    EXPECT_EQ(std::filesystem::exists(leftover.path), !leftover.removed) << leftover.path;
  }
  // The log gives one total per directory. The counts leave out the survivors, so autosave reports
  // 2 although more files were planted there.
  for (const auto & [count, subdirectory] : std::vector<std::pair<int, std::string>>{
      {2, "autosave"}, {2, "viz"}, {1, "audit"}, {1, "map/stain_history"}})
  {
    EXPECT_EQ(logs.count("Removed " + std::to_string(count) +
      " temporary files left by writers that no longer run in " + dir.file(subdirectory), kInfo), 1) << subdirectory;
  }
  // Four directories, four lines: a fifth would mean that another directory, such as the request's
  // own one below autosave, had been searched too.
  EXPECT_EQ(logs.count("left by writers that no longer run"), 4);
  // Before the services, once the directories are known.
  const int first = lineIndex(logs, "Removed 1 temporary files left by writers that no longer run in " +
    dir.file("map/stain_history"));
  // The history file names the audit and viz directories, so clean-up before this line would not
  // know them yet. A missing clean-up line gives -1 and fails here as well.
  EXPECT_GT(first, lineIndex(logs, "Stain history config loaded: " + dir.file("stain_history_config.yaml")));
  EXPECT_LT(first, lineIndex(logs, "TarvicNode initialized, default map_dir: " + dir.file("map")));

  // Nothing left to remove: not a word.
  LogCapture again;
  // The files of the running process and of other programs are still present at this point; they
  // must not cause a message either.
  const auto second = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml"))});
  EXPECT_EQ(again.count("left by writers that no longer run"), 0);
}

// A spot file that exists changes the rules for its companions: each missing one now gets its own
// warning with the path where it was looked for.
TEST(TarvicNodeConstruction, SpotFileWithoutCompanionsWarnsForEach)
{
  TempDir dir;
  // The router is deliberately a list where the other tests use an object. The node still starts,
  // and the log line checked below reports no router states.
  tarvic_test::writeTextFile(dir.file("spot.yaml"),
    "map_dir: " + dir.file("maps") + "\nrouter: [open]\ncamera_info: {topic: /file/topic}\n");
  LogCapture logs;
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml"))});
  EXPECT_EQ(node->viz_config_path, dir.file("viz_config.yaml"));
  EXPECT_EQ(node->camera_info_topic, "/file/topic");
  EXPECT_EQ(node->map_dir, dir.file("maps"));
  EXPECT_EQ(logs.count("dirty_categories.json not found at " + dir.file("dirty_categories.json") +
    "; yolo filter disabled", kWarn), 1);
  EXPECT_EQ(logs.count("viz_config not found at " + dir.file("viz_config.yaml") +
    "; using built-in viz defaults", kWarn), 1);
  // This file has no target_assets, and the count is 0 rather than the 3 of the built-in set: once
  // a spot file is loaded, the built-in assets don't fill the gap.
  EXPECT_EQ(logs.count("Dirt YOLO router loaded: target_assets=0 router_states=0", kInfo), 1);
  EXPECT_EQ(logs.count("Loaded config from: " + dir.file("spot.yaml"), kInfo), 1);

  // The parameter topic wins over the file's, and an empty map_dir falls back to the file's.
  const auto overridden = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("camera_info_topic", "/param/topic"), rclcpp::Parameter("map_dir", "")});
  EXPECT_EQ(overridden->camera_info_topic, "/param/topic");
  EXPECT_EQ(overridden->map_dir, dir.file("maps"));
}

// An empty map_dir counts as not given. With a spot file the file's value steps in; without one,
// as here, the built-in path does.
TEST(TarvicNodeConstruction, EmptyMapDirWithoutSpotFileFallsBackToTheBuiltInPath)
{
  // The cache size differs from the default of 5, so the check below can't pass by accident.
  const auto node = makeNode({rclcpp::Parameter("map_dir", ""), rclcpp::Parameter("max_cache_size", 12)});
  EXPECT_EQ(node->map_dir, kDefaultMapDir);
  EXPECT_EQ(node->max_cache_size, 12U);
}

// A bare file name has an empty parent path. The companions must then be bare names too, neither
// "/viz_config.yaml" at the root nor "./viz_config.yaml".
TEST(TarvicNodeConstruction, BareSpotFileNameResolvesCompanionsInTheWorkingDirectory)
{
  TempDir dir;
  tarvic_test::writeTextFile(dir.file("spot_config.yaml"), "router: {open: [bodyinside]}\n");
  // bbox_nms stands at the top level of the history file, outside the stain_history section, and
  // must take effect even when that section is absent.
  tarvic_test::writeTextFile(dir.file("stain_history_config.yaml"), "bbox_nms: {enabled: true}\n");
  // Declared after the TempDir, so it is destroyed first and the process has left the directory
  // before the TempDir's destructor runs.
  CwdGuard cwd(dir.path());
  LogCapture logs;
  const auto node = makeNode({rclcpp::Parameter("spot_config", "spot_config.yaml")});
  EXPECT_EQ(node->stain_history_config_path, "stain_history_config.yaml");
  EXPECT_EQ(node->viz_config_path, "viz_config.yaml");
  EXPECT_TRUE(node->bbox_nms_enabled);
  EXPECT_EQ(logs.count("dirty_categories.json not found at dirty_categories.json; yolo filter disabled", kWarn), 1);
}

// Asking for replay without the files it needs is an error in the log but not an exception: the
// switch stays on, worker and replay service stay null, and the normal services still come up.
TEST(TarvicNodeConstruction, ReplayRequestedWithoutItsFilesRunsWithoutTheService)
{
  TempDir dir;
  LogCapture logs;
  const auto node = makeNode({rclcpp::Parameter("manual_service_enabled", true),
    rclcpp::Parameter("scan_root", dir.file("scan"))});
  EXPECT_TRUE(node->manual_service_enabled);
  EXPECT_EQ(node->scan_root, dir.file("scan"));
  EXPECT_FALSE(node->task_replay);
  EXPECT_FALSE(node->replay_service);
  EXPECT_EQ(logs.count("Manual stain-history replay requested but worker initialization failed", kError), 1);
  EXPECT_TRUE(node->build_service);
}

// The replay switch and scan root can come from the history file instead of parameters, and the
// alias table of the spot file is passed on to the history configuration.
TEST(TarvicNodeConstruction, HistoryFileGivesReplaySwitchAndAliases)
{
  TempDir dir;
  // The entry n has a number where a name is expected. The map checked below contains just the
  // inner entry, so values that aren't strings are dropped without stopping the node.
  tarvic_test::writeTextFile(dir.file("spot.yaml"), "mesh_body_part_alias: {inner: bodyinside, n: 1}\n");
  tarvic_test::writeTextFile(dir.file("history.yaml"),
    "stain_history:\n  offline_replay: {manual_service_enabled: true, scan_root: /file/scan}\n");
  LogCapture logs;
  // The history file has a name the node wouldn't look for by itself, so this also shows that the
  // parameter is used.
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("stain_history_config", dir.file("history.yaml"))});
  EXPECT_EQ(node->stain_history_config_path, dir.file("history.yaml"));
  EXPECT_TRUE(node->manual_service_enabled);
  EXPECT_EQ(node->scan_root, "/file/scan");
  EXPECT_EQ(node->stain_history_cfg.mesh_body_part_alias, (std::map<std::string, std::string>{{"inner", "bodyinside"}}));
  // The file sets no camera_intrinsics, unlike the one from writeReplayConfig. The worker doesn't
  // start, yet the values read from the file remain visible on the node.
  EXPECT_EQ(logs.count("Manual stain-history replay requested but worker initialization failed", kError), 1);
}

// With the minimum at INT32_MAX there is no 32-bit maximum above it, so the clamp to minimum + 1
// has no valid result and the constructor throws. The last row of the depth table, one lower,
// still works.
TEST(TarvicNodeConstruction, EmptyDepthWindowPreventsTheNode)
{
  EXPECT_THROW(makeNode({rclcpp::Parameter("valid_depth_min_mm", int64_t{INT32_MAX}),
    rclcpp::Parameter("valid_depth_max_mm", int64_t{0})}), std::invalid_argument);
}

// Values of the wrong type end construction instead of being converted or replaced by defaults.
// Parameters and files are covered separately because the exceptions differ: rclcpp's for
// parameters, the JSON library's for file contents.
TEST(TarvicNodeConstruction, WrongTypesPreventTheNode)
{
  // The text "30" looks like a number but is a string parameter, and it isn't parsed.
  EXPECT_THROW(makeNode({rclcpp::Parameter("valid_depth_min_mm", "30")}),
    rclcpp::exceptions::InvalidParameterTypeException);
  EXPECT_THROW(makeNode({rclcpp::Parameter("spot_config", 5)}), rclcpp::exceptions::InvalidParameterTypeException);
  EXPECT_THROW(makeNode({rclcpp::Parameter("manual_service_enabled", "yes")}),
    rclcpp::exceptions::InvalidParameterTypeException);
  // A fractional cache size is a double parameter, which isn't rounded to an integer.
  EXPECT_THROW(makeNode({rclcpp::Parameter("max_cache_size", 2.5)}), rclcpp::exceptions::InvalidParameterTypeException);

  TempDir dir;
  // Valid YAML, but the top level is a list, where the node reads named keys.
  tarvic_test::writeTextFile(dir.file("spot.yaml"), "- a\n- b\n");
  EXPECT_THROW(makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml"))}), json::type_error);
  // "yes please" is a plain string in YAML, not a boolean, so the switch can't be read from it.
  tarvic_test::writeTextFile(dir.file("history.yaml"), "stain_history: {filter_enabled: yes please}\n");
  EXPECT_THROW(makeNode({rclcpp::Parameter("stain_history_config", dir.file("history.yaml"))}), json::type_error);
}

/// Spot and stain-history files that enable the offline replay on `scan_root`.
void writeReplayConfig(const TempDir & dir, const std::string & scan_root)
{
  // The second file carries the name that the node looks for beside a spot file. Callers therefore
  // pass just spot_config, and renaming either file here would break that lookup.
  tarvic_test::writeTextFile(dir.file("spot.yaml"), "router: {open: [bodyupper]}\n");
  // scan_root is quoted so that a path with characters special to YAML is still read as one
  // string.
  tarvic_test::writeTextFile(dir.file("stain_history_config.yaml"),
    "stain_history:\n  filter_enabled: true\n  offline_replay:\n    manual_service_enabled: true\n"
    "    scan_root: \"" + scan_root + "\"\n    camera_intrinsics: {fx: 600.0, fy: 600.0, cx: 320.0, cy: 240.0}\n");
}

TEST(TarvicNodeConstruction, CompleteReplayFilesGiveTheReplayService)
{
  TempDir dir;
  writeReplayConfig(dir, dir.file("scan"));
  LogCapture logs;
  // Live map directory and scan root are different here, which lets the check on the replay's
  // history directory tell the two apart.
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("map_dir", dir.file("map"))});
  // The lines below dereference both pointers, so the test has to stop here if the replay didn't
  // start.
  ASSERT_TRUE(node->task_replay);
  ASSERT_TRUE(node->replay_service);
  EXPECT_STREQ(node->replay_service->get_service_name(), "/stain_history_offline_replay_task");
  EXPECT_EQ(logs.count("StainHistoryTaskReplay ready: scan_root=" + dir.file("scan"), kInfo), 1);
  EXPECT_EQ(logs.count("Manual stain-history replay service enabled: /stain_history_offline_replay_task scan_root=" +
    dir.file("scan"), kInfo), 1);
  // The replay keeps its history below the scan root, not below map_dir, so a replay doesn't touch
  // the live records unless both are pointed at the same place.
  EXPECT_EQ(node->task_replay->history_manager->historyDir(), std::filesystem::path(dir.file("scan")) / "stain_history");
  EXPECT_TRUE(node->build_service);
}

// A replay configured onto the live history directory shares it, as its settings say.
TEST(TarvicNodeConstruction, ReplayMayShareTheLiveHistoryDirectory)
{
  TempDir dir;
  // Passing the map directory as the scan root makes both managers arrive at map/stain_history.
  writeReplayConfig(dir, dir.file("map"));
  LogCapture logs;
  // The added slash gives the same directory another spelling, so the two paths may differ as
  // text.
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("map_dir", dir.file("map") + "/")});
  ASSERT_TRUE(node->task_replay);
  EXPECT_TRUE(node->replay_service);
  // Both sides are normalised before the comparison; comparing the raw paths would test their
  // spelling rather than the directory they name.
  EXPECT_EQ(std::filesystem::weakly_canonical(node->task_replay->history_manager->historyDir()),
    std::filesystem::weakly_canonical(node->stain_history->historyDir()));
  EXPECT_EQ(logs.count("worker initialization failed", kError), 0);
  // Sharing the directory must not switch off the live node's own history filter.
  EXPECT_TRUE(node->stain_history->filterEnabled());
}


// The node reads its parameters once, at construction: a later set is refused, with rclcpp's
// reason, and neither the parameter nor the node's member changes.
TEST(TarvicNodeParameters, RefuseEverySetAfterConstruction)
{
  TempDir dir;
  const auto node = makeNode({rclcpp::Parameter("map_dir", dir.file("map")), rclcpp::Parameter("max_cache_size", 3)});
  EXPECT_EQ(node->max_cache_size, 3U);
  // Every entry has the type its parameter was declared with and differs from the current value. A
  // refusal can therefore not stem from a type error, and a set that slipped through would show.
  const std::vector<rclcpp::Parameter> sets = {
    rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("stain_history_config", dir.file("history.yaml")),
    rclcpp::Parameter("camera_info_topic", "/other/camera_info"),
    rclcpp::Parameter("valid_depth_min_mm", 100),
    rclcpp::Parameter("valid_depth_max_mm", 200),
    rclcpp::Parameter("viz_config", dir.file("viz.yaml")),
    rclcpp::Parameter("manual_service_enabled", true),
    rclcpp::Parameter("scan_root", dir.file("scan")),
    rclcpp::Parameter("max_cache_size", 7),
    rclcpp::Parameter("map_dir", dir.file("elsewhere")),
  };
  for (const rclcpp::Parameter & set : sets) {
    // Adds the parameter name to each failure in this iteration; without it a failing line
    // wouldn't say which entry was refused wrongly.
    SCOPED_TRACE(set.get_name());
    // Kept to show afterwards that the refused call left the stored value untouched, not just that
    // it reported failure.
    const rclcpp::ParameterValue before = node->get_parameter(set.get_name()).get_parameter_value();
    EXPECT_TRUE(node->describe_parameter(set.get_name()).read_only);
    const rcl_interfaces::msg::SetParametersResult result = node->set_parameter(set);
    EXPECT_FALSE(result.successful);
    EXPECT_EQ(result.reason, "parameter '" + set.get_name() + "' cannot be set because it is read-only");
    EXPECT_EQ(node->get_parameter(set.get_name()).get_parameter_value(), before);
  }
  // The atomic call is a separate way in and gives one result for the whole list, so it is tried
  // as well as the single sets.
  EXPECT_FALSE(node->set_parameters_atomically(sets).successful);
  // Parameter and member are checked separately: they are two copies of one setting and could
  // drift apart if one of them were changed alone.
  EXPECT_EQ(node->get_parameter("max_cache_size").as_int(), 3);
  EXPECT_EQ(node->max_cache_size, 3U);
  EXPECT_EQ(node->map_dir, std::filesystem::path(dir.file("map")));
}

// ---------------------------------------------------------------------------------------------
// Every value of every configuration file reaches its node member: the files below set each key
// to a value other than its default, and each row checks one member.

/// One configured member: its value on the node, and the value of the settings field it feeds.
struct ConfigRow
{
  // Also becomes the suffix of the test name, so it must be unique within the table and consist of
  // letters, digits and underscores.
  const char * member;
  // Required in every row: the test calls it without checking, and an empty std::function would
  // throw. The two fields below may stay empty.
  std::function<void(const TarvicNode &)> check_member;
  /// The field of meshStoreSettingsOf, projectionSettingsOf or historyViewSettingsOf that the
  /// member feeds; empty when it feeds none of them.
  std::function<void(const TarvicNode &)> check_settings = nullptr;
  /// The same for solveSettingsOf.
  std::function<void(const TarvicNode &)> check_solve_settings = nullptr;
};

// Shows a failing row by its member name, since the stored functions have no readable form.
void PrintTo(const ConfigRow & row, std::ostream * out)
{
  *out << row.member;
}

// Holds one node for the whole table. Building it once is enough because the rows take it as const
// and just read it.
class ConfigurationReachesTheNode : public ::testing::TestWithParam<ConfigRow>
{
public:
  // googletest runs this once, before the first row. A new configuration key needs an entry in one
  // of these files with a value that isn't its default, and a row in the table below.
  static void SetUpTestSuite()
  {
    dir_ = std::make_unique<TempDir>();
    const std::string map_dir = dir_->file("map");
    // Values that are easily confused are kept apart: min_input_points is 11 and
    // min_cluster_points 12, where both default to 5, and the three box scales are 1.5, 1.6 and
    // 1.7. A field filled from its neighbour's key then fails its row.
    tarvic_test::writeTextFile(dir_->file("spot.yaml"),
      "map_dir: " + map_dir + "\n"
      "autosave_root_dir: " + dir_->file("autosave") + "\n"
      "PnT_register: {open: {bodyinside: {block_names: [b], block_groups: [], pcd: [x.pcd], tool_id: 7}}}\n"
      "target_assets: {bodyinside: open/bodyinside}\n"
      "mesh_body_part_alias: {inner: bodyinside}\n"
      "router: {open: [bodyinside]}\n"
      "camera_info: {topic: /configured/camera_info}\n"
      "dirt_yolo_outlier_filter: {enabled: true, method: kdtree, cluster_tolerance_m: 0.021,\n"
      "  depth_connected_min_jump_m: 0.031, depth_connected_depth_ratio: 0.041, min_input_points: 11,\n"
      "  min_cluster_points: 12, min_keep_ratio: 0.3, fallback_to_original_on_invalid: false}\n"
      "mesh_params: {remove_outliers: false, downsample: false, voxel_size: 0.004, dirt_bbox_bounding: 0.02,\n"
      "  dirt_bbox_x_scale: 1.5, dirt_bbox_y_scale: 1.6, dirt_bbox_z_scale: 1.7,\n"
      "  heavy_dirt_area_threshold: 3.5, default_capsule_radius: 0.03}\n");
    // A single class, 4, runs through all three sections, so the rows can follow it from its name
    // to its severity and its pollution level.
    tarvic_test::writeTextFile(dir_->file("dirty_categories.json"), R"({
      "spot_clean_categories": {"4": "stain"},
      "stain_severity_by_category": {"2": [4]},
      "pollution_area_levels": {"enabled": true, "levels": [
        {"key": "heavy", "name": "heavy", "rank": 2, "area_threshold_m2": 0.001, "cls_ids": [4]}]}})");
    // The seven colours use the numbers 1 to 28 without repeating one, so two colours or two
    // channels that change places can't go unnoticed.
    tarvic_test::writeTextFile(dir_->file("stain_history_config.yaml"),
      "stain_history:\n"
      "  filter_enabled: true\n"
      "  match_radius_m: 0.07\n"
      "  audit:\n"
      "    save_glb: true\n"
      "    save_html: true\n"
      "    autosave_log: true\n"
      "    autosave_log_dir: " + dir_->file("audit") + "\n"
      "    save_filtered_dirt_image: true\n"
      "    unmatched_stain_image_filter: [NO_HIST]\n"
      "    history_viz_statuses: [confirmed]\n"
      "    visualization:\n"
      "      viz_save_dir: " + dir_->file("viz") + "\n"
      "      body_part_assets: {bodyinside: open/bodyinside}\n"
      "      show_filtered_points: true\n"
      "      filtered_dirt_rgba: [1, 2, 3, 4]\n"
      "      normal_rgba: [5, 6, 7, 8]\n"
      "      confirmed_rgba: [9, 10, 11, 12]\n"
      "      matched_normal_rgba: [13, 14, 15, 16]\n"
      "      matched_confirmed_rgba: [17, 18, 19, 20]\n"
      "      matched_normal_edge_rgba: [21, 22, 23, 24]\n"
      "      matched_confirmed_edge_rgba: [25, 26, 27, 28]\n"
      "      matched_edge_radius_m: 0.004\n"
      "  offline_replay: {manual_service_enabled: true, scan_root: " + dir_->file("scan") + "}\n"
      "bbox_nms: {enabled: true, iou_threshold: 0.6}\n");
    // An empty outputs list is enough to show that the file was read, because without a viz file
    // the member is an empty object.
    tarvic_test::writeTextFile(dir_->file("viz_config.yaml"), "tarvic_build: {outputs: []}\n");
    // Captures the constructor's lines for the length of this function; no row looks at them.
    LogCapture quiet;
    // Just the spot file is named. The other three are found by their names beside it, and map_dir
    // comes from the file because no parameter overrides it.
    node_ = makeNode({rclcpp::Parameter("spot_config", dir_->file("spot.yaml"))});
  }

  static void TearDownTestSuite()
  {
    // The node goes first, so its directories still exist while it shuts down. Resetting here also
    // destroys the node before static destruction begins.
    node_.reset();
    dir_.reset();
  }

protected:
  // Static because googletest creates a new fixture object for each row; ordinary members would be
  // lost between rows.
  static std::unique_ptr<TempDir> dir_;
  static std::shared_ptr<TarvicNode> node_;
};

std::unique_ptr<TempDir> ConfigurationReachesTheNode::dir_;
std::shared_ptr<TarvicNode> ConfigurationReachesTheNode::node_;

// Follows one setting along its way: from the file to the node's member, and from there to the
// settings structs that the components take.
TEST_P(ConfigurationReachesTheNode, Member)
{
  const ConfigRow & row = GetParam();
  row.check_member(*node_);
  // A row that passes nullptr, or leaves the field out, gives an empty std::function, which tests
  // as false here and is skipped.
  if (row.check_settings) {
    row.check_settings(*node_);
  }
  if (row.check_solve_settings) {
    row.check_solve_settings(*node_);
  }
}

using Rgba = std::array<int, 4>;

// One row per member, grouped by the file that sets it. A row's second function looks at mesh
// store, projection or history view settings, its third at solve settings; rows that feed just the
// latter pass nullptr for the second.
INSTANTIATE_TEST_SUITE_P(Table, ConfigurationReachesTheNode, ::testing::Values(
  // spot configuration
  ConfigRow{"map_dir", [](const TarvicNode & n) {EXPECT_EQ(n.map_dir.filename(), "map");},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::meshStoreSettingsOf(n).map_dir.filename(), "map");
    }},
  ConfigRow{"autosave_root_dir", [](const TarvicNode & n) {EXPECT_EQ(n.autosave_root_dir.filename(), "autosave");}},
  ConfigRow{"pnt_register", [](const TarvicNode & n) {EXPECT_EQ(n.pnt_register["open"]["bodyinside"]["tool_id"], 7);},
    [](const TarvicNode & n) {
      // at() throws on a missing key, which googletest reports as a failure of this row, where
      // operator[] on a const object requires the key to exist.
      EXPECT_EQ(tarvic_ns::meshStoreSettingsOf(n).pnt_register->at("open").at("bodyinside").at("tool_id"), 7);
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::solveSettingsOf(n).pnt_register->at("open").at("bodyinside").at("tool_id"), 7);
    }},
  ConfigRow{"target_assets", [](const TarvicNode & n) {EXPECT_EQ(n.target_assets, json({{"bodyinside", "open/bodyinside"}}));}},
  ConfigRow{"mesh_body_part_alias", [](const TarvicNode & n) {EXPECT_EQ(n.mesh_body_part_alias, json({{"inner", "bodyinside"}}));},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::meshStoreSettingsOf(n).mesh_body_part_alias, json({{"inner", "bodyinside"}}));
    }},
  ConfigRow{"router", [](const TarvicNode & n) {EXPECT_EQ(n.router, json({{"open", {"bodyinside"}}}));}},
  ConfigRow{"camera_info_topic", [](const TarvicNode & n) {EXPECT_EQ(n.camera_info_topic, "/configured/camera_info");}},
  ConfigRow{"outlier_filter", [](const TarvicNode & n) {
      EXPECT_TRUE(n.outlier_filter.enabled);
      EXPECT_EQ(n.outlier_filter.method, "kdtree");
      EXPECT_EQ(n.outlier_filter.min_cluster_points, 12);
      EXPECT_FALSE(n.outlier_filter.fallback_to_original_on_invalid);
    },
    [](const TarvicNode & n) {
      // The member check above samples four fields; the complete set of nine is compared here,
      // after the copy into the projection settings. A field forgotten in that copy would keep its
      // default and fail.
      const tarvic_ns::ProjectionSettings s = tarvic_ns::projectionSettingsOf(n);
      EXPECT_TRUE(s.enabled);
      EXPECT_EQ(s.method, "kdtree");
      EXPECT_DOUBLE_EQ(s.cluster_tolerance_m, 0.021);
      EXPECT_DOUBLE_EQ(s.depth_connected_min_jump_m, 0.031);
      EXPECT_DOUBLE_EQ(s.depth_connected_depth_ratio, 0.041);
      EXPECT_EQ(s.min_input_points, 11);
      EXPECT_EQ(s.min_cluster_points, 12);
      EXPECT_DOUBLE_EQ(s.min_keep_ratio, 0.3);
      EXPECT_FALSE(s.fallback_to_original_on_invalid);
    }},
  ConfigRow{"remove_outliers", [](const TarvicNode & n) {EXPECT_FALSE(n.remove_outliers);},
    [](const TarvicNode & n) {
      EXPECT_FALSE(tarvic_ns::meshStoreSettingsOf(n).remove_outliers);
    }},
  ConfigRow{"downsample", [](const TarvicNode & n) {EXPECT_FALSE(n.downsample);},
    [](const TarvicNode & n) {
      EXPECT_FALSE(tarvic_ns::meshStoreSettingsOf(n).downsample);
    }},
  ConfigRow{"voxel_size", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.voxel_size, 0.004);},
    [](const TarvicNode & n) {
      EXPECT_DOUBLE_EQ(tarvic_ns::meshStoreSettingsOf(n).voxel_size, 0.004);
    }},
  ConfigRow{"dirt_bbox_bounding", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.dirt_bbox_bounding, 0.02);}, nullptr,
    [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(tarvic_ns::solveSettingsOf(n).dirt_bbox_bounding, 0.02);}},
  ConfigRow{"dirt_bbox_x_scale", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.dirt_bbox_x_scale, 1.5);}, nullptr,
    [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(tarvic_ns::solveSettingsOf(n).dirt_bbox_x_scale, 1.5);}},
  ConfigRow{"dirt_bbox_y_scale", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.dirt_bbox_y_scale, 1.6);}, nullptr,
    [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(tarvic_ns::solveSettingsOf(n).dirt_bbox_y_scale, 1.6);}},
  ConfigRow{"dirt_bbox_z_scale", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.dirt_bbox_z_scale, 1.7);}, nullptr,
    [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(tarvic_ns::solveSettingsOf(n).dirt_bbox_z_scale, 1.7);}},
  ConfigRow{"heavy_dirt_area_threshold", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.heavy_dirt_area_threshold, 3.5);}, nullptr,
    [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(tarvic_ns::solveSettingsOf(n).heavy_dirt_area_threshold, 3.5);}},
  ConfigRow{"default_build_strategy", [](const TarvicNode & n) {EXPECT_DOUBLE_EQ(n.default_build_strategy.radius, 0.03);},
    [](const TarvicNode & n) {
      // The file key is default_capsule_radius, and it ends up as the radius of the default
      // strategy: 0.03 instead of the built-in 0.040.
      EXPECT_DOUBLE_EQ(tarvic_ns::meshStoreSettingsOf(n).default_build_strategy.radius, 0.03);
    }},
  // dirty_categories.json
  ConfigRow{"spot_clean_categories", [](const TarvicNode & n) {
      // The size is asserted first because at("4") on the next line would throw for a missing key.
      ASSERT_EQ(n.spot_clean_categories.size(), 1U);
      EXPECT_EQ(n.spot_clean_categories.at("4").name, "stain");
    },
    [](const TarvicNode & n) {
      // The JSON key "4" is text, while the projection works with numeric class ids, so this also
      // covers the conversion from string to integer.
      EXPECT_EQ(tarvic_ns::projectionSettingsOf(n).default_cls_to_clean, std::set<int32_t>{4});
    },
    [](const TarvicNode & n) {
      // Taken into a local variable so that the size check and the element check look at the same
      // result instead of building the settings twice.
      const tarvic_ns::SolveSettings settings = tarvic_ns::solveSettingsOf(n);
      ASSERT_EQ(settings.spot_clean_categories.count("4"), 1U);
      EXPECT_EQ(settings.spot_clean_categories.at("4").name, "stain");
    }},
  ConfigRow{"class_severity", [](const TarvicNode & n) {EXPECT_EQ(n.class_severity, (std::map<int32_t, int32_t>{{4, 2}}));},
    [](const TarvicNode & n) {
      // The file lists classes under each severity, "2": [4], and the table is turned round to map
      // class to severity: 4 gives 2.
      EXPECT_EQ(tarvic_ns::projectionSettingsOf(n).stain_severity_by_class, (std::map<int32_t, int32_t>{{4, 2}}));
    }},
  ConfigRow{"pollution_levels_enabled", [](const TarvicNode & n) {EXPECT_TRUE(n.pollution_levels_enabled);}, nullptr,
    [](const TarvicNode & n) {EXPECT_TRUE(tarvic_ns::solveSettingsOf(n).pollution_levels_enabled);}},
  ConfigRow{"pollution_levels", [](const TarvicNode & n) {
      ASSERT_EQ(n.pollution_levels.size(), 1U);
      EXPECT_EQ(n.pollution_levels[0].key, "heavy");
    }, nullptr,
    [](const TarvicNode & n) {
      const tarvic_ns::SolveSettings settings = tarvic_ns::solveSettingsOf(n);
      ASSERT_EQ(settings.pollution_levels.size(), 1U);
      EXPECT_EQ(settings.pollution_levels[0].key, "heavy");
    }},
  ConfigRow{"class_pollution_level", [](const TarvicNode & n) {
      // The value is the position in pollution_levels, not the rank: class 4 belongs to the first
      // level, so the result is 0 although that level has rank 2.
      EXPECT_EQ(n.class_pollution_level, (std::map<int32_t, std::size_t>{{4, 0}}));
    }, nullptr,
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::solveSettingsOf(n).class_pollution_level, (std::map<int32_t, std::size_t>{{4, 0}}));
    }},
  // stain_history_config.yaml
  ConfigRow{"stain_history_cfg", [](const TarvicNode & n) {
      EXPECT_TRUE(n.stain_history_cfg.filter_enabled);
      EXPECT_FLOAT_EQ(n.stain_history_cfg.match_radius_m, 0.07F);
      // The alias comes from the spot file, not the history file; the constructor combines the two
      // sources in this struct.
      EXPECT_EQ(n.stain_history_cfg.mesh_body_part_alias, (std::map<std::string, std::string>{{"inner", "bodyinside"}}));
    },
    [](const TarvicNode & n) {
      const tarvic_ns::ProjectionSettings s = tarvic_ns::projectionSettingsOf(n);
      // Derived rather than copied: filter_enabled from the history file appears in the projection
      // settings under another name.
      EXPECT_TRUE(s.history_filter_active);
      EXPECT_TRUE(s.extract_contours);
    }},
  ConfigRow{"audit_save_glb", [](const TarvicNode & n) {EXPECT_TRUE(n.audit_save_glb);},
    [](const TarvicNode & n) {
      EXPECT_TRUE(tarvic_ns::historyViewSettingsOf(n).audit_save_glb);
    }},
  ConfigRow{"audit_save_html", [](const TarvicNode & n) {EXPECT_TRUE(n.audit_save_html);},
    [](const TarvicNode & n) {
      EXPECT_TRUE(tarvic_ns::historyViewSettingsOf(n).audit_save_html);
    }},
  ConfigRow{"audit_autosave_log", [](const TarvicNode & n) {EXPECT_TRUE(n.audit_autosave_log);}},
  ConfigRow{"autosave_log_dir", [](const TarvicNode & n) {EXPECT_EQ(n.autosave_log_dir.filename(), "audit");}},
  ConfigRow{"save_filtered_dirt_image", [](const TarvicNode & n) {EXPECT_TRUE(n.save_filtered_dirt_image);}},
  ConfigRow{"unmatched_stain_image_filter", [](const TarvicNode & n) {
      // The YAML list becomes a set, so repeated entries collapse and their order in the file is
      // lost.
      EXPECT_EQ(n.unmatched_stain_image_filter, std::set<std::string>{"NO_HIST"});
    }},
  ConfigRow{"history_viz_statuses", [](const TarvicNode & n) {
      EXPECT_EQ(n.history_viz_statuses, std::set<std::string>{"confirmed"});
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).history_viz_statuses, std::set<std::string>{"confirmed"});
    }},
  ConfigRow{"viz_save_dir", [](const TarvicNode & n) {EXPECT_EQ(n.viz_save_dir.filename(), "viz");},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).viz_save_dir.filename(), "viz");
    }},
  ConfigRow{"body_part_assets", [](const TarvicNode & n) {
      EXPECT_EQ(n.body_part_assets, (std::map<std::string, std::string>{{"bodyinside", "open/bodyinside"}}));
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).body_part_assets, (std::map<std::string, std::string>{{"bodyinside", "open/bodyinside"}}));
    }},
  ConfigRow{"show_filtered_points", [](const TarvicNode & n) {EXPECT_TRUE(n.show_filtered_points);},
    [](const TarvicNode & n) {
      EXPECT_TRUE(tarvic_ns::historyViewSettingsOf(n).show_filtered_points);
    }},
  ConfigRow{"filtered_dirt_rgba", [](const TarvicNode & n) {EXPECT_EQ(n.filtered_dirt_rgba, (Rgba{1, 2, 3, 4}));},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).filtered_dirt_rgba, (Rgba{1, 2, 3, 4}));
    }},
  ConfigRow{"normal_rgba", [](const TarvicNode & n) {EXPECT_EQ(n.normal_rgba, (Rgba{5, 6, 7, 8}));},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).normal_rgba, (Rgba{5, 6, 7, 8}));
    }},
  ConfigRow{"confirmed_rgba", [](const TarvicNode & n) {EXPECT_EQ(n.confirmed_rgba, (Rgba{9, 10, 11, 12}));},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).confirmed_rgba, (Rgba{9, 10, 11, 12}));
    }},
  ConfigRow{"matched_normal_rgba", [](const TarvicNode & n) {EXPECT_EQ(n.matched_normal_rgba, (Rgba{13, 14, 15, 16}));},
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).matched_normal_rgba, (Rgba{13, 14, 15, 16}));
    }},
  ConfigRow{"matched_confirmed_rgba", [](const TarvicNode & n) {
      EXPECT_EQ(n.matched_confirmed_rgba, (Rgba{17, 18, 19, 20}));
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).matched_confirmed_rgba, (Rgba{17, 18, 19, 20}));
    }},
  ConfigRow{"matched_normal_edge_rgba", [](const TarvicNode & n) {
      EXPECT_EQ(n.matched_normal_edge_rgba, (Rgba{21, 22, 23, 24}));
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).matched_normal_edge_rgba, (Rgba{21, 22, 23, 24}));
    }},
  ConfigRow{"matched_confirmed_edge_rgba", [](const TarvicNode & n) {
      EXPECT_EQ(n.matched_confirmed_edge_rgba, (Rgba{25, 26, 27, 28}));
    },
    [](const TarvicNode & n) {
      EXPECT_EQ(tarvic_ns::historyViewSettingsOf(n).matched_confirmed_edge_rgba, (Rgba{25, 26, 27, 28}));
    }},
  ConfigRow{"matched_edge_radius_m", [](const TarvicNode & n) {EXPECT_FLOAT_EQ(n.matched_edge_radius_m, 0.004F);},
    [](const TarvicNode & n) {
      // Compared as float because the member is one: 0.004 has no exact binary form, and the float
      // and double versions differ.
      EXPECT_FLOAT_EQ(tarvic_ns::historyViewSettingsOf(n).matched_edge_radius_m, 0.004F);
    }},
  ConfigRow{"scan_root", [](const TarvicNode & n) {EXPECT_EQ(std::filesystem::path(n.scan_root).filename(), "scan");}},
  ConfigRow{"manual_service_enabled", [](const TarvicNode & n) {EXPECT_TRUE(n.manual_service_enabled);}},
  ConfigRow{"bbox_nms_enabled", [](const TarvicNode & n) {EXPECT_TRUE(n.bbox_nms_enabled);},
    [](const TarvicNode & n) {
      EXPECT_TRUE(tarvic_ns::projectionSettingsOf(n).nms_enabled);
    }},
  ConfigRow{"bbox_nms_iou_threshold", [](const TarvicNode & n) {EXPECT_FLOAT_EQ(n.bbox_nms_iou_threshold, 0.6F);},
    [](const TarvicNode & n) {
      EXPECT_FLOAT_EQ(tarvic_ns::projectionSettingsOf(n).nms_iou_threshold, 0.6F);
    }},
  // files and paths the constructor settles
  ConfigRow{"spot_config_path", [](const TarvicNode & n) {EXPECT_EQ(std::filesystem::path(n.spot_config_path).filename(), "spot.yaml");}},
  ConfigRow{"stain_history_config_path", [](const TarvicNode & n) {
      // No parameter and no file names this path. It was settled by looking beside the spot file,
      // as for viz_config_path below.
      EXPECT_EQ(std::filesystem::path(n.stain_history_config_path).filename(), "stain_history_config.yaml");
    }},
  ConfigRow{"viz_config_path", [](const TarvicNode & n) {EXPECT_EQ(std::filesystem::path(n.viz_config_path).filename(), "viz_config.yaml");}},
  ConfigRow{"viz_config", [](const TarvicNode & n) {EXPECT_EQ(n.viz_config, json({{"tarvic_build", {{"outputs", json::array()}}}}));}}),
  [](const auto & info) {return std::string(info.param.member);});

// ----------------------------------------------------------------------------------------------
// The services' request queues
// ----------------------------------------------------------------------------------------------

TEST(TarvicNodeServices, EveryServiceKeepsAllWaitingRequestsWithDefaultCompatiblePolicies)
{
  TempDir dir;
  // The complete replay files are needed for the sixth service to exist; with a plain node the
  // list below would contain a null pointer.
  writeReplayConfig(dir, dir.file("scan"));
  const auto node = makeNode({rclcpp::Parameter("spot_config", dir.file("spot.yaml")),
    rclcpp::Parameter("map_dir", dir.file("map"))});
  // Ends the test before the loop dereferences a service that wasn't created.
  ASSERT_TRUE(node->replay_service);
  for (const auto & service : {node->build_service, node->dirt_service, node->dirt_yolo_service,
      node->stain_history_update_service, node->project_image_points_service, node->replay_service})
  {
    SCOPED_TRACE(service->get_service_name());
    // The actual profile is read back from the middleware, so the check covers what is in force
    // and not just what was requested.
    const rclcpp::QoS qos = service->get_request_subscription_actual_qos();
    // With a limited depth, requests that arrive while a long call runs would push out older ones,
    // and their callers would wait for replies that don't come.
    EXPECT_EQ(qos.history(), rclcpp::HistoryPolicy::KeepAll);
    // What a default client offers: reliable and volatile.
    EXPECT_EQ(qos.reliability(), rclcpp::ReliabilityPolicy::Reliable);
    // A service that asked for transient local durability wouldn't match a client that offers
    // volatile, and its requests wouldn't arrive.
    EXPECT_EQ(qos.durability(), rclcpp::DurabilityPolicy::Volatile);
  }
}

TEST(TarvicNodeServices, TwentySimultaneousRequestsAllGetReplies)
{
  using StringJson = orvane_protocol::srv::StringJson;
  TempDir dir;
  const auto node = makeNode({rclcpp::Parameter("map_dir", dir.file("map"))});
  // Ignores the process's global ROS arguments, so a node name or remapping given on the command
  // line for the node under test doesn't apply to the caller too.
  auto caller = std::make_shared<rclcpp::Node>("simultaneous_callers",
    rclcpp::NodeOptions().use_global_arguments(false));
  // Twice the default service depth of 10, so a queue with default settings would lose requests
  // here.
  constexpr int kClients = 20;
  std::vector<rclcpp::Client<StringJson>::SharedPtr> clients;
  // Over DDS every client of a service reads every reply and drops the others' afterwards, so a
  // default client (keep the last 10) loses its own reply among 20 arriving at once; the clients
  // keep all, so that only the node's request queue is under test.
  const rmw_qos_profile_t keep_all_replies = rclcpp::ServicesQoS().keep_all().get_rmw_qos_profile();
  for (int i = 0; i < kClients; ++i) {
    // Each request goes through a client of its own, as it would from separate callers, and all of
    // them address the same service.
    clients.push_back(caller->create_client<StringJson>("/spot_project_image_points", keep_all_replies));
    // A request sent before the service is discovered can be lost, which would look just like the
    // queue fault this test is meant to find.
    ASSERT_TRUE(clients.back()->wait_for_service(std::chrono::seconds(120)));
  }
  // All requests wait in the request queue before the node takes the first one, as while a
  // long call holds the node's executor.
  std::vector<rclcpp::Client<StringJson>::SharedFuture> futures;
  for (auto & client : clients) {
    auto request = std::make_shared<StringJson::Request>();
    // An empty object is enough: the test is about getting a reply, and the check below accepts
    // success true or false as long as the key is there.
    request->data = "{}";
    // Turned into shared futures so that they can be stored, passed to the executor and read more
    // than once; get() on a plain future works a single time.
    futures.push_back(client->async_send_request(request).share());
  }
  // Node and caller have separate executors because they spin on different threads: the node's in
  // the background, the caller's in the loop below.
  rclcpp::executors::SingleThreadedExecutor node_executor;
  node_executor.add_node(node);
  // Spinning starts after all requests have been sent. Started earlier, the node would answer them
  // one by one and the queue might never fill.
  std::thread spinner([&node_executor] {node_executor.spin();});
  rclcpp::executors::SingleThreadedExecutor caller_executor;
  caller_executor.add_node(caller);
  int replies = 0;
  // Generous for a loaded machine; only a run that lost requests waits this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (const auto & future : futures) {
    // All futures share one deadline: if the first takes 90 of the 120 seconds, 30 are left for
    // the rest. The lower limit of zero matters because rclcpp takes a negative timeout to mean
    // waiting without end.
    const auto left =
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    // Spinning for one future also handles replies to the other clients, so later futures are
    // often ready at once. A ready future counts as a success even when no time is left.
    if (caller_executor.spin_until_future_complete(future, left) == rclcpp::FutureReturnCode::SUCCESS) {
      ++replies;
      // EXPECT, not ASSERT: leaving the function here would destroy a thread that hasn't been
      // joined, which terminates the whole process.
      EXPECT_TRUE(json::parse(future.get()->data).contains("success")) << future.get()->data;
    }
  }
  // spin() returns after a cancel or a shutdown, so joining without this call would block.
  node_executor.cancel();
  spinner.join();
  // Checked after the thread has ended, so a lost reply is reported as an ordinary failure
  // together with the number that did arrive.
  EXPECT_EQ(replies, kClients);
}

}  // namespace

// A record that the live "/tarvic_dirt_yolo" service saved is replayed offline: the replay finds
// the same dirt and builds the same stain history as the live loop (dirt service, then the
// history update) on the same frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "sample_map.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic/replay/stain_history_task_replay.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::callService;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// History on (default matching: centres and outlines), the offline replay on `scan_root` with
/// the sample camera, so that live and replayed projections see the frame alike.
std::string historyConfig(const fs::path & scan_root)
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  return "stain_history:\n"
         "  filter_enabled: true\n"
         "  offline_replay:\n"
         "    manual_service_enabled: true\n"
         "    scan_root: \"" + scan_root.string() + "\"\n"
         "    save_old_stain_image: false\n"
         "    camera_intrinsics: {width: " + std::to_string(camera.width) + ", height: " +
         std::to_string(camera.height) + ", fx: " + std::to_string(camera.fx) + ", fy: " + std::to_string(camera.fy) +
         ", cx: " + std::to_string(camera.cx) + ", cy: " + std::to_string(camera.cy) + "}\n";
}

json callReplay(TarvicNode & node, const fs::path & task_dir)
{
  return callService(*node.task_replay, &tarvic_ns::StainHistoryTaskReplay::handleManualReplayTask,
    json{{"task_dir", task_dir.string()}});
}

/// What a history record says about its stain, without its id and times.
json stainOf(const json & record)
{
  json stain;
  for (const char * key : {"bbox_2d", "bbox_3d_min", "bbox_3d_max", "center_3d", "contour_b64", "lifetime_match_count",
         "status"}) {
    stain[key] = record.at(key);
  }
  return stain;
}

/// Body part -> class -> stains of a history file.
json stainsOf(const fs::path & history_file)
{
  const json history = json::parse(tarvic_test::readTextFile(history_file.string()));
  json stains = json::object();
  for (const auto & [part, classes] : history.items()) {
    if (!classes.is_object()) {
      continue;
    }
    for (const auto & [cls, records] : classes.items()) {
      for (const json & record : records) {
        stains[part][cls].push_back(stainOf(record));
      }
    }
  }
  return stains;
}

/// The sample toilet built by a node with history and the offline replay on, and the sample
/// camera frame taken during a cleaning task of the bowl: its files land in loop 0 of that task,
/// where the service's record of `request` lands too.
class ReplayOfALiveRecord : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const std::string config = toilet.tmp().file("stain_history_live.yaml");
    tarvic_test::writeTextFile(config, historyConfig(scan_root));
    node = toilet.makeNode(toilet.map().spot_config.string(), {rclcpp::Parameter("stain_history_config", config)});
    ASSERT_NE(node->task_replay, nullptr);
    {
      const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
      std::lock_guard<std::mutex> lock(node->camera_mutex);
      node->camera_model.width = camera.width;
      node->camera_model.height = camera.height;
      node->camera_model.fx = camera.fx;
      node->camera_model.fy = camera.fy;
      node->camera_model.cx = camera.cx;
      node->camera_model.cy = camera.cy;
      node->camera_model.k = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
    }
    ASSERT_EQ(json::parse(tarvic_test::callBuild(*node, json{{"uuid", toilet.uuid()}}.dump())).at("success"), true);

    fs::create_directories(loop_dir);
    const tarvic_sample::SampleCameraFrame & frame = toilet.map().camera_frame;
    fs::copy_file(frame.depth_png, loop_dir / frame.depth_png.filename());
    fs::copy_file(frame.color_png, loop_dir / frame.color_png.filename());
    request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(toilet.uuid(), frame));
    request["case_name"] = "spot";
    request["depth_path"] = (loop_dir / frame.depth_png.filename()).string();
    request["color_path"] = (loop_dir / frame.color_png.filename()).string();
    record = loop_dir / ("autosave_spot_" + frame.stamp + ".json");
  }

  tarvic_test::SampleToilet toilet;
  const fs::path scan_root = toilet.tmp().path() / "scan";
  const fs::path task_dir = scan_root / toilet.uuid() / "bodyinside" / "20251217_160000";
  const fs::path loop_dir = task_dir / "0";
  std::shared_ptr<TarvicNode> node;
  json request;
  fs::path record;
};

TEST_F(ReplayOfALiveRecord, FindsTheLiveDirtAndBuildsTheSameHistory)
{
  const json live = callService(*node, &TarvicNode::handleSpotDirtYolo, request);
  ASSERT_EQ(live.at("success"), true) << live.dump();
  ASSERT_TRUE(fs::is_regular_file(record));
  const json & live_dirt = live.at("filtered_dirt_list");
  ASSERT_EQ(live_dirt.at("bodyinside").at("1").size(), tarvic_sample::sampleStains().size()) << live_dirt.dump();

  const json updated = callService(*node, &TarvicNode::handleStainHistoryUpdate,
    {{"uuid", toilet.uuid()}, {"filtered_dirt_list", live_dirt}});
  ASSERT_EQ(updated.at("success"), true) << updated.dump();

  const json replayed = callReplay(*node, task_dir);
  ASSERT_EQ(replayed.at("success"), true) << replayed.dump();
  EXPECT_EQ(replayed.at("processed"), 1);
  EXPECT_EQ(replayed.at("failed"), 0);
  ASSERT_EQ(replayed.at("loops").size(), 1u);
  EXPECT_EQ(replayed.at("loops")[0].at("projected_count"), tarvic_sample::sampleStains().size());
  EXPECT_EQ(replayed.at("loops")[0].at("history_match_count"), 0);

  // Same stains, same outlines, same counts and states in the live and the offline history.
  const fs::path offline_history = replayed.at("history_path").get<std::string>();
  EXPECT_EQ(offline_history.parent_path().parent_path(), scan_root);
  const json offline = stainsOf(offline_history);
  EXPECT_EQ(offline, stainsOf(updated.at("history_file").get<std::string>()));
  for (const json & stain : offline.at("bodyinside").at("1")) {
    EXPECT_FALSE(stain.at("contour_b64").get<std::string>().empty());
  }

  // Replayed again, every recorded stain is found in the offline history, as the live dirt is
  // found in the live one.
  const json again = callReplay(*node, task_dir);
  ASSERT_EQ(again.at("success"), true) << again.dump();
  EXPECT_EQ(again.at("loops")[0].at("history_match_count"), tarvic_sample::sampleStains().size());
  EXPECT_EQ(again.at("loops")[0].at("repeated_count"), tarvic_sample::sampleStains().size());
  const json updated_again = callService(*node, &TarvicNode::handleStainHistoryUpdate,
    {{"uuid", toilet.uuid()}, {"filtered_dirt_list", live_dirt}});
  ASSERT_EQ(updated_again.at("success"), true) << updated_again.dump();
  EXPECT_EQ(stainsOf(offline_history), stainsOf(updated_again.at("history_file").get<std::string>()));
}

// The live service and the replay of its record read "cls_to_clean" alike, element by element:
// 2.0 is skipped by both, so both keep the class-1 stains only.
TEST_F(ReplayOfALiveRecord, ClassesToCleanWrittenAsFloatsAreSkippedLiveAndReplayedAlike)
{
  request["yolo_result"]["cls_list"][0] = 2;
  request["cls_to_clean"] = json::array({2.0, 1});
  const json live = callService(*node, &TarvicNode::handleSpotDirtYolo, request);
  ASSERT_EQ(live.at("success"), true) << live.dump();
  ASSERT_TRUE(fs::is_regular_file(record));
  const json & live_dirt = live.at("filtered_dirt_list").at("bodyinside");
  EXPECT_FALSE(live_dirt.contains("2")) << live_dirt.dump();
  const std::size_t live_count = live_dirt.at("1").size();
  EXPECT_EQ(live_count, tarvic_sample::sampleStains().size() - 1);

  const json replayed = callReplay(*node, task_dir);
  ASSERT_EQ(replayed.at("success"), true) << replayed.dump();
  ASSERT_EQ(replayed.at("loops").size(), 1u);
  EXPECT_EQ(replayed.at("loops")[0].at("projected_count"), live_count);
}

}  // namespace

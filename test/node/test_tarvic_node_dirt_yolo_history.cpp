// What "/tarvic_dirt_yolo" writes, "/spot_stain_history_update" takes: the reply's
// "filtered_dirt_list" handed on as it stands, as the robot's cleaning job does, is stored in the
// history, for the largest outlines the YOLO limits admit as for the sample's stains. One node on
// the built sample toilet with the sample's stain history (outlines matched, so the projection
// draws them) and its camera model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <rclcpp/rclcpp.hpp>

#include "input/input_limits.hpp"
#include "sample_map.hpp"
#include "support/camera_fixtures.hpp"
#include "support/history_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/outline_masks.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::callService;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The "contour_b64" of every dirt of a "filtered_dirt_list" (body part -> class -> dirts), or of
/// every record of a history file (body part -> class -> records).
std::vector<std::string> contoursIn(const json & tree)
{
  std::vector<std::string> contours;
  const std::function<void(const json &)> walk = [&](const json & node) {
      if (node.is_object() && node.contains("contour_b64")) {
        contours.push_back(node.at("contour_b64").get<std::string>());
      } else if (node.is_structured()) {
        for (const auto & child : node) {
          walk(child);
        }
      }
    };
  walk(tree);
  std::sort(contours.begin(), contours.end());
  return contours;
}

class DirtYoloToHistory : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    toilet_ = new tarvic_test::SampleToilet();
    node_ = new std::shared_ptr<TarvicNode>(toilet_->makeNode(toilet_->map().spot_config.string(),
      {rclcpp::Parameter("stain_history_config", toilet_->map().stain_history_config.string())}));
    const json built = json::parse(tarvic_test::callBuild(**node_, json({{"uuid", toilet_->uuid()}}).dump()));
    ASSERT_EQ(built.at("success"), true) << built.dump();
    tarvic_test::publishCameraInfo(*node_, tarvic_test::sampleCameraInfo(tarvic_sample::sampleCamera().fx));
  }

  static void TearDownTestSuite()
  {
    delete node_;
    delete toilet_;
  }

  TarvicNode & node() { return **node_; }

  /// The sample request, or the same frame with one detection of the sample's stain class: `mask`
  /// with its top-left corner at `origin`.
  json yoloRequest(const cv::Mat & mask, cv::Point origin) const
  {
    json request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(toilet_->uuid(), toilet_->map().camera_frame));
    if (!mask.empty()) {
      const std::array<double, 4> box = {static_cast<double>(origin.x), static_cast<double>(origin.y),
        static_cast<double>(origin.x + mask.cols), static_cast<double>(origin.y + mask.rows)};
      request["yolo_result"] =
        tarvic_test::YoloResultBuilder().add(box, 0.9, tarvic_sample::kSampleStainClass, mask).json();
    }
    return request;
  }

  static tarvic_test::SampleToilet * toilet_;
  static std::shared_ptr<TarvicNode> * node_;
};

tarvic_test::SampleToilet * DirtYoloToHistory::toilet_ = nullptr;
std::shared_ptr<TarvicNode> * DirtYoloToHistory::node_ = nullptr;

struct RoundTrip
{
  const char * name;
  cv::Mat mask;  // empty: the sample's own stains
  cv::Point origin;
};

// The comb (one 638 x 478 box, 71,555 pixels) was written as a contour of 71,712 characters,
// over the history update's limit of the time, which refused the whole list: nothing of the
// cleaning run reached the history. A random maze over the whole frame is the longest outline found
// within the limits. The next run's identical list meets the stored outlines and matches each dirt
// by outline.
TEST_F(DirtYoloToHistory, TheReplysDirtListIsStoredWithItsOutlines)
{
  const cv::Size frame(static_cast<int>(tarvic_sample::sampleCamera().width),
    static_cast<int>(tarvic_sample::sampleCamera().height));
  const std::size_t budget = tarvic_ns::input_limits::kMaxYoloDirtPixels;
  const std::vector<RoundTrip> rows = {
    {"sample_stains", cv::Mat(), {0, 0}},
    {"comb_of_638x478_and_71555_pixels", tarvic_test::combMask({638, 478}, 3, 71555), {1, 1}},
    {"random_maze_over_the_frame", tarvic_test::randomMazeMask(frame, budget, 1), {0, 0}},
  };
  const fs::path history = node().stain_history->historyPath(toilet_->uuid());
  for (const RoundTrip & row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(history);
    tarvic_test::LogCapture quiet;
    const json yolo = callService(node(), &TarvicNode::handleSpotDirtYolo, yoloRequest(row.mask, row.origin));
    ASSERT_EQ(yolo.at("success"), true) << yolo.dump().substr(0, 2000);
    const json & dirts = yolo.at("filtered_dirt_list");
    const std::vector<std::string> written = contoursIn(dirts);
    ASSERT_FALSE(written.empty());
    for (const std::string & contour : written) {
      EXPECT_FALSE(contour.empty());
    }

    const json update = tarvic_test::callHistoryUpdate(node(), tarvic_test::historyRequest(toilet_->uuid(), dirts));
    if (update.at("success") != true) {
      ADD_FAILURE() << update.dump().substr(0, 2000);
      continue;
    }
    ASSERT_TRUE(fs::exists(history));
    EXPECT_EQ(contoursIn(json::parse(tarvic_test::readTextFile(history.string()))), written);

    tarvic_test::LogCapture again;
    const json next = tarvic_test::callHistoryUpdate(node(), tarvic_test::historyRequest(toilet_->uuid(), dirts));
    ASSERT_EQ(next.at("success"), true) << next.dump().substr(0, 2000);
    const std::string counted = "input_instances=" + std::to_string(next.at("input_instances").get<std::size_t>()) +
      " matched_existing=" + std::to_string(next.at("input_instances").get<std::size_t>()) + " new_records=0";
    EXPECT_EQ(again.count(counted), 1) << counted;
    EXPECT_FALSE(again.contains("contours unmeasured"));
  }
}

}  // namespace

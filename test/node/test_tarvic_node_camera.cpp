/*
 * Drives a TarvicNode with CameraInfo messages and checks which of them it caches as its camera
 * model, what it logs, and how its subscription and watchdog timer behave before and after.
 * Messages reach the node in two ways: through a real topic with an executor spinning, or by a
 * direct call to handleCameraInfo, which takes delivery timing out of the test. Tests create their
 * LogCapture first and then call start(), so lines logged during construction are captured too.
 * The result is read back through getCameraModel, whose return value tells whether a model is
 * stored.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

using sensor_msgs::msg::CameraInfo;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

// How long a message may take to arrive: generous, since a loaded machine can stall this
// process for seconds. Only a failing test waits this long.
constexpr std::chrono::seconds kPatience{60};

// Registered during static initialisation, so it is set up before the first test runs. GoogleTest
// takes ownership of the environment, so it must not be deleted here.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// The matrix is row-major 3x3, so fx, cx, fy and cy land at k[0], k[2], k[4] and k[5]. The table
// test below reads them back at those indexes.
CameraInfo makeInfo(double fx, double fy, double cx, double cy, const std::string & frame)
{
  CameraInfo info;
  info.header.frame_id = frame;
  info.width = 640;
  info.height = 480;
  info.k = {fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0};
  return info;
}

/// A tarvic node listening on its own topic, a publisher feeding it and an executor driving it.
class CameraCapture : public ::testing::Test
{
protected:
  // Must run before anything touches node_ or publisher_, which stay null until then. Each test
  // passes its own topic, so messages from one cannot reach another's node.
  void start(const std::string & topic)
  {
    topic_ = topic;
    node_ = std::make_shared<TarvicNode>(
      rclcpp::NodeOptions().parameter_overrides({rclcpp::Parameter("camera_info_topic", topic)}));
    // The counter is shared by the fixture's instances and gives every feeder a distinct node
    // name: camera_feeder_1, then camera_feeder_2. The feeder is not added to the executor because
    // it only publishes and has no callbacks to run.
    feeder_ = std::make_shared<rclcpp::Node>("camera_feeder_" + std::to_string(++counter_));
    publisher_ = feeder_->create_publisher<CameraInfo>(topic, rclcpp::SensorDataQoS());
    executor_.add_node(node_);
  }

  void TearDown() override
  {
    // node_ is still null if a test ended before start().
    if (node_) {
      executor_.remove_node(node_);
    }
  }

  /// Spins until `done` holds or `timeout` passes; returns `done()`.
  bool spinUntil(const std::function<bool()> & done, std::chrono::milliseconds timeout)
  {
    // The steady clock keeps the deadline right when the system time is adjusted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      executor_.spin_some(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asked once more after the loop, so a condition that came true in the last spin still counts.
    // `done` is called repeatedly and must tolerate that.
    return done();
  }

  void spinFor(std::chrono::milliseconds duration)
  {
    // A condition that never holds uses up the whole duration. This is how tests show that
    // something does not happen.
    spinUntil([] { return false; }, duration);
  }

  bool cached() const
  {
    orvane_base_utils::CameraModel model;
    return node_->getCameraModel(model);
  }

  static inline int counter_ = 0;
  std::string topic_;
  std::shared_ptr<TarvicNode> node_;
  std::shared_ptr<rclcpp::Node> feeder_;
  rclcpp::Publisher<CameraInfo>::SharedPtr publisher_;
  rclcpp::executors::SingleThreadedExecutor executor_;
};

TEST_F(CameraCapture, InvalidThenValidMessageCachesTheModelOnce)
{
  LogCapture logs;
  start("/test/capture/camera_info");
  orvane_base_utils::CameraModel untouched;
  // A marker value: a failed getCameraModel must leave the caller's model as it was.
  untouched.fx = 7.0;
  EXPECT_FALSE(node_->getCameraModel(untouched));
  EXPECT_DOUBLE_EQ(untouched.fx, 7.0);
  EXPECT_EQ(publisher_->get_subscription_count(), 1U);

  const std::string invalid_warning = "received invalid depth CameraInfo intrinsics on " + topic_;
  // Taken before the first publish, so the time measured from it is never shorter than the time
  // since the first warning. If it is under five seconds, the repeated messages fell inside the
  // quiet period.
  const auto first_publish = std::chrono::steady_clock::now();
  publisher_->publish(makeInfo(0.0, 0.0, 0.0, 0.0, ""));
  ASSERT_TRUE(spinUntil([&] { return logs.count(invalid_warning, kWarn) == 1; }, kPatience));
  // Within five seconds the same warning is not repeated (checked only when this part ran within
  // those five seconds, as it does unless the machine stalls the test).
  publisher_->publish(makeInfo(0.0, 0.0, 0.0, 0.0, ""));
  // A zero fy is enough to make the message unusable, even with a good fx.
  publisher_->publish(makeInfo(500.0, 0.0, 320.0, 240.0, ""));
  spinFor(std::chrono::milliseconds(300));
  const int repeated = logs.count(invalid_warning, kWarn);
  if (std::chrono::steady_clock::now() - first_publish < std::chrono::seconds(5)) {
    EXPECT_EQ(repeated, 1);
  }
  // The warning is the line itself, nothing after the topic.
  for (const auto & line : logs.lines()) {
    if (line.message.find(invalid_warning) != std::string::npos) {
      EXPECT_EQ(line.message, invalid_warning);
    }
  }
  EXPECT_FALSE(cached());

  // Four different values, so a swapped pair would show, and each has an exact binary form, so no
  // rounding blurs the comparison.
  publisher_->publish(makeInfo(615.5, 616.25, 320.125, 240.5, "camera_color_optical_frame"));
  ASSERT_TRUE(spinUntil([&] { return cached(); }, kPatience));

  orvane_base_utils::CameraModel model;
  ASSERT_TRUE(node_->getCameraModel(model));
  EXPECT_DOUBLE_EQ(model.fx, 615.5);
  EXPECT_DOUBLE_EQ(model.fy, 616.25);
  EXPECT_DOUBLE_EQ(model.cx, 320.125);
  EXPECT_DOUBLE_EQ(model.cy, 240.5);
  // The stored frame is the node's own, not the one in the message header.
  EXPECT_EQ(model.frame_id, "arm_camera_tool_link");
  EXPECT_EQ(logs.count("CameraInfo header.frame_id=camera_color_optical_frame from " + topic_ +
    " is ignored for projection; camera frame is arm_camera_tool_link", kWarn), 1);
  EXPECT_EQ(logs.count("cached depth CameraInfo intrinsics from " + topic_ +
    " and stopped CameraInfo subscription: projection_frame=arm_camera_tool_link "
    "raw_header_frame=camera_color_optical_frame fx=615.500 fy=616.250 cx=320.125 cy=240.500", kInfo), 1);
  // Caching drops the subscription but keeps the timer object, merely cancelled. The pointer is
  // asserted before it is dereferenced.
  EXPECT_FALSE(node_->camera_info_sub);
  ASSERT_TRUE(node_->camera_info_timer);
  EXPECT_TRUE(node_->camera_info_timer->is_canceled());
  // The publisher learns of the lost subscription through discovery, which takes time, so the
  // count is polled.
  EXPECT_TRUE(spinUntil([&] { return publisher_->get_subscription_count() == 0U; }, kPatience));

  // Later messages change nothing.
  publisher_->publish(makeInfo(900.0, 900.0, 1.0, 1.0, ""));
  spinFor(std::chrono::milliseconds(200));
  orvane_base_utils::CameraModel again;
  ASSERT_TRUE(node_->getCameraModel(again));
  EXPECT_DOUBLE_EQ(again.fx, 615.5);
  EXPECT_EQ(again.frame_id, "arm_camera_tool_link");
  EXPECT_EQ(logs.count("cached depth CameraInfo intrinsics", kInfo), 1);
}

TEST_F(CameraCapture, BackToBackValidMessagesStoreOnlyTheFirst)
{
  LogCapture logs;
  start("/test/back_to_back/camera_info");
  // Delivered straight to the callback, as an executor would if both were already queued.
  auto first = std::make_shared<const CameraInfo>(makeInfo(400.0, 401.0, 300.0, 200.0, ""));
  auto second = std::make_shared<const CameraInfo>(makeInfo(800.0, 801.0, 10.0, 20.0, "arm_camera_tool_link"));
  node_->handleCameraInfo(first);
  node_->handleCameraInfo(second);
  // A null message after caching must be harmless as well.
  node_->handleCameraInfo(nullptr);
  orvane_base_utils::CameraModel model;
  ASSERT_TRUE(node_->getCameraModel(model));
  EXPECT_DOUBLE_EQ(model.fx, 400.0);
  EXPECT_EQ(logs.count("cached depth CameraInfo intrinsics", kInfo), 1);
  // An empty header frame is not worth a warning.
  EXPECT_EQ(logs.count("CameraInfo header.frame_id="), 0);
  // With an empty header frame nothing stands between "raw_header_frame=" and " fx".
  EXPECT_EQ(logs.count("raw_header_frame= fx=400.000", kInfo), 1);
}

TEST_F(CameraCapture, NonFiniteOrNonPositiveIntrinsicsAreNotUsable)
{
  LogCapture logs;
  start("/test/unusable/camera_info");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row spoils exactly one of fx, fy, cx, cy and leaves the other three usable, so every
  // rejection can be traced to a single value.
  const std::array<double, 4> unusable[] = {
    {inf, 500, 320, 240}, {500, inf, 320, 240}, {nan, 500, 320, 240}, {500, -500, 320, 240},
    {500, 500, nan, 240}, {500, 500, 320, inf}, {500, 500, -inf, 240}};
  for (const auto & k : unusable) {
    node_->handleCameraInfo(std::make_shared<const CameraInfo>(makeInfo(k[0], k[1], k[2], k[3], "")));
    EXPECT_FALSE(cached()) << k[0] << " " << k[1] << " " << k[2] << " " << k[3];
  }
  // Seven rejections later the node must still be listening, or a good message could not reach it.
  EXPECT_TRUE(node_->camera_info_sub);
  // A negative principal point is accepted as long as it is finite; the sign matters for focal
  // lengths alone.
  node_->handleCameraInfo(std::make_shared<const CameraInfo>(makeInfo(500.0, 500.0, -3.0, 240.0, "")));
  EXPECT_TRUE(cached());
}

/// A usable model that nothing else about it keeps from being cached: its size, its focal
/// lengths' magnitude, where its principal point lies, its distortion.
struct UsableModel
{
  // Becomes part of the topic and of the generated test name, so it may hold only letters, digits
  // and underscores.
  const char * name;
  // A function rather than a message, so the large rows are built when their test runs, not when
  // the table is registered.
  std::function<CameraInfo()> message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const UsableModel & row, std::ostream * out) { *out << row.name; }

// CameraCapture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CameraCaptureOfAUsableModel : public CameraCapture, public ::testing::WithParamInterface<UsableModel> {};

TEST_P(CameraCaptureOfAUsableModel, IsCachedAsItStands)
{
  LogCapture logs;
  start(std::string("/test/usable_") + GetParam().name + "/camera_info");
  const CameraInfo info = GetParam().message();
  node_->handleCameraInfo(std::make_shared<const CameraInfo>(info));
  orvane_base_utils::CameraModel model;
  ASSERT_TRUE(node_->getCameraModel(model));
  // Exact equality, not a tolerance: 1e-300 or 1e308 must come through without scaling or
  // clamping.
  EXPECT_EQ(model.fx, info.k[0]);
  EXPECT_EQ(model.fy, info.k[4]);
  EXPECT_EQ(model.cx, info.k[2]);
  EXPECT_EQ(model.cy, info.k[5]);
  EXPECT_EQ(model.width, info.width);
  EXPECT_EQ(model.d.size(), info.d.size());
  EXPECT_EQ(model.distortion_model, info.distortion_model);
  EXPECT_FALSE(node_->camera_info_sub);
  EXPECT_EQ(logs.count("received invalid depth CameraInfo intrinsics"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CameraCaptureOfAUsableModel, ::testing::Values(
  UsableModel{"huge_focal_lengths", [] { return makeInfo(1e308, 1e308, 320.0, 240.0, ""); }},
  UsableModel{"focal_length_over_100000", [] { return makeInfo(2e5, 500.0, 320.0, 240.0, ""); }},
  UsableModel{"tiny_focal_lengths", [] { return makeInfo(1e-300, 1e-300, 320.0, 240.0, ""); }},
  UsableModel{"principal_point_far_right", [] { return makeInfo(500.0, 500.0, 1e6, 240.0, ""); }},
  UsableModel{"principal_point_far_above", [] { return makeInfo(500.0, 500.0, 320.0, -1e6, ""); }},
  UsableModel{"wider_than_any_image", [] {
      CameraInfo info = makeInfo(500.0, 500.0, 320.0, 240.0, "");
      info.width = 5000;
      // The largest value the unsigned 32-bit height field can hold.
      info.height = 4294967295U;
      return info;
    }},
  UsableModel{"many_distortion_coefficients", [] {
      CameraInfo info = makeInfo(500.0, 500.0, 320.0, 240.0, "");
      info.d.assign(100000, 0.0);
      return info;
    }},
  UsableModel{"long_distortion_model_name", [] {
      CameraInfo info = makeInfo(500.0, 500.0, 320.0, 240.0, "");
      info.distortion_model = std::string(100000, 'p');
      return info;
    }}),
  [](const auto & info) {return std::string(info.param.name);});

TEST_F(CameraCapture, WatchdogWarnsEveryFiveSecondsUntilAModelArrives)
{
  LogCapture logs;
  // The timer starts inside start(): its first warning cannot come before five seconds from here.
  const auto before_start = std::chrono::steady_clock::now();
  start("/test/watchdog/camera_info");
  const std::string warning = "depth CameraInfo intrinsics are not ready; waiting for CameraInfo on " + topic_;
  ASSERT_TRUE(spinUntil([&] { return logs.count(warning, kWarn) == 1; }, kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - before_start, std::chrono::seconds(5));

  // Fed directly, so the model is stored at once and the timer cannot fire again while a message
  // is in transit.
  node_->handleCameraInfo(std::make_shared<const CameraInfo>(makeInfo(500.0, 500.0, 320.0, 240.0, "")));
  ASSERT_TRUE(cached());
  // Longer than one five-second period, so a timer still running would have warned a second time.
  spinFor(std::chrono::milliseconds(5500));
  EXPECT_EQ(logs.count(warning, kWarn), 1);
}

}  // namespace

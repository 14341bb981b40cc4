// Node code written the way it is written for real rclcpp (member callbacks through std::bind,
// a CameraInfo subscription released from its own callback, a watchdog timer, a throttled
// warning on the node's clock) builds and behaves against the layer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>
#include <sensor_msgs/msg/camera_info.hpp>
#include <std_msgs/msg/string.hpp>

#include "support/log_capture.hpp"

namespace
{

using namespace std::chrono_literals;
using StringJson = orvane_protocol::srv::StringJson;

// The node waits for one usable CameraInfo and nags from a timer until it comes. handleCameraInfo
// ends the wait: it stores fx, drops the subscription and cancels the timer. The members are
// public so that the tests can read them directly.
class CameraWatchNode : public rclcpp::Node
{
public:
  explicit CameraWatchNode(const rclcpp::NodeOptions & options)
  : rclcpp::Node("tarvic_node", options)
  {
    // Both parameters are read first, because the subscription below needs the topic and the timer
    // needs the period.
    topic_ = declare_parameter<std::string>("camera_info_topic", "/camera_06/color/camera_info");
    const int64_t period_ms = declare_parameter<int64_t>("watchdog_ms", 5000);
    // The declaration forms node code uses: deduced literal types and an explicit descriptor.
    spot_config = declare_parameter("spot_config", "");
    min_depth = declare_parameter("valid_depth_min_mm", 30);
    manual = declare_parameter("manual_service_enabled", false, rcl_interfaces::msg::ParameterDescriptor());
    camera_info_sub = create_subscription<sensor_msgs::msg::CameraInfo>(
      topic_, rclcpp::SensorDataQoS(), std::bind(&CameraWatchNode::handleCameraInfo, this, std::placeholders::_1));
    camera_info_timer = create_wall_timer(std::chrono::milliseconds(period_ms), [this]() {warnNotReady();});
    // This handler takes the request header as a third argument and the next service's handler
    // does without it; create_service has to accept both bound forms.
    build_service = create_service<StringJson>(
      "/tarvic_build", std::bind(&CameraWatchNode::handleBuild, this, std::placeholders::_1,
      std::placeholders::_2, std::placeholders::_3), rmw_qos_profile_services_default);
    dirt_service = create_service<StringJson>(
      "/tarvic_dirt", std::bind(&CameraWatchNode::handleTwoArgs, this, std::placeholders::_1, std::placeholders::_2));
    autosave_pub = create_publisher<std_msgs::msg::String>(
      "/tarvic/autosave", rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile());
  }

  // Cannot be const, since it locks camera_mutex, which is not mutable.
  bool ready()
  {
    std::lock_guard<std::mutex> lock(camera_mutex);
    return fx > 0.0;
  }

  void handleCameraInfo(const std::shared_ptr<const sensor_msgs::msg::CameraInfo> & msg)
  {
    if (!msg) {
      return;
    }
    // k is the 3x3 intrinsic matrix in row order, so k[0] is fx. A default-constructed message
    // holds zeros there and ends up in this branch, leaving the subscription and the timer
    // running.
    if (msg->k[0] <= 0.0) {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000,
        "received invalid depth CameraInfo intrinsics on %s", topic_.c_str());
      return;
    }
    {
      // The inner scope releases the lock before the subscription is dropped and the timer
      // cancelled, so neither call runs with camera_mutex held.
      std::lock_guard<std::mutex> lock(camera_mutex);
      fx = msg->k[0];
    }
    // Dropped from inside its own callback: a second valid message that is already queued is no
    // longer handled, which is why the test expects a single "cached" line.
    camera_info_sub.reset();
    if (camera_info_timer) {
      camera_info_timer->cancel();
    }
    RCLCPP_INFO(get_logger(), "cached depth CameraInfo intrinsics from %s fx=%.3f", topic_.c_str(), fx);
  }

  void warnNotReady()
  {
    // fx is tested under the lock, so a tick that comes after the intrinsics were stored stays
    // silent.
    std::lock_guard<std::mutex> lock(camera_mutex);
    if (fx <= 0.0) {
      RCLCPP_WARN(get_logger(), "depth CameraInfo intrinsics are not ready; waiting for CameraInfo on %s",
        topic_.c_str());
    }
  }

  // Publishes the request text on the autosave topic before it fills in the answer, which is the
  // same fixed JSON for any request.
  void handleBuild(
    const std::shared_ptr<rmw_request_id_s> /*header*/, const std::shared_ptr<StringJson::Request> request,
    std::shared_ptr<StringJson::Response> response)
  {
    std_msgs::msg::String record;
    record.data = request->data;
    autosave_pub->publish(record);
    response->data = "{\"success\":true}";
  }

  void handleTwoArgs(
    const std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
  {
    response->data = request->data;
  }

  std::string topic_;
  std::string spot_config;
  int64_t min_depth = 0;
  // Starts as the opposite of the declared default false, so the test sees whether the constructor
  // really assigned it.
  bool manual = true;
  std::mutex camera_mutex;
  // Guarded by camera_mutex where it is written and tested; 0.0 stands for "no intrinsics yet".
  double fx = 0.0;
  rclcpp::Subscription<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_sub;
  rclcpp::TimerBase::SharedPtr camera_info_timer;
  rclcpp::Service<StringJson>::SharedPtr build_service;
  rclcpp::Service<StringJson>::SharedPtr dirt_service;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr autosave_pub;
};

// Wraps each test in its own init and shutdown. Nodes are local to the test bodies, so they are
// gone before TearDown runs.
class NodeCodeTest : public ::testing::Test
{
protected:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

TEST_F(NodeCodeTest, CameraInfoIsTakenOnceAndTheWatchdogStops)
{
  tarvic_test::LogCapture capture;
  // A 20 ms watchdog instead of the default 5000 ms makes the first warning come at once.
  auto node = std::make_shared<CameraWatchNode>(
    rclcpp::NodeOptions().append_parameter_override("watchdog_ms", int64_t{20}));
  auto helper = std::make_shared<rclcpp::Node>("camera_driver");
  auto pub = helper->create_publisher<sensor_msgs::msg::CameraInfo>("/camera_06/color/camera_info", rclcpp::SensorDataQoS());
  EXPECT_EQ(pub->get_subscription_count(), 1u);

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto until = std::chrono::steady_clock::now() + 60s;  // an upper bound for a loaded machine
  // Ends as soon as the warning is captured; the 60 s only keep a failing run from hanging.
  while (!capture.contains("are not ready") && std::chrono::steady_clock::now() < until) {
    executor.spin_once(100ms);
  }
  EXPECT_TRUE(capture.contains("waiting for CameraInfo on /camera_06/color/camera_info", RCUTILS_LOG_SEVERITY_WARN));

  sensor_msgs::msg::CameraInfo invalid;
  // Two rejected messages in a row must give one warning, because the handler throttles it to one
  // per 5000 ms.
  pub->publish(invalid);
  pub->publish(invalid);
  sensor_msgs::msg::CameraInfo valid;
  valid.k = {600.0, 0, 320, 0, 600.0, 240, 0, 0, 1};
  pub->publish(valid);
  pub->publish(valid);
  // The watchdog may take some of the turns; every queued message still gets one.
  for (int i = 0; i < 20; ++i) {
    // A zero timeout takes what is ready without waiting. Twenty turns leave room for the four
    // messages and some timer ticks between them.
    executor.spin_once(0ns);
  }
  EXPECT_TRUE(node->ready());
  EXPECT_EQ(capture.count("received invalid depth CameraInfo intrinsics"), 1);
  EXPECT_EQ(capture.count("cached depth CameraInfo intrinsics"), 1);
  EXPECT_EQ(node->camera_info_sub, nullptr);
  EXPECT_EQ(pub->get_subscription_count(), 0u);
  EXPECT_TRUE(node->camera_info_timer->is_canceled());

  capture.clear();
  // 60 ms spans three watchdog periods, so a timer that was still alive would have its turn and
  // warn again.
  executor.spin_once(60ms);
  EXPECT_FALSE(capture.contains("are not ready"));
}

TEST_F(NodeCodeTest, BoundServiceHandlersAnswerAndPublish)
{
  auto node = std::make_shared<CameraWatchNode>(rclcpp::NodeOptions());
  EXPECT_EQ(node->spot_config, "");
  EXPECT_EQ(node->min_depth, 30);
  EXPECT_FALSE(node->manual);
  // The default is the literal "", a char pointer that would also convert to bool; the parameter
  // has to come out as a string.
  EXPECT_EQ(node->get_parameter("spot_config").get_type(), rclcpp::PARAMETER_STRING);
  std::string autosaved;
  // The subscription, both clients and both services live on one node, so spinning that node
  // serves the whole exchange.
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "/tarvic/autosave", 10, [&](const std_msgs::msg::String::SharedPtr msg) {autosaved = msg->data;});
  auto build = node->create_client<StringJson>("/tarvic_build");
  auto dirt = node->create_client<StringJson>("/tarvic_dirt");
  auto request = std::make_shared<StringJson::Request>();
  request->data = "{\"uuid\":\"u1\"}";
  auto built = build->async_send_request(request);
  auto echoed = dirt->async_send_request(request);
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, built, 5s), rclcpp::FutureReturnCode::SUCCESS);
  // The echo may already have been answered while the first wait was spinning; its future is then
  // ready and this returns without delay.
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, echoed, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(built.get()->data, "{\"success\":true}");
  EXPECT_EQ(echoed.get()->data, request->data);
  // handleBuild published the record while answering, but its delivery may still be queued, so the
  // node gets one more spin before the check.
  rclcpp::spin_some(node);
  EXPECT_EQ(autosaved, request->data);
}

}  // namespace

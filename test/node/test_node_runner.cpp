// The program's run loop: a shutdown before or while spinning is a clean end, a failure is not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "tarvic/node/node_runner.hpp"

namespace
{

using tarvic_ns::runNodeUntilShutdown;
using tarvic_test::LogCapture;

/// Each test starts ROS afresh: the runs end with ROS shut down. rclcpp's shutdown also puts the
/// console log output back, so the logs after a shutdown are captured from just after it.
class NodeRunner : public ::testing::Test
{
protected:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }

  const rclcpp::Logger logger_ = rclcpp::get_logger("node_runner_test");
};

TEST_F(NodeRunner, ShutdownWhileTheNodeStartsIsACleanEnd)
{
  std::optional<LogCapture> logs;
  const int status = runNodeUntilShutdown([&logs] {
        auto node = std::make_shared<rclcpp::Node>("starting_node");
        rclcpp::shutdown();  // Ctrl-C between the node's first log line and spin
        logs.emplace();
        return node;
      }, logger_);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(logs->contains("Exception", RCUTILS_LOG_SEVERITY_FATAL));
  EXPECT_TRUE(logs->contains("Shutdown requested while starting"));
}

TEST_F(NodeRunner, ShutdownWhileSpinningIsACleanEnd)
{
  std::optional<LogCapture> logs;
  rclcpp::TimerBase::SharedPtr timer;
  const int status = runNodeUntilShutdown([&timer, &logs] {
        auto node = std::make_shared<rclcpp::Node>("spinning_node");
        timer = node->create_wall_timer(std::chrono::milliseconds(1), [&logs] {
            rclcpp::shutdown();
            logs.emplace();
          });
        return node;
      }, logger_);
  timer.reset();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->count("Exception"), 0);
}

TEST_F(NodeRunner, FailureWhileRunningIsOneFatalLineAndStatusOne)
{
  LogCapture logs;
  const int status = runNodeUntilShutdown([]() -> std::shared_ptr<rclcpp::Node> {
        throw std::runtime_error("parameter of the wrong type");
      }, logger_);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(logs.count("Exception: parameter of the wrong type", RCUTILS_LOG_SEVERITY_FATAL), 1);
}

}  // namespace

// Logging through rcutils: logger names and levels, printf formats, throttling on a clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <rcutils/logging.h>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"

namespace
{

using namespace std::chrono_literals;

// Both loggers write into one capture, which has to exist before the first call because the checks
// read its lines by arrival order.
TEST(Logging, NamesChildrenLevelsAndFormats)
{
  tarvic_test::LogCapture capture;
  rclcpp::Logger logger = rclcpp::get_logger("tarvic");
  rclcpp::Logger child = logger.get_child("mesh");
  EXPECT_STREQ(logger.get_name(), "tarvic");
  EXPECT_STREQ(child.get_name(), "tarvic.mesh");
  rclcpp::Logger copy = child;
  EXPECT_EQ(copy, child);

  RCLCPP_INFO(logger, "[%s] %s", "REQUEST_PARSE_ERROR", "bad json");
  RCLCPP_WARN(child, "depth=[%d,%d]mm %.3f %zu", 30, 3000, 1.5, size_t{7});
  RCLCPP_INFO_STREAM(logger, "stream " << 42);
  const std::string text_format = "from a std::string %d";
  RCLCPP_INFO(logger, text_format, 5);
  RCLCPP_INFO(logger, "no arguments");
  // Stops the test on a wrong count, because the checks below index up to [4].
  ASSERT_EQ(capture.lines().size(), 5u);
  EXPECT_EQ(capture.lines()[0].message, "[REQUEST_PARSE_ERROR] bad json");
  EXPECT_EQ(capture.lines()[0].severity, RCUTILS_LOG_SEVERITY_INFO);
  EXPECT_EQ(capture.lines()[1].logger, "tarvic.mesh");
  EXPECT_EQ(capture.lines()[1].message, "depth=[30,3000]mm 1.500 7");
  EXPECT_EQ(capture.lines()[2].message, "stream 42");
  EXPECT_EQ(capture.lines()[3].message, "from a std::string 5");
  EXPECT_EQ(capture.lines()[4].message, "no arguments");

  capture.clear();
  // The level persists on the logger, so each step sets it anew: Warn drops the info line but
  // passes the error, Debug lets debug through, Info hides it again.
  logger.set_level(rclcpp::Logger::Level::Warn);
  RCLCPP_INFO(logger, "hidden");
  RCLCPP_ERROR(logger, "shown");
  logger.set_level(rclcpp::Logger::Level::Debug);
  RCLCPP_DEBUG(logger, "debug shown");
  logger.set_level(rclcpp::Logger::Level::Info);
  RCLCPP_DEBUG(logger, "debug hidden");
  // One check covers both dropped lines, since "debug hidden" also holds the word "hidden".
  // "shown" likewise occurs in two lines, so the severity tells those apart.
  EXPECT_FALSE(capture.contains("hidden"));
  EXPECT_TRUE(capture.contains("shown", RCUTILS_LOG_SEVERITY_ERROR));
  EXPECT_TRUE(capture.contains("debug shown", RCUTILS_LOG_SEVERITY_DEBUG));
  EXPECT_EQ(rcutils_logging_set_logger_level("rcl", RCUTILS_LOG_SEVERITY_INFO), RCUTILS_RET_OK);
}

TEST(Logging, ThrottledWarningLogsOncePerPeriodPerCallSite)
{
  tarvic_test::LogCapture capture;
  const rclcpp::Logger logger = rclcpp::get_logger("tarvic_node");
  rclcpp::Clock clock(RCL_ROS_TIME);
  // The throttle state belongs to the macro's expansion, so the lambda makes all 21 calls share
  // one call site; writing the macro out twice would give two independent periods.
  auto warn = [&](int i) {
      RCLCPP_WARN_THROTTLE(logger, clock, 300, "received invalid depth CameraInfo intrinsics on %s (%d)",
        "/camera_06/color/camera_info", i);
    };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    warn(i);
  }
  // A burst under 250 ms fits inside the 300 ms period. A slower run may cross into a second
  // period, so the exact counts are checked only after a quick burst.
  const bool burst_within_period = std::chrono::steady_clock::now() - start < 250ms;
  if (burst_within_period) {
    EXPECT_EQ(capture.count("received invalid depth CameraInfo intrinsics"), 1);
    EXPECT_TRUE(capture.contains("(0)", RCUTILS_LOG_SEVERITY_WARN)) << "the first call logs";
  }
  std::this_thread::sleep_for(350ms);
  warn(100);
  EXPECT_TRUE(capture.contains("(100)"));
  if (burst_within_period) {
    EXPECT_EQ(capture.count("received invalid depth CameraInfo intrinsics"), 2);
  }
}

}  // namespace

// Initialises ROS once per test program and shuts it down after the last test. A test file
// that creates nodes registers it with
//   const auto * const g_ros = ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);
#pragma once

#include <gtest/gtest.h>
#include <rclcpp/rclcpp.hpp>

namespace tarvic_test
{

class RosEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

}  // namespace tarvic_test

// rclcpp::Clock: ROS time (the system time while no simulated time is published), system time or
// steady time.
#pragma once

#include <memory>

#include "rcl/time.h"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{

class Clock
{
public:
  using SharedPtr = std::shared_ptr<Clock>;
  using ConstSharedPtr = std::shared_ptr<const Clock>;

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME) : clock_type_(clock_type) {}

  Time now() const;
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  bool ros_time_is_active() const { return false; }
  /// Sleeps until the clock reaches `until`; false when ROS shut down first.
  bool sleep_until(Time until);
  bool sleep_for(Duration rel_time);

private:
  rcl_clock_type_t clock_type_;
};

}  // namespace rclcpp

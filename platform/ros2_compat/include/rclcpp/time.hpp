// rclcpp::Time: a point in time of one clock kind.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp
{

// Stores nanoseconds with their clock kind. Comparing or subtracting two times of different kinds
// throws, since their values have no common origin.
class Time
{
public:
  // nanoseconds may exceed one second and carries over: (1, 1500000000) is stored as 2500000000.
  // It is unsigned, so checking seconds alone rules out a negative total.
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME)
  : ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds), clock_type_(clock_type)
  {
    if (seconds < 0) {
      throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
    }
  }
  // Time() is zero on the system clock. explicit keeps a bare integer from turning into a Time
  // unnoticed.
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME)
  : ns_(nanoseconds), clock_type_(clock_type)
  {
    if (nanoseconds < 0) {
      throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
    }
  }
  // The message carries no clock kind, so ROS time is assumed, while the other constructors assume
  // system time. Comparing the two without naming a clock therefore throws.
  Time(const builtin_interfaces::msg::Time & time_msg, rcl_clock_type_t clock_type = RCL_ROS_TIME)  // NOLINT
  : Time(time_msg.sec, time_msg.nanosec, clock_type) {}

  // 2500000000 ns becomes sec 2 and nanosec 500000000. The clock kind is lost.
  operator builtin_interfaces::msg::Time() const
  {
    builtin_interfaces::msg::Time msg;
    msg.sec = static_cast<int32_t>(ns_ / 1000000000LL);
    msg.nanosec = static_cast<uint32_t>(ns_ % 1000000000LL);
    return msg;
  }

  rcl_time_point_value_t nanoseconds() const { return ns_; }
  // Above 2^53 ns, about 104 days, a double can no longer hold every nanosecond; use nanoseconds()
  // for exact work.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  // Has the system clock kind, so comparing it with a ROS time throws.
  static Time max() { return Time(INT32_MAX, 999999999); }

  bool operator==(const Time & rhs) const { check(rhs); return ns_ == rhs.ns_; }
  bool operator!=(const Time & rhs) const { return !(*this == rhs); }
  bool operator<(const Time & rhs) const { check(rhs); return ns_ < rhs.ns_; }
  bool operator<=(const Time & rhs) const { check(rhs); return ns_ <= rhs.ns_; }
  bool operator>(const Time & rhs) const { check(rhs); return ns_ > rhs.ns_; }
  bool operator>=(const Time & rhs) const { check(rhs); return ns_ >= rhs.ns_; }
  Time operator+(const Duration & rhs) const { return Time(ns_ + rhs.nanoseconds(), clock_type_); }
  // The result goes through the constructor, so 1 s minus 2 s throws instead of giving a negative
  // time.
  Time operator-(const Duration & rhs) const { return Time(ns_ - rhs.nanoseconds(), clock_type_); }
  // Unlike a Time, the resulting Duration may be negative: 1 s minus 3 s gives -2 s.
  Duration operator-(const Time & rhs) const
  {
    if (clock_type_ != rhs.clock_type_) {
      throw std::runtime_error("can't subtract times with different time sources");
    }
    return Duration::from_nanoseconds(ns_ - rhs.ns_);
  }
  Time & operator+=(const Duration & rhs) { *this = *this + rhs; return *this; }
  Time & operator-=(const Duration & rhs) { *this = *this - rhs; return *this; }

private:
  void check(const Time & rhs) const
  {
    if (clock_type_ != rhs.clock_type_) {
      throw std::runtime_error("can't compare times with different time sources");
    }
  }

  rcl_time_point_value_t ns_ = 0;
  rcl_clock_type_t clock_type_ = RCL_SYSTEM_TIME;
};

inline Time operator+(const Duration & lhs, const Time & rhs) { return rhs + lhs; }

}  // namespace rclcpp

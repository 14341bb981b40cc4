// rclcpp::Duration: a signed span of nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "rcl/time.h"

namespace rclcpp
{

// Wraps one signed 64-bit nanosecond count; comparisons and arithmetic work directly on it.
class Duration
{
public:
  // The nanoseconds are added even when the seconds are negative: (-2, 500000000) is -1.5 s.
  Duration(int32_t seconds, uint32_t nanoseconds)
  : ns_(static_cast<int64_t>(seconds) * 1000000000LL + static_cast<int64_t>(nanoseconds)) {}
  Duration(std::chrono::nanoseconds nanoseconds) : ns_(nanoseconds.count()) {}  // NOLINT implicit as rclcpp
  template<class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period> & duration)  // NOLINT implicit as rclcpp
  : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) {}
  explicit Duration(const builtin_interfaces::msg::Duration & msg)
  : Duration(msg.sec, msg.nanosec) {}

  // Fractions of a nanosecond are cut off toward zero, not rounded.
  static Duration from_seconds(double seconds)
  {
    return Duration(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
  }
  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds)
  {
    return Duration(std::chrono::nanoseconds(nanoseconds));
  }
  // About 292 years. Sums are not range-checked, so callers must not add a positive span to it.
  static Duration max() { return Duration(std::chrono::nanoseconds(INT64_MAX)); }

  operator builtin_interfaces::msg::Duration() const
  {
    builtin_interfaces::msg::Duration msg;
    int64_t sec = ns_ / 1000000000LL;
    int64_t rem = ns_ % 1000000000LL;
    // The message's nanosec field is unsigned, so a negative remainder borrows a second. For -1.5
    // s the division gives sec -1 and rem -500000000, which become -2 and 500000000; the (seconds,
    // nanoseconds) constructor turns these back into -1.5 s.
    if (rem < 0) {
      rem += 1000000000LL;
      --sec;
    }
    // The message holds 32-bit seconds, so the span must stay within about 68 years either way.
    msg.sec = static_cast<int32_t>(sec);
    msg.nanosec = static_cast<uint32_t>(rem);
    return msg;
  }

  rcl_duration_value_t nanoseconds() const { return ns_; }
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  // Converting to a coarser unit truncates toward zero: 1999999 ns gives 1 ms.
  template<class DurationT>
  DurationT to_chrono() const
  {
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

  bool operator==(const Duration & rhs) const { return ns_ == rhs.ns_; }
  bool operator!=(const Duration & rhs) const { return ns_ != rhs.ns_; }
  bool operator<(const Duration & rhs) const { return ns_ < rhs.ns_; }
  bool operator<=(const Duration & rhs) const { return ns_ <= rhs.ns_; }
  bool operator>(const Duration & rhs) const { return ns_ > rhs.ns_; }
  bool operator>=(const Duration & rhs) const { return ns_ >= rhs.ns_; }
  Duration operator+(const Duration & rhs) const { return from_nanoseconds(ns_ + rhs.ns_); }
  Duration operator-(const Duration & rhs) const { return from_nanoseconds(ns_ - rhs.ns_); }
  Duration operator-() const { return from_nanoseconds(-ns_); }
  // Goes through double, so beyond 2^53 ns (about 104 days) single nanoseconds may be lost, even
  // with a scale of 1.
  Duration operator*(double scale) const
  {
    return from_nanoseconds(static_cast<int64_t>(static_cast<double>(ns_) * scale));
  }

private:
  rcl_duration_value_t ns_ = 0;
};

}  // namespace rclcpp

/*
 * Reads the clocks, sleeps against them, and gives the text of future results and the comparison
 * of QoS profiles. Both Clock sleeps share one loop: a relative sleep becomes a deadline on the
 * same clock, and the loop measures what is left against now(). The result tells a reached
 * deadline (true) from a context that stopped being ok (false).
 */
#include <chrono>
#include <thread>

#include "rclcpp/clock.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{

Time Clock::now() const
{
  int64_t ns = 0;
  if (clock_type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return Time(ns, clock_type_);
}

bool Clock::sleep_until(Time until)
{
  // The context is checked first, so even a past deadline returns false after shutdown.
  while (rclcpp::ok()) {
    const Duration left = until - now();
    if (left.nanoseconds() <= 0) {
      return true;
    }
    // Sleeping at most 100 ms per pass lets shutdown or a changed system clock be noticed soon;
    // 250 ms left means requests of about 100, 100 and 50.
    rclcpp::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left.nanoseconds(), 100000000)));
  }
  return false;
}

bool Clock::sleep_for(Duration rel_time)
{
  return sleep_until(now() + rel_time);
}

std::string to_string(const FutureReturnCode & future_return_code)
{
  switch (future_return_code) {
    case FutureReturnCode::SUCCESS: return "SUCCESS (0)";
    case FutureReturnCode::INTERRUPTED: return "INTERRUPTED (1)";
    case FutureReturnCode::TIMEOUT: return "TIMEOUT (2)";
  }
  return "Unknown enum value";
}

bool operator==(const QoS & left, const QoS & right)
{
  const auto & l = left.get_rmw_qos_profile();
  const auto & r = right.get_rmw_qos_profile();
  auto same_time = [](const rmw_time_t & a, const rmw_time_t & b) {return a.sec == b.sec && a.nsec == b.nsec;};
  return l.history == r.history && l.depth == r.depth && l.reliability == r.reliability &&
         l.durability == r.durability && same_time(l.deadline, r.deadline) &&
         same_time(l.lifespan, r.lifespan) && l.liveliness == r.liveliness &&
         same_time(l.liveliness_lease_duration, r.liveliness_lease_duration) &&
         l.avoid_ros_namespace_conventions == r.avoid_ros_namespace_conventions;
}

bool operator!=(const QoS & left, const QoS & right)
{
  return !(left == right);
}

}  // namespace rclcpp

// Wall timers on the steady clock, run by the executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

// Holds the timing state common to all callback types; a derived class supplies only the call
// itself through execute_callback().
class TimerBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(TimerBase)

  explicit TimerBase(std::chrono::nanoseconds period);

  /// Stops the timer until reset().
  void cancel();
  bool is_canceled();
  /// Restarts the period from now and undoes cancel().
  void reset();
  std::chrono::nanoseconds time_until_trigger();
  bool is_steady() const { return true; }

  // The lowest rank of the three kinds: subscriptions return 1 and services 2.
  int kind_rank() const override { return 0; }
  bool is_ready() override;
  bool execute() override;
  std::chrono::steady_clock::time_point next_deadline() const override;

protected:
  virtual void execute_callback() = 0;

private:
  // mutable so that a const member such as next_deadline() can lock it.
  mutable std::mutex mutex_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_call_;
  bool canceled_ = false;
};

// FunctorT also decides ownership: a plain type stores the callback by value, while an lvalue
// reference type stores only a reference, and the caller must then keep the callback alive.
template<typename FunctorT>
class GenericTimer : public TimerBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  GenericTimer(std::chrono::nanoseconds period, FunctorT && callback)
  : TimerBase(period), callback_(std::forward<FunctorT>(callback)) {}

protected:
  void execute_callback() override
  {
    // Chosen at compile time. A callable that works both with and without the timer argument is
    // called without it.
    if constexpr (std::is_invocable_v<FunctorT &>) {
      callback_();
    } else {
      static_assert(std::is_invocable_v<FunctorT &, TimerBase &>,
        "timer callback must take no argument or a TimerBase &");
      callback_(*this);
    }
  }

private:
  FunctorT callback_;
};

// Adds no behaviour to GenericTimer; the steady clock already comes from TimerBase.
template<typename FunctorT>
class WallTimer : public GenericTimer<FunctorT>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer)

  WallTimer(std::chrono::nanoseconds period, FunctorT && callback)
  : GenericTimer<FunctorT>(period, std::forward<FunctorT>(callback)) {}
};

}  // namespace rclcpp

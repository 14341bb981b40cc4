// What the executor needs of every endpoint: whether it has work, and running one item of it.
#pragma once

#include <chrono>
#include <memory>

namespace rclcpp
{
namespace detail
{

class Executable
{
public:
  virtual ~Executable() = default;
  /// Order in which the executor serves kinds of work: timers, subscriptions, services, clients.
  virtual int kind_rank() const = 0;
  virtual bool is_ready() = 0;
  /// Takes one item of work and runs its callback on the calling thread; false when there was
  /// nothing to take. An exception of the callback leaves this function.
  virtual bool execute() = 0;
  /// When the entity will have work by itself (timers); max() when only an event can bring work.
  virtual std::chrono::steady_clock::time_point next_deadline() const
  {
    return std::chrono::steady_clock::time_point::max();
  }
};

/// Wakes every executor waiting for work (new message, request, response, shutdown, timer reset).
void notify_executors();

}  // namespace detail
}  // namespace rclcpp

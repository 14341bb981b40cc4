// Executors run the callbacks of their nodes on the spinning thread, one at a time. An exception
// thrown by a callback leaves spin, spin_once, spin_some or spin_until_future_complete.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/future_return_code.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{

class Executor
{
public:
  using SharedPtr = std::shared_ptr<Executor>;

  /// Throws rclcpp::exceptions::RCLError when the context is not initialised or already shut down,
  /// as rclcpp does when it creates the executor's guard conditions (so spin after a shutdown throws).
  Executor();
  virtual ~Executor();
  Executor(const Executor &) = delete;
  Executor & operator=(const Executor &) = delete;

  virtual void spin() = 0;

  /// Throws std::runtime_error when the node already belongs to an executor.
  virtual void add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  virtual void add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);
  virtual void remove_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  virtual void remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);

  /// Runs the work that is ready now, each endpoint at most once, without waiting.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  /// Waits up to `timeout` (negative: without limit) for one item of work and runs it.
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  void spin_node_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node);
  void spin_node_some(std::shared_ptr<rclcpp::Node> node);

  template<typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
    const FutureT & future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
  {
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return FutureReturnCode::SUCCESS;
    }
    const auto timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto end_time = std::chrono::steady_clock::now() + timeout_ns;
    SpinningGuard guard(*this, "spin_until_future_complete() called while already spinning");
    while (rclcpp::ok() && spinning.load()) {
      // Bounded waits, so that a future completed outside this executor is noticed too.
      std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
      if (timeout_ns >= std::chrono::nanoseconds::zero()) {
        const auto left = end_time - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
          return FutureReturnCode::TIMEOUT;
        }
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      }
      spin_once_impl(wait);
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return FutureReturnCode::SUCCESS;
      }
    }
    return FutureReturnCode::INTERRUPTED;
  }

  /// Makes a running spin return after its current callback.
  void cancel();

protected:
  /// Marks the executor as spinning for a scope; throws when it spins already.
  class SpinningGuard
  {
  public:
    SpinningGuard(Executor & executor, const char * error);
    ~SpinningGuard();

  private:
    Executor & executor_;
  };

  /// Runs at most one item of work, waiting up to `timeout` for it; true when one ran.
  bool spin_once_impl(std::chrono::nanoseconds timeout);
  std::vector<std::shared_ptr<detail::Executable>> collect_executables();

  std::atomic_bool spinning{false};

private:
  std::mutex nodes_mutex_;
  std::vector<rclcpp::node_interfaces::NodeBaseInterface::WeakPtr> nodes_;
};

}  // namespace rclcpp

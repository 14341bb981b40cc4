// Subscriptions: messages queue per subscription and are handed to the callback by the executor.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp
{

class SubscriptionBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(SubscriptionBase)

  SubscriptionBase(const std::string & topic_name, const QoS & qos)
  : topic_name_(topic_name), qos_(qos) {}
  ~SubscriptionBase() override { detail::unregister_subscription(topic_name_, this); }

  const char * get_topic_name() const { return topic_name_.c_str(); }
  rclcpp::QoS get_actual_qos() const { return qos_; }
  size_t get_publisher_count() const { return detail::count_publishers(topic_name_); }
  // Ranks between timers (0) and services (2).
  int kind_rank() const override { return 1; }

  /// Queues a message of the subscription's type (checked by the graph).
  virtual void deliver(const std::shared_ptr<const void> & message) = 0;

protected:
  std::string topic_name_;
  QoS qos_;
};

// deliver() appends to queue_ and execute() takes one message per call from the front, so messages
// leave in the order they were delivered.
template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)
  using ConstMessageSharedPtr = std::shared_ptr<const MessageT>;

  template<typename CallbackT>
  Subscription(const std::string & topic_name, const QoS & qos, CallbackT && callback)
  : SubscriptionBase(topic_name, qos), dispatch_(make_dispatch(std::forward<CallbackT>(callback))) {}

  void deliver(const std::shared_ptr<const void> & message) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Shares the message instead of copying it. The cast has no runtime check, so the caller
      // must pass a MessageT.
      queue_.push_back(std::static_pointer_cast<const MessageT>(message));
      const auto & profile = qos_.get_rmw_qos_profile();
      // One pop is enough because each call adds one message. With depth 3, the fourth waiting
      // message makes the size 4 and the first is dropped. Other history policies, or depth 0,
      // never trim.
      if (profile.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST && profile.depth > 0 &&
        queue_.size() > profile.depth)
      {
        queue_.pop_front();
      }
    }
    // Called after the lock is released, so a woken executor does not have to wait for this thread
    // to give up mutex_.
    detail::notify_executors();
  }

  // The answer can be out of date once the lock is released, so execute() checks the queue again.
  bool is_ready() override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
  }

  bool execute() override
  {
    ConstMessageSharedPtr message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        // False tells the caller that no callback ran.
        return false;
      }
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so deliver() can queue further messages during the callback, even
    // when called from the callback itself.
    dispatch_(message);
    return true;
  }

private:
  template<typename CallbackT>
  static std::function<void(const ConstMessageSharedPtr &)> make_dispatch(CallbackT && callback)
  {
    using C = std::decay_t<CallbackT>;
    C cb(std::forward<CallbackT>(callback));
    // Tried first because a callback taking shared_ptr<const MessageT> would also accept a
    // unique_ptr, which would cost a needless copy. mutable allows callbacks whose call operator
    // is not const.
    if constexpr (std::is_invocable_v<C &, ConstMessageSharedPtr>) {
      return [cb](const ConstMessageSharedPtr & m) mutable {cb(m);};
    } else if constexpr (std::is_invocable_v<C &, const MessageT &>) {
      return [cb](const ConstMessageSharedPtr & m) mutable {cb(*m);};
    } else if constexpr (std::is_invocable_v<C &, std::unique_ptr<MessageT>>) {
      // The callback may modify what it receives, so it gets its own copy; the queued message is
      // const and may be shared with other holders. The shared_ptr<MessageT> form below copies for
      // the same reason.
      return [cb](const ConstMessageSharedPtr & m) mutable {cb(std::make_unique<MessageT>(*m));};
    } else {
      static_assert(std::is_invocable_v<C &, std::shared_ptr<MessageT>>,
        "subscription callback must take the message as shared_ptr, const reference or unique_ptr");
      return [cb](const ConstMessageSharedPtr & m) mutable {cb(std::make_shared<MessageT>(*m));};
    }
  }

  std::function<void(const ConstMessageSharedPtr &)> dispatch_;
  std::mutex mutex_;
  std::deque<ConstMessageSharedPtr> queue_;
};

}  // namespace rclcpp

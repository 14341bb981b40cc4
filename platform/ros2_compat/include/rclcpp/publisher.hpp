// Publishers: a published message is shared by every subscription of the same topic and type.
#pragma once

#include <memory>
#include <string>

#include "rclcpp/detail/graph.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"

namespace rclcpp
{

// Hands each published message directly to the subscriptions of its topic and type. publish()
// turns the message into a shared pointer to const, and deliver() looks up the current
// subscriptions and gives them all that same pointer. Node::create_publisher enters a publisher in
// the graph and the base destructor removes it.
class PublisherBase
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(PublisherBase)

  PublisherBase(const std::string & topic_name, const QoS & qos) : topic_name_(topic_name), qos_(qos) {}
  virtual ~PublisherBase() { detail::unregister_publisher(topic_name_, this); }

  const char * get_topic_name() const { return topic_name_.c_str(); }
  // Asks by topic name only, whereas deliver() also passes the message type.
  size_t get_subscription_count() const { return detail::count_subscriptions(topic_name_); }
  size_t get_intra_process_subscription_count() const { return get_subscription_count(); }
  rclcpp::QoS get_actual_qos() const { return qos_; }

protected:
  std::string topic_name_;
  QoS qos_;
};

template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher)

  Publisher(const std::string & topic_name, const QoS & qos) : PublisherBase(topic_name, qos) {}

  // Copies once, so the caller may reuse or change msg afterwards.
  void publish(const MessageT & msg) { deliver(std::make_shared<const MessageT>(msg)); }
  // Takes the message over without copying it; a null pointer is ignored.
  void publish(std::unique_ptr<MessageT> msg)
  {
    if (msg) {
      deliver(std::shared_ptr<const MessageT>(std::move(msg)));
    }
  }

private:
  void deliver(const std::shared_ptr<const MessageT> & msg)
  {
    // Looked up anew for each message, so subscriptions created since the last one are included.
    for (const auto & subscription : detail::find_subscriptions(topic_name_, detail::type_key<MessageT>())) {
      subscription->deliver(msg);
    }
  }
};

}  // namespace rclcpp

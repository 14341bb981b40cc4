// rclcpp::Node: names, logger, clock, parameters and the endpoints of one node.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

// Creates the endpoints of one node and holds its parameters. An endpoint's name is resolved
// first; the endpoint is then built under that name, passed to add_executable if an executor has
// work to do for it, and, for publishers, subscriptions and services, entered in the detail graph.
// The caller has to keep the returned pointer, because the node holds only weak references to its
// executables. The typed parameter templates wrap or unwrap a ParameterValue around the untyped
// overloads and turn a type mismatch on declaration into an exception that carries the parameter's
// name.
class Node : public std::enable_shared_from_this<Node>
{
public:
  // A node has to be owned by a shared_ptr before shared_from_this() works, so a derived class
  // cannot call it from its constructor.
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  explicit Node(
    const std::string & node_name, const std::string & namespace_,
    const NodeOptions & options = NodeOptions());
  virtual ~Node();
  Node(const Node &) = delete;
  Node & operator=(const Node &) = delete;

  const char * get_name() const;
  const char * get_namespace() const;
  const char * get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;
  const NodeOptions & get_node_options() const { return options_; }

  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  Time now() const;

  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();

  rclcpp::CallbackGroup::SharedPtr create_callback_group(
    rclcpp::CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);

  // --- endpoints ------------------------------------------------------------------------------

  template<typename MessageT, typename AllocatorT = std::allocator<void>,
    typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
    const std::string & topic_name, const rclcpp::QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options = PublisherOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    // The second argument tells topics (false) from services (true). The publisher and the graph
    // must get the same resolved string, since ~PublisherBase unregisters under the name it was
    // constructed with.
    const std::string name = resolve_topic_or_service_name(topic_name, false);
    // A custom PublisherT needs a constructor that takes the name and the QoS.
    auto publisher = std::make_shared<PublisherT>(name, qos);
    // There is no add_executable step here: publish() delivers from the calling thread, so a
    // publisher leaves nothing for an executor to run.
    detail::register_publisher(name, publisher);
    return publisher;
  }

  template<typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
    typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
    const std::string & topic_name, const rclcpp::QoS & qos, CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
    SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    const std::string name = resolve_topic_or_service_name(topic_name, false);
    // A custom SubscriptionT needs a constructor taking name, QoS and callback, and must convert
    // to detail::Executable for the next step. Forwarding moves a temporary callback instead of
    // copying it, so move-only callables can get this far.
    auto subscription = std::make_shared<SubscriptionT>(name, qos, std::forward<CallbackT>(callback));
    add_executable(subscription);
    // Comes last, so that the node already knows the subscription when a publisher can first find
    // it. The type key matters as much as the name: Publisher::deliver looks subscriptions up by
    // both.
    detail::register_subscription(name, detail::type_key<MessageT>(), subscription);
    return subscription;
  }

  // The representation and ratio are deduced, so durations of any unit are accepted. The
  // callback's type is part of the timer's type, so two different lambdas give two different
  // WallTimer types; store them through a common base if they must share a container.
  template<typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)group;
    // The explicit cast also admits floating-point periods: 1.5 ms as a double becomes 1500000 ns.
    // Fractions of a nanosecond are cut off towards zero.
    const auto period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
    // Checked after the cast, so the test sees whole nanoseconds: -1 ms is -1000000 ns and throws,
    // while -0.5 ns has already become 0 and passes. A zero period is accepted.
    if (period_ns < std::chrono::nanoseconds::zero()) {
      throw std::invalid_argument("timer period cannot be negative");
    }
    // The callback was taken by value, so moving it here avoids a second copy.
    auto timer = std::make_shared<rclcpp::WallTimer<CallbackT>>(period_ns, std::move(callback));
    add_executable(timer);
    return timer;
  }

  template<typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
    const std::string & service_name,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)qos_profile;
    (void)group;
    // Resolved with the same service flag as in create_service, so a client and a service given
    // the same name in the same node end up with the same string.
    auto client = std::make_shared<rclcpp::Client<ServiceT>>(resolve_topic_or_service_name(service_name, true));
    add_executable(client);
    return client;
  }

  template<typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
    const std::string & service_name, CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)group;
    const std::string name = resolve_topic_or_service_name(service_name, true);
    auto service = std::make_shared<rclcpp::Service<ServiceT>>(name, std::forward<CallbackT>(callback), qos_profile);
    add_executable(service);
    // Registered under the resolved name and the service type, after the node has taken the
    // service in, in the same order as for subscriptions.
    detail::register_service(name, detail::type_key<ServiceT>(), service);
    return service;
  }

  size_t count_subscribers(const std::string & topic_name) const;
  size_t count_publishers(const std::string & topic_name) const;

  // --- parameters -----------------------------------------------------------------------------

  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name, const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  // Declares by type alone, with no default value. The template below that takes no default goes
  // through this overload.
  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name, rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor{},
    bool ignore_override = false);

  // The return type is plain auto, so the caller gets a copy and not a reference into the node. It
  // is the stored type, not ParameterT: an int default comes back as int64_t, a float as double
  // and a string literal as std::string.
  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name, const ParameterT & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    try {
      // Wrapping the default in a ParameterValue selects the non-template overload, which wins
      // over this template on an equal match, so the call does not recurse.
      return this->declare_parameter(
        name, rclcpp::ParameterValue(default_value), parameter_descriptor, ignore_override
      ).template get<ParameterT>();
    } catch (const ParameterTypeException & ex) {
      // ParameterTypeException names only the two types, so it is replaced by an exception that
      // also says which parameter was concerned.
      throw exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  // ParameterT appears in no argument and must be spelled out, as in
  // declare_parameter<double>("rate"). It also has to be default constructible and accepted by a
  // ParameterValue constructor.
  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    // Using ParameterT{} only to learn the parameter's type.
    rclcpp::ParameterValue value{ParameterT{}};
    try {
      return this->declare_parameter(name, value.get_type(), parameter_descriptor, ignore_override)
             .template get<ParameterT>();
    } catch (const ParameterTypeException &) {
      // A parameter that has no value yet is of type PARAMETER_NOT_SET, which get<ParameterT>()
      // refuses, so declaring without a default and without an override ends here.
      throw exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }

  void undeclare_parameter(const std::string & name);
  bool has_parameter(const std::string & name) const;

  rclcpp::Parameter get_parameter(const std::string & name) const;
  bool get_parameter(const std::string & name, rclcpp::Parameter & parameter) const;

  // When the lookup returns false the caller's variable keeps its old value. A parameter that is
  // found but holds another type throws ParameterTypeException instead of returning false.
  template<typename ParameterT>
  bool get_parameter(const std::string & name, ParameterT & parameter) const
  {
    rclcpp::Parameter parameter_variant;
    // The argument is an rclcpp::Parameter, so this resolves to the non-template overload and not
    // back to this template.
    bool result = get_parameter(name, parameter_variant);
    if (result) {
      // get_value returns the stored int64_t or double even if ParameterT is int or float; the
      // cast narrows it to the caller's type.
      parameter = static_cast<ParameterT>(parameter_variant.get_value<ParameterT>());
    }
    return result;
  }

  // The alternative is used only when the lookup returns false. A parameter of the wrong type
  // still throws, so the fallback does not hide a badly typed override. The result tells the
  // caller which of the two values was stored.
  template<typename ParameterT>
  bool get_parameter_or(
    const std::string & name, ParameterT & parameter, const ParameterT & alternative_value) const
  {
    bool got_parameter = get_parameter(name, parameter);
    if (!got_parameter) {
      parameter = alternative_value;
    }
    return got_parameter;
  }

  template<typename ParameterT>
  ParameterT get_parameter_or(const std::string & name, const ParameterT & alternative_value) const
  {
    // Built-in types start uninitialised here; the three-argument overload then either assigns the
    // variable on both of its paths or throws. ParameterT must be default constructible.
    ParameterT parameter;
    get_parameter_or(name, parameter, alternative_value);
    return parameter;
  }

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string> & names) const;

  // As in rclcpp: setting an undeclared parameter throws ParameterNotDeclaredException; a
  // read-only one, a value of another type or out of the descriptor's range is refused in the
  // result and changes nothing. set_parameters sets each on its own, set_parameters_atomically
  // all or none.
  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter & parameter);
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<rclcpp::Parameter> & parameters);
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<rclcpp::Parameter> & parameters);

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const;

  /// Overrides that apply to this node (global arguments, node arguments, NodeOptions), by name.
  const std::map<std::string, rclcpp::ParameterValue> & get_parameter_overrides() const
  {
    return parameter_overrides_;
  }

private:
  // Keeps a value together with its descriptor, so that a later set can be checked against the
  // constraints given at declaration.
  struct ParameterInfo
  {
    rclcpp::ParameterValue value;
    rcl_interfaces::msg::ParameterDescriptor descriptor;
  };

  void add_executable(const std::shared_ptr<detail::Executable> & executable);
  std::string resolve_topic_or_service_name(const std::string & name, bool is_service) const;
  std::string check_parameter(
    const std::string & name, const rclcpp::ParameterValue & value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor) const;

  NodeOptions options_;
  // Handed out as a shared pointer: whoever holds it keeps the names and the endpoint list alive
  // even after the Node itself is gone.
  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_base_;
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  // Mutable so that const readers can lock it, and recursive so that a method holding it may call
  // another one that locks it again on the same thread.
  mutable std::recursive_mutex parameters_mutex_;
  // A std::map entry keeps its address while other entries are added or removed, so a reference to
  // a value stays valid until that entry itself is erased.
  std::map<std::string, ParameterInfo> parameters_;
  // get_parameter_overrides returns this map by reference without taking the mutex, so changing it
  // while a caller reads it would be a data race.
  std::map<std::string, rclcpp::ParameterValue> parameter_overrides_;
};

}  // namespace rclcpp

// A node created by a component factory, with the way to reach its base interface.
#pragma once

#include <functional>
#include <memory>

#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp_components
{

// Holds a node of any class as shared_ptr<void>, with a getter that still knows the real type, so
// every factory can return the same wrapper type.
class NodeInstanceWrapper
{
public:
  using NodeBaseInterfaceGetter = std::function<
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr(const std::shared_ptr<void> &)>;

  // Leaves the getter empty, so calling get_node_base_interface() on such a wrapper throws
  // std::bad_function_call.
  NodeInstanceWrapper() : node_instance_(nullptr) {}
  NodeInstanceWrapper(std::shared_ptr<void> node_instance, NodeBaseInterfaceGetter node_base_interface_getter)
  : node_instance_(node_instance), node_base_interface_getter_(node_base_interface_getter) {}

  const std::shared_ptr<void> get_node_instance() const { return node_instance_; }

  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface()
  {
    return node_base_interface_getter_(node_instance_);
  }

private:
  std::shared_ptr<void> node_instance_;
  // May own the node as well: NodeFactoryTemplate binds the shared_ptr into it, so both members
  // must be released before the node can go.
  NodeBaseInterfaceGetter node_base_interface_getter_;
};

}  // namespace rclcpp_components

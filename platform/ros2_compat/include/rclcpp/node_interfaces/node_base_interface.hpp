// The part of a node that executors and components work with: its names, its callback groups and
// the endpoints that have work for an executor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/executable.hpp"

namespace rclcpp
{
namespace node_interfaces
{

class NodeBaseInterface
{
public:
  using SharedPtr = std::shared_ptr<NodeBaseInterface>;
  using WeakPtr = std::weak_ptr<NodeBaseInterface>;

  NodeBaseInterface(const std::string & node_name, const std::string & namespace_);
  virtual ~NodeBaseInterface() = default;
  NodeBaseInterface(const NodeBaseInterface &) = delete;
  NodeBaseInterface & operator=(const NodeBaseInterface &) = delete;

  const char * get_name() const { return name_.c_str(); }
  const char * get_namespace() const { return namespace_.c_str(); }
  const char * get_fully_qualified_name() const { return fully_qualified_name_.c_str(); }

  CallbackGroup::SharedPtr create_callback_group(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  CallbackGroup::SharedPtr get_default_callback_group() { return default_callback_group_; }
  bool callback_group_in_node(CallbackGroup::SharedPtr group);

  /// Set while an executor holds the node; a node belongs to one executor at a time.
  std::atomic_bool & get_associated_with_executor_atomic() { return associated_with_executor_; }

  /// Registers an endpoint of this node. The node keeps a weak reference only: the endpoint lives
  /// as long as its owner holds it, as with rclcpp.
  void add_executable(const std::weak_ptr<detail::Executable> & executable);
  /// Live endpoints, dropping the ones their owners released.
  std::vector<std::shared_ptr<detail::Executable>> live_executables();

private:
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  CallbackGroup::SharedPtr default_callback_group_;
  std::vector<CallbackGroup::WeakPtr> callback_groups_;
  std::atomic_bool associated_with_executor_{false};
  std::mutex executables_mutex_;
  std::vector<std::weak_ptr<detail::Executable>> executables_;
};

}  // namespace node_interfaces
}  // namespace rclcpp

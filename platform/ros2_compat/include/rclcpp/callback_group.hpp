// Callback groups. The single-threaded executor runs one callback at a time, so every group is
// exclusive in effect; the type is carried for code that asks.
#pragma once

#include <memory>

namespace rclcpp
{

enum class CallbackGroupType
{
  MutuallyExclusive,
  Reentrant
};

class CallbackGroup
{
public:
  using SharedPtr = std::shared_ptr<CallbackGroup>;
  using WeakPtr = std::weak_ptr<CallbackGroup>;

  explicit CallbackGroup(CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true)
  : type_(group_type), automatically_add_(automatically_add_to_executor_with_node) {}

  CallbackGroupType type() const { return type_; }
  bool automatically_add_to_executor_with_node() const { return automatically_add_; }

private:
  CallbackGroupType type_;
  bool automatically_add_;
};

}  // namespace rclcpp

#pragma once

#include "rclcpp/executor.hpp"

namespace rclcpp
{
namespace executors
{

class SingleThreadedExecutor : public rclcpp::Executor
{
public:
  using SharedPtr = std::shared_ptr<SingleThreadedExecutor>;

  SingleThreadedExecutor() = default;
  /// Runs callbacks until ROS shuts down or cancel() is called.
  void spin() override;
};

}  // namespace executors
}  // namespace rclcpp

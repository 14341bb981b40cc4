#include "tarvic/node/node_runner.hpp"

#include <exception>

namespace tarvic_ns
{

int runNodeUntilShutdown(const NodeFactory & make_node, const rclcpp::Logger & logger)
{
  try {
    rclcpp::spin(make_node());
  } catch (const std::exception & error) {
    if (!rclcpp::ok()) {
      RCLCPP_INFO(logger, "Shutdown requested while starting: %s", error.what());
      return 0;
    }
    // A node that could not start must not look like a clean exit to whatever supervises it.
    RCLCPP_FATAL(logger, "Exception: %s", error.what());
    return 1;
  }
  return 0;
}

}  // namespace tarvic_ns

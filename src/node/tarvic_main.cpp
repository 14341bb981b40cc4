// The tarvic program: runs the node on the calling thread until ROS shuts down.
#include <memory>

#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "tarvic/node/node_runner.hpp"
#include "tarvic/node/tarvic_node.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  const rclcpp::Logger logger = rclcpp::get_logger("tarvic");

  // A failure here affects log output alone, so it is warned about and start-up goes on.
  const rcutils_ret_t level_ret = rcutils_logging_set_logger_level("rcl", RCUTILS_LOG_SEVERITY_INFO);
  if (level_ret != RCUTILS_RET_OK) {
    RCLCPP_WARN(logger, "Failed to set rcl logger level to info: rcutils_ret=%d", static_cast<int>(level_ret));
  }

  // Passing a factory builds the node inside the runner's try block: a throwing constructor, as
  // for an unusable depth window, yields exit code 1.
  const int exit_code = tarvic_ns::runNodeUntilShutdown(
    [] {return std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions());}, logger);
  rclcpp::shutdown();
  return exit_code;
}

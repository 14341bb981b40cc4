// Runs one node on the calling thread until ROS shuts down: the body of the tarvic program.
#pragma once

#include <functional>
#include <memory>

#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

using NodeFactory = std::function<std::shared_ptr<rclcpp::Node>()>;

/// Creates the node with `make_node` and spins it until ROS shuts down. Returns the exit status:
/// 0 for a shutdown, also one requested (Ctrl-C) while the node was still starting, since rclcpp
/// then fails to start spinning on the shut-down context; 1, after one FATAL "Exception: ..." line,
/// when starting or spinning throws while ROS is still running.
int runNodeUntilShutdown(const NodeFactory & make_node, const rclcpp::Logger & logger);

}  // namespace tarvic_ns

#pragma once

#include <string>

namespace rclcpp
{

/// Expands a topic or service name as rclcpp does: absolute names stay, relative ones go into the
/// namespace, "~" is the node's own name, "{node}" and "{ns}" are substituted. An invalid name
/// throws exceptions::InvalidTopicNameError or exceptions::InvalidServiceNameError.
std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service = false);

}  // namespace rclcpp

// Registers a node class with class_loader as "rclcpp_components::NodeFactoryTemplate<NodeClass>",
// base "rclcpp_components::NodeFactory".
#pragma once

#include "class_loader/class_loader.hpp"
#include "rclcpp_components/node_factory.hpp"
#include "rclcpp_components/node_factory_template.hpp"

#define RCLCPP_COMPONENTS_REGISTER_NODE(NodeClass) \
  CLASS_LOADER_REGISTER_CLASS( \
    rclcpp_components::NodeFactoryTemplate<NodeClass>, \
    rclcpp_components::NodeFactory)

// Umbrella header of the rclcpp-compatible layer.
#pragma once

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

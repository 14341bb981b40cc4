/*
 * Defines the markers that export symbols from a shared library or hide them.
 */
#pragma once

#define RCLCPP_PUBLIC __attribute__ ((visibility("default")))
#define RCLCPP_LOCAL __attribute__ ((visibility("hidden")))
#define RCLCPP_PUBLIC_TYPE RCLCPP_PUBLIC

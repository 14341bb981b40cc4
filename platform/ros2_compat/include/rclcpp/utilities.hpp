// Process-level calls: init, shutdown, ok and argument helpers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"

namespace rclcpp
{

/// Initialises the default context: parses the ROS arguments (throws
/// exceptions::RCLInvalidROSArgsError or exceptions::UnknownROSArgsError) and, by default,
/// installs the SIGINT/SIGTERM handlers that shut the context down.
void init(
  int argc, char const * const * argv, const InitOptions & init_options = InitOptions(),
  SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);

std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options = InitOptions());

std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv);

bool install_signal_handlers(SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);
bool signal_handlers_installed();
bool uninstall_signal_handlers();

bool ok(rclcpp::Context::SharedPtr context = nullptr);

bool shutdown(
  rclcpp::Context::SharedPtr context = nullptr,
  const std::string & reason = "user called rclcpp::shutdown()");

void on_shutdown(std::function<void()> callback, rclcpp::Context::SharedPtr context = nullptr);

/// Sleeps, returning early (false) when the context shuts down.
bool sleep_for(const std::chrono::nanoseconds & nanoseconds, rclcpp::Context::SharedPtr context = nullptr);

}  // namespace rclcpp

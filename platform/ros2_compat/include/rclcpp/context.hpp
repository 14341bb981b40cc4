// The process-wide ROS context: initialised by rclcpp::init, ended by rclcpp::shutdown or a signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rclcpp
{

class InitOptions
{
public:
  InitOptions() = default;
  bool shutdown_on_signal = true;
  bool auto_initialize_logging() const { return auto_initialize_logging_; }
  InitOptions & auto_initialize_logging(bool value) { auto_initialize_logging_ = value; return *this; }

private:
  bool auto_initialize_logging_ = true;
};

enum class SignalHandlerOptions
{
  All,
  SigInt,
  SigTerm,
  None,
};

class Context
{
public:
  using SharedPtr = std::shared_ptr<Context>;
  using OnShutdownCallback = std::function<void()>;

  virtual ~Context() = default;
  bool is_valid() const;
  std::string shutdown_reason() const;
  bool shutdown(const std::string & reason);
  OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  /// The arguments rclcpp::init was given (argv[0] included).
  std::vector<std::string> get_init_arguments() const;
};

namespace contexts
{
Context::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp

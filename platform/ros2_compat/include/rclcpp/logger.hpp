// rclcpp-compatible logger: a named handle on an rcutils logger.
#pragma once

#include <memory>
#include <string>

namespace rclcpp
{

class Logger
{
public:
  enum class Level
  {
    Unset = 0,   // RCUTILS_LOG_SEVERITY_UNSET
    Debug = 10,  // RCUTILS_LOG_SEVERITY_DEBUG
    Info = 20,   // RCUTILS_LOG_SEVERITY_INFO
    Warn = 30,   // RCUTILS_LOG_SEVERITY_WARN
    Error = 40,  // RCUTILS_LOG_SEVERITY_ERROR
    Fatal = 50,  // RCUTILS_LOG_SEVERITY_FATAL
  };

  /// Name of the logger, or nullptr for a disabled logger (as rclcpp).
  const char * get_name() const { return name_ ? name_->c_str() : nullptr; }

  Logger get_child(const std::string & suffix) const
  {
    if (!name_) {
      return Logger();
    }
    return Logger(*name_ + "." + suffix);
  }

  /// Sets the rcutils severity threshold of this logger; throws std::runtime_error on failure.
  void set_level(Level level);

  bool operator==(const Logger & other) const { return name_ == other.name_ || (name_ && other.name_ && *name_ == *other.name_); }
  bool operator!=(const Logger & other) const { return !(*this == other); }

private:
  friend Logger get_logger(const std::string & name);
  Logger() = default;
  explicit Logger(const std::string & name) : name_(std::make_shared<const std::string>(name)) {}

  std::shared_ptr<const std::string> name_;
};

/// Returns a logger of the given name (rclcpp::get_logger).
Logger get_logger(const std::string & name);

}  // namespace rclcpp

/*
 * Creates named loggers and hands level changes to rcutils, ignoring them for a logger without a
 * name and throwing when rcutils refuses.
 */
#include "rclcpp/logger.hpp"

#include <stdexcept>
#include <string>

#include <rcutils/logging.h>

namespace rclcpp
{

Logger get_logger(const std::string & name)
{
  return Logger(name);
}

void Logger::set_level(Level level)
{
  if (!name_) {
    return;
  }
  const rcutils_ret_t ret = rcutils_logging_set_logger_level(name_->c_str(), static_cast<int>(level));
  if (ret != RCUTILS_RET_OK) {
    const std::string msg = std::string("Couldn't set logger level: ") + rcutils_get_error_string().str;
    // The text was copied into `msg` first, because this call clears it.
    rcutils_reset_error();
    throw std::runtime_error(msg);
  }
}

}  // namespace rclcpp

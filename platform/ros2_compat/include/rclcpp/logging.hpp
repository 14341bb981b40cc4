// rclcpp-compatible logging macros, printing through rcutils as rclcpp does.
#pragma once

#include <type_traits>

#include <rcutils/logging_macros.h>

#include "rclcpp/logger.hpp"

namespace rclcpp
{
namespace compat_detail
{
template<typename T>
constexpr bool is_logger_v = std::is_same<std::remove_cv_t<std::remove_reference_t<T>>, ::rclcpp::Logger>::value;
}  // namespace compat_detail
}  // namespace rclcpp

#define RCLCPP_COMPAT_LOG_(RCUTILS_MACRO, logger, ...) \
  do { \
    static_assert(::rclcpp::compat_detail::is_logger_v<decltype(logger)>, \
      "First argument to logging macros must be an rclcpp::Logger"); \
    RCUTILS_MACRO((logger).get_name(), __VA_ARGS__); \
  } while (0)

#define RCLCPP_DEBUG(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_DEBUG_NAMED, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_INFO_NAMED, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_WARN_NAMED, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_ERROR_NAMED, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_FATAL_NAMED, logger, __VA_ARGS__)

// rclcpp-compatible logging macros, printing through rcutils as rclcpp does: rcutils decides the
// output format and the level filtering. As with rclcpp the format may be a literal or a
// std::string; a literal format is also checked against its arguments by the compiler.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

#include <rcutils/logging_macros.h>

#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp
{
namespace compat_detail
{
// Ignores const and references, but demands Logger itself; a derived class does not match.
template<typename T>
constexpr bool is_logger_v = std::is_same<std::remove_cv_t<std::remove_reference_t<T>>, ::rclcpp::Logger>::value;
// Accepts Clock and classes derived from it, unlike the logger check.
template<typename T>
constexpr bool is_clock_v = std::is_base_of<::rclcpp::Clock, std::remove_cv_t<std::remove_reference_t<T>>>::value;

// Never called: lets the compiler check a literal format against its arguments.
void check_format(const char * format, ...) __attribute__((format(printf, 1, 2)));
// Taken only when the format is a std::string, whose contents the compiler cannot see, so nothing
// is checked. For a literal the enable_if removes this overload and the printf-checked one above
// is used.
template<typename S, typename ... Args,
  typename = std::enable_if_t<std::is_same<std::decay_t<S>, std::string>::value>>
void check_format(const S &, Args && ...) {}
}  // namespace compat_detail

// The two overloads let the macros take a literal or a std::string. The pointer belongs to the
// argument and is valid only as long as that string is.
inline const char * get_c_string(const char * string_in) {return string_in;}
inline const char * get_c_string(const std::string & string_in) {return string_in.c_str();}
}  // namespace rclcpp

// This pair splits a macro's arguments into the format and the rest. Callers append an extra "" so
// that the rest is never empty, even when a format stands alone.
#define RCLCPP_FIRST_ARG(N, ...) N
#define RCLCPP_ALL_BUT_FIRST_ARGS(N, ...) __VA_ARGS__

// The call is compiled but never executed, so the arguments are not evaluated a second time. It
// expands to a complete if statement and is therefore used without a semicolon.
#define RCLCPP_COMPAT_CHECK_FORMAT_(...) \
  if (false) { \
    ::rclcpp::compat_detail::check_format(__VA_ARGS__); \
  }

// decltype does not evaluate the logger expression. The semicolon is left to the place of use.
#define RCLCPP_COMPAT_CHECK_LOGGER_(logger) \
  static_assert(::rclcpp::compat_detail::is_logger_v<decltype(logger)>, \
    "First argument to logging macros must be an rclcpp::Logger")

// The do/while wrapper makes the macro a single statement, so it also works in an if/else without
// braces. The appended "" reaches printf-style formatting as a surplus argument, which is ignored.
#define RCLCPP_COMPAT_LOG_(RCUTILS_MACRO, logger, ...) \
  do { \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger); \
    RCLCPP_COMPAT_CHECK_FORMAT_(__VA_ARGS__) \
    RCUTILS_MACRO((logger).get_name(), ::rclcpp::get_c_string(RCLCPP_FIRST_ARG(__VA_ARGS__, "")), \
      RCLCPP_ALL_BUT_FIRST_ARGS(__VA_ARGS__, "")); \
  } while (0)

// `clock` is an rclcpp::Clock (for example *node->get_clock()), `duration` milliseconds. One
// last-logged time is kept per macro call site, as in rclcpp.
#define RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_MACRO, logger, clock, duration, ...) \
  do { \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger); \
    static_assert(::rclcpp::compat_detail::is_clock_v<decltype(clock)>, \
      "Second argument to throttled logging macros must be an rclcpp::Clock"); \
    auto rclcpp_compat_get_time_point_ = \
      [&rclcpp_compat_clock_ = (clock)](rcutils_time_point_value_t * time_point) -> rcutils_ret_t { \
        try { \
          *time_point = rclcpp_compat_clock_.now().nanoseconds(); \
        } catch (...) { \
          return RCUTILS_RET_ERROR; \
        } \
        return RCUTILS_RET_OK; \
      }; \
    RCLCPP_COMPAT_CHECK_FORMAT_(__VA_ARGS__) \
    RCUTILS_MACRO(rclcpp_compat_get_time_point_, duration, (logger).get_name(), \
      ::rclcpp::get_c_string(RCLCPP_FIRST_ARG(__VA_ARGS__, "")), RCLCPP_ALL_BUT_FIRST_ARGS(__VA_ARGS__, "")); \
  } while (0)

// stream_arg stays without parentheses so that it can be a chain such as "n=" << n. The finished
// text is passed through "%s", so a percent sign in it is not read as a conversion. The text is
// built before rcutils filters by level, so its cost and side effects occur even for suppressed
// messages.
#define RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_MACRO, logger, stream_arg) \
  do { \
    RCLCPP_COMPAT_CHECK_LOGGER_(logger); \
    std::stringstream rclcpp_stream_ss_; \
    rclcpp_stream_ss_ << stream_arg; \
    RCUTILS_MACRO((logger).get_name(), "%s", rclcpp_stream_ss_.str().c_str()); \
  } while (0)

// RCLCPP_DEBUG(log, "n=%d", 3) ends up as RCUTILS_LOG_DEBUG_NAMED(log.get_name(), "n=%d", 3, ""),
// with the format passed through get_c_string(). The other levels differ only in the rcutils
// macro.
#define RCLCPP_DEBUG(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_DEBUG_NAMED, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_INFO_NAMED, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_WARN_NAMED, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_ERROR_NAMED, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_FATAL_NAMED, logger, __VA_ARGS__)

// rcutils keeps the "already logged" flag per call site, so a line in a loop logs once, even if
// the logger passed to it changes.
#define RCLCPP_DEBUG_ONCE(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_DEBUG_ONCE_NAMED, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_INFO_ONCE_NAMED, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_WARN_ONCE_NAMED, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_ERROR_ONCE_NAMED, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) RCLCPP_COMPAT_LOG_(RCUTILS_LOG_FATAL_ONCE_NAMED, logger, __VA_ARGS__)

// The clock is captured by non-const reference, so it must be an lvalue such as
// *node->get_clock(), not a temporary. If now() throws, the exception is turned into an rcutils
// error code and does not reach the caller.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_LOG_DEBUG_THROTTLE_NAMED, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_LOG_INFO_THROTTLE_NAMED, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_LOG_WARN_THROTTLE_NAMED, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_LOG_ERROR_THROTTLE_NAMED, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_COMPAT_LOG_THROTTLE_(RCUTILS_LOG_FATAL_THROTTLE_NAMED, logger, clock, duration, __VA_ARGS__)

// The message is one macro argument, so an expression with a comma outside parentheses, such as
// one between template arguments, needs parentheses of its own.
#define RCLCPP_DEBUG_STREAM(logger, stream_arg) RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_LOG_DEBUG_NAMED, logger, stream_arg)
#define RCLCPP_INFO_STREAM(logger, stream_arg) RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_LOG_INFO_NAMED, logger, stream_arg)
#define RCLCPP_WARN_STREAM(logger, stream_arg) RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_LOG_WARN_NAMED, logger, stream_arg)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_LOG_ERROR_NAMED, logger, stream_arg)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) RCLCPP_COMPAT_LOG_STREAM_(RCUTILS_LOG_FATAL_NAMED, logger, stream_arg)

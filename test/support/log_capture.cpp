/*
 * While a capture is alive, it replaces the process-wide rcutils output handler and stores each
 * formatted line. The handler is a plain function without user data, so it finds the capture
 * through g_active, guarded by g_active_mutex; mutex_ guards the capture's lines and trigger. The
 * handler takes the two locks in that order and drops both before it runs a triggered action.
 */
#include "support/log_capture.hpp"

#include <cstdarg>
#include <cstdio>

#include <rcutils/error_handling.h>
#include <rcutils/logging.h>

namespace tarvic_test
{

struct LogCaptureAccess
{
  static std::function<void()> append(LogCapture & capture, LogLine line)
  {
    return capture.append(std::move(line));
  }
};

namespace
{

std::mutex g_active_mutex;
LogCapture * g_active = nullptr;

void captureHandler(
  const rcutils_log_location_t * /*location*/, int severity, const char * name,
  rcutils_time_point_value_t /*timestamp*/, const char * format, va_list * args)
{
  // vsnprintf consumes the list it is given, so the measuring pass and the writing pass each need
  // a fresh copy of the arguments.
  va_list copy;
  va_copy(copy, *args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (size > 0) {
    // The extra character holds the terminating NUL: for "abc" size is 3, the buffer 4, and the
    // last resize cuts it back to 3.
    message.resize(static_cast<size_t>(size) + 1);
    va_copy(copy, *args);
    std::vsnprintf(message.data(), message.size(), format, copy);
    va_end(copy);
    message.resize(static_cast<size_t>(size));
  }
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    if (g_active != nullptr) {
      action = LogCaptureAccess::append(*g_active, LogLine{severity, name ? name : "", std::move(message)});
    }
  }
  // The action may log itself, which comes back through this handler.
  if (action) {
    action();
  }
}

}  // namespace

LogCapture::LogCapture()
{
  // Initialising rcutils installs its default handler, so it has to happen before the current
  // handler is saved and replaced.
  if (!g_rcutils_logging_initialized && rcutils_logging_initialize() != RCUTILS_RET_OK) {
    rcutils_reset_error();
  }
  std::lock_guard<std::mutex> lock(g_active_mutex);
  previous_handler_ = reinterpret_cast<void *>(rcutils_logging_get_output_handler());
  g_active = this;
  rcutils_logging_set_output_handler(&captureHandler);
}

LogCapture::~LogCapture()
{
  // The handler appends under this same lock, so destruction waits for a line being stored.
  std::lock_guard<std::mutex> lock(g_active_mutex);
  rcutils_logging_set_output_handler(
    reinterpret_cast<rcutils_logging_output_handler_t>(previous_handler_));
  g_active = nullptr;
}

std::vector<LogLine> LogCapture::lines() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(const std::string & text, int severity) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto & line : lines_) {
    if ((severity < 0 || line.severity == severity) && line.message.find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void LogCapture::runOnFirst(const std::string & text, std::function<void()> action)
{
  std::lock_guard<std::mutex> lock(mutex_);
  trigger_text_ = text;
  trigger_action_ = std::move(action);
}

std::function<void()> LogCapture::append(LogLine line)
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::function<void()> action;
  // Emptying the member disarms the trigger, so later matches run nothing.
  if (trigger_action_ && line.message.find(trigger_text_) != std::string::npos) {
    action = std::move(trigger_action_);
    trigger_action_ = nullptr;
  }
  lines_.push_back(std::move(line));
  return action;
}

}  // namespace tarvic_test

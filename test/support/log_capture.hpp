// Captures log lines through the rcutils output handler for the lifetime of the object.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvic_test
{

struct LogLine
{
  int severity = 0;        // RCUTILS_LOG_SEVERITY_*
  std::string logger;
  std::string message;     // formatted text
};

class LogCapture
{
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture & operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  /// Number of captured lines whose message contains `text` (at `severity`, or any when < 0).
  int count(const std::string & text, int severity = -1) const;
  bool contains(const std::string & text, int severity = -1) const { return count(text, severity) > 0; }
  void clear();
  /// Runs `action` once, on the logging thread and outside every lock of the capture, right after
  /// the first line whose message contains `text`: a test steps in at a chosen point of a callee.
  void runOnFirst(const std::string & text, std::function<void()> action);

private:
  friend struct LogCaptureAccess;
  /// Stores the line; returns the action to run for it, if this line triggers one.
  std::function<void()> append(LogLine line);

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::string trigger_text_;
  std::function<void()> trigger_action_;
  void * previous_handler_ = nullptr;
};

}  // namespace tarvic_test

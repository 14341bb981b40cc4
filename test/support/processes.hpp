// Processes whose ids mark the leftovers of writers: one that still runs and one that has ended.
#pragma once

#include <sys/types.h>

namespace tarvic_test
{

/// A child process that lives until the object is destroyed; its pid names the work of a writer
/// still running.
struct LiveProcess
{
  LiveProcess();
  ~LiveProcess();
  LiveProcess(const LiveProcess &) = delete;
  LiveProcess & operator=(const LiveProcess &) = delete;

  pid_t pid = -1;
  int release = -1;
};

/// The pid of a process that has ended and been reaped.
pid_t endedProcess();

}  // namespace tarvic_test

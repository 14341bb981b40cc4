#include "support/processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvic_test
{

LiveProcess::LiveProcess()
{
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char byte = 0;
    while (::read(fds[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  release = fds[1];
}

LiveProcess::~LiveProcess()
{
  ::close(release);
  ::waitpid(pid, nullptr, 0);
}

pid_t endedProcess()
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace tarvic_test

// Runs the built `tarvic` and `tarvic_component` programs as child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace
{

using tarvic_test::TempDir;

// Upper bound for a child to start or stop: generous, since a loaded machine may take long to
// start a program. Only a failing test waits this long.
const std::chrono::seconds kPatience{180};

std::string binaryDir()
{
  const char * root = std::getenv("TARVIC_BINARY_DIR");
  return root ? root : "..";
}

std::string binaryPath(const std::string & name)
{
  return binaryDir() + "/" + name;
}

/// The component launchers load libtarvic_lib.so by bare name (the one rclcpp_components generates
/// relies on the loader path), so the build tree goes on LD_LIBRARY_PATH as an install's lib/ would.
std::string libraryPathWithBuildTree()
{
  const char * current = std::getenv("LD_LIBRARY_PATH");
  return binaryDir() + (current && *current ? std::string(":") + current : std::string());
}

int countOf(const std::string & text, const std::string & needle)
{
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

/// One child process whose standard output and error go to a file.
class ChildProcess
{
public:
  ChildProcess(const std::string & program, const std::vector<std::string> & args, const std::string & output)
  : output_(output)
  {
    const std::string library_path = libraryPathWithBuildTree();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(program.c_str()));
      for (const auto & arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }

  ~ChildProcess()
  {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  /// Exit status, or -1 when the child did not exit in time (or was killed by a signal).
  int waitExit(std::chrono::seconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool waitForOutput(const std::string & text, std::chrono::seconds timeout) const
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string output() const
  {
    std::error_code error;
    if (!std::filesystem::exists(output_, error)) {
      return std::string();
    }
    return tarvic_test::readTextFile(output_);
  }

  void signal(int number) const { kill(pid_, number); }

private:
  std::string output_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(TarvicProgram, WrongTypedParameterEndsWithOneFatalLineAndFailure)
{
  TempDir dir;
  ChildProcess child(binaryPath("tarvic"),
    {"--ros-args", "-p", "valid_depth_min_mm:=shallow", "-p", "map_dir:=" + dir.file("maps")}, dir.file("out.txt"));
  EXPECT_EQ(child.waitExit(kPatience), 1);
  const std::string output = child.output();
  EXPECT_EQ(countOf(output, "Exception: "), 1) << output;
  EXPECT_EQ(countOf(output, "FATAL"), 1) << output;
  EXPECT_EQ(countOf(output, "TarvicNode initialized"), 0) << output;
}

TEST(TarvicProgram, SigintWhileSpinningIsACleanExit)
{
  TempDir dir;
  ChildProcess child(binaryPath("tarvic"), {"--ros-args", "-p", "map_dir:=" + dir.file("maps")}, dir.file("out.txt"));
  ASSERT_TRUE(child.waitForOutput("TarvicNode initialized", kPatience)) << child.output();
  child.signal(SIGINT);
  EXPECT_EQ(child.waitExit(kPatience), 0) << child.output();
  EXPECT_EQ(countOf(child.output(), "FATAL"), 0);
}

TEST(TarvicComponentLauncher, StartsTheNodeWithTheShippedConfiguration)
{
  TempDir dir;
  const char * source = std::getenv("TARVIC_SOURCE_DIR");
  const std::string config = std::string(source ? source : ".") + "/config/spot_config.yaml";
  ChildProcess child(binaryPath("tarvic_component"),
    {"--ros-args", "-p", "spot_config:=" + config, "-p", "map_dir:=" + dir.file("maps")}, dir.file("out.txt"));
  ASSERT_TRUE(child.waitForOutput("TarvicNode initialized", kPatience)) << child.output();
  EXPECT_NE(child.output().find("Loaded config from: " + config), std::string::npos);
  child.signal(SIGINT);
  EXPECT_EQ(child.waitExit(kPatience), 0) << child.output();
}

}  // namespace

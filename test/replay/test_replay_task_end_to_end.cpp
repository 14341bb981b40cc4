// The README's replay job: the sample task from tarvic_make_sample_map --replay-task, replayed
// through tarvic_call (node in-process), then moved elsewhere and replayed again.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

fs::path toolPath(const std::string & name)
{
  return fs::path(TARVIC_TOOLS_DIR) / name;
}

/// Runs `command` and returns its standard output; the exit status goes to `status`.
std::string run(const std::string & command, int & status)
{
  std::string output;
  // popen() hands the command to a shell, which is what makes the quotes and the redirection in
  // replayTask() work. Only standard output arrives through the pipe.
  FILE * pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t read = 0;
  // Reads until end of file, appending exactly the bytes received. The output has to be drained
  // before pclose(), since a child blocked on a full pipe would never exit.
  while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, read);
  }
  // pclose() returns a wait status, not the plain exit code: an exit code of 1 arrives as 256.
  // Callers should therefore compare it with 0 only.
  status = ::pclose(pipe);
  return output;
}

json replayTask(const fs::path & out, const fs::path & task_dir, const fs::path & scan_root)
{
  // The single quotes keep the shell from consuming the JSON's double quotes. Standard error goes
  // to node.log so that log lines cannot mix with the reply parsed below.
  const std::string command = toolPath("tarvic_call").string() + " /stain_history_offline_replay_task '" +
    json{{"task_dir", task_dir.string()}}.dump() + "' --ros-args -p spot_config:=" +
    (out / "config" / "spot_config.yaml").string() + " -p scan_root:=" + scan_root.string() + " 2>" +
    (out / "node.log").string();
  int status = 0;
  const std::string reply = run(command, status);
  // A fatal assertion cannot be used in a function that returns a value, so a failed call is
  // recorded here and parsing goes on; output that is not JSON then throws.
  EXPECT_EQ(status, 0) << reply;
  return json::parse(reply);
}

/// Loop, counts and picture file name of every entry.
std::vector<std::string> entrySummary(const json & reply)
{
  // Pictures are reduced to their file names, so summaries stay comparable after the task has
  // moved. An empty path has an empty file name and ends the line at "picture=".
  std::vector<std::string> summary;
  for (const json & entry : reply.at("loops")) {
    summary.push_back(entry.at("loop").get<std::string>() + " projected=" + entry.at("projected_count").dump() +
      " matches=" + entry.at("history_match_count").dump() + " repeated=" + entry.at("repeated_count").dump() +
      " picture=" + fs::path(entry.at("old_stain_image_path").get<std::string>()).filename().string());
  }
  return summary;
}

TEST(ReplayTaskEndToEnd, SampleTaskReplaysAndReplaysAgainAfterAMove)
{
  tarvic_test::TempDir dir;
  const fs::path out = dir.path() / "sample";
  int status = 0;
  run(toolPath("tarvic_make_sample_map").string() + " " + out.string() + " --points 600 --replay-task", status);
  ASSERT_EQ(status, 0);
  const fs::path scan = out / "scan";
  const fs::path task = scan / "sample_toilet" / "bodyupper" / "20250301_093000";

  const json first = replayTask(out, task, scan);
  EXPECT_EQ(first.at("success"), true) << first.dump();
  // The counts add up: 7 scanned are 6 processed, 1 skipped and 0 failed.
  EXPECT_EQ(first.at("scanned"), 7);
  EXPECT_EQ(first.at("processed"), 6);
  EXPECT_EQ(first.at("skipped"), 1);
  EXPECT_EQ(first.at("failed"), 0);
  EXPECT_EQ(first.at("history_path"), (scan / "stain_history" / "sample_toilet.json").string());
  EXPECT_TRUE(fs::is_regular_file(first.at("history_path").get<std::string>()));
  // Stain A occurs in every request; from its fourth sighting on it is drawn.
  const std::vector<std::string> expected = {
    "0 projected=2 matches=0 repeated=0 picture=",
    "0 projected=1 matches=1 repeated=1 picture=",
    "1 projected=1 matches=1 repeated=1 picture=",
    "1 projected=1 matches=1 repeated=1 picture=1740792912000_matched_stain.png",
    "2 projected=1 matches=1 repeated=1 picture=1740793200000_matched_stain.png",
    "2 projected=1 matches=1 repeated=1 picture=1740793212000_matched_stain.png",
  };
  // The first entry meets an empty history, so its two stains match nothing; the five later
  // entries each find their one stain again.
  EXPECT_EQ(entrySummary(first), expected);
  for (const json & entry : first.at("loops")) {
    const std::string picture = entry.at("old_stain_image_path");
    EXPECT_TRUE(picture.empty() || fs::is_regular_file(picture)) << picture;
  }

  // A copied recording: the recorded frame paths are gone, each request finds its own frames.
  const fs::path moved_scan = dir.path() / "copied" / "scan";
  // Only the parent is created, because the rename itself brings "scan" into being there.
  fs::create_directories(moved_scan.parent_path());
  fs::rename(scan, moved_scan);
  // The first run's history moved along with the scan. Left in place, it would give the first
  // entry matches, and the summary would differ from the expected one.
  fs::remove_all(moved_scan / "stain_history");
  // The configuration still comes from the original output directory, which was not moved; the
  // scan root is redirected by the parameter.
  const json second = replayTask(out, moved_scan / "sample_toilet" / "bodyupper" / "20250301_093000", moved_scan);
  EXPECT_EQ(second.at("success"), true) << second.dump();
  EXPECT_EQ(second.at("scanned"), 7);
  EXPECT_EQ(second.at("processed"), 6);
  EXPECT_EQ(second.at("skipped"), 1);
  EXPECT_EQ(entrySummary(second), expected);
  EXPECT_TRUE(fs::is_regular_file(moved_scan / "stain_history" / "sample_toilet.json"));
}

}  // namespace

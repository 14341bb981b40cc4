#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/roster_file.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::updateRosterFile;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

std::string logger()
{
  return "roster_test";
}

std::vector<std::string> backupTexts(const fs::path & dir)
{
  std::vector<std::string> texts;
  for (const auto & item : fs::directory_iterator(dir)) {
    if (item.path().filename().string().rfind("roster_backup", 0) == 0) {
      texts.push_back(tarvic_test::readTextFile(item.path().string()));
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(RosterFile, UpdateMergesIntoTheFileAsItIsNow)
{
  LogCapture quiet;
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  tarvic_test::writeTextFile(path.string(), R"({"uuid": "t", "open": {"bowl": {"tool_id": 2, "trajs": {"1": "open/bowl/1"}}}})");
  const auto update = updateRosterFile(path, [](json & roster) {
      tarvic_ns::mergeRebuiltRosterEntry(roster, "open", "bowl", json{{"tool_id", 9}, {"trajs", {{"4", "open/bowl/4"}}}});
      tarvic_ns::mergeRebuiltRosterEntry(roster, "open", "rim", json{{"tool_id", 1}, {"trajs", {{"2", "open/rim/2"}}}});
    }, logger());
  ASSERT_TRUE(update.saved);
  const json expected = json::parse(R"({"uuid": "t", "open": {
    "bowl": {"tool_id": 2, "trajs": {"1": "open/bowl/1", "4": "open/bowl/4"}},
    "rim": {"tool_id": 1, "trajs": {"2": "open/rim/2"}}}})");
  EXPECT_EQ(update.roster, expected);
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(path.string())), expected);
  EXPECT_TRUE(fs::exists(tarvic_ns::rosterLockPath(path)));
}

TEST(RosterFile, EveryDamagedRosterKeepsItsOwnBackup)
{
  LogCapture quiet;
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  // A later backup must not replace an earlier one.
  const std::vector<std::string> damaged = {"", "{\"open\": ", "null", "[\"a\"]"};
  for (const std::string & text : damaged) {
    tarvic_test::writeTextFile(path.string(), text);
    ASSERT_TRUE(updateRosterFile(path, [](json & roster) {roster["uuid"] = "t";}, logger()).saved) << text;
    EXPECT_EQ(json::parse(tarvic_test::readTextFile(path.string())), json({{"uuid", "t"}}));
  }
  std::vector<std::string> expected = damaged;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backupTexts(dir.path()), expected);
}

TEST(RosterFile, SomethingElseInTheRostersPlaceIsNeitherMovedNorWritten)
{
  LogCapture logs;
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  fs::create_directories(path / "inside");
  const auto update = updateRosterFile(path, [](json & roster) {roster["uuid"] = "t";}, logger());
  EXPECT_FALSE(update.saved);
  EXPECT_EQ(update.roster, json({{"uuid", "t"}}));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_TRUE(backupTexts(dir.path()).empty());
  EXPECT_TRUE(logs.contains("is not a regular file", RCUTILS_LOG_SEVERITY_ERROR));
}

}  // namespace

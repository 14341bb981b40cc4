/*
 * Runs updateRosterFile on real files in a temporary directory and checks the returned roster, the
 * text on disk, the backups and the log. Three outcomes are told apart. A readable roster is
 * merged into and saved; a damaged one is moved aside and a fresh one saved; one that cannot be
 * read or locked stays untouched, with saved false and the merge kept in memory. The helpers list
 * backups by name prefix and compare them by content, so the tests don't depend on full backup
 * names.
 */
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
#include "support/roster_faults.hpp"
#include "support/stage_action.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/file_lock_utils.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::updateRosterFile;
using tarvic_test::LogCapture;
using tarvic_test::RosterReadFault;
using tarvic_test::StageAction;
using tarvic_test::TempDir;
using tarvic_test::UnreadableRoster;

// Initialising this at namespace scope registers the environment before the tests start.
// GoogleTest takes ownership of the pointer, so it must not be deleted here.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

std::string logger()
{
  return "roster_test";
}

std::vector<fs::path> backups(const fs::path & dir)
{
  std::vector<fs::path> found;
  for (const auto & item : fs::directory_iterator(dir)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test:
    // "roster.json" is not counted.
    if (item.path().filename().string().rfind("roster_backup", 0) == 0) {
      found.push_back(item.path());
    }
  }
  return found;
}

std::vector<std::string> backupTexts(const fs::path & dir)
{
  std::vector<std::string> texts;
  for (const fs::path & backup : backups(dir)) {
    texts.push_back(tarvic_test::readTextFile(backup.string()));
  }
  // Directory iteration has no fixed order, so the texts are sorted; a caller has to sort its
  // expected list too.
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
      // "bowl" already exists with tool_id 2, so the offered 9 is dropped and only trajectory "4"
      // is added beside "1". "rim" is new, so its entry is taken over whole.
      tarvic_ns::mergeRebuiltRosterEntry(roster, "open", "bowl", json{{"tool_id", 9}, {"trajs", {{"4", "open/bowl/4"}}}});
      tarvic_ns::mergeRebuiltRosterEntry(roster, "open", "rim", json{{"tool_id", 1}, {"trajs", {{"2", "open/rim/2"}}}});
    }, logger());
  ASSERT_TRUE(update.saved);
  const json expected = json::parse(R"({"uuid": "t", "open": {
    "bowl": {"tool_id": 2, "trajs": {"1": "open/bowl/1", "4": "open/bowl/4"}},
    "rim": {"tool_id": 1, "trajs": {"2": "open/rim/2"}}}})");
  EXPECT_EQ(update.roster, expected);
  // The file is parsed before comparing, so key order and whitespace don't matter.
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(path.string())), expected);
  EXPECT_TRUE(fs::exists(tarvic_ns::rosterLockPath(path)));
}

TEST(RosterFile, EveryDamagedRosterKeepsItsOwnBackup)
{
  LogCapture logs;
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  // A later backup must not replace an earlier one.
  const std::vector<std::string> damaged = {"", "{\"open\": ", "null", "[\"a\"]"};
  // The first two texts fail to parse; the last two are valid JSON whose root is not an object.
  // Both kinds must count as damage.
  for (const std::string & text : damaged) {
    tarvic_test::writeTextFile(path.string(), text);
    // Clearing per round ties the warning to the current text. After the loop the log holds just
    // the last round, the array, which the check on the root type relies on.
    logs.clear();
    ASSERT_TRUE(updateRosterFile(path, [](json & roster) {roster["uuid"] = "t";}, logger()).saved) << text;
    EXPECT_EQ(json::parse(tarvic_test::readTextFile(path.string())), json({{"uuid", "t"}}));
    EXPECT_TRUE(logs.contains("Roster " + path.string() + " is damaged (", RCUTILS_LOG_SEVERITY_WARN)) << text;
  }
  EXPECT_TRUE(logs.contains("is damaged (its root is array, not an object); moved aside to "));
  std::vector<std::string> expected = damaged;
  std::sort(expected.begin(), expected.end());
  // Equal sorted lists prove that there are four backups and that each kept its damaged text
  // unchanged, even the empty one.
  EXPECT_EQ(backupTexts(dir.path()), expected);
}

// --- a roster that cannot be read is not a damaged one ---------------------------------------

const char * const kGoodRoster = R"({"uuid": "t", "mesh_params": {"downsample": true},
  "open": {"bowl": {"tool_id": 2, "trajs": {"1": "open/bowl/1"}}}})";

class RosterReadFailure : public ::testing::TestWithParam<RosterReadFault> {};

TEST_P(RosterReadFailure, LeavesTheFileAsItIsAndWritesNothing)
{
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  tarvic_test::writeTextFile(path.string(), kGoodRoster);
  UnreadableRoster unreadable(GetParam(), path, kGoodRoster);
  // Some faults have no effect for some users: mode 000 does not stop root from reading. The case
  // is then skipped, as the update would rightly succeed.
  if (!unreadable.inPlace()) {
    GTEST_SKIP() << "this user reads a file of mode 000";
  }
  // Taken once the fault is in place, so the later comparison is against the faulted path and not
  // the good file.
  const std::string before = unreadable.state();
  LogCapture logs;
  const auto update = updateRosterFile(path, [](json & roster) {
      tarvic_ns::mergeRebuiltRosterEntry(roster, "open", "rim", json{{"tool_id", 1}, {"trajs", {{"2", "open/rim/2"}}}});
    }, logger());
  EXPECT_FALSE(update.saved);
  // The result holds "rim" alone: the callback worked on an empty object, and nothing of the
  // roster on disk leaked into it.
  EXPECT_EQ(update.roster, json::parse(R"({"open": {"rim": {"tool_id": 1, "trajs": {"2": "open/rim/2"}}}})"))
    << "merged in memory only";
  EXPECT_EQ(unreadable.state(), before);
  // A backup here would mean that an intact roster had been moved away because of a passing read
  // error.
  EXPECT_TRUE(backups(dir.path()).empty());
  EXPECT_TRUE(logs.contains("Roster " + path.string() + " could not be read (" + unreadable.reason() +
    "); it is left as it is and not written", RCUTILS_LOG_SEVERITY_WARN));
  // Readable again, the roster is what it was, and the next update merges into it.
  unreadable.heal();
  EXPECT_EQ(tarvic_test::readTextFile(path.string()), kGoodRoster);
  ASSERT_TRUE(updateRosterFile(path, [](json & roster) {roster["uuid"] = "t2";}, logger()).saved);
  // Only uuid differs from the good roster, so mesh_params and the bowl entry must have survived
  // the failed update.
  json expected = json::parse(kGoodRoster);
  expected["uuid"] = "t2";
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(path.string())), expected);
}

// Each fault becomes its own test, named by the lambda; GoogleTest requires these names to be
// unique.
INSTANTIATE_TEST_SUITE_P(Faults, RosterReadFailure, ::testing::Values(RosterReadFault::OverTheSizeCap,
  RosterReadFault::DirectoryInItsPlace, RosterReadFault::FifoInItsPlace, RosterReadFault::SymlinkLoop,
  RosterReadFault::WithoutReadPermission, RosterReadFault::MemoryExhausted, RosterReadFault::IoError),
  [](const ::testing::TestParamInfo<RosterReadFault> & info) { return tarvic_test::rosterReadFaultName(info.param); });

// --- the lock --------------------------------------------------------------------------------

TEST(RosterFile, IsSavedOnlyUnderItsLock)
{
  LogCapture quiet;
  TempDir dir;
  const fs::path path = dir.path() / "roster.json";
  tarvic_test::writeTextFile(path.string(), kGoodRoster);
  // At the moment of the save no other writer can take the lock.
  int saves = 0;
  bool lock_was_free = false;
  const StageAction probe("roster_save", [&] {
      ++saves;
      const tarvic_ns::ScopedFileLock other(tarvic_ns::rosterLockPath(path),
        tarvic_ns::ScopedFileLock::Mode::Exclusive, false, rclcpp::get_logger(logger()));
      // The OR keeps a single sighting of a free lock from being overwritten by a later call.
      lock_was_free = lock_was_free || other.held();
    });
  ASSERT_TRUE(updateRosterFile(path, [](json & roster) {roster["uuid"] = "t2";}, logger()).saved);
  // Without this count the lock check would also pass if the probe had never run.
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(lock_was_free) << "the roster was saved while another writer could take its lock";

  // Without the lock nothing is written: the merge stays in memory.
  const std::string written = tarvic_test::readTextFile(path.string());
  fs::remove(tarvic_ns::rosterLockPath(path));
  // A non-empty directory at the lock path cannot be opened as a lock file, not even by root, and
  // a plain remove cannot clear it.
  fs::create_directories(tarvic_ns::rosterLockPath(path) / "inside");
  LogCapture logs;
  const auto update = updateRosterFile(path, [](json & roster) {roster["uuid"] = "t3";}, logger());
  EXPECT_FALSE(update.saved);
  EXPECT_EQ(update.roster.at("uuid"), "t3");
  // Still 1: the second update gave up before it reached the save stage.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(tarvic_test::readTextFile(path.string()), written);
  EXPECT_TRUE(logs.contains("Roster " + path.string() + " not written: no lock (", RCUTILS_LOG_SEVERITY_ERROR));
}

}  // namespace

// "/stain_history_offline_replay_task": request and task directory checks, run counts, the
// history path and the one-run-at-a-time rule.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rcutils/logging.h>

#include "support/file_snapshot.hpp"
#include "support/log_capture.hpp"
#include "support/replay_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::StainHistoryTaskReplay;
using tarvic_sample::ReplayStain;
using tarvic_test::callReplay;
using tarvic_test::LogCapture;
using tarvic_test::taskRequest;

constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// Static initialisation runs this before the test main starts, early enough for the environment to
// be set up ahead of the first test. GoogleTest takes ownership of the pointer, so nothing here
// deletes it.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// The same stain goes into each record that writeTask lays out, so the second bodyupper record
// finds the stain that the first one put into the history.
const ReplayStain kStain{{530, 230, 550, 250}, 3};

class ReplayServiceTest : public ::testing::Test
{
protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use worker without
  // checking it again.
  void SetUp() override
  {
    worker = workspace.makeWorker();
    ASSERT_TRUE(worker->ready);
  }

  fs::path task() const { return workspace.taskDir(); }

  // Gives the base counts that the other tests build on: two bodyupper records in loop "0", one
  // second apart, and one bodyinside record in loop "1". A run on this task scans 3 files,
  // processes 2 and skips the one whose body part differs from the task directory's.
  void writeTask()
  {
    tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {kStain}});
    tarvic_sample::writeReplayCase(task() / "0", {"1740000001000", {kStain}});
    tarvic_sample::ReplayCase inside{"1740000002000", {kStain}};
    inside.body_part = "bodyinside";
    tarvic_sample::writeReplayCase(task() / "1", inside);
  }

  // Members are destroyed in reverse order, so the worker goes first and the directories it works
  // on outlive it. Keep this order.
  tarvic_test::ReplayWorkspace workspace;
  std::unique_ptr<StainHistoryTaskReplay> worker;
};

// Each row should be stopped by exactly one check. Directories are prepared so that a row passes
// the checks before the one it names, for example "a b" has the right depth and fails on its uuid
// alone.
TEST_F(ReplayServiceTest, RequestTextsAndDirectoriesGiveTheirCodes)
{
  writeTask();
  fs::create_directories(workspace.taskDir("a b"));
  fs::create_directories(workspace.root() / "outside" / "u" / "p" / "t");
  fs::create_directories(workspace.scanRoot() / "u" / "p");
  // The link has the right depth and its text lies under the scan root, yet its target does not.
  // The outside code is expected, so the check has to work on the resolved path and not on the
  // text.
  fs::create_directory_symlink(workspace.root() / "outside" / "u" / "p" / "t", workspace.scanRoot() / "u" / "p" / "t");
  // Passes the path, layout and uuid checks but holds no records, which is the way to reach
  // NO_REPLAY_FILES.
  fs::create_directories(workspace.taskDir("sample_toilet", "bodyupper", "empty"));
  tarvic_test::writeTextFile((workspace.scanRoot() / "u" / "p" / "file").string(), "x");

  struct Row { std::string request; std::string code; std::string message; };
  const std::string t = task().string();
  // Some rows break two rules and so fix which check comes first: task_dir 5 with force_reprocess
  // "yes" has to report task_dir. Spaces around a path are kept, so a leading one makes it
  // relative and a trailing one names a directory that does not exist.
  const std::vector<Row> rows = {
    {"", "REQUEST_PARSE_ERROR", "[json.exception.parse_error.101]"},
    {"{", "REQUEST_PARSE_ERROR", "[json.exception.parse_error.101]"},
    {"{\"task_dir\": \"/\xff\xfe\"}", "REQUEST_PARSE_ERROR", "[json.exception.parse_error.101]"},
    {"[]", "REQUEST_PARSE_ERROR", "task_dir must be one non-empty string"},
    {"{}", "REQUEST_PARSE_ERROR", "task_dir must be one non-empty string"},
    {R"({"task_dir": 5, "force_reprocess": "yes"})", "REQUEST_PARSE_ERROR", "task_dir must be one non-empty string"},
    {R"({"task_dir": "   "})", "REQUEST_PARSE_ERROR", "task_dir must be one non-empty string"},
    {json{{"task_dir", t}, {"force_reprocess", nullptr}}.dump(), "REQUEST_PARSE_ERROR",
     "force_reprocess must be boolean"},
    {taskRequest(" " + t), "INVALID_TASK_DIR", "task_dir must be an absolute path"},
    {taskRequest("relative/dir"), "INVALID_TASK_DIR", "task_dir must be an absolute path"},
    {taskRequest(t + " "), "TASK_DIR_NOT_FOUND", "task_dir does not exist or is not a directory: " + t + " "},
    {taskRequest(workspace.scanRoot() / "u" / "p" / "file"), "TASK_DIR_NOT_FOUND",
     "task_dir does not exist or is not a directory: " + (workspace.scanRoot() / "u" / "p" / "file").string()},
    {taskRequest(workspace.scanRoot()), "TASK_DIR_OUTSIDE_SCAN_ROOT", "task_dir escapes configured scan_root"},
    {taskRequest(workspace.root() / "outside" / "u" / "p" / "t"), "TASK_DIR_OUTSIDE_SCAN_ROOT",
     "task_dir escapes configured scan_root"},
    {taskRequest(workspace.scanRoot() / "u" / "p" / "t"), "TASK_DIR_OUTSIDE_SCAN_ROOT",
     "task_dir escapes configured scan_root"},
    {taskRequest(task().parent_path()), "INVALID_TASK_LAYOUT",
     "task_dir must match {scan_root}/{uuid}/{body_part}/{task_start_time}"},
    {taskRequest(task() / "0"), "INVALID_TASK_LAYOUT",
     "task_dir must match {scan_root}/{uuid}/{body_part}/{task_start_time}"},
    {taskRequest(workspace.taskDir("a b")), "INVALID_UUID", "unsafe uuid directory: a b"},
    {taskRequest(workspace.taskDir("sample_toilet", "bodyupper", "empty")), "NO_REPLAY_FILES",
     "no replay request JSON files found in task_dir"},
  };
  for (const Row & row : rows) {
    // A fresh capture for each row keeps the error count below from including lines of earlier
    // rows.
    LogCapture logs;
    const json reply = callReplay(*worker, row.request);
    EXPECT_EQ(reply.size(), 3U) << row.request;
    // The default is the opposite of the expected value, so a reply without the key fails here
    // too.
    EXPECT_EQ(reply.value("success", true), false) << row.request;
    EXPECT_EQ(reply.value("error_code", ""), row.code) << row.request;
    // Finding the text at position 0 makes this a prefix test. The parse error rows give just the
    // exception id, because the rest of that message is the JSON library's wording.
    EXPECT_EQ(reply.value("message", "").rfind(row.message, 0), 0U) << row.request << " -> " << reply.dump();
    EXPECT_EQ(logs.count("[" + row.code + "] ", kError), 1) << row.request;
  }
}

TEST_F(ReplayServiceTest, ScanRootThatCannotBeResolvedRefusesEveryCall)
{
  fs::create_directories(workspace.root() / "loops");
  // The relative target "self" is looked up in the link's own directory and leads back to the
  // link, so resolving any path through it fails.
  fs::create_symlink("self", workspace.root() / "loops" / "self");
  worker->replay_config.scan_root = workspace.root() / "loops" / "self" / "scan";
  // A relative task_dir gives the same error code by itself. The message checked below tells the
  // two apart and shows that scan_root is resolved before task_dir is judged.
  const json reply = callReplay(*worker, taskRequest("relative"));
  EXPECT_EQ(reply["error_code"], "INVALID_TASK_DIR");
  EXPECT_EQ(reply["message"].get<std::string>().rfind("failed to resolve scan_root: ", 0), 0U);
}

TEST_F(ReplayServiceTest, RunCountsEntriesAndHistoryPath)
{
  writeTask();
  // Valid JSON without input.toilet_state, so this record fails by itself while the run carries on
  // with the others.
  tarvic_test::writeTextFile((task() / "1" / "autosave_spot_bad.json").string(), "{\"input\": {}}");
  // The path goes up and back down to the same directory. The reply has to give the plain form, as
  // the task_dir check below compares it with task().
  const json reply = callReplay(*worker, json{{"task_dir", (task() / ".." / task().filename()).string()},
    {"force_reprocess", true}}.dump());
  EXPECT_EQ(reply.size(), 11U);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["message"], "offline task replay partially failed");
  EXPECT_EQ(reply["task_dir"], task().string());
  EXPECT_EQ(reply["uuid"], "sample_toilet");
  EXPECT_EQ(reply["body_part"], "bodyupper");
  // The four files split into 2 processed, 1 skipped for its body part and 1 failed. One failure
  // is enough to make success false, although the processed records are kept.
  EXPECT_EQ(reply["scanned"], 4);
  EXPECT_EQ(reply["processed"], 2);
  EXPECT_EQ(reply["skipped"], 1);
  EXPECT_EQ(reply["failed"], 1);
  const fs::path history = workspace.scanRoot() / "stain_history" / "sample_toilet.json";
  EXPECT_EQ(reply["history_path"], history.string());
  EXPECT_TRUE(fs::is_regular_file(history));
  // Processed and failed files get an entry and skipped ones do not: 2 + 1 = 3.
  ASSERT_EQ(reply["loops"].size(), 3U);
  EXPECT_EQ(reply["loops"][0].size(), 7U);
  EXPECT_EQ(reply["loops"][0]["loop"], "0");
  EXPECT_EQ(reply["loops"][0]["source_file"], (task() / "0" / "autosave_spot_1740000000000.json").string());
  // The first record stored the stain, so the second one, in the same place, matches it.
  EXPECT_EQ(reply["loops"][1]["history_match_count"], 1);
  EXPECT_EQ(reply["loops"][2], (json{{"loop", "1"}, {"source_file", (task() / "1" / "autosave_spot_bad.json").string()},
    {"success", false}, {"error", "missing string field input.toilet_state"}}));
  // One key with the value 2 means that both records were assigned to the same stain id instead of
  // opening a second one.
  EXPECT_EQ(worker->run_stain_counts.size(), 1U);
  EXPECT_EQ(worker->run_stain_counts.begin()->second, 2);

  // Only the skipped file left: a complete run; the counts of the last run are emptied first.
  fs::remove_all(task() / "0");
  fs::remove(task() / "1" / "autosave_spot_bad.json");
  // Just the bodyinside record is left. A run that processes nothing still succeeds, since
  // skipping is not a failure.
  const json skipped_only = callReplay(*worker, taskRequest(task()));
  EXPECT_EQ(skipped_only["success"], true);
  EXPECT_EQ(skipped_only["message"], "offline task replay completed");
  EXPECT_EQ(skipped_only["processed"], 0);
  EXPECT_EQ(skipped_only["scanned"], 1);
  EXPECT_TRUE(skipped_only["loops"].empty());
  EXPECT_TRUE(worker->run_stain_counts.empty());
}

// The reported path is checked against the disk and not against a fixed name, so the path in the
// reply and the path the store writes to have to come out the same.
TEST_F(ReplayServiceTest, EmptyHistoryDirectoryReportsTheFileTheStoreWrites)
{
  workspace.writeHistoryConfig(workspace.historyYaml("  storage: {history_dir: \"\"}\n"));
  // The worker from SetUp was made before this configuration was written, so a new one is needed
  // for the setting to count.
  worker = workspace.makeWorker();
  ASSERT_TRUE(worker->ready);
  writeTask();
  const json reply = callReplay(*worker, taskRequest(task()));
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_TRUE(fs::is_regular_file(reply["history_path"].get<std::string>())) << reply.dump();
}

TEST_F(ReplayServiceTest, HeldRunRefusesASecondCallAndKeepsTheCounts)
{
  writeTask();
  // A marker that no run here would produce. A run empties the counts when it starts, so the
  // marker survives only if the refusal comes before that step.
  worker->run_stain_counts = {{"aaaa0001", 7}};
  {
    // The lock is held until callReplay returns, so a service that waited for the mutex would hang
    // here. The inner block ends the lock before the later call, which would otherwise be refused
    // as well.
    std::lock_guard<std::mutex> running(worker->replay_mutex);
    const json reply = callReplay(*worker, taskRequest(task()));
    EXPECT_EQ(reply, (json{{"success", false}, {"error_code", "SCAN_IN_PROGRESS"},
      {"message", "another task replay is already running"}}));
  }
  EXPECT_EQ(worker->run_stain_counts, (std::map<std::string, int>{{"aaaa0001", 7}}));
  EXPECT_EQ(callReplay(*worker, taskRequest(task()))["success"], true);
  // Succeeds only if the finished run gave the mutex back. It has to be unlocked again, because
  // destroying a locked mutex is undefined behaviour.
  EXPECT_TRUE(worker->replay_mutex.try_lock());
  worker->replay_mutex.unlock();
}

TEST_F(ReplayServiceTest, UnlistableLoopDirectoryIsSkippedAndCountedAndTheRunGoesOn)
{
  writeTask();
  fs::create_symlink("2", task() / "2");  // a loop name that links to itself
  const json reply = callReplay(*worker, taskRequest(task()));
  EXPECT_EQ(reply["success"], true) << reply.dump();
  // A loop that cannot be listed counts as one entry in both scanned and skipped: 3 records + 1
  // loop = 4.
  EXPECT_EQ(reply["scanned"], 4);
  EXPECT_EQ(reply["processed"], 2);
  EXPECT_EQ(reply["skipped"], 2);  // the other body part's file and the loop
  EXPECT_EQ(reply["failed"], 0);
}

TEST_F(ReplayServiceTest, PipesAndFoldersAtReplayNamesAreSkippedAndCounted)
{
  writeTask();
  // The three planted entries cover a pipe where a loop directory belongs, a pipe with a record's
  // name and a directory with a record's name. Opening a pipe for reading without a writer blocks,
  // so the type has to be known before the open.
  tarvic_test::makeFifo((task() / "2").string());
  tarvic_test::makeFifo((task() / "0" / "autosave_spot_pipe.json").string());
  fs::create_directories(task() / "1" / "request_tarvic_dirt_yolo_folder.json");
  const json reply = callReplay(*worker, taskRequest(task()));
  EXPECT_EQ(reply["success"], true) << reply.dump();
  // 3 records from writeTask + 3 planted entries = 6, and each planted entry is also counted as
  // skipped.
  EXPECT_EQ(reply["scanned"], 6);
  EXPECT_EQ(reply["processed"], 2);
  EXPECT_EQ(reply["skipped"], 4);  // the other body part's file and the three planted entries
  EXPECT_EQ(reply["failed"], 0);
}

TEST_F(ReplayServiceTest, FilesPastTheBudgetAreRefusedBeforeAnyIsReplayed)
{
  writeTask();
  // Up to the budget every file is read, the broken ones failing on their own.
  for (int i = 0; i < 197; ++i) {
    // Even numbers go to loop "0" and odd ones to loop "1", 99 and 98 files. With the 3 records of
    // writeTask that makes exactly 200, so the budget has to be counted over the whole task and
    // not for each loop.
    tarvic_test::writeTextFile((task() / (i % 2 == 0 ? "0" : "1") / ("autosave_spot_bad" + std::to_string(i) + ".json"))
      .string(), "{\"input\": {}}");
  }
  const json at_limit = callReplay(*worker, taskRequest(task()));
  EXPECT_EQ(at_limit["scanned"], 200);
  EXPECT_EQ(at_limit["processed"], 2);
  const fs::path history = workspace.scanRoot() / "stain_history" / "sample_toilet.json";
  ASSERT_TRUE(fs::is_regular_file(history));
  const std::string before = tarvic_test::readTextFile(history.string());

  // File 201. It carries the other file name pattern, so both patterns draw on the same budget.
  tarvic_test::writeTextFile((task() / "0" / "request_tarvic_dirt_yolo_extra.json").string(), "{}");
  // Asking for reprocessing does not lift the limit.
  const json past = callReplay(*worker, json{{"task_dir", task().string()}, {"force_reprocess", true}}.dump());
  EXPECT_EQ(past["success"], false);
  EXPECT_EQ(past["error_code"], "PROCESSING_ERROR");
  EXPECT_NE(past["message"].get<std::string>().find("kMaxReplayFilesPerTask (200)"), std::string::npos) << past;
  // The history keeps its exact text, so the refusal came before the two good records could be
  // replayed again.
  EXPECT_EQ(tarvic_test::readTextFile(history.string()), before);
}

}  // namespace

namespace
{

/// A recorded frame the input boundary refuses: the file fails, the run goes on, nothing stored
/// changes.
struct RefusedFrame
{
  // Becomes the last part of the test name, so it has to be unique and made of letters, digits and
  // underscores.
  const char * name;
  // Runs after a valid case has been written and spoils one part of it: the depth image on disk or
  // the JSON record.
  std::function<void(const fs::path & depth, const fs::path & record)> damage;
  // Searched for anywhere in the error text, so paths and prefixes around it may vary.
  const char * reason;
};

class ReplayRefusedFrames : public ReplayServiceTest, public ::testing::WithParamInterface<RefusedFrame> {};

TEST_P(ReplayRefusedFrames, CountTheFileAsFailedAndChangeNothing)
{
  const fs::path record = tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {kStain}});
  GetParam().damage(task() / "0" / "1740000000000_depth.png", record);
  // An unrelated file next to the record. It is part of the snapshot, so a run that removed or
  // rewrote it would be noticed.
  tarvic_test::writeTextFile((task() / "0" / "victim.txt").string(), "keep me");
  // Taken after the damage, so the comparison at the end shows what the run itself changed. It
  // covers the whole scan root, which means that a newly created history file would fail the test
  // too.
  const tarvic_test::FileSnapshot before = tarvic_test::snapshotFiles(workspace.scanRoot());
  // A pipe nobody writes to is never opened: without that the run would wait forever.
  const json reply = callReplay(*worker, json{{"task_dir", task().string()}, {"force_reprocess", true}}.dump());
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_EQ(reply["failed"], 1);
  EXPECT_EQ(reply["processed"], 0);
  ASSERT_EQ(reply["loops"].size(), 1U) << reply.dump();
  EXPECT_NE(reply["loops"][0].value("error", "").find(GetParam().reason), std::string::npos) << reply.dump();
  EXPECT_EQ(tarvic_test::snapshotFiles(workspace.scanRoot()), before);
}

// A scale of 1 gives 640x480, the size the camera model expects, and 2 gives 1280x960.
cv::Mat replayDepth(int scale)
{
  return tarvic_test::makeFlatDepthImage(640 * scale, 480 * scale, 600);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayRefusedFrames, ::testing::Values(
  RefusedFrame{"fifo_depth", [](const fs::path & depth, const fs::path &) {
      // A pipe cannot be created at a path that already exists, so the image has to go first.
      fs::remove(depth);
      tarvic_test::makeFifo(depth.string());
    }, "_depth.png is not a regular file"},
  RefusedFrame{"huge_depth", [](const fs::path & depth, const fs::path &) {
      // The real picture is 640x480 and just the announced size is huge, so the refusal has to
      // rest on the announced size.
      tarvic_test::writeBytes(depth.string(), tarvic_test::pngAnnouncing(replayDepth(1), 20000, 20000));
    }, "20000x20000 pixels, larger than 4096x4096"},
  RefusedFrame{"inline_pgm", [](const fs::path &, const fs::path & record) {
      // The depth file stays intact and the inline image in the record is replaced. OpenCV can
      // encode and decode PGM, so the refusal comes from the list of accepted formats and not from
      // a decoder failure.
      json document = json::parse(tarvic_test::readTextFile(record.string()));
      std::vector<unsigned char> pgm;
      cv::imencode(".pgm", replayDepth(1), pgm);
      document["input"]["depth_image_base64"] = orvane_base_utils::encodeBase64(pgm);
      tarvic_test::writeTextFile(record.string(), document.dump());
    }, "depth_image_base64 imdecode failed: inline depth image is not a PNG, JPEG, TIFF or BMP"},
  RefusedFrame{"twice_the_camera", [](const fs::path & depth, const fs::path &) {
      // A sound PNG well under the 4096x4096 limit, so it passes the size limit and is stopped by
      // the comparison with the camera model.
      tarvic_test::writePng(depth.string(), replayDepth(2));
    }, "深度图类型错误: depth image is 1280x960 pixels, the camera model is 640x480"}),
  [](const auto & info) {return std::string(info.param.name);});

}  // namespace

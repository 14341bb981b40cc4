// Replay of one recorded request: key checks, skips, depth images of moved recordings, class
// lists, counts, the old-stain trigger and the offline summary.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/replay_fixtures.hpp"
#include "support/ros_environment.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::StainHistoryTaskReplay;
using tarvic_sample::ReplayCase;
using tarvic_sample::ReplayStain;
using tarvic_test::LogCapture;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

// Registering at namespace scope runs before the test main starts the tests, so the environment is
// set up ahead of the first SetUp. GoogleTest owns the object from here on, so it must not be
// deleted through this pointer.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// The box is left, top, right, bottom in pixels, followed by the class, which is also the key of
// the bucket the stored record lands in. Both sample boxes lie inside the 640 x 480 depth image.
const ReplayStain kStainA{{530, 230, 550, 250}, 3};
// Same class as kStainA but far away from it, so the two must end up as two stains and not be
// merged by class.
const ReplayStain kStainB{{100, 300, 130, 330}, 3};

// Each test gets its own workspace and worker. Tests write records into the workspace, pass the
// resulting ReplayFile to processReplayFile and then look at the result, the worker's run counts,
// the stored history or the log.
class ReplayFileTest : public ::testing::Test
{
protected:
  void SetUp() override { makeWorker(); }

  // Writes the configuration before building the worker, so a test that needs other offline
  // settings calls this again and gets a new worker with fresh run counts. `offline_lines` is raw
  // YAML and must carry its own indentation and line ends. The ASSERT leaves just this function:
  // after SetUp the test body is then skipped, but a test calling it directly carries on.
  void makeWorker(const std::string & offline_lines = "")
  {
    workspace.writeHistoryConfig(workspace.historyYaml("", offline_lines));
    worker = workspace.makeWorker();
    ASSERT_TRUE(worker->ready);
  }

  fs::path task() const { return workspace.taskDir(); }

  // Puts the record into the given loop directory of the default task. Cases written to the same
  // loop share that directory, so their depth images lie side by side.
  StainHistoryTaskReplay::ReplayFile writeCase(const std::string & loop, const ReplayCase & replay_case)
  {
    return fileFor(tarvic_sample::writeReplayCase(task() / loop, replay_case));
  }

  /// A record of `document` as "autosave_spot_<id>.json" in loop 0.
  StainHistoryTaskReplay::ReplayFile writeDocument(const std::string & id, const std::string & document)
  {
    const fs::path path = task() / "0" / ("autosave_spot_" + id + ".json");
    tarvic_test::writeTextFile(path.string(), document);
    return fileFor(path);
  }

  // Goes through the same helper for generated and handwritten records, so both carry the identity
  // derived from the task directory and the path.
  StainHistoryTaskReplay::ReplayFile fileFor(const fs::path & record)
  {
    return tarvic_test::replayFileFor(*worker, task(), record);
  }

  // Turns the outcome into text that a table row can compare: the exception message on failure, an
  // empty string on success. A successful call has its normal side effects, so history and run
  // counts change.
  std::string errorOf(const StainHistoryTaskReplay::ReplayFile & file)
  {
    try {
      worker->processReplayFile(file);
    } catch (const std::exception & e) {
      return e.what();
    }
    return "";
  }

  /// Centres of the stored records of the sample toilet's rim.
  std::vector<std::array<float, 3>> storedCentres() const
  {
    // EXPECT is used because an ASSERT needs a function returning void. If loading fails, the test
    // is marked as failed and the loop still runs over whatever `history` holds.
    tarvic_ns::StainHistoryManager::HistoryFile history;
    EXPECT_TRUE(worker->history_manager->loadHistory("sample_toilet", history));
    std::vector<std::array<float, 3>> centres;
    // The outer map is keyed by class, so centres come out bucket by bucket, not in the order the
    // requests were replayed.
    for (const auto & bucket : history.body_parts["bodyupper"]) {
      for (const auto & record : bucket.second) {
        centres.push_back(record.center_3d);
      }
    }
    return centres;
  }

  // Declared before the worker so that it is destroyed after it: the worker goes away while its
  // directories still exist.
  tarvic_test::ReplayWorkspace workspace;
  std::unique_ptr<StainHistoryTaskReplay> worker;
};

// Returns the inner request object. Callers wrap it under "input" themselves, which lets them
// change or drop keys first.
json requestOf(const ReplayCase & replay_case, const fs::path & depth_path)
{
  return tarvic_sample::replayRequestJson(replay_case, depth_path);
}

TEST_F(ReplayFileTest, RecordedDocumentsAreCheckedInOrder)
{
  const ReplayCase base{"1740000000000", {kStainA}};
  // The depth path leads nowhere on purpose. Even the request with nothing missing then stops at
  // the depth image, so no row of the table can get as far as writing history.
  json complete = requestOf(base, "/nonexistent/1740000000000_depth.png");
  // Works on a copy, so one row's missing keys do not leak into the next. Erasing a key that is
  // absent does nothing.
  const auto without = [&complete](std::initializer_list<const char *> keys) {
      json copy = complete;
      for (const char * key : keys) {
        copy.erase(key);
      }
      return copy;
    };
  // This body part would be skipped if the record were complete. Expecting the yolo_result error
  // shows that the required keys are checked before the skip is decided.
  json other_part = without({"yolo_result"});
  other_part["body_part"] = "bodyinside";
  // A value of the wrong type is reported with the same message as a missing one.
  json numeric_state = complete;
  numeric_state["toilet_state"] = 5;
  // A null yolo_result counts as present. The error has to name the next key,
  // trans_camera_to_base, which is why that one is removed here.
  json null_yolo = without({"trans_camera_to_base"});
  null_yolo["yolo_result"] = nullptr;
  // The key is there but its text is empty. The failure must come from decoding and not turn into
  // the error about the missing depth file.
  json empty_inline = complete;
  empty_inline["depth_image_base64"] = "";
  json broken_inline = without({"depth_path"});
  // Valid base64 for three zero bytes, so decoding succeeds and the failure moves on to the image
  // header check.
  broken_inline["depth_image_base64"] = "AAAA";

  struct Row { std::string document; std::string error; };
  // The rows follow the order of the checks. Where a request has two defects, the expected text
  // names the one checked first: without toilet_state and yolo_result it is toilet_state.
  const std::vector<Row> rows = {
    {"[1, 2]", "replay json must contain an object input"},
    {json{{"input", "text"}}.dump(), "missing string field input.toilet_state"},
    {json{{"input", without({"toilet_state", "yolo_result"})}}.dump(), "missing string field input.toilet_state"},
    {json{{"input", numeric_state}}.dump(), "missing string field input.toilet_state"},
    {json{{"input", other_part}}.dump(), "missing input.yolo_result"},
    {json{{"input", null_yolo}}.dump(), "missing input.trans_camera_to_base"},
    {json{{"input", without({"trans_base_to_map"})}}.dump(), "missing input.trans_base_to_map"},
    {json{{"input", without({"depth_path"})}}.dump(), "missing input.depth_path and input.depth_image_base64"},
    {json{{"input", empty_inline}}.dump(), "depth_image_base64 decode returned empty bytes"},
    {json{{"input", broken_inline}}.dump(),
     "depth_image_base64 imdecode failed: inline depth image is not a PNG, JPEG, TIFF or BMP image whose size its header states"},
    {json{{"input", complete}}.dump(),
     "depth_path does not exist and no local sibling fallback was found: /nonexistent/1740000000000_depth.png"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(errorOf(writeDocument(std::to_string(i), rows[i].document)), rows[i].error) << rows[i].document;
  }
  // Only the error kind is compared, since the rest of the message is the JSON library's own
  // wording.
  EXPECT_NE(errorOf(writeDocument("broken", "{")).find("parse_error"), std::string::npos);

  // The record itself is complete and has its depth image, so the uuid set afterwards is the one
  // thing left to reject.
  auto file = writeCase("0", base);
  file.uuid = "a b";
  EXPECT_EQ(errorOf(file), "unsafe uuid directory name: a b");
  // Covers the whole test: a rejected record must leave no history file behind.
  EXPECT_FALSE(fs::exists(worker->history_manager->historyPath("sample_toilet")));
}

TEST_F(ReplayFileTest, OtherBodyPartsAreSkippedAndForeignUuidsWarned)
{
  ReplayCase inside{"1740000000000", {kStainA}};
  inside.body_part = "bodyinside";
  const auto skipped_file = writeCase("0", inside);
  // With the depth image gone, loading it would throw. The call succeeding shows that the skip is
  // decided before the image is looked for.
  fs::remove(task() / "0" / "1740000000000_depth.png");
  const auto skipped = worker->processReplayFile(skipped_file);
  EXPECT_TRUE(skipped.skipped);
  EXPECT_FALSE(fs::exists(worker->history_manager->historyPath("sample_toilet")));

  ReplayCase padded{"1740000001000", {kStainA}};
  // Blanks around the name are ignored, so this still matches bodyupper. The blank-only value
  // below does not cause a skip either.
  padded.body_part = " bodyupper\t";
  EXPECT_FALSE(worker->processReplayFile(writeCase("0", padded)).skipped);
  ReplayCase blank{"1740000002000", {kStainA}};
  blank.body_part = "   ";
  EXPECT_FALSE(worker->processReplayFile(writeCase("0", blank)).skipped);

  ReplayCase foreign{"1740000003000", {kStainA}};
  foreign.uuid = "another_toilet";
  const auto foreign_file = writeCase("0", foreign);
  // Created after the record is written, so it counts messages from the replay alone.
  LogCapture logs;
  const auto result = worker->processReplayFile(foreign_file);
  EXPECT_EQ(result.toilet_state, "open");
  EXPECT_EQ(result.body_part, "bodyupper");
  EXPECT_EQ(logs.count("offline replay path uuid=sample_toilet differs from json uuid=another_toilet for " +
    foreign_file.source + "; using path uuid", kWarn), 1);
  // The uuid from the path decides where the stain is stored, so the uuid named in the JSON must
  // not get a history file.
  EXPECT_FALSE(fs::exists(worker->history_manager->historyPath("another_toilet")));
}

TEST_F(ReplayFileTest, InlineDepthImageReplacesAMissingFile)
{
  const ReplayCase replay_case{"1740000000000", {kStainA}};
  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(480, 640, CV_16UC1, cv::Scalar(600)), png);
  std::string base64 = orvane_base_utils::encodeBase64(png);
  // The later position is filled first so that it does not shift the earlier one. The final text
  // has a CR LF at index 10 and an LF at index 42, and the decoder has to cope with both.
  base64.insert(40, "\n");
  base64.insert(10, "\r\n");
  // The first request carries a dead path next to the inline image, the second has no path at all.
  // Both must project the stain from the inline image.
  json request = requestOf(replay_case, "/nonexistent/gone_depth.png");
  request["depth_image_base64"] = base64;
  const auto with_missing_path = writeDocument("1", json{{"input", request}}.dump());
  EXPECT_EQ(worker->processReplayFile(with_missing_path).projected_count, 1);
  request.erase("depth_path");
  EXPECT_EQ(worker->processReplayFile(writeDocument("2", json{{"input", request}}.dump())).projected_count, 1);
}

TEST_F(ReplayFileTest, MovedRecordingFindsEachRequestsOwnDepthFrame)
{
  // Two requests of one loop, seen from different heights: the rim lands 0.3 m lower in the
  // newer frame. The loop directory is then copied into another task.
  writeCase("0", {"1740000000000", {kStainA}});
  writeCase("0", {"1740000009000", {kStainA}});
  // Overwrites the newer request's frame. Depth is in millimetres and 600 puts the rim at height
  // 0, so 900 gives (600 - 900) / 1000 = -0.3 m.
  cv::imwrite((task() / "0" / "1740000009000_depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(900)));
  const fs::path copied_task = workspace.taskDir("sample_toilet", "bodyupper", "copied");
  // A recursive copy creates the target directory but not its missing parents, so the task
  // directory has to exist first.
  fs::create_directories(copied_task);
  fs::copy(task() / "0", copied_task / "0", fs::copy_options::recursive);
  // Removing the original makes the recorded absolute depth path dead, which forces the search
  // beside the moved record.
  fs::remove_all(task());

  const auto older = tarvic_test::replayFileFor(*worker, copied_task, copied_task / "0" /
    "autosave_spot_1740000000000.json");
  EXPECT_EQ(worker->processReplayFile(older).projected_count, 1);
  const auto centres = storedCentres();
  ASSERT_EQ(centres.size(), 1U);
  // A height of 0 proves that the older request used its own frame. Picking the newest file in the
  // directory would have given -0.3.
  EXPECT_NEAR(centres[0][2], 0.0F, 1e-3F);
}

TEST_F(ReplayFileTest, DepthPathFallbacks)
{
  struct Row
  {
    const char * name;
    std::function<std::string(const fs::path &)> prepare;  // returns the recorded depth path
    float rim_z;
  };
  // The rows share one directory and build on each other, so their order matters. The second
  // removes the frames and the numbered image left by the setup, and the third relies on the
  // second's spot_depth.png still being there. Each frame has its own depth, so the rim height
  // tells which file was read: 900 gives -0.3, 700 gives -0.1, 800 gives -0.2.
  const std::vector<Row> rows = {
    {"recorded directory: newest frame", [](const fs::path & dir) {
        cv::imwrite((dir / "frames" / "1700000000123_depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(900)));
        return (dir / "frames").string();
      }, -0.3F},
    {"spot_depth.png beside the request", [](const fs::path & dir) {
        fs::remove_all(dir / "frames");
        fs::remove(dir / "1740000000000_depth.png");
        cv::imwrite((dir / "spot_depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(700)));
        return std::string("/gone/x_depth.png");
      }, -0.1F},
    {"newest frame beside the request before spot_depth.png", [](const fs::path & dir) {
        cv::imwrite((dir / "1700000000000_depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(800)));
        return std::string("/gone/x_depth.png");
      }, -0.2F},
  };
  const fs::path dir = task() / "0";
  writeCase("0", {"1740000000000", {kStainA}});
  fs::create_directories(dir / "frames");
  // The older frame of the recorded directory, at the depth that gives height 0. Choosing it in
  // the first row would miss the expected -0.3.
  cv::imwrite((dir / "frames" / "1700000000000_depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(600)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string recorded = rows[i].prepare(dir);
    json request = requestOf({"1740000000000", {kStainA}}, recorded);
    // A separate uuid per row keeps the histories apart, so the first record in the bucket belongs
    // to this row and is not matched with an earlier one.
    request["uuid"] = "toilet" + std::to_string(i);
    auto file = writeDocument("case" + std::to_string(i), json{{"input", request}}.dump());
    // The path uuid wins over the one in the JSON, so it has to be changed here as well.
    file.uuid = request["uuid"];
    // Stops at the first failing row, because there may be no history to load and the later rows
    // depend on the directory state.
    ASSERT_EQ(errorOf(file), "") << rows[i].name;
    tarvic_ns::StainHistoryManager::HistoryFile history;
    ASSERT_TRUE(worker->history_manager->loadHistory(file.uuid, history));
    EXPECT_NEAR(history.body_parts["bodyupper"][3].at(0).center_3d[2], rows[i].rim_z, 1e-3F) << rows[i].name;
  }
}

// A recorded class list is read as the service read it when the recording was made; an item
// that names no class is skipped with a WARN and never fails the file.
TEST_F(ReplayFileTest, ClassListTakesIntegersAndLeadingNumbersOfTextsAndSkipsTheRest)
{
  ReplayCase replay_case{"1740000000000", {}};
  for (int cls = 1; cls <= 5; ++cls) {
    // One stain per class in boxes that do not overlap: class 1 spans x 40 to 60, class 5 spans
    // 200 to 220. projected_count therefore equals the number of classes from 1 to 5 that the list
    // selects.
    replay_case.stains.push_back({{40 * cls, 40, 40 * cls + 20, 60}, cls});
  }
  json request = requestOf(replay_case, (task() / "0" / "1740000000000_depth.png").string());
  writeCase("0", replay_case);
  struct Row { const char * list; int projected; std::vector<std::string> skipped; };
  // 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, so cutting either to 32 bits would give
  // class 1 and raise the second row's count to 2. In the last row the items read as 2, 0,
  // 2147483647 and -7. They are valid numbers and cause no warning, but just 2 has a stain.
  const Row rows[] = {
    // Classes 1, 2, 3 and 4 (" 3" and "4x" read like std::stoi); "x", 2.5 and true name none.
    {R"([1, "2", " 3", "4x", "x", 2.5, true])", 4, {"[4] of %: \"x\"", "[5] of %: 2.5", "[6] of %: true"}},
    // Class 5 alone: no float is a class, 1.0 neither, and nothing wraps around into class 1.
    {R"([5, 1.0, true, null, "", "-", "99999999999", 4294967297, -4294967295, [1], {"c": 1}])", 1,
     {"[1] of %: 1.0", "[2] of %: true", "[3] of %: null", "[4] of %: \"\"", "[5] of %: \"-\"",
      "[6] of %: \"99999999999\"", "[7] of %: 4294967297", "[8] of %: -4294967295", "[9] of %: [1]",
      "[10] of %: {\"c\":1}"}},
    {R"(["+2", "-0", 2147483647, "  -7 apples"])", 1, {}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].list);
    request["cls_to_clean"] = json::parse(rows[i].list);
    const auto file = writeDocument("list" + std::to_string(i), json{{"input", request}}.dump());
    LogCapture logs;
    EXPECT_EQ(worker->processReplayFile(file).projected_count, rows[i].projected);
    for (std::string skipped : rows[i].skipped) {
      // The record's source is known only once the file is written, so % holds its place in the
      // table. The loop variable is a copy, which leaves the table unchanged.
      skipped.replace(skipped.find('%'), 1, file.source);
      EXPECT_EQ(logs.count("offline replay skips cls_to_clean" + skipped + " is not a class id", kWarn), 1) << skipped;
    }
    // Counts by the common prefix, so an extra warning for an accepted item fails the row too.
    EXPECT_EQ(logs.count("offline replay skips cls_to_clean"), static_cast<int>(rows[i].skipped.size()));
  }

  // A bare number is not read as a list of one. No class is selected although a class 5 stain
  // exists, and a file without a single projected stain is an error.
  request["cls_to_clean"] = 5;
  const auto file = writeDocument("number", json{{"input", request}}.dump());
  EXPECT_EQ(errorOf(file), "offline replay produced no valid 3D dirts: " + file.source);
}

TEST_F(ReplayFileTest, CountsMatchesAndRunOccurrences)
{
  const auto first = worker->processReplayFile(writeCase("0", {"1740000000000", {kStainA, kStainB}}));
  EXPECT_EQ(first.projected_count, 2);
  // The history is still empty, so both stains are new and the match distance stays at exactly 0.
  EXPECT_EQ(first.history_match_count, 0);
  EXPECT_EQ(first.repeated_count, 0);
  EXPECT_EQ(first.old_stain_count, 0);
  EXPECT_EQ(first.max_match_distance_m, 0.0);
  EXPECT_EQ(worker->run_stain_counts.size(), 2U);

  // The same boxes at the same depth in a later request project to almost the same points, so both
  // match within 1 cm and keep their ids.
  const auto second = worker->processReplayFile(writeCase("0", {"1740000001000", {kStainA, kStainB}}));
  EXPECT_EQ(second.history_match_count, 2);
  EXPECT_EQ(second.repeated_count, 2);
  EXPECT_GE(second.max_match_distance_m, 0.0);
  EXPECT_LT(second.max_match_distance_m, 0.01);
  for (const auto & count : worker->run_stain_counts) {
    // No new id appeared: each of the two stains was counted once per file.
    EXPECT_EQ(count.second, 2) << count.first;
  }
}

TEST_F(ReplayFileTest, OldStainPictureFollowsTheRunCount)
{
  struct Row { std::string offline_lines; std::vector<bool> pictures; };
  // Entry i is the file at which the stain's run count becomes i + 1. By default a picture needs a
  // count above 3, so it starts with the fourth file. With a minimum of 0 the first file
  // qualifies, and switching pictures off wins over the minimum.
  const Row rows[] = {
    {"", {false, false, false, true, true}},
    {"    old_stain_image_min_count: 0\n", {true, true, true, true, true}},
    {"    save_old_stain_image: false\n    old_stain_image_min_count: 0\n", {false, false, false, false, false}},
  };
  for (const Row & row : rows) {
    // Clears the records of the previous row. The new worker made next starts its run counts from
    // zero, which the expected positions depend on.
    fs::remove_all(workspace.scanRoot());
    makeWorker(row.offline_lines);
    for (std::size_t i = 0; i < row.pictures.size(); ++i) {
      const auto result = worker->processReplayFile(writeCase("0", {"174000000" + std::to_string(1000 + i), {kStainA}}));
      EXPECT_EQ(!result.old_stain_image_path.empty(), row.pictures[i]) << row.offline_lines << " file " << i;
      if (!result.old_stain_image_path.empty()) {
        EXPECT_TRUE(fs::is_regular_file(result.old_stain_image_path));
      }
    }
  }
}

TEST_F(ReplayFileTest, OfflineSummaryIsCountedAndAMalformedOneOnlyWarns)
{
  const fs::path summary = workspace.scanRoot() / "sample_toilet" / "offline_stain_history.json";
  // Only records with the same toilet state and body part as the request count, which leaves the
  // first three. One is confirmed. The candidate and the record without a status are both counted
  // as normal.
  tarvic_test::writeTextFile(summary.string(), R"({"records": [
    {"toilet_state": "open", "body_part": "bodyupper", "status": "confirmed"},
    {"toilet_state": "open", "body_part": "bodyupper", "status": "candidate"},
    {"toilet_state": "open", "body_part": "bodyupper"},
    {"toilet_state": "cover_open", "body_part": "bodyupper", "status": "confirmed"},
    {"toilet_state": "open", "body_part": "bodyinside"}]})");
  const auto counted = worker->processReplayFile(writeCase("0", {"1740000000000", {kStainA}}));
  EXPECT_EQ(counted.confirmed_record_count, 1);
  EXPECT_EQ(counted.normal_record_count, 2);

  // A number where a text is expected makes the JSON library throw a type error, which has to end
  // as a warning.
  tarvic_test::writeTextFile(summary.string(), R"({"records": [{"toilet_state": 5}]})");
  LogCapture logs;
  const auto file = writeCase("0", {"1740000001000", {kStainA}});
  ASSERT_EQ(errorOf(file), "");
  EXPECT_EQ(logs.count("offline replay summary unreadable: " + summary.string() + " ([json.exception.type_error.302]",
    kWarn), 1);
  // The file was still processed in full: the only stain of this run has now been counted twice.
  EXPECT_EQ(worker->run_stain_counts.begin()->second, 2);

  // A summary whose status cannot be read (a symbolic link loop) only warns too.
  fs::remove(summary);
  // The link points to itself, so resolving it fails with an error instead of reporting a missing
  // file. The regular file had to be removed first because the name must be free.
  fs::create_symlink(summary, summary);
  const auto looped = writeCase("0", {"1740000002000", {kStainA}});
  ASSERT_EQ(errorOf(looped), "");
  // The capture is still the one from the malformed summary, so the total is 2. The reason is left
  // out because it is the system's text.
  EXPECT_EQ(logs.count("offline replay summary unreadable: " + summary.string(), kWarn), 2);
  EXPECT_EQ(worker->run_stain_counts.begin()->second, 3);
}

}  // namespace

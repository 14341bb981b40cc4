// "/tarvic_dirt_yolo" on the real node: the sample toilet built through "/tarvic_build", its
// recorded camera frame, a published CameraInfo and calls through the service handler.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "sample_map.hpp"
#include "support/camera_fixtures.hpp"
#include "support/file_snapshot.hpp"
#include "support/jpeg_files.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::publishCameraInfo;
using tarvic_test::sampleCameraInfo;
using tarvic_test::TempDir;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;

// Registered during static initialisation, so it is in place before RUN_ALL_TESTS starts.
// googletest takes ownership of the pointer and deletes it, so no code here does. Environments are
// set up before the first suite, which means ahead of the nodes that SetUpTestSuite creates.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// The outcome of one call: the reply and the log lines written during it.
struct Call
{
  json reply;
  // The word that follows the exit prefix in the log. It stays empty when no exit line was written
  // and holds the last one when there were several, so tests check `exit_lines` along with it.
  std::string exit_code;
  int exit_lines = 0;
};

// Calls the handler as a plain function, with no client or executor between, so the reply and its
// log lines are complete on return. The log is cleared first, so counts taken from `logs`
// afterwards belong to this call alone, and the lines of an earlier call are gone.
Call callDirtYolo(TarvicNode & node, const std::string & request_text, LogCapture & logs)
{
  logs.clear();
  auto request = std::make_shared<TarvicNode::StringJson::Request>();
  request->data = request_text;
  auto response = std::make_shared<TarvicNode::StringJson::Response>();
  node.handleSpotDirtYolo(std::make_shared<rmw_request_id_t>(), request, response);
  Call call;
  // A reply that is not JSON throws here and fails the test, so callers may rely on a parsed
  // document.
  call.reply = json::parse(response->data);
  const std::string prefix = "Dirt Yolo service exit: ";
  for (const auto & line : logs.lines()) {
    if (line.message.rfind(prefix, 0) == 0) {
      ++call.exit_lines;
      // The prefix is 24 characters long, so for "Dirt Yolo service exit: completed ..." the code
      // starts at 24, the next space is at 33 and 9 characters are taken. When no space follows,
      // `find` gives npos, the length becomes huge and `substr` stops at the end of the line.
      call.exit_code = line.message.substr(prefix.size(), line.message.find(' ', prefix.size()) - prefix.size());
    }
  }
  return call;
}

/// One built sample toilet and one node with its camera model for the whole suite.
class DirtYoloService : public ::testing::Test
{
protected:
  // The order matters: the node needs the configuration file, the build call needs the node, and
  // the calls of the tests need both the build and a camera model. The fixtures derived from this
  // class inherit this function, so googletest runs it again for each of their suites, after the
  // previous suite was torn down.
  static void SetUpTestSuite()
  {
    toilet_ = new tarvic_test::SampleToilet();
    autosave_root_ = new TempDir();
    // The sample's own configuration with one key appended: `autosave_root_dir`. It gives a
    // request without a frame directory, such as one with an inline depth image, a temporary place
    // for its files.
    const std::string spot = (toilet_->map().config_dir / "spot_config_yolo.yaml").string();
    tarvic_test::writeTextFile(spot, tarvic_test::readTextFile(toilet_->map().spot_config.string()) +
      "autosave_root_dir: \"" + autosave_root_->path().string() + "\"\n");
    node_ = new std::shared_ptr<TarvicNode>(toilet_->makeNode(spot));
    const json built = json::parse(tarvic_test::callBuild(**node_, json({{"uuid", toilet_->uuid()}}).dump()));
    // ASSERT returns from this function on failure, so no camera model is published to a node
    // whose toilet was not built.
    ASSERT_EQ(built.at("success"), true) << built.dump();
    publishCameraInfo(*node_, sampleCameraInfo(tarvic_sample::sampleCamera().fx));
  }

  // The node goes first because it was configured with paths inside the other two, and their
  // directories must outlive it. The next suite's set-up assigns all three pointers anew.
  static void TearDownTestSuite()
  {
    delete node_;
    delete autosave_root_;
    delete toilet_;
  }

  // The node is shared by the whole suite, so a setting changed through this reference stays in
  // force for the tests that follow. A test that changes one has to put it back.
  TarvicNode & node() { return **node_; }

  /// The sample request on a copy of the camera frame in this test's own directory.
  json frameRequest()
  {
    const auto & frame = toilet_->map().camera_frame;
    // Overwriting is needed because a test may call this twice: without the option the second copy
    // would throw. It also restores a depth or colour file that an earlier request of the same
    // test had replaced with a broken one.
    fs::copy_file(frame.depth_png, case_dir_.path() / frame.depth_png.filename(),
      fs::copy_options::overwrite_existing);
    fs::copy_file(frame.color_png, case_dir_.path() / frame.color_png.filename(),
      fs::copy_options::overwrite_existing);
    json request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(toilet_->uuid(), frame));
    // Both paths are pointed at the copies, so what the service writes beside the frame lands in
    // this test's directory and the frame shared by the suite stays as it was.
    request["depth_path"] = (case_dir_.path() / frame.depth_png.filename()).string();
    request["color_path"] = (case_dir_.path() / frame.color_png.filename()).string();
    return request;
  }

  std::string stamp() const { return toilet_->map().camera_frame.stamp; }
  // The service names its files after the stamp of the frame, so `caseFile("_spot_result.png")` is
  // the stamp followed by that suffix, in the directory of the test.
  fs::path caseFile(const std::string & suffix) const { return case_dir_.path() / (stamp() + suffix); }
  fs::path autosaveFile() const { return case_dir_.path() / ("autosave_sample_" + stamp() + ".json"); }

  Call call(const json & request) { return callDirtYolo(node(), request.dump(), logs_); }

  // Static storage is shared with the derived fixtures too. That works because googletest runs one
  // suite after another, each between its own set-up and tear-down.
  static tarvic_test::SampleToilet * toilet_;
  static TempDir * autosave_root_;
  static std::shared_ptr<TarvicNode> * node_;
  // Unlike the static members, this directory and the log capture are made afresh for each test,
  // so a file found here was written by the running test.
  TempDir case_dir_;
  LogCapture logs_;
};

tarvic_test::SampleToilet * DirtYoloService::toilet_ = nullptr;
TempDir * DirtYoloService::autosave_root_ = nullptr;
std::shared_ptr<TarvicNode> * DirtYoloService::node_ = nullptr;

// Comparing the result with an expected set fails on a missing key as well as on an extra one,
// whatever the order of the keys.
std::set<std::string> keysOf(const json & object)
{
  std::set<std::string> keys;
  for (const auto & item : object.items()) {
    keys.insert(item.key());
  }
  return keys;
}

// Walks two levels, body part and then group, and adds up the sizes of the groups. For example
// {"bodyinside": {"a": [x, y], "b": [z]}} gives 2 + 1 = 3, while {"bodyinside": {}} gives 0.
std::size_t itemCount(const json & dirt_list)
{
  std::size_t count = 0;
  for (const auto & part : dirt_list) {
    for (const auto & items : part) {
      count += items.size();
    }
  }
  return count;
}

TEST_F(DirtYoloService, SingleBodyPartPlansTheBowlAndLeavesTheCaseFiles)
{
  const json request = frameRequest();
  const Call result = call(request);
  const json & reply = result.reply;
  EXPECT_EQ(result.exit_lines, 1);
  EXPECT_EQ(result.exit_code, "completed");
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(reply.at("message"), "ok");
  EXPECT_EQ(reply.at("asset"), "open/bodyinside");
  EXPECT_EQ(reply.at("resolved_toilet_state"), "open");
  EXPECT_EQ(reply.at("resolved_body_part"), "bodyinside");
  EXPECT_EQ(reply.at("toilet_state"), "open");
  EXPECT_EQ(reply.at("body_part"), "bodyinside");
  EXPECT_FALSE(reply.at("min_traj_indexes").empty());
  // The router of "open" lists three body parts; each is solved, the reply is the bowl's.
  EXPECT_EQ(keysOf(reply.at("multipart_result")), (std::set<std::string>{"bodyinside", "bodyupper", "circleoutside"}));
  // One filtered dirt per painted stain, listed under the bowl.
  EXPECT_EQ(keysOf(reply.at("filtered_dirt_list")), (std::set<std::string>{"bodyinside"}));
  EXPECT_EQ(itemCount(reply.at("filtered_dirt_list")), tarvic_sample::sampleStains().size());
  // One timing line per target of the router, so this counts solves and not entries of the reply:
  // a target solved twice would show here and nowhere in `multipart_result`.
  EXPECT_EQ(logs_.count("[timing][dirt_yolo_target] body_part="), 3);

  const json record = json::parse(tarvic_test::readTextFile(autosaveFile().string()));
  // The whole reply is compared, so the saved record has to match what the caller received field
  // for field.
  EXPECT_EQ(record.at("output"), reply);
  EXPECT_EQ(record.at("timestamp"), stamp());
  EXPECT_EQ(record.at("input").at("depth_path"), request.at("depth_path"));
  for (const char * suffix : {"_yolo_detect.png", "_spot_result.png", "_bodyinside_unmatched_stain.png"}) {
    // `imread` returns an empty image for a missing or undecodable file and does not throw, so one
    // check covers both that the picture exists and that it can be read.
    EXPECT_FALSE(cv::imread(caseFile(suffix).string()).empty()) << suffix;
  }
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(caseFile("_filtered_dirt_list.json").string())),
    reply.at("filtered_dirt_list"));
  // Each of the three targets has its own scene base beside the frame; the reply keeps the bowl's.
  ASSERT_FALSE(reply.at("viz_result_paths").empty());
  // The ASSERT on the list comes first because a loop over an empty list would pass without
  // checking a single path.
  for (const auto & path : reply.at("viz_result_paths")) {
    const fs::path scene(path.get<std::string>());
    EXPECT_EQ(scene.parent_path(), case_dir_.path());
    EXPECT_NE(scene.filename().string().find("viz_sample_" + stamp() + "_bodyinside"), std::string::npos) << scene;
    EXPECT_TRUE(fs::exists(scene)) << scene;
  }
}

TEST_F(DirtYoloService, EveryPictureOfTheCallDrawsOnOneDecodingOfTheFrameAndOfEachClassMask)
{
  // Three targets (stain images of each) and the annotations draw on the frame and the masks.
  json request = frameRequest();
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  const cv::Mat mask = tarvic_test::makeEllipseMask(static_cast<int>(camera.width), static_cast<int>(camera.height));
  // Two class keys carry the same picture. They are still two entries to decode, which with the
  // colour frame makes the expected total 1 + 2 = 3.
  request["yolo_result"]["mask_b64_by_class"] = {{std::to_string(tarvic_sample::kSampleStainClass),
    tarvic_test::encodeMaskPng(mask)}, {"8", tarvic_test::encodeMaskPng(mask)}};
  // The counter takes no node or call as an argument and keeps running, so the test uses the
  // difference between two readings. The first is taken after the request is prepared, so that the
  // preparation cannot be counted.
  const std::size_t decodes = tarvic_ns::inputImageDecodeCount();
  const Call result = call(request);
  ASSERT_EQ(result.reply.at("success"), true) << result.reply.dump();
  for (const char * suffix : {"_yolo_detect.png", "_spot_result.png", "_bodyinside_unmatched_stain.png"}) {
    EXPECT_FALSE(cv::imread(caseFile(suffix).string()).empty()) << suffix;
  }
  // The `imread` checks above run before this second reading and the total is still 3, so pictures
  // that the test reads directly with OpenCV do not move the counter.
  EXPECT_EQ(tarvic_ns::inputImageDecodeCount() - decodes, 3U) << "the frame and two class masks, once each";
}

struct ModeCase
{
  std::string name;
  // Sent as it stands: a string names one target, an array names several, and null stands for a
  // request that names none.
  json body_part;
  bool success;
  std::string message;
  // The exact keys expected in `multipart_result`, including the targets that failed.
  std::set<std::string> entries;
  // The entry whose failure is checked against `failed_code`. Empty skips that check.
  std::string failed_entry;
  std::string failed_code;
};

// googletest finds this overload through the argument's type and uses it in failure messages.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const ModeCase & c, std::ostream * out)
{
  *out << c.name;
}

// `WithParamInterface` adds just the parameter. `TestWithParam` would bring in a second `Test`
// base beside the one inherited from the fixture.
class DirtYoloModes : public DirtYoloService, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DirtYoloModes, ReplyFollowsHowTheRequestNamedItsTargets)
{
  json request = frameRequest();
  request["body_part"] = GetParam().body_part;
  const Call result = call(request);
  const json & reply = result.reply;
  // The exit code tells that the call ran to its end, not that it succeeded: the cases whose reply
  // has `success` false are expected to exit as "completed" too.
  EXPECT_EQ(result.exit_code, "completed");
  EXPECT_EQ(result.exit_lines, 1);
  EXPECT_EQ(reply.at("success"), GetParam().success) << reply.dump();
  EXPECT_EQ(reply.at("message"), GetParam().message);
  // The reply echoes the request's own value, string or array, with null turned into an empty
  // string.
  EXPECT_EQ(reply.at("body_part"), GetParam().body_part.is_null() ? json("") : GetParam().body_part);
  EXPECT_EQ(keysOf(reply.at("multipart_result")), GetParam().entries);
  EXPECT_FALSE(reply.contains("error_code") && GetParam().success);
  if (!GetParam().failed_entry.empty()) {
    const json & failed = reply.at("multipart_result").at(GetParam().failed_entry);
    EXPECT_EQ(failed.at("success"), false);
    EXPECT_EQ(failed.at("error_code"), GetParam().failed_code);
  }
  // A list and an omitted body part both give a merged reply. No single plan represents several
  // targets, so the trajectory fields at the top are expected to be zero and empty and the plans
  // are read from the entries.
  if (GetParam().body_part.is_array() || GetParam().body_part.is_null()) {
    EXPECT_EQ(reply.at("n_traj_min"), 0);
    EXPECT_EQ(reply.at("min_traj_indexes"), json::array());
    // The merged lists hold every entry's dirt.
    std::size_t expected = 0;
    for (const auto & entry : reply.at("multipart_result")) {
      // An entry that could not be resolved may have no dirt list and then adds 0. For
      // ["bodyinside", "lid"] the merged count is therefore that of "bodyinside" plus whatever
      // "lid" carries, if anything.
      expected += entry.contains("filtered_dirt_list") ? itemCount(entry.at("filtered_dirt_list")) : 0;
    }
    EXPECT_EQ(itemCount(reply.at("filtered_dirt_list")), expected);
  }
}

// One solved target is enough for a list to succeed, as "list" shows against "list_all_failed". A
// single name succeeds or fails by its own entry: "lid" answers false although the three routed
// parts are in the result as well, which makes four entries.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloModes, ::testing::Values(
  ModeCase{"list", json::array({"bodyinside", "lid"}), true, "ok", {"bodyinside", "lid"}, "lid",
    "TARGET_RESOLVE_FAILED"},
  ModeCase{"list_all_failed", json::array({"lid"}), false, "all targets failed", {"lid"}, "lid",
    "TARGET_RESOLVE_FAILED"},
  ModeCase{"omitted", nullptr, true, "ok", {"bodyinside", "bodyupper", "circleoutside"}, "", ""},
  ModeCase{"single_unresolved", "lid", false, "target_assets[lid] is missing or invalid",
    {"bodyinside", "bodyupper", "circleoutside", "lid"}, "lid", "TARGET_RESOLVE_FAILED"}),
  [](const ::testing::TestParamInfo<ModeCase> & info) { return info.param.name; });

TEST_F(DirtYoloService, NoDepthUnderTheMasksAnswersWithoutSolving)
{
  json request = frameRequest();
  request["body_part"] = json::array({"bodyinside", "lid"});
  // The frame's corner sees no bowl: depth 0 everywhere under the mask.
  request["yolo_result"] = tarvic_test::YoloResultBuilder().addFilled({0, 0, 6, 6}, 0.9, 1).json();
  // The fields are key, name, rank, class ids and area threshold. Class 1 is the class of the mask
  // added above, so the level applies to this detection and its area of 0.0 comes from the missing
  // depth, not from a class that no level lists.
  node().pollution_levels_enabled = true;
  node().pollution_levels = {{"light", "Light", 1, {1}, 0.5}};
  const Call result = call(request);
  // Put back directly after the call and before the expectations, since `at` on a missing key
  // throws and would leave the setting on for the rest of the suite.
  node().pollution_levels_enabled = false;
  node().pollution_levels.clear();
  const json & reply = result.reply;
  EXPECT_EQ(result.exit_code, "no_valid_3d_dirt_points");
  EXPECT_EQ(result.exit_lines, 1);
  // The message says that no valid 3D dirt point is left after back projection. It is expected
  // once for the call, not once for each of the two requested targets.
  EXPECT_EQ(logs_.count("反投影后无有效 3D 脏污点", kWarn), 1);
  // Finding nothing to clean is a successful answer. The distinct exit code and message tell it
  // apart from a solved plan.
  EXPECT_EQ(reply.at("success"), true);
  EXPECT_EQ(reply.at("message"), "No valid 3D dirt points after filtering or projecting.");
  EXPECT_FALSE(reply.contains("toilet_state"));
  // The resolved target keeps its key with an empty object. "lid" has no key here and is reported
  // through its own entry in `multipart_result`.
  EXPECT_EQ(reply.at("filtered_dirt_list"), json({{"bodyinside", json::object()}}));
  EXPECT_EQ(reply.at("matched_dirt_list"), json({{"bodyinside", json::object()}}));
  const json & entry = reply.at("multipart_result").at("bodyinside");
  EXPECT_EQ(entry.at("message"), reply.at("message"));
  EXPECT_EQ(entry.at("resolved_body_part"), "bodyinside");
  EXPECT_EQ(entry.at("filtered_dirt_list"), json({{"bodyinside", json::object()}}));
  EXPECT_EQ(reply.at("pollution_area_by_level").at("light").at("area_m2"), 0.0);
  EXPECT_EQ(entry.at("pollution_area_summary"), reply.at("pollution_area_summary"));
  EXPECT_EQ(reply.at("multipart_result").at("lid").at("error_code"), "TARGET_RESOLVE_FAILED");
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(autosaveFile().string())).at("output"), reply);
  EXPECT_FALSE(fs::exists(caseFile("_yolo_detect.png")));
}

struct FailureCase
{
  std::string name;
  std::string code;
  std::string exit_code;
  // Whether the call leaves a record beside the frame. In the table, failures of request parsing
  // and of frame resolution leave none, while those that exit as "projection_failed" do.
  bool autosaved;
};

void PrintTo(const FailureCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloFailures : public DirtYoloService, public ::testing::WithParamInterface<FailureCase>
{
protected:
  /// The request of a case, made to fail by real input.
  json failingRequest(const std::string & name)
  {
    json request = frameRequest();
    // The refusals quote the path, whose words must not decide the code: the request's depth file
    // moves into `directory`.
    const auto depthIn = [&](const std::string & directory) {
        // Makes the directory and repoints the request, but writes no file: the caller stores the
        // image under the returned path. The file name keeps the stamp, so the directory is the
        // part of the path that differs.
        const fs::path dir = case_dir_.path() / directory;
        fs::create_directories(dir);
        const std::string depth = (dir / (stamp() + "_depth.png")).string();
        request["depth_path"] = depth;
        return depth;
      };
    // Every branch spoils one thing in a request that is otherwise valid, so the answered code can
    // be traced to that one input. A name without a branch would give back the valid request, and
    // the test would then fail on `success`.
    if (name == "unsafe_uuid") {
      request["uuid"] = "../x";
    } else if (name == "empty_frame_directory") {
      fs::create_directories(case_dir_.path() / "frames");
      // The directory exists but is empty, so what fails is the search for a frame in it and not
      // the lookup of the path.
      request["depth_path"] = (case_dir_.path() / "frames").string();
    } else if (name == "missing_depth_file") {
      request["depth_path"] = (case_dir_.path() / (stamp() + "_depth_missing.png")).string();
    } else if (name == "eight_bit_depth") {
      tarvic_test::writePng(request.at("depth_path").get<std::string>(), tarvic_test::makeColorImage(640, 480));
    } else if (name == "bad_transform") {
      request["trans_camera_to_base"] = nullptr;
    } else if (name == "bad_yolo_result") {
      request["yolo_result"] = "{not json";
    } else if (name == "jpeg_depth_in_camera_intrinsics_directory") {
      std::vector<unsigned char> jpeg;
      // JPEG samples have 8 bits, so this is a readable image of the wrong type. The expected code
      // is DEPTH_IMAGE_TYPE_ERROR even though the quoted path contains "camera_intrinsics".
      cv::imencode(".jpg", tarvic_test::makeColorImage(640, 480), jpeg);
      tarvic_test::writeBytes(depthIn("camera_intrinsics"), jpeg);
    } else if (name == "eight_bit_depth_in_a_directory_named_like_a_read_failure") {
      // The directory name means "depth image read failed". The image has one channel and the size
      // of the camera model, 640 x 480, so its 8-bit depth is what is wrong, and the code must
      // name the type and not a read failure.
      tarvic_test::writePng(depthIn("深度图读取失败"), cv::Mat(480, 640, CV_8UC1, cv::Scalar(60)));
    } else if (name == "transform_format_named_camera_intrinsics") {
      request["trans_camera_to_base"]["format"] = "camera_intrinsics";
    } else if (name == "yolo_class_mask_keyed_transform") {
      // The value 1 is no encoded mask. The key "transform" may turn up in the error text, yet the
      // answer has to be YOLO_PARSE_ERROR and not TRANSFORM_PARSE_ERROR.
      request["yolo_result"]["mask_b64_by_class"] = {{"transform", 1}};
    }
    return request;
  }
};

TEST_P(DirtYoloFailures, AnswerTheirCodeAndTheNextRequestSucceeds)
{
  const Call result = call(failingRequest(GetParam().name));
  EXPECT_EQ(result.reply.at("success"), false);
  EXPECT_EQ(result.reply.at("error_code"), GetParam().code) << result.reply.dump();
  // The code in the reply and the code in the log have to agree, and the failure is logged as an
  // error exactly once.
  EXPECT_EQ(logs_.count("[" + GetParam().code + "] ", kError), 1);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_EQ(result.exit_lines, 1);
  std::vector<fs::path> autosaves;
  // The search descends because some cases put the depth file in a subdirectory, where a fixed
  // path such as `autosaveFile()` would not look.
  for (const auto & entry : fs::recursive_directory_iterator(case_dir_.path())) {
    if (entry.path().filename().string().rfind("autosave_", 0) == 0) {
      autosaves.push_back(entry.path());
    }
  }
  // ASSERT and not EXPECT, because the first element is read below when a record is expected.
  ASSERT_EQ(autosaves.size(), GetParam().autosaved ? 1U : 0U);
  if (GetParam().autosaved) {
    EXPECT_EQ(json::parse(tarvic_test::readTextFile(autosaves[0].string())).at("output"), result.reply);
  }
  EXPECT_FALSE(fs::exists(caseFile("_yolo_detect.png")));

  // The second request goes to the same node, which shows that the failure left no state behind
  // that blocks later calls. `frameRequest` copies the intact frame over a spoiled one. The call
  // clears `logs_`, so checks of the first call's log must stand above it.
  const Call next = callDirtYolo(node(), frameRequest().dump(), logs_);
  EXPECT_EQ(next.exit_code, "completed");
}

// The exit code is coarser than the error code: four different codes share "projection_failed".
// The directory without a frame is the reverse, a general PROJECTION_FAILED with an exit code of
// its own.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloFailures, ::testing::Values(
  FailureCase{"unsafe_uuid", "REQUEST_PARSE_ERROR", "request_parse_error", false},
  FailureCase{"empty_frame_directory", "PROJECTION_FAILED", "frame_resolve_failed", false},
  FailureCase{"missing_depth_file", "DEPTH_IMAGE_READ_FAILED", "projection_failed", true},
  FailureCase{"eight_bit_depth", "DEPTH_IMAGE_TYPE_ERROR", "projection_failed", true},
  FailureCase{"bad_transform", "TRANSFORM_PARSE_ERROR", "projection_failed", true},
  FailureCase{"bad_yolo_result", "YOLO_PARSE_ERROR", "projection_failed", true},
  FailureCase{"jpeg_depth_in_camera_intrinsics_directory", "DEPTH_IMAGE_TYPE_ERROR", "projection_failed", true},
  FailureCase{"eight_bit_depth_in_a_directory_named_like_a_read_failure", "DEPTH_IMAGE_TYPE_ERROR",
    "projection_failed", true},
  FailureCase{"transform_format_named_camera_intrinsics", "TRANSFORM_PARSE_ERROR", "projection_failed", true},
  FailureCase{"yolo_class_mask_keyed_transform", "YOLO_PARSE_ERROR", "projection_failed", true}),
  [](const ::testing::TestParamInfo<FailureCase> & info) { return info.param.name; });

/// A YOLO result for the frame scaled by two: boxes and instance masks twice as large.
json doubledYoloResult(const json & yolo_result)
{
  // Works on a copy, so the caller's result stays as it was. The loops below edit the copy through
  // references.
  json doubled = yolo_result;
  for (json & box : doubled.at("bbox_xyxy_list")) {
    for (json & corner : box) {
      corner = corner.get<double>() * 2.0;
    }
  }
  for (json & mask : doubled.at("instance_masks")) {
    const std::vector<unsigned char> png = orvane_base_utils::decodeBase64(mask.at("mask_base64").get<std::string>());
    cv::Mat image = cv::imdecode(png, cv::IMREAD_UNCHANGED);
    // Nearest neighbour repeats existing pixel values. An interpolating mode would blend mask and
    // background into new values along the edges.
    cv::resize(image, image, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
    // Width and height are taken from the resized image, so the fields beside the mask still
    // describe the picture that is encoded next.
    mask["width"] = image.cols;
    mask["height"] = image.rows;
    mask["mask_base64"] = tarvic_test::encodeMaskPng(image);
  }
  return doubled;
}

/// An image input the boundary refuses, as a hostile caller sends it.
struct RefusedImageCase
{
  std::string name;
  std::string code;
  // A part of the expected message. It tells refusals with the same error code apart.
  std::string reason;
};

void PrintTo(const RefusedImageCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloRefusedImages : public DirtYoloService, public ::testing::WithParamInterface<RefusedImageCase>
{
protected:
  json refusedRequest(const std::string & name)
  {
    json request = frameRequest();
    const std::string depth = request.at("depth_path");
    const std::string color = request.at("color_path");
    // Read before any branch overwrites the file, so the variants are all derived from the
    // original depth frame with its own type.
    const cv::Mat frame_depth = cv::imread(depth, cv::IMREAD_UNCHANGED);
    if (name == "fifo_depth") {
      const std::string fifo = (case_dir_.path() / (stamp() + "_pipe.png")).string();
      // Opening a pipe for reading normally blocks until a writer opens the other end, so the kind
      // of file has to be known before it is opened.
      tarvic_test::makeFifo(fifo);
      request["depth_path"] = fifo;
    } else if (name == "huge_depth") {
      // The image is announced as 20000 x 20000, or 400,000,000 pixels, which at 16 bits each
      // would need 800 MB once decoded. The refusal therefore has to come before the pixels are
      // decoded.
      tarvic_test::writeBytes(depth, tarvic_test::pngAnnouncing(frame_depth, 20000, 20000));
    } else if (name == "inline_pgm" || name == "inline_huge_header") {
      std::vector<unsigned char> bytes;
      if (name == "inline_pgm") {
        // OpenCV can write and read PGM, so this input is refused for its format and not because
        // the decoder would fail on it.
        cv::imencode(".pgm", frame_depth, bytes);
      } else {
        bytes = tarvic_test::pngAnnouncing(frame_depth, 20000, 20000);
      }
      // `depth_path` still names the intact file. The expected refusal shows that a bad inline
      // image is not quietly replaced by the depth file.
      request["depth_image_base64"] = orvane_base_utils::encodeBase64(bytes);
    } else if (name == "twice_the_camera") {
      // Depth, colour, boxes and masks are all doubled, so they agree with each other. What is
      // left to refuse is the mismatch with the camera model: 1280 x 960 against 640 x 480.
      cv::Mat depth_2x;
      cv::Mat color_2x;
      cv::resize(frame_depth, depth_2x, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
      cv::resize(cv::imread(color), color_2x, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
      tarvic_test::writePng(depth, depth_2x);
      tarvic_test::writePng(color, color_2x);
      request["yolo_result"] = doubledYoloResult(request.at("yolo_result"));
    }
    return request;
  }
};

TEST_P(DirtYoloRefusedImages, AnswerAnErrorAndLeaveEveryFileAsItWas)
{
  const json request = refusedRequest(GetParam().name);
  tarvic_test::writeTextFile((case_dir_.path() / "victim.txt").string(), "keep me");
  // Taken after the request was prepared, so the spoiled input itself is part of the state that
  // the call has to leave untouched, together with the unrelated text file.
  const tarvic_test::FileSnapshot before = tarvic_test::snapshotFiles(case_dir_.path());
  // A pipe nobody writes to is never opened: without that the call would wait forever.
  const Call result = call(request);
  EXPECT_EQ(result.reply.at("success"), false) << result.reply.dump();
  // `value` with a default turns a missing field into a failed comparison that prints the reply,
  // where `at` would throw.
  EXPECT_EQ(result.reply.value("error_code", ""), GetParam().code) << result.reply.dump();
  EXPECT_NE(result.reply.value("message", "").find(GetParam().reason), std::string::npos) << result.reply.dump();
  EXPECT_EQ(result.exit_lines, 1);
  const tarvic_test::FileSnapshot after = tarvic_test::snapshotFiles(case_dir_.path());
  // Goes through the files that existed before, so a changed or deleted one fails while a new one,
  // such as an autosave record, is accepted.
  for (const auto & [file, content] : before) {
    const auto now = after.find(file);
    ASSERT_NE(now, after.end()) << file;
    EXPECT_TRUE(now->second == content) << file << " changed";
  }
  EXPECT_FALSE(fs::exists(caseFile("_yolo_detect.png")));
}

// A file that cannot be accepted answers a read failure, while the same huge image sent inline
// belongs to the request and answers a parse error. The last case is within 4096 x 4096 and
// readable, so it fails later, as a type error against the camera model.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloRefusedImages, ::testing::Values(
  RefusedImageCase{"fifo_depth", "DEPTH_IMAGE_READ_FAILED", "_pipe.png is not a regular file"},
  RefusedImageCase{"huge_depth", "DEPTH_IMAGE_READ_FAILED", "is 20000x20000 pixels, larger than 4096x4096"},
  RefusedImageCase{"inline_pgm", "REQUEST_PARSE_ERROR",
    "depth_image_base64 imdecode failed: inline depth image is not a PNG, JPEG, TIFF or BMP"},
  RefusedImageCase{"inline_huge_header", "REQUEST_PARSE_ERROR", "20000x20000 pixels, larger than 4096x4096"},
  RefusedImageCase{"twice_the_camera", "DEPTH_IMAGE_TYPE_ERROR",
    "depth image is 1280x960 pixels, the camera model is 640x480"}),
  [](const ::testing::TestParamInfo<RefusedImageCase> & info) { return info.param.name; });

/// A colour frame or class masks that cannot all be drawn: the plan is answered all the same, and
/// what the pictures could not draw is left out with a WARN naming it and why.
struct PicturesCase
{
  std::string name;
  /// Changes the frame request (its colour frame beside the depth frame).
  std::function<void(json & request, const fs::path & color)> change;
  /// A WARN the call logs (none when empty).
  std::string warning;
  /// Pictures written beside the frame, and pictures not written.
  std::vector<std::string> drawn;
  // A picture named in neither list is not checked. The full HD case uses this: it requires just
  // the stain image and leaves the other two open.
  std::vector<std::string> left_out;
};

void PrintTo(const PicturesCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloPicturesLeftOut : public DirtYoloService, public ::testing::WithParamInterface<PicturesCase> {};

TEST_P(DirtYoloPicturesLeftOut, ThePlanIsAnsweredAndWhatIsLeftOutIsNamed)
{
  const PicturesCase & c = GetParam();
  json request = frameRequest();
  c.change(request, request.at("color_path").get<std::string>());
  const Call result = call(request);
  ASSERT_EQ(result.reply.at("success"), true) << result.reply.dump();
  EXPECT_EQ(result.exit_code, "completed");
  EXPECT_FALSE(result.reply.at("min_traj_indexes").empty());
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(autosaveFile().string())).at("output"), result.reply);
  if (!c.warning.empty()) {
    // Exactly one WARN, so a reason repeated for each picture would fail. A case with an empty
    // text does not check the log.
    EXPECT_EQ(logs_.count(c.warning, kWarn), 1) << c.warning;
  }
  for (const std::string & suffix : c.drawn) {
    EXPECT_FALSE(cv::imread(caseFile(suffix).string()).empty()) << suffix;
  }
  for (const std::string & suffix : c.left_out) {
    EXPECT_FALSE(fs::exists(caseFile(suffix))) << suffix;
  }
}

/// `count` class masks of the sample frame's size, keyed "0", "1", ...
json withFrameClassMasks(json request, std::size_t count)
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  // Encoded once and stored under every key, so the masks differ in their keys alone.
  const std::string mask = tarvic_test::encodeMaskPng(
    tarvic_test::makeEllipseMask(static_cast<int>(camera.width), static_cast<int>(camera.height)));
  for (std::size_t i = 0; i < count; ++i) {
    // The keys start at 100 and keep three digits for the counts used here, so their order as text
    // is also their numeric order. With 17 masks they run from "100" to "116".
    request["yolo_result"]["mask_b64_by_class"][std::to_string(100 + i)] = mask;
  }
  return request;
}

const std::vector<std::string> kAllPictures = {"_yolo_detect.png", "_spot_result.png",
  "_bodyinside_unmatched_stain.png"};

INSTANTIATE_TEST_SUITE_P(Table, DirtYoloPicturesLeftOut, ::testing::Values(
  // A 1920 x 1080 PNG once made the call refuse the whole request, its pictures summed with the
  // plan's images; the pictures that fit their own budget are drawn, the others left out.
  PicturesCase{"full_hd_png_colour_frame", [](json &, const fs::path & color) {
      tarvic_test::writePng(color.string(), tarvic_test::makeCameraLikeImage(1920, 1080));
    }, "pictures left out: colour frame", {"_bodyinside_unmatched_stain.png"}, {}},
  PicturesCase{"colour_frame_is_a_pipe", [](json & request, const fs::path & color) {
      const fs::path fifo = color.parent_path() / "pipe_color.png";
      // The pipe lies beside the real colour file, which stays in place. Its absence from the
      // pictures shows that no other file is taken for the one the request names.
      tarvic_test::makeFifo(fifo.string());
      request["color_path"] = fifo.string();
    }, "pipe_color.png is not a regular file", {}, kAllPictures},
  PicturesCase{"colour_frame_announcing_16000x16000", [](json &, const fs::path & color) {
      // A small image announced as 16000 x 16000, beyond the limit of 4096 a side. The plan does
      // not need the colour frame, so the same kind of input that fails as a depth image costs
      // only the pictures here.
      tarvic_test::writeBytes(color.string(), tarvic_test::pngAnnouncing(tarvic_test::makeColorImage(8, 8), 16000,
        16000));
    }, "is 16000x16000 pixels, larger than 4096x4096", {}, kAllPictures},
  PicturesCase{"colour_frame_of_unknown_format", [](json &, const fs::path & color) {
      std::vector<unsigned char> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
      tarvic_test::writeBytes(color.string(), gif);
    }, "is not a PNG, JPEG, TIFF or BMP image", {}, kAllPictures},
  // Any format the decoder reads is a colour frame, judged from its header.
  PicturesCase{"bmp_colour_frame", [](json &, const fs::path & color) {
      std::vector<unsigned char> bmp;
      // The file keeps its .png name and holds BMP data, so the format has to be recognised from
      // the content and not from the extension.
      cv::imencode(".bmp", cv::imread(color.string()), bmp);
      tarvic_test::writeBytes(color.string(), bmp);
    }, "", kAllPictures, {}},
  PicturesCase{"tiff_colour_frame", [](json &, const fs::path & color) {
      std::vector<unsigned char> tiff;
      cv::imencode(".tiff", cv::imread(color.string()), tiff);
      tarvic_test::writeBytes(color.string(), tiff);
    }, "", kAllPictures, {}},
  // Class masks beyond kMaxYoloClassMasks once refused the request; they are left out of the
  // pictures, which draw the others.
  PicturesCase{"one_class_mask_more_than_the_cap", [](json & request, const fs::path &) {
      // One more than the cap of 16 gives 17 masks. Keys "100" to "115" are kept and "116" is the
      // first one left out, which is the key the WARN has to name.
      request = withFrameClassMasks(request, tarvic_ns::input_limits::kMaxYoloClassMasks + 1);
    }, "class masks left out of the pictures, from \"116\" on: more than kMaxYoloClassMasks (16)",
    kAllPictures, {}}),
  [](const ::testing::TestParamInfo<PicturesCase> & info) { return info.param.name; });

TEST_F(DirtYoloService, MessagesOfParseAndFrameFailures)
{
  json request = frameRequest();
  request["uuid"] = "../x";
  // Compares the complete reply, so a field beyond these three would fail as well.
  EXPECT_EQ(call(request).reply, json({{"error_code", "REQUEST_PARSE_ERROR"},
    {"message", "请求字段解析失败: uuid must be a safe single path component"}, {"success", false}}));

  fs::create_directories(case_dir_.path() / "frames");
  request = frameRequest();
  request["depth_path"] = (case_dir_.path() / "frames").string();
  // A relative name with no such frame behind it. The message is expected to quote both paths as
  // they were sent.
  request["color_path"] = "c.png";
  EXPECT_EQ(call(request).reply.at("message"), "无法从 depth_path/color_path 解析同一最新采集帧: depth_path='" +
    (case_dir_.path() / "frames").string() + "' color_path='c.png'");
}

TEST_F(DirtYoloService, ThrowingDirtQueryFailsOnlyItsTarget)
{
  // A mistyped "tool_id" makes the solve of the bowl throw; the other targets go on.
  const fs::path roster_path = toilet_->meshesDir() / "roster.json";
  // The original text is kept and written back unchanged after the call. The mesh directory
  // belongs to the whole suite, so a roster left mistyped would break the tests that follow.
  const std::string roster_text = tarvic_test::readTextFile(roster_path.string());
  json roster = json::parse(roster_text);
  roster["open"]["bodyinside"]["tool_id"] = "x";
  // The node is already running and the toilet built, so the test relies on the solve reading the
  // roster from disk during the call.
  tarvic_test::writeTextFile(roster_path.string(), roster.dump());
  json request = frameRequest();
  request["body_part"] = json::array({"bodyinside", "bodyupper"});
  const Call result = call(request);
  tarvic_test::writeTextFile(roster_path.string(), roster_text);

  EXPECT_EQ(result.exit_code, "completed");
  EXPECT_EQ(result.exit_lines, 1);
  const json & failed = result.reply.at("multipart_result").at("bodyinside");
  EXPECT_EQ(failed.at("error_code"), "PROCESS_DIRT_FAILED");
  // `rfind` with position 0 looks for a match at the start alone, so 0 means that the message
  // begins with this prefix. What follows is the text of the exception and is left open.
  EXPECT_EQ(failed.at("message").get<std::string>().rfind("processDirt failed: ", 0), 0U) << failed.dump();
  EXPECT_EQ(failed.at("resolved_body_part"), "bodyinside");
  EXPECT_EQ(logs_.count("[timing][dirt_yolo_target] body_part=bodyinside asset=open/bodyinside "
    "resolved=open/bodyinside process="), 1);
  // One line with this ending for two targets: "bodyinside" failed and "bodyupper" did not.
  EXPECT_EQ(logs_.count(" success=false"), 1);
  // Its records still reach the stain images.
  EXPECT_TRUE(fs::exists(caseFile("_bodyinside_unmatched_stain.png")));
}

TEST_F(DirtYoloService, RefusedPlanNamesThePolicyAndTheMissingGroups)
{
  // The mesh is there; the layout's policy refuses groups that no stage lists.
  const json layout = node().pnt_register;
  // When the node has no layout object, an empty one takes its place, because indexing by key
  // throws on a JSON value such as an array or a string.
  json refusing = layout.is_object() ? layout : json::object();
  refusing["open"]["bodyinside"]["ilp_solve_policy"] = {{"stages", {{"other"}}}, {"unlisted_groups", "error"}};
  node().pnt_register = refusing;
  json request = frameRequest();
  request["body_part"] = json::array({"bodyinside"});
  const Call result = call(request);
  // The shared node gets its layout back before the reply is examined, for the same reason as in
  // the other tests that change it.
  node().pnt_register = layout;

  const json & failed = result.reply.at("multipart_result").at("bodyinside");
  EXPECT_EQ(failed.at("error_code"), "PROCESS_DIRT_FAILED");
  const std::string logged = "ilp_solve_policy for [open][bodyinside] misses block_group(s): ";
  std::string groups;
  for (const auto & line : logs_.lines()) {
    if (line.message.rfind(logged, 0) == 0) {
      // The names of the groups come from the built sample, so they are read from the log and not
      // written into the test. The reply must then carry the same list.
      groups = line.message.substr(logged.size());
    }
  }
  // Fails when the log line is absent or lists nothing. The comparison below would then have no
  // group to check.
  EXPECT_FALSE(groups.empty());
  EXPECT_EQ(failed.at("message"), "processDirt 返回空结果: plan refused by ilp_solve_policy.unlisted_groups "
    "\"error\": the policy for [open][bodyinside] misses block_group(s): " + groups);
}

TEST_F(DirtYoloService, InlineDepthImageIsSavedOnceInTheAutosaveRoot)
{
  json request = frameRequest();
  const auto & frame = toilet_->map().camera_frame;
  const std::string png = tarvic_test::readTextFile(frame.depth_png.string());
  // Sends the bytes of the PNG file as they are, without decoding and encoding them again.
  request["depth_image_base64"] = orvane_base_utils::encodeBase64(
    std::vector<unsigned char>(png.begin(), png.end()));
  // With both paths gone there is no frame directory to write beside, so the files have to go to
  // the configured autosave root.
  request.erase("depth_path");
  request.erase("color_path");
  request["body_part"] = json::array({"bodyinside"});
  // The space shows how the name enters a file name: the record is searched for below as
  // "autosave_in_line_".
  request["case_name"] = "in line";
  const Call result = call(request);
  EXPECT_EQ(result.exit_code, "completed");
  fs::path record_path;
  for (const auto & entry : fs::directory_iterator(autosave_root_->path())) {
    if (entry.path().filename().string().rfind("autosave_in_line_", 0) == 0) {
      record_path = entry.path();
    }
  }
  ASSERT_FALSE(record_path.empty());
  const json record = json::parse(tarvic_test::readTextFile(record_path.string()));
  const std::string depth_path = record.at("input").at("depth_path");
  // The record replaces the inline image with the path of the saved file, so it stays small and
  // still leads to the depth data.
  EXPECT_FALSE(record.at("input").contains("depth_image_base64"));
  EXPECT_EQ(fs::path(depth_path).parent_path(), autosave_root_->path());
  EXPECT_EQ(fs::path(depth_path).filename().string(), "spot_depth_" + record.at("timestamp").get<std::string>() + ".png");
  // For a missing file the empty image has type CV_8UC1, so this check fails then too.
  EXPECT_EQ(cv::imread(depth_path, cv::IMREAD_UNCHANGED).type(), CV_16UC1);
  EXPECT_EQ(record.at("png_dir"), autosave_root_->path().string());
  EXPECT_EQ(logs_.count("viz annotation: no *_color.png found in " + autosave_root_->path().string(), kWarn), 1);
  // The root is shared by the suite and the tests search it by prefix, so a leftover "spot_depth_"
  // file could be taken for another test's. The directory is made again because the node still
  // points to it.
  fs::remove_all(autosave_root_->path());
  fs::create_directories(autosave_root_->path());
}

// Any format the decoder reads as a 16-bit single-channel image is a depth frame, judged from its
// header and byte size as a PNG is: a 16-bit TIFF sent inline is answered, and saved as the PNG it
// decodes to.
TEST_F(DirtYoloService, InlineSixteenBitTiffDepthImageIsAnswered)
{
  json request = frameRequest();
  const cv::Mat depth = cv::imread(toilet_->map().camera_frame.depth_png.string(), cv::IMREAD_UNCHANGED);
  // Makes sure that the source is 16-bit before the result is judged, since the comparison at the
  // end means little for another type.
  ASSERT_EQ(depth.type(), CV_16UC1);
  std::vector<unsigned char> tiff;
  ASSERT_TRUE(cv::imencode(".tiff", depth, tiff));
  request["depth_image_base64"] = orvane_base_utils::encodeBase64(tiff);
  request.erase("depth_path");
  request.erase("color_path");
  request["body_part"] = json::array({"bodyinside"});
  request["case_name"] = "tiff";
  const Call result = call(request);
  ASSERT_EQ(result.reply.at("success"), true) << result.reply.dump();
  EXPECT_EQ(result.exit_code, "completed");
  EXPECT_FALSE(result.reply.at("multipart_result").at("bodyinside").at("min_traj_indexes").empty());
  EXPECT_EQ(itemCount(result.reply.at("filtered_dirt_list")), tarvic_sample::sampleStains().size());
  fs::path saved;
  for (const auto & entry : fs::directory_iterator(autosave_root_->path())) {
    if (entry.path().filename().string().rfind("spot_depth_", 0) == 0) {
      saved = entry.path();
    }
  }
  ASSERT_FALSE(saved.empty());
  const cv::Mat written = cv::imread(saved.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_16UC1);
  // The comparison gives a non-zero value for every pixel that differs, so a count of 0 means that
  // the depth survived TIFF, base64 and PNG without loss.
  EXPECT_EQ(cv::countNonZero(written != depth), 0);
  fs::remove_all(autosave_root_->path());
  fs::create_directories(autosave_root_->path());
}

// Uses a node of its own without a camera model, as the shared one already has its model. No
// toilet is built either: the missing intrinsics are reported before "toilet_1" is found to be
// unknown.
TEST(DirtYoloCamera, CallsBeforeTheFirstCameraInfoNameTheTopic)
{
  TempDir dir;
  const tarvic_sample::SampleCameraFrame frame = tarvic_sample::writeSampleCameraFrame(dir.path() / "camera");
  const std::string request = tarvic_sample::sampleDirtYoloRequestJson("toilet_1", frame);
  auto node = std::make_shared<TarvicNode>(rclcpp::NodeOptions());
  LogCapture logs;
  const Call before = callDirtYolo(*node, request, logs);
  EXPECT_EQ(before.reply.at("error_code"), "CAMERA_INTRINSICS_NOT_CONFIGURED");
  EXPECT_EQ(before.reply.at("message"),
    "depth camera_intrinsics is not ready; waiting for CameraInfo on /camera_06/color/camera_info");
  EXPECT_EQ(before.exit_code, "projection_failed");

  // An infinite focal length is no usable camera model: the node keeps waiting for one.
  node->handleCameraInfo(std::make_shared<const sensor_msgs::msg::CameraInfo>(
      sampleCameraInfo(std::numeric_limits<double>::infinity())));
  // The same request again, so the invalid camera message is the one thing that changed between
  // the two calls.
  const Call after = callDirtYolo(*node, request, logs);
  EXPECT_EQ(after.reply.at("error_code"), "CAMERA_INTRINSICS_NOT_CONFIGURED") << after.reply.dump();
}

TEST(DirtYoloPollutionRecords, EmptyRecordsFollowTheLevelList)
{
  auto node = std::make_shared<TarvicNode>(rclcpp::NodeOptions());
  EXPECT_EQ(node->makeEmptyPollutionAreaByLevel(), json::object());
  // Compared as text because JSON equality treats 0 and 0.0 as equal, while the dump shows which
  // fields are integers and which are floating point.
  EXPECT_EQ(node->makeEmptyPollutionAreaSummary().dump(),
    R"({"area_ratio_by_rank":[],"highest_level":null,"highest_level_name":null,"highest_rank":0,)"
    R"("level_keys_by_rank":[],"total_area_m2":0.0})");
  // The keys sort in the opposite order to the ranks, so the two records can be told apart: the
  // object by level lists "a_heavy" first, the summary by rank lists "z_light" first. The class
  // ids 4, 2 are expected back in ascending order.
  node->pollution_levels = {{"z_light", "Light", 1, {4, 2}, 0.5}, {"a_heavy", "Heavy", 2, {7}, 2.0}};
  EXPECT_EQ(node->makeEmptyPollutionAreaByLevel().dump(),
    R"({"a_heavy":{"area_m2":0.0,"area_threshold_m2":2.0,"cls_ids":[7],"exceeded":false,"n_faces":0,)"
    R"("name":"Heavy","rank":2},"z_light":{"area_m2":0.0,"area_threshold_m2":0.5,"cls_ids":[2,4],)"
    R"("exceeded":false,"n_faces":0,"name":"Light","rank":1}})");
  EXPECT_EQ(node->makeEmptyPollutionAreaSummary().dump(),
    R"({"area_ratio_by_rank":[0.0,0.0],"highest_level":null,"highest_level_name":null,"highest_rank":0,)"
    R"("level_keys_by_rank":["z_light","a_heavy"],"total_area_m2":0.0})");
}

struct SettingsCase
{
  std::string name;
  bool history_enabled;
  // With the history enabled, 0 expects records without contours and 1 expects contours. While the
  // history is off the value has no effect on them.
  int match_mode;
  bool nms;
  bool disable_outlier_filter;
};

void PrintTo(const SettingsCase & c, std::ostream * out)
{
  *out << c.name;
}

// Each case builds its own node, so the settings need not be restored afterwards.
class DirtYoloProjectionSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(DirtYoloProjectionSettings, NodeSettingsReachTheProjection)
{
  TempDir dir;
  auto node = std::make_shared<TarvicNode>(rclcpp::NodeOptions());
  {
    // The lock covers the writing of the camera model and is released at the end of the block,
    // before the projection is called. The centre 80, 60 is the middle of the 160 x 120 depth
    // image used below.
    std::lock_guard<std::mutex> lock(node->camera_mutex);
    node->camera_model.fx = 500.0;
    node->camera_model.fy = 500.0;
    node->camera_model.cx = 80.0;
    node->camera_model.cy = 60.0;
  }
  // Only class 3 is a configured category: an empty "cls_to_clean" keeps class 3 alone.
  node->spot_clean_categories["3"] = tarvic_ns::SpotCleanCategory{3, "3", "stain"};
  node->class_severity = {{3, 4}};
  node->outlier_filter.enabled = true;
  node->bbox_nms_enabled = GetParam().nms;
  tarvic_ns::StainHistoryManager::Config history;
  history.filter_enabled = GetParam().history_enabled;
  history.match_mode = GetParam().match_mode;
  node->stain_history_cfg = history;
  // Built from the same configuration that was stored on the node, so the two agree on whether the
  // history is on and how it matches.
  node->stain_history = std::make_unique<tarvic_ns::StainHistoryManager>(dir.path(), history, node->get_logger());

  TarvicNode::DirtYoloRequestParams params;
  params.depth_image = tarvic_test::makeFlatDepthImage(160, 120, 800);
  params.depth_path = (dir.path() / "missing_depth.png").string();  // the inline image wins
  params.trans_camera_to_base = tarvic_test::identityTransformJson();
  params.trans_base_to_map = tarvic_test::identityTransformJson();
  // The first two boxes overlap almost fully: areas 900 and 930 with 900 shared, a ratio of about
  // 0.97. NMS therefore drops the one with score 0.8. The third box is of class 5, which is not
  // configured, and goes in every case.
  params.yolo_result = tarvic_test::YoloResultBuilder().addFilled({10, 10, 40, 40}, 0.9, 3)
    .addFilled({10, 10, 40, 41}, 0.8, 3).addFilled({80, 60, 100, 80}, 0.9, 5).text();
  const TarvicNode::ProjectedDirtData data = node->projectDirtsFromYolo(params, GetParam().disable_outlier_filter);

  ASSERT_EQ(data.metas.size(), GetParam().nms ? 1U : 2U);
  EXPECT_EQ(data.clouds.size(), data.metas.size());
  EXPECT_EQ(data.nms_suppressed, GetParam().nms ? 1 : 0);
  // Filled when NMS is on and empty otherwise. The count before is 2 and not 3, so class 5 was
  // already filtered out when NMS began.
  EXPECT_EQ(data.detections_before_nms.size(), GetParam().nms ? 2U : 0U);
  EXPECT_EQ(data.detections_after_nms.size(), GetParam().nms ? 1U : 0U);
  for (const auto & meta : data.metas) {
    EXPECT_EQ(meta.class_id, 3);
    EXPECT_EQ(meta.stain_severity, 4);
    // The filter is enabled on the node in every case, so a false value here comes from the
    // argument of the call, which overrides the setting.
    EXPECT_EQ(meta.outlier_filter.enabled, !GetParam().disable_outlier_filter);
    // A contour is stored when the history is on and the mode is not 0. The three cases give: off
    // with mode 2, empty; on with mode 0, empty; on with mode 1, present.
    EXPECT_EQ(meta.contour_b64.empty(), !GetParam().history_enabled || GetParam().match_mode == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DirtYoloProjectionSettings, ::testing::Values(
  SettingsCase{"history_off", false, 2, false, false},
  SettingsCase{"history_3d_only", true, 0, false, false},
  SettingsCase{"history_contours", true, 1, true, true}),
  [](const ::testing::TestParamInfo<SettingsCase> & info) { return info.param.name; });

}  // namespace

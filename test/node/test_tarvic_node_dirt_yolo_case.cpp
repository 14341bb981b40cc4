// The case context of a "/tarvic_dirt_yolo" call (frame pinning, stamps, colour image, paths)
// and its autosave record.
#include <gtest/gtest.h>

#include <rcutils/logging.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>

#include "node/dirt_yolo_case.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtYoloCase;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

// Severity handed to LogCapture::count, so a message logged at another level does not satisfy the
// checks that expect a warning.
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
// Stands in for the time of the service call. Its digits differ from each stamp in the test paths,
// so an expected value shows which source won: the path or this fallback.
const char * const kService = "20261217_120000_123";

// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object; deleting it here would free it twice.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

rclcpp::Logger logger()
{
  return rclcpp::get_logger("dirt_yolo_case_test");
}

// The content is one letter and not a decodable image, so tests using this helper depend on file
// names alone. Callers pass paths in directories they have not created, so writeTextFile has to
// make the parents.
void touch(const fs::path & path)
{
  tarvic_test::writeTextFile(path.string(), "x");
}

struct StampCase
{
  std::string depth_path;
  std::string expected;
  // Exact number of fallback warnings, so a silent fallback and a repeated message both fail.
  int warnings;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing row by its path
// instead of dumping the bytes of the struct.
void PrintTo(const StampCase & c, std::ostream * out)
{
  *out << c.depth_path;
}

class CaseTimestamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(CaseTimestamp, ComesFromTheDirectoryOrTheFileName)
{
  // Has to exist before the call below, since it counts what is logged during its lifetime.
  LogCapture logs;
  EXPECT_EQ(tarvic_ns::caseTimestampFromDepthPath(GetParam().depth_path, kService, logger()), GetParam().expected);
  EXPECT_EQ(logs.count("Cannot extract case timestamp from depth_path parent directory", kWarn),
    GetParam().warnings);
}

// A directory stamp, with or without "TC_", beats the one in the file name. Otherwise the file
// name supplies it, and it need not be numeric: "spot_depth_abc.png" gives "abc".
// "TC_2026010_030405" has seven date digits instead of eight, so it is no stamp, and "depth.png"
// offers none either: the service stamp is used with one warning. An empty path takes the same
// fallback silently.
INSTANTIATE_TEST_SUITE_P(Table, CaseTimestamp, ::testing::Values(
  StampCase{"/d/TC_20260102_030405/1700000000123_depth.png", "20260102_030405", 0},
  StampCase{"/d/20260102_030405/1700000000123_depth.png", "20260102_030405", 0},
  StampCase{"/d/misc/1700000000123_depth.png", "1700000000123", 0},
  StampCase{"/d/misc/1700000000123_depth_image.png", "1700000000123", 0},
  StampCase{"/d/misc/1700000000123.png", "1700000000123", 0},
  StampCase{"/d/misc/spot_depth_abc.png", "abc", 0},
  StampCase{"/d/TC_2026010_030405/depth.png", kService, 1},
  StampCase{"/d/misc/depth.png", kService, 1},
  StampCase{"", kService, 0}));

TEST(CaseTimestampLog, NamesTheParentDirectoryAndTheServiceStamp)
{
  LogCapture logs;
  tarvic_ns::caseTimestampFromDepthPath("/d/misc/depth.png", kService, logger());
  EXPECT_EQ(logs.count("Cannot extract case timestamp from depth_path parent directory 'misc'; using service "
    "timestamp " + std::string(kService), kWarn), 1);
}

// An empty color_path leaves the colour image to be looked up. The case name "spot" is what
// appears in the expected "autosave_spot_" and "viz_spot_" names.
TarvicNode::DirtYoloRequestParams depthRequest(const std::string & depth_path, const std::string & color_path = "")
{
  TarvicNode::DirtYoloRequestParams params;
  params.depth_path = depth_path;
  params.color_path = color_path;
  params.case_name = "spot";
  return params;
}

// Runs the same request twice, first without and then with a colour file that shares the depth
// file's stamp. A missing partner is not an error; it leaves color_path empty.
TEST(DirtYoloCaseDerivation, DepthFileWithItsColourPartner)
{
  TempDir dir;
  const fs::path misc = dir.path() / "misc";
  touch(misc / "1700000000123_depth.png");
  // Not const, because deriveDirtYoloCase writes the resolved visualisation directory back into
  // the request.
  auto params = depthRequest((misc / "1700000000123_depth.png").string());
  DirtYoloCase dirt_case = tarvic_ns::deriveDirtYoloCase(params, "", kService, dir.path() / "root", logger());
  EXPECT_EQ(dirt_case.case_stamp, "1700000000123");
  EXPECT_EQ(dirt_case.service_stamp, kService);
  EXPECT_EQ(dirt_case.depth_dir, misc);
  EXPECT_EQ(dirt_case.autosave_dir, misc);
  EXPECT_EQ(dirt_case.autosave_file, misc / "autosave_spot_1700000000123.json");
  EXPECT_TRUE(dirt_case.color_path.empty());
  EXPECT_EQ(dirt_case.viz_dir, misc / "viz_spot_1700000000123");
  EXPECT_EQ(params.viz_save_path, dirt_case.viz_dir.string());

  touch(misc / "1700000000123_color.png");
  // Built afresh because the first call filled viz_save_path, and a path already set there is
  // treated as a base directory to append to.
  params = depthRequest((misc / "1700000000123_depth.png").string());
  dirt_case = tarvic_ns::deriveDirtYoloCase(params, "", kService, dir.path() / "root", logger());
  EXPECT_EQ(dirt_case.color_path, misc / "1700000000123_color.png");
  // The colour image that was found is reported in the case only; the request keeps what the
  // caller sent.
  EXPECT_TRUE(params.color_path.empty());
}

// Adds files from the weakest match to the strongest, so each new file has to outrank those
// already present. The order of the steps is therefore part of the test.
TEST(DirtYoloCaseDerivation, SpotDepthFileFindsItsColourImage)
{
  TempDir dir;
  const fs::path case_dir = dir.path() / "TC_20260102_030405";
  const fs::path depth = case_dir / "spot_depth.png";
  touch(depth);
  // Makes a new request for each lookup, so nothing written back by one derivation reaches the
  // next.
  const auto color_of = [&]() {
      auto params = depthRequest(depth.string());
      return tarvic_ns::deriveDirtYoloCase(params, "", kService, dir.path(), logger()).color_path;
    };
  touch(case_dir / "123_color.png");
  EXPECT_EQ(color_of(), case_dir / "123_color.png");
  // A lone "_color.png" file with an unrelated prefix is accepted, but two of them are ambiguous
  // and neither is chosen.
  touch(case_dir / "456_color.png");
  EXPECT_TRUE(color_of().empty());
  touch(case_dir / "spot_color_20260102_030405.png");
  EXPECT_EQ(color_of(), case_dir / "spot_color_20260102_030405.png");
  touch(case_dir / "20260102_030405_color.png");
  EXPECT_EQ(color_of(), case_dir / "20260102_030405_color.png");
  // "spot" (the stem without "_depth") comes before the case stamp.
  touch(case_dir / "spot_color.png");
  EXPECT_EQ(color_of(), case_dir / "spot_color.png");
}

TEST(DirtYoloCaseDerivation, GivenColourPathIsTakenUnchecked)
{
  TempDir dir;
  auto params = depthRequest((dir.path() / "1700000000123_depth.png").string(), "/nowhere/c.png");
  EXPECT_EQ(tarvic_ns::deriveDirtYoloCase(params, "", kService, dir.path(), logger()).color_path, "/nowhere/c.png");
}

// With no depth path, the stamp comes from the service call and the image is assigned a path in
// the autosave root, which autosaving later writes to.
TEST(DirtYoloCaseDerivation, InlineImageOnlyLivesInTheAutosaveRoot)
{
  TempDir dir;
  const fs::path root = dir.path() / "root";
  auto params = depthRequest("");
  params.depth_image = tarvic_test::makeFlatDepthImage(4, 4, 500);
  // The space and the slash both become underscores, so a case name cannot add a directory level
  // to the output paths.
  params.case_name = "a b/c";
  params.viz_save_path = "";
  const DirtYoloCase dirt_case = tarvic_ns::deriveDirtYoloCase(params, "", kService, root, logger());
  EXPECT_EQ(dirt_case.case_stamp, kService);
  // The "spot_depth_" prefix is fixed here: it stays although the case name is "a b/c".
  EXPECT_EQ(params.depth_path, (root / ("spot_depth_" + std::string(kService) + ".png")).string());
  EXPECT_EQ(dirt_case.depth_dir, root);
  EXPECT_EQ(dirt_case.autosave_file, root / ("autosave_a_b_c_" + std::string(kService) + ".json"));
  EXPECT_EQ(dirt_case.viz_dir, root / ("viz_a_b_c_" + std::string(kService)));
  EXPECT_TRUE(dirt_case.color_path.empty());
}

// None of these directories is created by the test; the expected paths follow from the request's
// text alone.
TEST(DirtYoloCaseDerivation, VizSavePathGetsTheCaseDirectoryAppended)
{
  auto params = depthRequest("/d/misc/1700000000123_depth.png");
  params.case_name = "a b";
  params.viz_save_path = "/tmp/v";
  const DirtYoloCase dirt_case = tarvic_ns::deriveDirtYoloCase(params, "", kService, "/root", logger());
  EXPECT_EQ(dirt_case.viz_dir, fs::path("/tmp/v/viz_a_b_1700000000123"));
  EXPECT_EQ(params.viz_save_path, "/tmp/v/viz_a_b_1700000000123");
}

// Covers three kinds of depth_path: a directory with frames, a directory without any and a plain
// file. Pinning comes before derivation and hands over its stamp, so both work on the same frame.
TEST(DirtYoloFramePinning, DirectoryOfFramesGivesItsNewestPair)
{
  TempDir dir;
  const fs::path frames = dir.path() / "frames";
  for (const char * name : {"1700000000100_depth.png", "1700000000100_color.png", "1700000000200_depth.png",
      "1700000000200_color.png"})
  {
    touch(frames / name);
  }
  auto params = depthRequest(frames.string());
  std::string stamp;
  ASSERT_TRUE(tarvic_ns::pinDirtYoloFrame(params, stamp));
  EXPECT_EQ(stamp, "1700000000200");
  EXPECT_EQ(params.depth_path, (frames / "1700000000200_depth.png").string());
  EXPECT_EQ(params.color_path, (frames / "1700000000200_color.png").string());
  const DirtYoloCase dirt_case = tarvic_ns::deriveDirtYoloCase(params, stamp, kService, dir.path(), logger());
  EXPECT_EQ(dirt_case.case_stamp, "1700000000200");
  EXPECT_EQ(dirt_case.autosave_file, frames / "autosave_spot_1700000000200.json");

  auto empty = depthRequest((dir.path() / "empty_dir").string());
  fs::create_directories(dir.path() / "empty_dir");
  // Failure leaves depth_path as the caller gave it.
  EXPECT_FALSE(tarvic_ns::pinDirtYoloFrame(empty, stamp));
  EXPECT_EQ(empty.depth_path, (dir.path() / "empty_dir").string());

  auto plain_file = depthRequest((frames / "1700000000100_depth.png").string());
  ASSERT_TRUE(tarvic_ns::pinDirtYoloFrame(plain_file, stamp));
  // The first call put 1700000000200 in stamp and the test never clears it, so the empty value
  // comes from pinning.
  EXPECT_TRUE(stamp.empty());
  EXPECT_EQ(plain_file.depth_path, (frames / "1700000000100_depth.png").string());
}

TEST(DirtYoloFramePinning, InlineImageWithAColourDirectoryTakesItsNewestColourFrame)
{
  TempDir dir;
  const fs::path colors = dir.path() / "colors";
  touch(colors / "1700000000100_color.png");
  touch(colors / "1700000000300_color.png");
  touch(colors / "1700000000200_color.png");
  // Has too few digits to be a frame. It is written last and sorts after the others as text, so
  // choosing by write time or by plain name order would wrongly pick it.
  touch(colors / "99_color.png");
  auto params = depthRequest("", colors.string());
  params.depth_image = tarvic_test::makeFlatDepthImage(4, 4, 500);
  std::string stamp;
  ASSERT_TRUE(tarvic_ns::pinDirtYoloFrame(params, stamp));
  EXPECT_TRUE(stamp.empty());
  const DirtYoloCase dirt_case = tarvic_ns::deriveDirtYoloCase(params, stamp, kService, dir.path(), logger());
  EXPECT_EQ(dirt_case.color_path, colors / "1700000000300_color.png");

  // Unlike a depth directory, a colour directory without frames does not make pinning fail: the
  // case goes on without a colour image, and pinning and derivation together warn once.
  LogCapture logs;
  const fs::path no_frames = dir.path() / "no_frames";
  fs::create_directories(no_frames);
  auto without = depthRequest("", no_frames.string());
  without.depth_image = params.depth_image;
  ASSERT_TRUE(tarvic_ns::pinDirtYoloFrame(without, stamp));
  EXPECT_TRUE(tarvic_ns::deriveDirtYoloCase(without, stamp, kService, dir.path(), logger()).color_path.empty());
  EXPECT_EQ(logs.count("no <13 digits>_color.png frame in color_path directory '" + no_frames.string() + "'", kWarn),
    1);
}

// Filled by hand so that the autosave tests do not depend on the derivation. The colour file is
// only named, never created.
DirtYoloCase sampleCase(const fs::path & dir)
{
  DirtYoloCase dirt_case;
  dirt_case.case_stamp = "1700000000123";
  dirt_case.service_stamp = kService;
  dirt_case.depth_dir = dir;
  dirt_case.autosave_dir = dir;
  dirt_case.autosave_file = dir / "autosave_spot_1700000000123.json";
  dirt_case.color_path = dir / "c.png";
  return dirt_case;
}

// The input section is the request without its bulky base64 image, and its depth_path "/d" is
// replaced by the resolved file "/d/1700000000123_depth.png".
TEST(DirtYoloAutosave, RecordHoldsTheCaseTheRequestAndTheReply)
{
  auto params = depthRequest("/d/1700000000123_depth.png");
  params.request_json = {{"uuid", "u"}, {"depth_path", "/d"}, {"depth_image_base64", "xx"}};
  const json reply = {{"success", true}};
  const json record = tarvic_ns::makeAutosaveRecord(params, sampleCase("/d"), reply);
  EXPECT_EQ(record, json({{"color_path", "/d/c.png"}, {"file_name", "autosave_spot_1700000000123.json"},
    {"input", {{"uuid", "u"}, {"depth_path", "/d/1700000000123_depth.png"}}}, {"output", reply}, {"png_dir", "/d"},
    {"saved_path", "/d/autosave_spot_1700000000123.json"}, {"service", "/tarvic_dirt_yolo"},
    {"service_timestamp", kService}, {"timestamp", "1700000000123"}}));
}

TEST(DirtYoloAutosave, PublishesWhatItSavesAndWritesTheInlineImageOnce)
{
  TempDir dir;
  auto node = std::make_shared<rclcpp::Node>("autosave_test");
  auto publisher = node->create_publisher<std_msgs::msg::String>("/tarvic/autosave", rclcpp::QoS(10));
  std::vector<std::string> received;
  // The callback runs inside spin_some on this thread, so the vector needs no lock. The vector is
  // declared first and so outlives the subscription that refers to it.
  auto subscription = node->create_subscription<std_msgs::msg::String>("/tarvic/autosave", rclcpp::QoS(10),
    [&received](const std_msgs::msg::String::ConstSharedPtr msg) { received.push_back(msg->data); });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);

  auto params = depthRequest((dir.path() / "root" / "spot_depth_1.png").string());
  params.depth_image = tarvic_test::makeFlatDepthImage(5, 4, 640);
  params.request_json = {{"uuid", "u"}, {"depth_image_base64", "xx"}};
  const DirtYoloCase dirt_case = sampleCase(dir.path() / "root");
  tarvic_ns::autosaveDirtYoloCase(params, dirt_case, json({{"success", true}}), publisher, logger());
  // Delivery may take more than one spin. The loop ends at the first message, or after 100 rounds
  // so that a lost message fails the test instead of hanging it.
  for (int i = 0; i < 100 && received.empty(); ++i) {
    executor.spin_some();
  }
  ASSERT_EQ(received.size(), 1U);
  const json saved = json::parse(tarvic_test::readTextFile(dirt_case.autosave_file.string()));
  EXPECT_EQ(json::parse(received[0]), saved);
  EXPECT_EQ(saved.at("input").at("depth_path"), params.depth_path);
  // IMREAD_UNCHANGED keeps the 16-bit depth values; the default flag would convert them to 8-bit
  // colour. The type is asserted before at<uint16_t>, which is only valid for a matching element
  // type.
  const cv::Mat written = cv::imread(params.depth_path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(written.type(), CV_16UC1);
  EXPECT_EQ(written.at<uint16_t>(1, 1), 640);

  // A file already there is never replaced; without a publisher the record is still saved.
  params.depth_image = tarvic_test::makeFlatDepthImage(5, 4, 900);
  // Removed so that the record read below can only come from the second call. The image stays, and
  // its pixel must still be 640, not 900.
  fs::remove(dirt_case.autosave_file);
  tarvic_ns::autosaveDirtYoloCase(params, dirt_case, json({{"success", false}}), nullptr, logger());
  EXPECT_EQ(cv::imread(params.depth_path, cv::IMREAD_UNCHANGED).at<uint16_t>(1, 1), 640);
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(dirt_case.autosave_file.string())).at("output").at("success"),
    false);
}

TEST(DirtYoloAutosave, RecordIsTheIndentedDocumentAndOneThatCannotBeWrittenIsAWarning)
{
  TempDir dir;
  auto params = depthRequest((dir.path() / "1700000000123_depth.png").string());
  // The text ends in the first byte of an unfinished UTF-8 sequence. A strict dump would throw on
  // it; the replace handler writes a substitute character, so the record is still saved.
  params.request_json = {{"uuid", "u"}, {"note", "caf\xC3"}};
  const DirtYoloCase dirt_case = sampleCase(dir.path());
  const json reply = {{"success", true}};
  tarvic_ns::autosaveDirtYoloCase(params, dirt_case, reply, nullptr, logger());
  EXPECT_EQ(tarvic_test::readTextFile(dirt_case.autosave_file.string()),
    tarvic_ns::makeAutosaveRecord(params, dirt_case, reply).dump(2, ' ', false, json::error_handler_t::replace) +
    "\n");

  // The record is a side product of the call: losing it is a warning naming it, not an error.
  fs::remove(dirt_case.autosave_file);
  // A directory in the record's place makes the write fail whatever permissions the test runs
  // with.
  fs::create_directory(dirt_case.autosave_file);
  LogCapture logs;
  tarvic_ns::autosaveDirtYoloCase(params, dirt_case, reply, nullptr, logger());
  EXPECT_EQ(logs.count("AutoSave case write failed: cannot replace " + dirt_case.autosave_file.string() + ": ", kWarn),
    1);
  // The empty text matches any message, so this rules out every error, not just one about
  // autosaving.
  EXPECT_EQ(logs.count("", RCUTILS_LOG_SEVERITY_ERROR), 0);
  EXPECT_TRUE(fs::is_directory(dirt_case.autosave_file));
}

TEST(DirtYoloAutosave, UncreatableImageDirectorySkipsTheRecord)
{
  TempDir dir;
  // A regular file where a parent directory is needed, so creating "blocker/sub" has to fail.
  touch(dir.path() / "blocker");
  auto params = depthRequest((dir.path() / "blocker" / "sub" / "spot_depth_1.png").string());
  params.depth_image = tarvic_test::makeFlatDepthImage(2, 2, 500);
  params.request_json = json::object();
  LogCapture logs;
  // The record's own directory exists and is usable, so its absence shows that the failed image
  // step stopped the save before the record was written.
  tarvic_ns::autosaveDirtYoloCase(params, sampleCase(dir.path()), json::object(), nullptr, logger());
  EXPECT_EQ(logs.count("AutoSave case write failed: failed to create depth image output directory '" +
    (dir.path() / "blocker" / "sub").string() + "': ", kWarn), 1);
  EXPECT_FALSE(fs::exists(sampleCase(dir.path()).autosave_file));
}

}  // namespace

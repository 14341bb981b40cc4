// "/spot_project_image_points": the handler called directly, and the sample camera frame through
// tools/tarvic_call.
#include <gtest/gtest.h>

#include <rcutils/logging.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "sample_map.hpp"
#include "support/file_snapshot.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/yolo_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

using nlohmann::json;
using sensor_msgs::msg::CameraInfo;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;

constexpr int kError = RCUTILS_LOG_SEVERITY_ERROR;
// Given to the node as a parameter and expected back in replies and in the not-ready message.
constexpr const char * kTopic = "/test_points/camera_info";

// Set up through static initialization, before the tests start; gtest deletes the environment at
// the end.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Focal length 100 and centre (32, 24) in a 64 x 48 image put pixel (32, 24) on the optical axis,
// where the projected x and y are zero. Binning and region of interest get distinct values so the
// reply can be checked for them; fields left unset, such as binning_y and roi.height, stay 0.
CameraInfo cameraInfo(const std::string & distortion_model, const std::vector<double> & d)
{
  CameraInfo info;
  info.header.frame_id = "camera_depth_optical_frame";
  info.width = 64;
  info.height = 48;
  info.distortion_model = distortion_model;
  info.d = d;
  info.k = {100.0, 0.0, 32.0, 0.0, 100.0, 24.0, 0.0, 0.0, 1.0};
  info.r = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  // Row-major 3 x 4, so the focal lengths sit at indexes 0 and 5, not at 0 and 4 as in `k`.
  info.p = {100.0, 0.0, 32.0, 0.0, 0.0, 100.0, 24.0, 0.0, 0.0, 0.0, 1.0, 0.0};
  info.binning_x = 2;
  info.roi.x_offset = 3;
  info.roi.width = 40;
  info.roi.do_rectify = true;
  return info;
}

/// A node on its own CameraInfo topic with a depth window of 30..3000 mm, and a 64 x 48 depth
/// frame at 1000 mm with a few pixels outside the window.
json pixels(std::size_t count)
{
  // Walks the 64 x 48 image row by row: i = 65 gives (1, 1). After 3072 pixels it starts again at
  // (0, 0), so large counts repeat pixels but stay inside the image.
  json points = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    points.push_back({static_cast<int>(i % 64), static_cast<int>(i / 64 % 48)});
  }
  return points;
}

// Calls the node's handlers directly, without publishing or spinning. The node starts without a
// camera, so a test that expects a projection calls giveCamera() first; the frame on disk is ready
// after SetUp().
class ProjectImagePoints : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Just the upper limit is overridden. The lower limit of 30 mm is the node's own default,
    // which the reply test relies on.
    node_ = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("camera_info_topic", kTopic), rclcpp::Parameter("valid_depth_max_mm", 3000)}));
    cv::Mat depth = tarvic_test::makeFlatDepthImage(64, 48, 1000);
    // cv::Mat::at takes the row first, so at(0, 3) is the pixel u = 3, v = 0 that a request writes
    // as [3, 0].
    depth.at<uint16_t>(0, 0) = 0;       // no measurement
    depth.at<uint16_t>(0, 1) = 29;      // below the window
    depth.at<uint16_t>(0, 2) = 3001;    // above it
    depth.at<uint16_t>(0, 3) = 3000;    // its last depth
    depth_path_ = dir_.file("1765958400000_depth.png");
    tarvic_test::writePng(depth_path_, depth);
  }

  void giveCamera(const std::string & distortion_model = "plumb_bob", const std::vector<double> & d = {0.1, 0.0, 0.0, 0.0, 0.0})
  {
    // The handler runs in this thread, so the camera is accepted or refused by the time this
    // returns.
    node_->handleCameraInfo(std::make_shared<const CameraInfo>(cameraInfo(distortion_model, d)));
  }

  // Returns the raw reply text, which tests need for key order and for byte-level checks that
  // parsing would hide.
  std::string callText(const std::string & request) const
  {
    auto req = std::make_shared<TarvicNode::StringJson::Request>();
    req->data = request;
    auto response = std::make_shared<TarvicNode::StringJson::Response>();
    node_->handleProjectImagePoints(std::make_shared<rmw_request_id_t>(), req, response);
    return response->data;
  }

  // Parsing throws on a reply that is not valid JSON, which fails the test.
  json call(const json & request) const { return json::parse(callText(request.dump())); }

  /// A request for pixel (32, 24) (1 m straight ahead), a pixel of every depth-window case and one
  /// outside the image; camera-to-base a shift.
  json request() const
  {
    // The points mix both accepted forms, [u, v] and {"u", "v"}. The quaternion is written w
    // first, so {1, 0, 0, 0} is no rotation and camera-to-base is purely a shift by (0.1, 0.2,
    // 0.3).
    return {{"depth_path", depth_path_},
      {"points", json::array({{32, 24}, {{"u", 0}, {"v", 0}}, {1, 0}, {2, 0}, {3, 0}, {64, 0}})},
      {"transform_c_to_b", tarvic_test::makeTransformJson({0.1, 0.2, 0.3}, {1.0, 0.0, 0.0, 0.0})}};
  }

  static void expectErrorReply(const std::string & text, const std::string & message_part)
  {
    const json reply = json::parse(text);
    // Exactly success, error_code and message; an error reply carries no partial results.
    EXPECT_EQ(reply.size(), 3U) << text;
    // The fallback is true, so a reply without the key fails the check instead of passing by
    // accident.
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_EQ(reply.value("error_code", ""), "PROJECT_IMAGE_POINTS_ERROR");
    EXPECT_NE(reply.value("message", "").find(message_part), std::string::npos) << text;
  }

  tarvic_test::TempDir dir_;
  std::shared_ptr<TarvicNode> node_;
  std::string depth_path_;
};

TEST_F(ProjectImagePoints, WithoutCameraInfoEveryCallIsNotReady)
{
  const std::string not_ready = std::string("depth camera_intrinsics is not ready; waiting for CameraInfo on ") + kTopic;
  // Text that is not JSON gets the same answer as a good request, which shows that readiness is
  // checked before the request is parsed.
  for (const std::string & text : {std::string("not json at all"), request().dump()}) {
    LogCapture logs;
    const std::string reply = callText(text);
    expectErrorReply(reply, not_ready);
    // expectErrorReply() looks for a part of the message; here the whole text must match.
    EXPECT_EQ(json::parse(reply).at("message"), not_ready);
    EXPECT_EQ(logs.count("[PROJECT_IMAGE_POINTS_ERROR] " + not_ready, kError), 1);
  }
}

TEST_F(ProjectImagePoints, BadRequestsFailWithTheParserOrLibraryText)
{
  // Without a camera each case would stop at the not-ready error and never reach its own failure.
  giveCamera();
  const json c_to_b = request().at("transform_c_to_b");
  struct Case
  {
    const char * name;
    std::string text;
    const char * message_part;
  };
  // The cases also fix the order of the checks. Starting from an empty object, each of the next
  // ones adds a key and the error moves on to the following missing key: depth_path, points,
  // transform_c_to_b. Reordering the lookups in the handler changes which message a client sees.
  const std::vector<Case> cases = {
    {"not_json", "{\"depth_path\": ", "parse error"},
    {"comment", "{\"depth_path\": \"a\" /* no */}", "parse error"},
    {"not_an_object", "[1, 2]", "cannot use at() with array"},
    {"depth_path_before_points", "{}", "'depth_path' not found"},
    {"points_before_transform", json{{"depth_path", depth_path_}}.dump(), "'points' not found"},
    {"transform_missing", json{{"depth_path", depth_path_}, {"points", json::array()}}.dump(), "'transform_c_to_b' not found"},
    // A number where the path belongs fails on its type, before any image or point is looked at.
    {"numeric_depth_path", json{{"depth_path", 5}, {"points", "bad"}, {"transform_c_to_b", "bad"}}.dump(),
     "type must be string, but is number"},
    {"unreadable_depth", json{{"depth_path", dir_.file("missing.png")}, {"points", json::array()}, {"transform_c_to_b", c_to_b}}.dump(),
     "深度图读取失败"},
    {"bad_camera_to_base", json{{"depth_path", depth_path_}, {"points", json::array()}, {"transform_c_to_b", "x"}}.dump(),
     "transform"},
    {"base_to_map_string", [&] {json r = request(); r["transform_b_to_m"] = "identity"; return r.dump();}(), "transform"},
    {"bad_points", [&] {json r = request(); r["points"] = json::array({{1}}); return r.dump();}(), "points"},
    // Counted before the depth image is read.
    {"points_past_the_budget", json{{"depth_path", dir_.file("missing.png")}, {"points", pixels(100001)},
      {"transform_c_to_b", c_to_b}}.dump(), "points holds 100001, more than kMaxProjectImagePoints (100000)"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    expectErrorReply(callText(c.text), c.message_part);
    // One failed call logs one error line, neither silent nor repeated.
    EXPECT_EQ(logs.count("[PROJECT_IMAGE_POINTS_ERROR] ", kError), 1);
  }
}

TEST_F(ProjectImagePoints, PointsUpToTheBudgetAreProjected)
{
  giveCamera();
  json req = request();
  // The budget is inclusive: 100000 passes here, while 100001 is refused in the test above.
  req["points"] = pixels(100000);
  const json reply = call(req);
  // The text is cut because a reply with 100000 points would flood the test output.
  ASSERT_EQ(reply.at("success"), true) << reply.dump().substr(0, 300);
  // Each requested point gets an entry, null or not, so indexes in the reply line up with those in
  // the request.
  EXPECT_EQ(reply.at("points_arm_base").size(), 100000U);
}

TEST_F(ProjectImagePoints, ProjectsWithTheNodesCameraAndDepthWindow)
{
  giveCamera();
  LogCapture logs;
  const std::string text = callText(request().dump());
  EXPECT_TRUE(logs.lines().empty()) << "a successful call logs nothing";
  const json reply = json::parse(text);
  EXPECT_EQ(reply.at("success"), true);
  EXPECT_EQ(reply.at("message"), "ok");
  EXPECT_EQ(reply.at("camera_info_topic"), kTopic);
  // The incoming message says "camera_depth_optical_frame", yet the reply names this frame: the
  // header's frame_id is not passed through.
  EXPECT_EQ(reply.at("camera_info_frame_id"), "arm_camera_tool_link");
  EXPECT_EQ(reply.at("projection_camera_frame"), "arm_camera_tool_link");
  EXPECT_EQ(reply.at("depth_valid_range_mm"), (json{{"min", 30}, {"max", 3000}}));
  EXPECT_FALSE(reply.contains("points_map"));

  // Pixel (32, 24) at 1 m is (0, 0, 1) in the camera, shifted into the base; then every
  // depth-window case and a pixel outside the image.
  const json & base = reply.at("points_arm_base");
  ASSERT_EQ(base.size(), 6U);
  EXPECT_NEAR(base[0][0].get<double>(), 0.1, 1e-6);
  EXPECT_NEAR(base[0][1].get<double>(), 0.2, 1e-6);
  // Depth 1000 mm becomes 1.0 m along the axis, plus the shift of 0.3.
  EXPECT_NEAR(base[0][2].get<double>(), 1.3, 1e-6);
  EXPECT_TRUE(base[1].is_null()) << "depth 0";
  EXPECT_TRUE(base[2].is_null()) << "below the window";
  EXPECT_TRUE(base[3].is_null()) << "above the window";
  // The pixel at 3000 mm gives 3.0 + 0.3 = 3.3. The limit itself counts as valid, while 3001 does
  // not.
  EXPECT_NEAR(base[4][2].get<double>(), 3.3, 1e-6) << "the window's maximum is valid";
  EXPECT_TRUE(base[5].is_null()) << "outside the image";

  // Keys in byte order, numbers of their kinds.
  const std::vector<std::string> key_order = {"\"camera_info_frame_id\"", "\"camera_info_topic\"",
    "\"camera_intrinsics\"", "\"binning_x\"", "\"binning_y\"", "\"cx\"", "\"cy\"", "\"d\"", "\"distortion_model\"",
    "\"fx\"", "\"fy\"", "\"height\"", "\"k\"", "\"p\"", "\"r\"", "\"roi\"", "\"do_rectify\"", "\"height\"",
    "\"width\"", "\"x_offset\"", "\"y_offset\"", "\"width\"", "\"depth_valid_range_mm\"", "\"max\"", "\"min\"",
    "\"message\"", "\"points_arm_base\"", "\"projection_camera_frame\"", "\"success\""};
  // Each search starts behind the previous hit, so a key that comes too early is not found. That
  // also separates the repeated names: the first "width" after "roi" belongs to the region, the
  // next to the camera. The surrounding quotes keep "d" from matching "do_rectify" or
  // "distortion_model".
  std::size_t at = 0;
  for (const std::string & key : key_order) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << text;
    at = found + key.size();
  }
  const json & intrinsics = reply.at("camera_intrinsics");
  // Whole values such as 100.0 must still be written as floating-point numbers, so a client sees
  // one kind whatever the calibration holds.
  for (const char * key : {"fx", "fy", "cx", "cy"}) {
    EXPECT_TRUE(intrinsics.at(key).is_number_float()) << key;
  }
  for (const char * key : {"d", "k", "r", "p"}) {
    for (const json & value : intrinsics.at(key)) {
      EXPECT_TRUE(value.is_number_float()) << key;
    }
  }
  EXPECT_EQ(intrinsics.at("k").size(), 9U);
  EXPECT_EQ(intrinsics.at("p").size(), 12U);
  EXPECT_EQ(intrinsics.at("d"), json::array({0.1, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(intrinsics.at("fx"), 100.0);
  EXPECT_EQ(intrinsics.at("cy"), 24.0);
  EXPECT_EQ(intrinsics.at("width"), 64);
  EXPECT_EQ(intrinsics.at("binning_x"), 2);
  EXPECT_EQ(intrinsics.at("distortion_model"), "plumb_bob");
  // Fields the message left at zero are written out and not dropped.
  EXPECT_EQ(intrinsics.at("roi"),
    (json{{"do_rectify", true}, {"height", 0}, {"width", 40}, {"x_offset", 3}, {"y_offset", 0}}));
  // The parser reads a non-negative integer literal as unsigned, so a value written as 2.0 would
  // fail here.
  for (const char * key : {"width", "height", "binning_x", "binning_y"}) {
    EXPECT_TRUE(intrinsics.at(key).is_number_unsigned()) << key;
  }
}

TEST_F(ProjectImagePoints, BaseToMapTransformAddsMapPointsOnlyWhenGiven)
{
  giveCamera();
  const json without = call(request());
  ASSERT_EQ(without.at("success"), true) << without.dump();

  json with_null = request();
  with_null["transform_b_to_m"] = nullptr;
  // An explicit null counts as no transform. Comparing whole replies also proves that no
  // points_map key appears.
  EXPECT_EQ(call(with_null), without);

  json with_map = request();
  // With w first, {0, 0, 0, 1} is a half turn about z, which flips the signs of x and y and leaves
  // z alone.
  with_map["transform_b_to_m"] = tarvic_test::makeTransformJson({1.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0});
  const json reply = call(with_map);
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  // Asking for map points must not change the base points.
  EXPECT_EQ(reply.at("points_arm_base"), without.at("points_arm_base"));
  const json & map = reply.at("points_map");
  ASSERT_EQ(map.size(), 6U);
  // Half a turn about z after the shift of 1 m along x.
  EXPECT_NEAR(map[0][0].get<double>(), 1.0 - 0.1, 1e-6);
  // The base point (0.1, 0.2, 1.3) turns to (-0.1, -0.2, 1.3) and then shifts to (0.9, -0.2, 1.3).
  EXPECT_NEAR(map[0][1].get<double>(), -0.2, 1e-6);
  EXPECT_NEAR(map[0][2].get<double>(), 1.3, 1e-6);
  // A point without a valid depth stays null in the map list too, keeping both lists aligned.
  EXPECT_TRUE(map[1].is_null());
  EXPECT_TRUE(map[5].is_null());
}

TEST_F(ProjectImagePoints, RequestKeysCannotReplaceTheCameraOrTheWindow)
{
  giveCamera();
  const json plain = call(request());
  json forged = request();
  forged["camera_intrinsics"] = {{"fx", 1.0}, {"fy", 1.0}, {"cx", 0.0}, {"cy", 0.0}};
  forged["camera_info"] = {{"k", json::array({1, 0, 0, 0, 1, 0, 0, 0, 1})}};
  // If this window were honoured, the pixels at 29 and 3001 mm would turn from null into points,
  // and the forged focal lengths would move those off the axis. An unchanged reply shows that all
  // three keys are ignored.
  forged["depth_valid_range_mm"] = {{"min", 0}, {"max", 60000}};
  EXPECT_EQ(call(forged), plain);
}

TEST_F(ProjectImagePoints, AModelWithoutCoefficientsGivesAnEmptyD)
{
  giveCamera("", {});
  const json reply = call(request());
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  // The coefficients come back as an empty array, not as null or a missing key.
  EXPECT_EQ(reply.at("camera_intrinsics").at("d"), json::array());
  EXPECT_EQ(reply.at("camera_intrinsics").at("distortion_model"), "");
}

TEST_F(ProjectImagePoints, InvalidUtf8NeverStopsAReplyAndTheNodeServesOn)
{
  giveCamera();
  // The parser's message quotes the raw bytes; the reply replaces them, and the node serves on.
  for (const std::string & bad : {std::string("{\"depth_path\": \"a\xff\xfe\", \"points\": [] x"),
      std::string("{\"depth_path\": \"/no/such/\xff.png\", \"points\": [], \"transform_c_to_b\": {}}")})
  {
    const std::string text = callText(bad);
    expectErrorReply(text, "parse error");
    // These three bytes are U+FFFD, the Unicode replacement character, in UTF-8. Parsing the reply
    // is itself a check, since the JSON parser refuses invalid UTF-8.
    EXPECT_NE(json::parse(text).at("message").get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << text;
    // A good request right after the bad one shows that the failure left nothing behind in the
    // node.
    EXPECT_EQ(call(request()).at("success"), true);
  }
}

TEST_F(ProjectImagePoints, ImplausibleIntrinsicsAreNotTakenAndTheNextPlausibleOneIs)
{
  // With fx = fy = 1e308 every pixel would land on the optical axis and answer as a success.
  CameraInfo absurd = cameraInfo("plumb_bob", {});
  // In the row-major 3 x 3 matrix, index 0 is fx and index 4 is fy.
  absurd.k[0] = absurd.k[4] = 1e308;
  node_->handleCameraInfo(std::make_shared<const CameraInfo>(absurd));
  // The refused message leaves the node as if no camera had arrived, so the usual not-ready error
  // comes back.
  expectErrorReply(callText(request().dump()), "depth camera_intrinsics is not ready");

  giveCamera();
  // Refusing one message must not block later ones: the next plausible camera is taken and used.
  const json reply = call(request());
  ASSERT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_EQ(reply.at("camera_intrinsics").at("fx"), 100.0);
  // Compared exactly, unlike the checks with a tolerance above. The pixel lies on the optical
  // axis, so x and y come from the shift alone.
  EXPECT_EQ(reply.at("points_arm_base").at(0), json::array({0.1, 0.2, 1.3}));
}

TEST_F(ProjectImagePoints, ADistortionModelNameThatIsNotUtf8DoesNotFailEveryCall)
{
  // The literal is split because a hex escape takes as many hex digits as follow, and the b of
  // "bob" is one.
  giveCamera("plumb\xff" "bob", {0.0, 0.0, 0.0, 0.0, 0.0});
  // Two calls, because the name is kept with the camera: a failure while writing it would hit each
  // later request, not just one.
  for (int i = 0; i < 2; ++i) {
    const json reply = call(request());
    ASSERT_EQ(reply.at("success"), true) << reply.dump();
    EXPECT_EQ(reply.at("camera_intrinsics").at("distortion_model"), "plumb\xEF\xBF\xBD" "bob");
  }
}

// ---------------------------------------------------------------------------------------------
// End to end: the sample camera frame through tools/tarvic_call
// ---------------------------------------------------------------------------------------------

std::string binaryPath(const std::string & name)
{
  const char * root = std::getenv("TARVIC_BINARY_DIR");
  return std::string(root ? root : "..") + "/" + name;
}

/// Runs a shell command; returns its exit status and standard output.
int runCommand(const std::string & command, std::string & output)
{
  // Cleared first, so a caller can reuse one string for several runs, as the end-to-end test does.
  output.clear();
  FILE * pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[4096];
  std::size_t n = 0;
  // Reads until end of file before closing; a child with much output would otherwise block on a
  // full pipe or be cut off.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1, the same value as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string & text)
{
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

/// A depth file the boundary refuses, made in the frame directory.
struct RefusedDepthFile
{
  // Used in the test's name and in the file name, so it has to be unique among the cases and use
  // letters, digits and underscores.
  const char * name;
  // Creates the file at the given path.
  std::function<void(const std::string &)> make;
  // A part of the error message the reply must contain.
  const char * reason;
};

class ProjectImagePointsRefusesDepthFile : public ProjectImagePoints,
  public ::testing::WithParamInterface<RefusedDepthFile> {};

TEST_P(ProjectImagePointsRefusesDepthFile, WithAnErrorAndTouchesNothing)
{
  giveCamera();
  const std::string path = dir_.file(std::string("1765958400001_") + GetParam().name + ".png");
  GetParam().make(path);
  // An unrelated neighbour in the same directory; the snapshot would show if the call changed or
  // removed it.
  tarvic_test::writeTextFile(dir_.file("victim.txt"), "keep me");
  // Taken after the last file is made and before the call, so any difference comes from the
  // handler.
  const tarvic_test::FileSnapshot before = tarvic_test::snapshotFiles(dir_.path());
  // The rest of the request is valid, which leaves the depth file as the cause of the error.
  json request_json = request();
  request_json["depth_path"] = path;
  // A pipe is never opened for reading: with nobody writing to it the call would wait forever.
  expectErrorReply(call(request_json).dump(), GetParam().reason);
  EXPECT_EQ(tarvic_test::snapshotFiles(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProjectImagePointsRefusesDepthFile, ::testing::Values(
  RefusedDepthFile{"fifo", [](const std::string & p) {tarvic_test::makeFifo(p);},
    "_fifo.png is not a regular file"},
  RefusedDepthFile{"huge_header", [](const std::string & p) {
      // The header announces 20000 x 20000 while the data is that of a 2 x 2 image, so the file is
      // small and the refusal rests on the announced size.
      tarvic_test::writeBytes(p, tarvic_test::pngAnnouncing(tarvic_test::makeFlatDepthImage(2, 2, 1000), 20000, 20000));
    }, "20000x20000 pixels, larger than 4096x4096"},
  RefusedDepthFile{"pgm", [](const std::string & p) {
      // OpenCV picks the format from the extension, so the image is written as .pgm and then
      // renamed to .png. The content has to decide, not the name.
      ASSERT_TRUE(cv::imwrite(p + ".pgm", tarvic_test::makeFlatDepthImage(64, 48, 1000)));
      std::filesystem::rename(p + ".pgm", p);
    }, "not a PNG, JPEG, TIFF or BMP"},
  RefusedDepthFile{"twice_the_camera", [](const std::string & p) {
      // A good depth image well under the size limit, refused because its 128 x 96 pixels do not
      // fit the 64 x 48 camera.
      tarvic_test::writePng(p, tarvic_test::makeFlatDepthImage(128, 96, 1000));
    }, "深度图类型错误: depth image is 128x96 pixels, the camera model is 64x48"}),
  [](const auto & info) {return std::string(info.param.name);});

// Runs the tool as a separate process on a generated scene whose surface is known by formula, then
// checks each returned point against that formula.
TEST(ProjectImagePointsEndToEnd, SampleFramePixelsLandOnTheSampleBowl)
{
  tarvic_test::TempDir dir;
  // 500 points and one trajectory per body part keep the generated map small; this test uses the
  // camera frame.
  const tarvic_sample::SampleMap sample = tarvic_sample::writeSampleMap(dir.path() / "sample",
    [] {tarvic_sample::SampleMapOptions o; o.points_per_body_part = 500; o.trajs_per_body_part = 1; return o;}());
  const tarvic_sample::SampleCameraFrame & frame = sample.camera_frame;
  const std::string request_file = dir.file("request.json");
  ASSERT_TRUE(std::filesystem::is_regular_file(frame.project_image_points_request));
  const json request = json::parse(tarvic_test::readTextFile(frame.project_image_points_request.string()));
  const json & pixels = request.at("points");
  ASSERT_GE(pixels.size(), 4U);

  const std::string call = binaryPath("tools/tarvic_call");
  std::string out;
  // Shared by both runs below, which differ in whether --camera-info comes before it. Standard
  // error is discarded so that log lines cannot mix with the JSON on standard output.
  const std::string args = " /spot_project_image_points @" + shellQuoted(frame.project_image_points_request.string()) +
    " --ros-args -p camera_info_topic:=/e2e/camera_info 2>/dev/null";
  ASSERT_EQ(runCommand(shellQuoted(call) + " --camera-info " + shellQuoted(frame.camera_info.string()) + args, out), 0)
    << out;
  const json reply = json::parse(out);
  EXPECT_EQ(reply.at("camera_info_topic"), "/e2e/camera_info");
  const json & base = reply.at("points_arm_base");
  const json & map = reply.at("points_map");
  ASSERT_EQ(base.size(), pixels.size());
  ASSERT_EQ(map.size(), pixels.size());
  const Eigen::Isometry3d base_to_map = tarvic_sample::sampleBaseToMap();
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    SCOPED_TRACE(pixels[i].dump());
    ASSERT_TRUE(map[i].is_array()) << "every chosen pixel sees the bowl";
    const Eigen::Vector3d in_map(map[i][0].get<double>(), map[i][1].get<double>(), map[i][2].get<double>());
    const Eigen::Vector3d in_base(base[i][0].get<double>(), base[i][1].get<double>(), base[i][2].get<double>());
    // The point must lie on the bowl within 2 mm. This alone would accept a point that slid along
    // the surface; the comparison with the pixel's own point below rules that out.
    EXPECT_NEAR(in_map.z(), tarvic_sample::sampleBowlSurfaceZ(in_map.x(), in_map.y()), 0.002);
    // Much tighter than the surface check, because both lists hold the same measured point and
    // differ by a known transform.
    EXPECT_LT((base_to_map * in_base - in_map).norm(), 1e-5) << "the base point is the same point";
    const auto seen = tarvic_sample::sampleBowlPointAtPixel(pixels[i][0].get<double>(), pixels[i][1].get<double>());
    ASSERT_TRUE(seen.has_value());
    EXPECT_LT((*seen - in_map).norm(), 0.002);
  }

  // Without a camera the node is not ready: an error reply, exit 1.
  EXPECT_EQ(runCommand(shellQuoted(call) + args, out), 1) << out;
  EXPECT_NE(out.find("depth camera_intrinsics is not ready; waiting for CameraInfo on /e2e/camera_info"), std::string::npos)
    << out;
}

}  // namespace

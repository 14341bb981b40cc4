/*
 * Checks that image points with a measured depth land at the right place in the arm base and map
 * frames, and that bad inputs are refused with a fixed text. A context is built first from a depth
 * image or its path, a camera model, two transforms and a depth window in millimetres; the
 * projection calls then take points against that context. Expected positions come from geometry
 * worked out by hand. The last tests cover the camera model itself: its conversion from a ROS
 * message and the plausibility check, which returns a reason instead of throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <orvane_base_utils/camera_model.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <orvane_base_utils/projection.hpp>

#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

using nlohmann::json;
using orvane_base_utils::CameraModel;
using orvane_base_utils::Point3f;
using orvane_base_utils::ProjectionContext;
using orvane_base_utils::createProjectionContext;
using orvane_base_utils::projectImagePointSetsToMap;
using orvane_base_utils::projectImagePointsJsonToArmBase;
using orvane_base_utils::projectImagePointsJsonToMap;

const rclcpp::Logger kLogger = rclcpp::get_logger("test_projection");
// Both cosine and sine of 45 degrees. A quaternion holds half the angle, so a turn of 90 degrees
// about z is w = z = this value.
const double kHalfSqrt2 = std::sqrt(0.5);

// The principal point is the image centre, so a pixel 100 columns to its right at 1 m depth lies
// 100 * 1 / 500 = 0.2 m to the side. Some tests pair this camera with much smaller depth images,
// so its stated size need not match them.
CameraModel testCamera()
{
  CameraModel camera;
  camera.width = 640;
  camera.height = 480;
  camera.fx = 500.0;
  camera.fy = 500.0;
  camera.cx = 320.0;
  camera.cy = 240.0;
  camera.frame_id = "arm_camera_tool_link";
  return camera;
}

// Camera to base: 90 degrees about z ((x, y, z) -> (-y, x, z)), then (0.1, 0.2, 0.3).
json cameraToBase()
{
  return tarvic_test::makeTransformJson({0.1, 0.2, 0.3}, {kHalfSqrt2, 0.0, 0.0, kHalfSqrt2});
}

// Base to map: 180 degrees about x ((x, y, z) -> (x, -y, -z)), then (1, 0, 0).
json baseToMap()
{
  return tarvic_test::makeTransformJson({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0});
}

// The assertions stop an index into null or a short array, but they leave only this helper: the
// calling test runs on after a failure.
void expectPoint(const json & value, double x, double y, double z, double tol = 1e-9)
{
  ASSERT_TRUE(value.is_array()) << value.dump();
  ASSERT_EQ(value.size(), 3U);
  EXPECT_NEAR(value[0].get<double>(), x, tol);
  EXPECT_NEAR(value[1].get<double>(), y, tol);
  EXPECT_NEAR(value[2].get<double>(), z, tol);
}

TEST(Projection, FlatPlaneLandsWhereGeometrySays)
{
  const cv::Mat depth = tarvic_test::makeFlatDepthImage(640, 480, 1000);
  const ProjectionContext ctx = createProjectionContext(depth, testCamera(), cameraToBase(),
    baseToMap(), 200, 3000, kLogger);
  // Both point forms may stand in one array: a pair, or an object with "u" and "v".
  const json points = json::parse(R"([[320, 240], [420, 240], {"u": 320, "v": 340}])");
  const json base = projectImagePointsJsonToArmBase(ctx, points);
  ASSERT_EQ(base.size(), 3U);
  // Camera (0, 0, 1), (0.2, 0, 1), (0, 0.2, 1).
  expectPoint(base[0], 0.1, 0.2, 1.3);
  // Camera (0.2, 0, 1) turns into (0, 0.2, 1), and the shift by (0.1, 0.2, 0.3) gives (0.1, 0.4,
  // 1.3).
  expectPoint(base[1], 0.1, 0.4, 1.3);
  expectPoint(base[2], -0.1, 0.2, 1.3);
  const json map = projectImagePointsJsonToMap(ctx, points);
  // Base (0.1, 0.2, 1.3) becomes (0.1, -0.2, -1.3) by the half turn about x, and adding 1 to x
  // gives (1.1, -0.2, -1.3).
  expectPoint(map[0], 1.1, -0.2, -1.3);
  expectPoint(map[1], 1.1, -0.4, -1.3);
  expectPoint(map[2], 0.9, -0.2, -1.3);

  // Each set gives one cloud in the same position, and an empty set keeps its place as an empty
  // cloud, so callers can match clouds to sets by index.
  const auto clouds = projectImagePointSetsToMap(ctx, {{{320, 240}, {420, 240}}, {}, {{320, 340}}});
  ASSERT_EQ(clouds.size(), 3U);
  ASSERT_EQ(clouds[0].size(), 2U);
  EXPECT_TRUE(clouds[1].empty());
  ASSERT_EQ(clouds[2].size(), 1U);
  EXPECT_NEAR(clouds[0][1][0], 1.1F, 1e-6F);
  EXPECT_NEAR(clouds[0][1][1], -0.4F, 1e-6F);
  EXPECT_NEAR(clouds[0][1][2], -1.3F, 1e-6F);
  EXPECT_NEAR(clouds[2][0][0], 0.9F, 1e-6F);
}

TEST(Projection, TiltedPlaneStaysOnItsPlane)
{
  // Camera-frame plane z = 1 + 0.5 x: along a pixel ray x = (u - cx) z / fx, so
  // z = 1 / (1 - 0.5 (u - cx) / fx).
  const CameraModel camera = testCamera();
  // Depth runs from 758 mm in the first column through 1000 mm at the principal point to 1468 mm
  // in the last, inside the window of 1 to 5000 mm, so no pixel is dropped.
  const cv::Mat depth = tarvic_test::makeDepthImage(640, 480, [&](int u, int) {
      const double z = 1.0 / (1.0 - 0.5 * (u - camera.cx) / camera.fx);
      return static_cast<uint16_t>(std::lround(z * 1000.0));
    });
  const ProjectionContext ctx = createProjectionContext(depth, camera,
    tarvic_test::identityTransformJson(), tarvic_test::identityTransformJson(), 1, 5000, kLogger);
  std::vector<cv::Point> pixels;
  for (int v = 0; v < 480; v += 37) {
    for (int u = 0; u < 640; u += 41) {
      pixels.emplace_back(u, v);
    }
  }
  const auto clouds = projectImagePointSetsToMap(ctx, {pixels});
  // Pixels without a usable depth would be left out of the cloud. Equal sizes are what allow the
  // loop below to pair pixel i with point i.
  ASSERT_EQ(clouds[0].size(), pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const Point3f & p = clouds[0][i];
    // Millimetre rounding of the depth: within about 1 mm of the plane.
    EXPECT_NEAR(p[2] - 0.5F * p[0], 1.0F, 1.5e-3F) << pixels[i];
    // Uses the returned z rather than the ideal one, so the rounding of the depth does not enter
    // and the tolerance can be far tighter than for the plane.
    EXPECT_NEAR(p[0], (pixels[i].x - camera.cx) * p[2] / camera.fx, 1e-5);
    EXPECT_NEAR(p[1], (pixels[i].y - camera.cy) * p[2] / camera.fy, 1e-5);
  }
}

TEST(Projection, DepthWindowIsInclusiveAndZeroIsNoDepth)
{
  // Column c holds depth c * 100 mm.
  const cv::Mat depth = tarvic_test::makeDepthImage(8, 2, [](int u, int) {
      return static_cast<uint16_t>(u * 100);
    });
  CameraModel camera = testCamera();
  // With the principal point at the origin, the expected x and y below are just pixel * depth /
  // 500.
  camera.cx = 0.0;
  camera.cy = 0.0;
  const ProjectionContext ctx = createProjectionContext(depth, camera,
    tarvic_test::identityTransformJson(), tarvic_test::identityTransformJson(), 0, 500, kLogger);
  // The result keeps one entry for each point and puts null where no depth is usable, so indexes
  // still match the input.
  const json result = projectImagePointsJsonToArmBase(ctx,
    json::parse("[[0, 0], [1, 0], [5, 1], [6, 1], [-1, 0], [8, 0], [2, 2], [4.4, 0.4], [4.6, 0]]"));
  ASSERT_EQ(result.size(), 9U);
  EXPECT_TRUE(result[0].is_null());   // zero depth, although the window starts at 0
  EXPECT_FALSE(result[1].is_null());
  EXPECT_FALSE(result[2].is_null());  // 500 mm: upper bound included
  EXPECT_TRUE(result[3].is_null());   // 600 mm: above the window
  EXPECT_TRUE(result[4].is_null());   // outside the image
  // Column 8 is one past the last of 8 columns; the next point fails likewise on row 2 of 2.
  EXPECT_TRUE(result[5].is_null());
  EXPECT_TRUE(result[6].is_null());
  // Fractional points read the nearest pixel's depth but keep their own ray.
  expectPoint(result[7], 4.4 * 0.4 / 500.0, 0.4 * 0.4 / 500.0, 0.4);
  // 4.6 rounds to column 5 and reads 500 mm, while 4.4 above rounds to column 4 and reads 400 mm.
  EXPECT_NEAR(result[8][2].get<double>(), 0.5, 1e-12);

  const auto clouds = projectImagePointSetsToMap(ctx, {{{0, 0}, {1, 0}, {5, 1}, {6, 1}, {-1, 0}, {8, 0}, {3, 5}}});
  // Point sets drop unusable points instead of marking them. Of the seven, only (1, 0) at 100 mm
  // and (5, 1) at 500 mm remain, so positions in the cloud no longer match the input.
  EXPECT_EQ(clouds[0].size(), 2U);
}

TEST(Projection, DefaultBaseToMapAndXyzwFormatAreAccepted)
{
  const cv::Mat depth = tarvic_test::makeFlatDepthImage(640, 480, 1000);
  const json default_b_to_m = {{"translation", {0.0, 0.0, 0.0}},
    {"rotation", {1.0, 0.0, 0.0, 0.0}}, {"format", "wxyz"}};
  // The same rotation as cameraToBase() with w moved to the end, so the base result must equal the
  // one for the w-first order.
  const json xyzw = {{"translation", {0.1, 0.2, 0.3}},
    {"rotation", {0.0, 0.0, kHalfSqrt2, kHalfSqrt2}}, {"format", "xyzw"}};
  const ProjectionContext ctx = createProjectionContext(depth, testCamera(), xyzw, default_b_to_m,
    200, 3000, kLogger);
  const json points = json::parse("[[420, 240]]");
  expectPoint(projectImagePointsJsonToArmBase(ctx, points)[0], 0.1, 0.4, 1.3);
  // The base-to-map transform is the identity, so the map point repeats the base point.
  expectPoint(projectImagePointsJsonToMap(ctx, points)[0], 0.1, 0.4, 1.3);
  EXPECT_TRUE(projectImagePointsJsonToMap(ctx, json::array()).empty());
}

TEST(Projection, DepthPathOverloadReadsSixteenBitPng)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("1700000000000_depth.png");
  tarvic_test::writePng(path, tarvic_test::makeFlatDepthImage(640, 480, 1000));
  const ProjectionContext ctx = createProjectionContext(path, testCamera(), cameraToBase(),
    baseToMap(), 200, 3000, kLogger);
  // The image must be loaded as stored: a conversion to 8 bits would destroy the millimetre
  // values.
  EXPECT_EQ(ctx.depth.type(), CV_16UC1);
  EXPECT_EQ(ctx.valid_depth_min_mm, 200);
  EXPECT_EQ(ctx.valid_depth_max_mm, 3000);
  expectPoint(projectImagePointsJsonToMap(ctx, json::parse("[[320, 240]]"))[0], 1.1, -0.2, -1.3);
}

struct ContextErrorCase
{
  const char * name;
  // Receives every input by reference, already valid, and spoils what the case is about. The error
  // can then only come from that change.
  std::function<void(cv::Mat &, CameraModel &, json &, json &, int &, int &)> damage;
  // A part of the message, not the whole of it.
  const char * expected_text;
};

class ProjectionContextErrors : public ::testing::TestWithParam<ContextErrorCase> {};

TEST_P(ProjectionContextErrors, ThrowsWithTheAgreedText)
{
  cv::Mat depth = tarvic_test::makeFlatDepthImage(16, 8, 1000);
  CameraModel camera = testCamera();
  json c_to_b = cameraToBase();
  json b_to_m = baseToMap();
  int min_mm = 100;
  int max_mm = 2000;
  GetParam().damage(depth, camera, c_to_b, b_to_m, min_mm, max_mm);
  try {
    createProjectionContext(depth, camera, c_to_b, b_to_m, min_mm, max_mm, kLogger);
    FAIL() << "no exception";
  } catch (const std::runtime_error & e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(GetParam().expected_text), std::string::npos) << what.substr(0, 400);
    // An input quoted in the text is cut: the message stays small whatever was sent.
    EXPECT_LE(what.size(), 2 * orvane_base_utils::kMaxQuotedBytes) << what.substr(0, 400);
  }
}

// Used by the damaged transforms and intrinsics, the malformed points and the camera model cases
// below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A window with equal ends is refused although both ends are inclusive, so the minimum must be
// below the maximum; a negative minimum is refused while 0 is accepted elsewhere. A quaternion of
// zeros has no direction and cannot be normalised into a rotation.
INSTANTIATE_TEST_SUITE_P(Cases, ProjectionContextErrors, ::testing::Values(
  ContextErrorCase{"empty_depth", [](auto & d, auto &, auto &, auto &, int &, int &) {d = cv::Mat();}, "深度图读取失败"},
  ContextErrorCase{"eight_bit_depth", [](auto & d, auto &, auto &, auto &, int &, int &) {
      // Rows come first, so this is the same 16x8 size as the valid image and only the pixel type
      // is wrong.
      d = cv::Mat(8, 16, CV_8UC1, cv::Scalar(3));
    }, "深度图类型错误"},
  ContextErrorCase{"float_depth", [](auto & d, auto &, auto &, auto &, int &, int &) {
      d = cv::Mat(8, 16, CV_32FC1, cv::Scalar(1.0));
    }, "深度图类型错误"},
  ContextErrorCase{"null_camera_to_base", [](auto &, auto &, auto & cb, auto &, int &, int &) {cb = nullptr;}, "transform"},
  ContextErrorCase{"missing_translation", [](auto &, auto &, auto & cb, auto &, int &, int &) {cb.erase("translation");}, "transform"},
  ContextErrorCase{"short_translation", [](auto &, auto &, auto &, auto & bm, int &, int &) {bm["translation"] = {1.0, 2.0};}, "transform"},
  ContextErrorCase{"nan_translation", [](auto &, auto &, auto &, auto & bm, int &, int &) {bm["translation"][1] = kNaN;}, "transform"},
  ContextErrorCase{"string_rotation", [](auto &, auto &, auto & cb, auto &, int &, int &) {cb["rotation"][0] = "1";}, "transform"},
  ContextErrorCase{"zero_quaternion", [](auto &, auto &, auto & cb, auto &, int &, int &) {
      cb["rotation"] = {0.0, 0.0, 0.0, 0.0};
    }, "transform"},
  ContextErrorCase{"unknown_format", [](auto &, auto &, auto &, auto & bm, int &, int &) {bm["format"] = "zyx";},
    "unknown rotation format \"zyx\""},
  ContextErrorCase{"mebibyte_format", [](auto &, auto &, auto & cb, auto &, int &, int &) {
      // The expected text checks just the start of the quoted value; the size check in the test
      // body proves that the rest was cut.
      cb["format"] = std::string(std::size_t{1} << 20, 'w');
    }, "unknown rotation format \"wwww"},
  ContextErrorCase{"matrix_instead", [](auto &, auto &, auto &, auto & bm, int &, int &) {
      bm = json::array({1, 0, 0, 0});
    }, "transform"},
  ContextErrorCase{"zero_focal_length", [](auto &, auto & cam, auto &, auto &, int &, int &) {cam.fx = 0.0;}, "camera intrinsics"},
  ContextErrorCase{"nan_focal_length", [](auto &, auto & cam, auto &, auto &, int &, int &) {cam.fy = kNaN;}, "camera intrinsics"},
  ContextErrorCase{"negative_window", [](auto &, auto &, auto &, auto &, int & lo, int &) {lo = -1;}, "depth_valid_range_mm is invalid"},
  ContextErrorCase{"empty_window", [](auto &, auto &, auto &, auto &, int & lo, int & hi) {lo = hi = 500;}, "depth_valid_range_mm is invalid"}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(ProjectionContextFromPath, UnreadableAndWrongTypeFiles)
{
  tarvic_test::TempDir dir;
  const std::string colour = dir.file("1700000000000_color.png");
  // A readable image of the wrong kind: it must be reported as a type error, not as a failed read.
  tarvic_test::writePng(colour, tarvic_test::makeColorImage(16, 8));
  const std::string text = dir.file("notes.png");
  tarvic_test::writeTextFile(text, "not an image");
  struct Case
  {
    std::string path;
    std::string expected;
  };
  const std::string fifo = dir.file("1700000000001_depth.png");
  tarvic_test::makeFifo(fifo);
  const std::string huge = dir.file("1700000000002_depth.png");
  // The header claims 20000x20000 pixels while the data is that of a 2x2 image. The refusal must
  // therefore come from the announced size, before any pixel buffer is allocated.
  tarvic_test::writeBytes(huge, tarvic_test::pngAnnouncing(tarvic_test::makeFlatDepthImage(2, 2, 1000), 20000, 20000));
  // Never decoded either: a JPEG, which a decoder would walk 5000 times, and a PNG of 8 bits.
  const std::string jpeg = dir.file("1700000000003_depth.png");
  tarvic_test::writeBytes(jpeg, tarvic_test::jpegScanBomb());
  const std::string grey = dir.file("1700000000004_depth.png");
  // Single-channel like a depth image, so the bit depth alone is what rules it out.
  tarvic_test::writePng(grey, cv::Mat(8, 16, CV_8UC1, cv::Scalar(9)));
  // Two outcomes are kept apart: the first Chinese text says that the depth image could not be
  // read, the second that its type is wrong. Where a reason follows, it is matched together with
  // the path.
  const Case cases[] = {
    // Never waited on, never decoded: the pipe has no writer, the header announces 800 MB.
    {fifo, "深度图读取失败: " + fifo + " is not a regular file"},
    {huge, "深度图读取失败: " + huge + " is 20000x20000 pixels, larger than 4096x4096"},
    {dir.file("missing_depth.png"), "深度图读取失败"},
    {text, "深度图读取失败"},
    {dir.path().string(), "深度图读取失败"},
    {colour, "深度图类型错误"},
    {jpeg, "深度图类型错误: " + jpeg + " is a JPEG image, not a 16-bit single-channel image"},
    {grey, "深度图类型错误: " + grey + " is a PNG of bit depth 8 and colour type 0, not a 16-bit single-channel image"},
  };
  for (const auto & c : cases) {
    try {
      createProjectionContext(c.path, testCamera(), cameraToBase(), baseToMap(), 100, 2000, kLogger);
      ADD_FAILURE() << c.path << " accepted";
    } catch (const std::runtime_error & e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(ProjectImagePointsJson, RejectsMalformedPoints)
{
  const ProjectionContext ctx = createProjectionContext(tarvic_test::makeFlatDepthImage(16, 8, 1000),
    testCamera(), cameraToBase(), baseToMap(), 100, 2000, kLogger);
  // The outer value must be an array, even for a single point, and each element a pair of numbers
  // or an object with "u" and "v". Other key names, extra coordinates, strings and nulls are
  // refused rather than skipped.
  const char * const cases[] = {
    "{\"u\": 1, \"v\": 2}", "\"1,2\"", "null", "[[1]]", "[[1, 2, 3]]", "[[1, \"2\"]]",
    "[{\"u\": 1}]", "[{\"x\": 1, \"y\": 2}]", "[3]", "[[1, null]]",
  };
  for (const char * text : cases) {
    try {
      projectImagePointsJsonToArmBase(ctx, json::parse(text));
      ADD_FAILURE() << text << " accepted";
    } catch (const std::runtime_error & e) {
      EXPECT_NE(std::string(e.what()).find("points"), std::string::npos) << e.what();
    }
  }
  // JSON text has no way to write NaN, so this point is built in memory.
  json nan_point = json::array({json::array({kNaN, 1.0})});
  EXPECT_THROW(projectImagePointsJsonToMap(ctx, nan_point), std::runtime_error);
}

TEST(CameraModelFromCameraInfo, CopiesEveryField)
{
  // The values are distinct within each group of fields, so a swapped pair, such as width and
  // height or the two binnings, fails a check.
  sensor_msgs::msg::CameraInfo info;
  info.header.frame_id = "arm_camera_tool_link";
  info.width = 1280;
  info.height = 720;
  info.distortion_model = "plumb_bob";
  info.d = {0.1, -0.2, 0.001, 0.002, 0.0};
  // A 3x3 matrix stored row by row: fx is element 0, cx element 2, fy element 4 and cy element 5.
  info.k = {910.5, 0.0, 640.25, 0.0, 911.5, 360.75, 0.0, 0.0, 1.0};
  info.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  info.p = {910.5, 0, 640.25, 0, 0, 911.5, 360.75, 0, 0, 0, 1, 0};
  info.binning_x = 2;
  info.binning_y = 3;
  info.roi.x_offset = 4;
  info.roi.y_offset = 5;
  info.roi.width = 6;
  info.roi.height = 7;
  info.roi.do_rectify = true;
  const CameraModel model = orvane_base_utils::cameraModelFromCameraInfo(info);
  EXPECT_EQ(model.frame_id, "arm_camera_tool_link");
  EXPECT_EQ(model.width, 1280U);
  EXPECT_EQ(model.height, 720U);
  EXPECT_EQ(model.distortion_model, "plumb_bob");
  EXPECT_EQ(model.d, info.d);
  EXPECT_EQ(model.k, info.k);
  EXPECT_EQ(model.r, info.r);
  EXPECT_EQ(model.p, info.p);
  EXPECT_DOUBLE_EQ(model.fx, 910.5);
  EXPECT_DOUBLE_EQ(model.fy, 911.5);
  EXPECT_DOUBLE_EQ(model.cx, 640.25);
  EXPECT_DOUBLE_EQ(model.cy, 360.75);
  EXPECT_EQ(model.binning_x, 2U);
  EXPECT_EQ(model.binning_y, 3U);
  EXPECT_EQ(model.roi.x_offset, 4U);
  EXPECT_EQ(model.roi.y_offset, 5U);
  EXPECT_EQ(model.roi.width, 6U);
  EXPECT_EQ(model.roi.height, 7U);
  EXPECT_TRUE(model.roi.do_rectify);
  // Conversion sets the status to 1; a default-built model below keeps 0, which tells a filled
  // model from an empty one.
  EXPECT_EQ(model.status, 1);

  const CameraModel empty;
  EXPECT_EQ(empty.fx, 0.0);
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.frame_id.empty());
  EXPECT_TRUE(empty.d.empty());
  EXPECT_EQ(empty.k, (std::array<double, 9>{}));
}

struct RefusalCase
{
  const char * name;
  std::function<void(CameraModel &)> change;  // applied to the 640x480 test camera
  // Compared as a whole, unlike the partial matches above, so the wording and the number format,
  // such as 1e+06, are fixed too.
  std::string refusal;                        // empty: the model is plausible
};

class CameraModelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CameraModelRefusal, NamesTheImplausibleValue)
{
  CameraModel camera = testCamera();
  GetParam().change(camera);
  EXPECT_EQ(orvane_base_utils::cameraModelRefusal(camera), GetParam().refusal);
}

const double kInf = std::numeric_limits<double>::infinity();

// Limits are inclusive: 100000 px of focal length, 4096 pixels a side, 14 coefficients and 64
// bytes of model name pass, and one more of each is refused. The principal point may lie one image
// size outside on either side, so a width of 640 gives [-640, 1280]. With a side of 0 the maximum
// of 4096 stands in, giving [-4096, 8192], and a cx of 8000 passes. When both focal lengths are
// bad, fx is the one named.
INSTANTIATE_TEST_SUITE_P(Cases, CameraModelRefusal, ::testing::Values(
  RefusalCase{"plausible", [](CameraModel &) {}, ""},
  RefusalCase{"longest_lens", [](CameraModel & c) {c.fx = c.fy = 1e5;}, ""},
  RefusalCase{"principal_point_at_the_bounds", [](CameraModel & c) {c.cx = -640; c.cy = 960;}, ""},
  RefusalCase{"no_size_stated", [](CameraModel & c) {c.width = c.height = 0; c.cx = 8000;}, ""},
  RefusalCase{"largest_image", [](CameraModel & c) {c.width = c.height = 4096;}, ""},
  RefusalCase{"fourteen_coefficients", [](CameraModel & c) {c.d.assign(14, 0.0);}, ""},
  RefusalCase{"huge_focal_length", [](CameraModel & c) {c.fx = c.fy = 1e308;},
    "fx=1e+308 is not a focal length in (0, 100000] px"},
  RefusalCase{"lens_beyond_limit", [](CameraModel & c) {c.fy = 100001;},
    "fy=100001 is not a focal length in (0, 100000] px"},
  RefusalCase{"nan_focal_length", [](CameraModel & c) {c.fx = kNaN;}, "fx=nan is not a focal length in (0, 100000] px"},
  RefusalCase{"zero_focal_length", [](CameraModel & c) {c.fx = 0;}, "fx=0 is not a focal length in (0, 100000] px"},
  RefusalCase{"negative_focal_length", [](CameraModel & c) {c.fy = -500;},
    "fy=-500 is not a focal length in (0, 100000] px"},
  RefusalCase{"infinite_focal_length", [](CameraModel & c) {c.fx = kInf;},
    "fx=inf is not a focal length in (0, 100000] px"},
  RefusalCase{"absurd_cx", [](CameraModel & c) {c.cx = 1e6;}, "cx=1e+06 is outside [-640, 1280] px"},
  RefusalCase{"cx_just_below", [](CameraModel & c) {c.cx = -641;}, "cx=-641 is outside [-640, 1280] px"},
  RefusalCase{"cy_just_above", [](CameraModel & c) {c.cy = 961;}, "cy=961 is outside [-480, 960] px"},
  RefusalCase{"nan_cy", [](CameraModel & c) {c.cy = kNaN;}, "cy=nan is outside [-480, 960] px"},
  RefusalCase{"absurd_cx_without_size", [](CameraModel & c) {c.width = 0; c.cx = -1e9;},
    "cx=-1e+09 is outside [-4096, 8192] px"},
  RefusalCase{"wide_image", [](CameraModel & c) {c.width = 4097;}, "image size 4097x480 is larger than 4096x4096 pixels"},
  RefusalCase{"tall_image", [](CameraModel & c) {c.height = 100000;},
    "image size 640x100000 is larger than 4096x4096 pixels"},
  RefusalCase{"fifteen_coefficients", [](CameraModel & c) {c.d.assign(15, 0.0);}, "d holds 15 coefficients, more than 14"},
  RefusalCase{"long_distortion_model", [](CameraModel & c) {c.distortion_model.assign(1U << 20, 'p');},
    "distortion_model is 1048576 bytes long, more than 64"},
  RefusalCase{"longest_distortion_model", [](CameraModel & c) {c.distortion_model.assign(64, 'p');}, ""},
  RefusalCase{"distortion_model_one_byte_over", [](CameraModel & c) {c.distortion_model.assign(65, 'p');},
    "distortion_model is 65 bytes long, more than 64"}),
  [](const auto & info) {return std::string(info.param.name);});

}  // namespace

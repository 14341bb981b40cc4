// The sample toilet's recorded camera frame: its depth PNG, CameraInfo and transforms, read back
// through the utility library's projection, land on the analytic bowl surface.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/camera_model.hpp>
#include <orvane_base_utils/projection.hpp>

#include "sample_map.hpp"
#include "support/projection_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace
{

nlohmann::json readJsonFile(const std::filesystem::path & path)
{
  // A file that cannot be opened leaves the stream without input, and parse() then throws, so a
  // missing file ends the test with an exception instead of yielding an empty document.
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

orvane_base_utils::CameraModel sampleCameraModel()
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  return tarvic_test::makeTestCamera(camera.fx, camera.fy, camera.cx, camera.cy, camera.width, camera.height);
}

TEST(SampleCameraFrame, DepthPixelsProjectOntoTheBowlSurface)
{
  tarvic_test::TempDir dir;
  const tarvic_sample::SampleCameraFrame frame = tarvic_sample::writeSampleCameraFrame(dir.path() / "camera");
  EXPECT_EQ(frame.depth_png.filename().string(), frame.stamp + "_depth.png");
  EXPECT_EQ(frame.color_png.filename().string(), frame.stamp + "_color.png");
  ASSERT_EQ(frame.stamp.size(), 13u);

  // IMREAD_UNCHANGED keeps the 16-bit depth values; the default flag would convert them to 8-bit
  // colour.
  const cv::Mat depth = cv::imread(frame.depth_png.string(), cv::IMREAD_UNCHANGED);
  const cv::Mat color = cv::imread(frame.color_png.string(), cv::IMREAD_COLOR);
  // This must be fatal: at<uint16_t>() below trusts the element type. An unreadable file gives an
  // empty matrix of another type and stops here too.
  ASSERT_EQ(depth.type(), CV_16UC1);
  EXPECT_EQ(color.size(), depth.size());
  EXPECT_GT(cv::countNonZero(depth), depth.rows * depth.cols / 3) << "the bowl fills a good part of the frame";

  const orvane_base_utils::ProjectionContext context = orvane_base_utils::createProjectionContext(
    frame.depth_png.string(), sampleCameraModel(), readJsonFile(frame.camera_to_base),
    readJsonFile(frame.base_to_map), 30, 3000, rclcpp::get_logger("test"));
  nlohmann::json pixels = nlohmann::json::array();
  for (int v = 0; v < depth.rows; v += 7) {
    for (int u = 0; u < depth.cols; u += 7) {
      // Points are pushed as column, then row, while depth.at() takes row, then column; swapping
      // either would compare different pixels.
      pixels.push_back({u, v});
    }
  }
  const nlohmann::json in_map = orvane_base_utils::projectImagePointsJsonToMap(context, pixels);
  // Results are matched to pixels by index, so a point without depth must keep its place as null
  // instead of being dropped.
  ASSERT_EQ(in_map.size(), pixels.size());
  std::size_t on_bowl = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const int u = pixels[i][0];
    const int v = pixels[i][1];
    const bool measured = depth.at<uint16_t>(v, u) != 0;
    // Null and zero depth must coincide in both directions. It is fatal because the coordinates of
    // a null entry cannot be read below.
    ASSERT_EQ(in_map[i].is_null(), !measured) << u << "," << v;
    EXPECT_EQ(tarvic_sample::sampleBowlPointAtPixel(u, v).has_value(), measured) << u << "," << v;
    if (!measured) {
      continue;
    }
    const double x = in_map[i][0];
    const double y = in_map[i][1];
    const double z = in_map[i][2];
    // The height is compared with the surface at the projected x and y, so a sideways error also
    // shows wherever the bowl slopes.
    EXPECT_NEAR(z, tarvic_sample::sampleBowlSurfaceZ(x, y), 0.002) << u << "," << v;
    EXPECT_LT(z, 0.002) << "below the rim";
    ++on_bowl;
  }
  // Unmeasured pixels are skipped above, so this lower bound keeps the test from passing on a
  // nearly empty frame.
  EXPECT_GT(on_bowl, 1000u);
}

TEST(SampleCameraFrame, StainsLieInsideTheMeasuredBowl)
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  for (const tarvic_sample::SampleStain & stain : tarvic_sample::sampleStains()) {
    ASSERT_GT(stain.u, stain.radius_px);
    ASSERT_LT(stain.u, camera.width - stain.radius_px);
    const std::optional<Eigen::Vector3d> seen = tarvic_sample::sampleBowlPointAtPixel(stain.u, stain.v);
    ASSERT_TRUE(seen.has_value());
    // Both points come from the sample's own geometry without passing through the PNG, hence a far
    // tighter tolerance than for projected depth.
    EXPECT_LT((*seen - stain.map_point).norm(), 1e-9);
  }
}

}  // namespace

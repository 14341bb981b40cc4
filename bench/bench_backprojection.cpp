// Back-projection of 1280x720 depth: 10 instances of about 5,000 pixels each.
#include <benchmark/benchmark.h>

#include <vector>

#include <orvane_base_utils/projection.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "support/yolo_fixtures.hpp"

namespace
{

using orvane_base_utils::CameraModel;
using orvane_base_utils::ProjectionContext;

// The size and the principal point match the 1280x720 image of benchDepth: cx and cy are half the
// width and half the height. Change them together with that image.
CameraModel benchCamera()
{
  CameraModel camera;
  camera.width = 1280;
  camera.height = 720;
  camera.fx = 910.0;
  camera.fy = 910.0;
  camera.cx = 640.0;
  camera.cy = 360.0;
  return camera;
}

cv::Mat benchDepth()
{
  // A bowl-like surface: deeper towards the centre, a few holes without depth.
  return tarvic_test::makeDepthImage(1280, 720, [](int u, int v) {
      // Since 7 and 97 share no factor, a row loses one pixel in every 97 columns, about 1% of the
      // image, and the holes shift from row to row.
      if ((u * 7 + v * 13) % 97 == 0) {
        return uint16_t{0};
      }
      const double du = (u - 640) / 640.0;
      const double dv = (v - 360) / 360.0;
      // Gives 650 at the centre, 500 in the middle of an edge and 350 at the corner u = 0, v = 0,
      // so apart from the holes the depths stay within the 200 and 3000 passed to
      // createProjectionContext.
      return static_cast<uint16_t>(650.0 - 150.0 * (du * du + dv * dv));
    });
}

// Ten ellipse masks of about 5,000 pixels (a 90x70 box holds ~4,950 ellipse pixels).
std::vector<std::vector<cv::Point>> benchPixelSets()
{
  tarvic_test::YoloResultBuilder builder;
  for (int i = 0; i < 10; ++i) {
    // Two rows of five boxes that do not overlap: the steps of 230 and 300 exceed the 90x70 box.
    // The last one, i = 9, starts at (980, 420) and ends at (1070, 490), still inside the image.
    const int x = 60 + (i % 5) * 230;
    const int y = 120 + (i / 5) * 300;
    builder.add({static_cast<double>(x), static_cast<double>(y), x + 90.0, y + 70.0}, 0.9, 1,
      tarvic_test::makeEllipseMask(90, 70));
  }
  const auto logger = rclcpp::get_logger("bench");
  const auto parsed = orvane_base_utils::yolo_mask_parser::parseYoloResult(builder.text(), logger);
  std::vector<std::vector<cv::Point>> sets;
  for (const auto & set : orvane_base_utils::yolo_mask_parser::buildInstancePixelSets(parsed, logger)) {
    sets.push_back(set.pixels);
  }
  return sets;
}

void BM_BackProjection(benchmark::State & state)
{
  // The context and the pixel sets are made before the loop, so only the projection itself is
  // timed.
  const ProjectionContext ctx = orvane_base_utils::createProjectionContext(benchDepth(),
    benchCamera(),
    tarvic_test::makeTransformJson({0.1, -0.05, 0.4}, {0.7071068, 0.0, 0.7071068, 0.0}),
    tarvic_test::makeTransformJson({2.0, 1.0, 0.0}, {0.9238795, 0.0, 0.0, 0.3826834}),
    200, 3000, rclcpp::get_logger("bench"));
  const auto sets = benchPixelSets();
  std::size_t pixels = 0;
  for (const auto & s : sets) {
    pixels += s.size();
  }
  std::size_t points = 0;
  for (auto _ : state) {
    const auto clouds = orvane_base_utils::projectImagePointSetsToMap(ctx, sets);
    // Reset on each pass, so that the counter reports the points of one projection and can be
    // compared with "pixels", whatever the number of iterations.
    points = 0;
    for (const auto & c : clouds) {
      points += c.size();
    }
    benchmark::DoNotOptimize(points);
  }
  state.counters["pixels"] = static_cast<double>(pixels);
  state.counters["points"] = static_cast<double>(points);
}

void BM_PixelSetsFromYolo(benchmark::State & state)
{
  tarvic_test::YoloResultBuilder builder;
  for (int i = 0; i < 10; ++i) {
    const int x = 60 + (i % 5) * 230;
    const int y = 120 + (i / 5) * 300;
    builder.add({static_cast<double>(x), static_cast<double>(y), x + 90.0, y + 70.0}, 0.9, 1,
      tarvic_test::makeEllipseMask(90, 70));
  }
  // The text is built once, outside the loop; the timed part is parsing it and turning the masks
  // into pixel sets.
  const std::string text = builder.text();
  const auto logger = rclcpp::get_logger("bench");
  for (auto _ : state) {
    const auto parsed = orvane_base_utils::yolo_mask_parser::parseYoloResult(text, logger);
    const auto sets = orvane_base_utils::yolo_mask_parser::buildInstancePixelSets(parsed, logger);
    benchmark::DoNotOptimize(sets.size());
  }
}

}  // namespace

BENCHMARK(BM_BackProjection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelSetsFromYolo)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

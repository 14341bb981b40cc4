// End-to-end dirt projection on a camera-sized scene: 1280 x 720 depth image, 10 elliptical dirt
// instances of about 4,800 pixels each, every mask spilling onto a background strip 300 mm behind
// the surface (the outliers the filters are there for). One run per filter mode, and one with the
// contour images; the stage times of the timing line are reported as counters (milliseconds per
// call).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <rcutils/logging.h>

#include "support/projection_fixtures.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace
{

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBoxW = 90;
constexpr int kBoxH = 72;

struct Scene
{
  tarvic_ns::DirtYoloProjectionRequestShared request;
};

const Scene & scene()
{
  static const Scene built = [] {
      Scene s;
      // A gently slanted surface 0.8 to 1.3 m away.
      cv::Mat depth = tarvic_test::makeDepthImage(kWidth, kHeight, [](int c, int r) {
            return static_cast<uint16_t>(800 + r / 2 + c / 5);
          });
      std::vector<tarvic_test::TestDetection> detections;
      for (int i = 0; i < 10; ++i) {
        const int x1 = 60 + (i % 5) * 240;
        const int y1 = 120 + (i / 5) * 300;
        tarvic_test::TestDetection det;
        det.bbox = {static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x1 + kBoxW),
          static_cast<float>(y1 + kBoxH)};
        det.class_id = i % 3;
        det.score = 0.5F + 0.04F * static_cast<float>(i);
        det.mask = tarvic_test::makeEllipseMask(kBoxW, kBoxH);
        detections.push_back(det);
        // The mask's right edge lies on background.
        cv::Mat strip = depth(cv::Rect(x1 + kBoxW - 14, y1, 14, kBoxH));
        strip += cv::Scalar(300);
      }
      s.request.camera = tarvic_test::makeTestCamera(910.0, 910.0, 640.0, 360.0, kWidth, kHeight);
      s.request.yolo_result = tarvic_test::makeYoloResultText(detections);
      s.request.depth_image = depth;
      s.request.trans_camera_to_base =
        tarvic_test::makeTransformJson({0.35, -0.02, 0.61}, {0.5, -0.5, 0.5, -0.5});
      s.request.trans_base_to_map =
        tarvic_test::makeTransformJson({1.2, 0.4, 0.0}, {0.9238795, 0.0, 0.0, 0.3826834});
      s.request.cls_to_clean = {0, 1, 2};
      return s;
    }();
  return built;
}

void runProjection(benchmark::State & state, bool enabled, const std::string & method, bool contours = false)
{
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  settings.enabled = enabled;
  settings.method = method;
  settings.extract_contours = contours;
  // The timing line is still built on every call; only its printing is silenced.
  const rclcpp::Logger logger = rclcpp::get_logger("bench_dirt_projection");
  if (rcutils_logging_set_logger_level(logger.get_name(), RCUTILS_LOG_SEVERITY_WARN) != RCUTILS_RET_OK) {
    state.SkipWithError("cannot silence the projection logger");
    return;
  }
  const Scene & s = scene();

  double sums[12] = {};
  double points = 0.0;
  for (auto _ : state) {
    const auto r = tarvic_ns::projectDirtsFromYoloShared(s.request, settings, logger);
    benchmark::DoNotOptimize(r.clouds.data());
    const double stages[12] = {r.total_ms, r.yolo_parse_ms, r.yolo_filter_ms, r.pixel_map_ms,
      r.meta_ms, r.ctx_ms, r.pixel_filter_ms, r.depth_collect_ms, r.project_ms,
      r.cloud_filter_ms, r.assemble_ms, r.nms_ms};
    for (int k = 0; k < 12; ++k) {
      sums[k] += stages[k];
    }
    points = static_cast<double>(r.final_pts);
  }
  const char * names[12] = {"total_ms", "yolo_parse_ms", "yolo_filter_ms", "pixel_map_ms", "meta_ms",
    "ctx_ms", "pixel_filter_ms", "depth_collect_ms", "project_ms", "cloud_filter_ms", "assemble_ms",
    "nms_ms"};
  const double n = static_cast<double>(state.iterations());
  for (int k = 0; k < 12; ++k) {
    if (k == 11 && sums[k] == 0.0) {
      continue;
    }
    state.counters[names[k]] = sums[k] / n;
  }
  state.counters["final_pts"] = points;
}

void BM_ProjectionPixelFilter(benchmark::State & state) {runProjection(state, true, "depth_connected");}
void BM_ProjectionVoxelFilter(benchmark::State & state) {runProjection(state, true, "voxel");}
void BM_ProjectionKdtreeFilter(benchmark::State & state) {runProjection(state, true, "kdtree");}
void BM_ProjectionFilterDisabled(benchmark::State & state) {runProjection(state, false, "depth_connected");}
/// With the outlines the stain history matches: meta_ms is then mostly drawing and encoding them.
void BM_ProjectionContours(benchmark::State & state) {runProjection(state, false, "depth_connected", true);}

BENCHMARK(BM_ProjectionPixelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionVoxelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionKdtreeFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionFilterDisabled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionContours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

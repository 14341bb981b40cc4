// End-to-end dirt projection on a camera-sized scene: 1280 x 720 depth image, 10 elliptical dirt
// instances of about 4,800 pixels each, every mask spilling onto a background strip 300 mm behind
// the surface (the outliers the filters are there for). One run per filter mode, and one with the
// contour images; the stage times of the timing line are reported as counters (milliseconds per
// call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <rcutils/logging.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/outline_masks.hpp"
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

/// Whole-frame stains: args frame width, height and stains, each a mask of the whole frame on a
/// flat surface 1 m away, with the node's default filter; no pixel bound applies here (the
/// projection's own check is what the figures set). Counters: pixels projected, nanoseconds a
/// pixel and the resident memory the process peaked at (MB).
void BM_ProjectionWholeFrames(benchmark::State & state)
{
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int stains = static_cast<int>(state.range(2));
  const rclcpp::Logger logger = rclcpp::get_logger("bench_dirt_projection");
  rcutils_logging_set_logger_level(logger.get_name(), RCUTILS_LOG_SEVERITY_WARN);
  std::vector<tarvic_test::TestDetection> detections;
  for (int i = 0; i < stains; ++i) {
    tarvic_test::TestDetection det;
    det.bbox = {0.0F, 0.0F, static_cast<float>(width), static_cast<float>(height)};
    det.class_id = 1;
    det.score = 0.9F - 0.01F * static_cast<float>(i);
    det.mask = cv::Mat(height, width, CV_8UC1, cv::Scalar(255));
    detections.push_back(det);
  }
  tarvic_ns::DirtYoloProjectionRequestShared request;
  request.camera = tarvic_test::makeTestCamera(910.0, 910.0, width / 2.0, height / 2.0, width, height);
  request.yolo_result = tarvic_test::makeYoloResultText(detections);
  request.depth_image = tarvic_test::makeFlatDepthImage(width, height, 1000);
  request.trans_camera_to_base = tarvic_test::makeTransformJson({0.35, -0.02, 0.61}, {0.5, -0.5, 0.5, -0.5});
  request.trans_base_to_map = tarvic_test::makeTransformJson({1.2, 0.4, 0.0}, {0.9238795, 0.0, 0.0, 0.3826834});
  request.cls_to_clean = {1};
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  settings.enabled = true;
  double points = 0.0;
  for (auto _ : state) {
    const auto r = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger);
    benchmark::DoNotOptimize(r.clouds.data());
    points = static_cast<double>(r.raw_px);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["pixels"] = points;
  state.counters["pixels_per_s"] = benchmark::Counter(points * static_cast<double>(state.iterations()),
    benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// The outline text the projection writes for the densest outlines of a 4096 x 4096 mask (the
/// largest admitted): its largest outer contour drawn 255 on 0 and encoded as an 8-bit PNG with
/// the writer's defaults, as the projection does. Arg: 0 a random maze over the whole mask, 1 and
/// 2 random lanes 3 and 4 pixels wide, 3 a comb of one-pixel teeth. Counter: chars (Base64).
void BM_LongestOutlineText(benchmark::State & state)
{
  const cv::Size size(4096, 4096);
  const std::size_t all = static_cast<std::size_t>(size.area());
  cv::Mat mask;
  switch (state.range(0)) {
    case 0: mask = tarvic_test::randomMazeMask(size, all, 1); break;
    case 1: mask = tarvic_test::randomLanesMask(size, 3, all, 1); break;
    case 2: mask = tarvic_test::randomLanesMask(size, 4, all, 1); break;
    default: mask = tarvic_test::combMask(size, 2, 4096 + std::size_t{2048} * 4095); break;
  }
  std::size_t chars = 0;
  for (auto _ : state) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const auto largest = std::max_element(contours.begin(), contours.end(),
        [](const auto & a, const auto & b) { return a.size() < b.size(); });
    cv::Mat outline = cv::Mat::zeros(size, CV_8UC1);
    cv::drawContours(outline, contours, static_cast<int>(largest - contours.begin()), cv::Scalar(255), 1,
      cv::LINE_8);
    std::vector<unsigned char> png;
    cv::imencode(".png", outline, png);
    chars = (png.size() + 2) / 3 * 4;
  }
  state.counters["mask_pixels"] = static_cast<double>(cv::countNonZero(mask));
  state.counters["chars"] = static_cast<double>(chars);
}

BENCHMARK(BM_ProjectionPixelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionVoxelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionKdtreeFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionFilterDisabled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionContours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionWholeFrames)->Args({640, 480, 1})->Args({1280, 720, 1})->Args({2048, 1536, 4})
  ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongestOutlineText)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

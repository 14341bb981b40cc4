// "/spot_project_image_points" on a 1280 x 720 16-bit depth PNG, 10 and 10,000 points, with a
// base-to-map transform; the PNG decode alone beside it (its share of a call).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

// Times a node's point projection through a direct handler call, without service transport, and
// beside it the bare read of the same depth PNG. Both benchmarks share one fixture, which starts
// rclcpp, writes the image and gives the node its camera model before any timing starts.
struct Fixture
{
  Fixture()
  {
    rclcpp::init(0, nullptr);
    rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_ERROR);
    depth_path = dir.file("1765958400000_depth.png");
    // The depth slants from 800 at the top left to 800 + 359 + 255 = 1414 at the bottom right, so
    // no pixel is zero.
    tarvic_test::writePng(depth_path, tarvic_test::makeDepthImage(1280, 720, [](int c, int r) {
        return static_cast<uint16_t>(800 + r / 2 + c / 5);
      }));
    node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions());
    sensor_msgs::msg::CameraInfo info;
    info.width = 1280;
    info.height = 720;
    info.k = {910.0, 0.0, 640.0, 0.0, 910.0, 360.0, 0.0, 0.0, 1.0};
    node->handleCameraInfo(std::make_shared<const sensor_msgs::msg::CameraInfo>(info));
  }
  ~Fixture()
  {
    // Members are destroyed only after this body, so without the reset the node would outlive the
    // rclcpp shutdown.
    node.reset();
    rclcpp::shutdown();
  }

  tarvic_test::TempDir dir;
  std::string depth_path;
  std::shared_ptr<tarvic_ns::TarvicNode> node;
};

Fixture & fixture()
{
  // Built on the first call, ahead of the caller's timed loop, and destroyed at process exit.
  static Fixture built;
  return built;
}

void BM_ProjectImagePoints(benchmark::State & state)
{
  Fixture & f = fixture();
  const int count = static_cast<int>(state.range(0));
  nlohmann::json points = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    // The pairs repeat only after lcm(1280, 720) = 11520 steps, so even 10,000 points are distinct
    // pixels; i = 100 gives (1140, 380).
    points.push_back({(i * 37) % 1280, (i * 11) % 720});
  }
  const nlohmann::json request = {{"depth_path", f.depth_path}, {"points", points},
    {"transform_c_to_b", tarvic_test::makeTransformJson({0.35, -0.02, 0.61}, {0.5, -0.5, 0.5, -0.5})},
    {"transform_b_to_m", tarvic_test::makeTransformJson({1.2, 0.4, 0.0}, {0.9238795, 0.0, 0.0, 0.3826834})}};
  auto req = std::make_shared<tarvic_ns::TarvicNode::StringJson::Request>();
  req->data = request.dump();
  for (auto _ : state) {
    auto response = std::make_shared<tarvic_ns::TarvicNode::StringJson::Response>();
    f.node->handleProjectImagePoints(std::make_shared<rmw_request_id_t>(), req, response);
    benchmark::DoNotOptimize(response->data.data());
    // This search is timed too, but spares parsing the reply; it matches only JSON without a space
    // after the colon.
    if (response->data.find("\"success\":true") == std::string::npos) {
      state.SkipWithError(response->data.c_str());
      break;
    }
  }
  state.counters["points"] = count;
}

void BM_DepthPngDecode(benchmark::State & state)
{
  Fixture & f = fixture();
  for (auto _ : state) {
    // The temporary image is freed within the statement, so file reading, allocation and release
    // all count.
    benchmark::DoNotOptimize(cv::imread(f.depth_path, cv::IMREAD_UNCHANGED).data);
  }
}

BENCHMARK(BM_ProjectImagePoints)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepthPngDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

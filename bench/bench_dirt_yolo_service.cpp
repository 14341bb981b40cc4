// "/tarvic_dirt_yolo" on the default sample toilet (node in-process, mesh build done once), its
// recorded 640 x 480 camera frame and five dirt instances on the bowl. Every case is one service
// call; the median over repetitions is the figure to read.
//
//   (a) warm cache, one target ["bodyinside"], no colour image, no YOLO scenes (autosave stays),
//       next to the dirt query alone on the same clouds;
//   (b) with the colour image (stain and annotation images), the YOLO scenes, and both;
//   (c) cold mesh cache, next to loading that mesh directory;
//   (d) three targets (router "open", body part omitted);
//   (e) a 2 MB "yolo_result".

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "sample_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;

/// The sample's YOLO result with two more stains, so that five instances lie on the bowl.
json fiveInstanceYoloResult()
{
  json result = json::parse(tarvic_sample::sampleYoloResultJson());
  const std::pair<int, int> extra[] = {{300, 300}, {360, 250}};
  for (const auto & [u, v] : extra) {
    if (!tarvic_sample::sampleBowlPointAtPixel(u, v)) {
      throw std::runtime_error("bench stain is not on the bowl");
    }
    const int size = 25;
    cv::Mat disc = cv::Mat::zeros(size, size, CV_8UC1);
    cv::circle(disc, cv::Point(size / 2, size / 2), size / 2, cv::Scalar(255), cv::FILLED);
    std::vector<unsigned char> png;
    cv::imencode(".png", disc, png);
    const std::size_t index = result["bbox_xyxy_list"].size();
    result["bbox_xyxy_list"].push_back({u - size / 2, v - size / 2, u - size / 2 + size, v - size / 2 + size});
    result["conf_list"].push_back(0.6);
    result["cls_list"].push_back(tarvic_sample::kSampleStainClass);
    result["area_list"].push_back(size * size);
    result["instance_masks"].push_back({{"input_index", index}, {"width", size}, {"height", size},
      {"mask_base64", orvane_base_utils::encodeBase64(png)}});
  }
  return result;
}

struct Bench
{
  Bench()
  {
    map = tarvic_sample::writeSampleMap(dir.path() / "sample");
    node = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides({
      rclcpp::Parameter("spot_config", map.spot_config.string()),
      rclcpp::Parameter("map_dir", map.map_dir.string())}));
    auto request = std::make_shared<TarvicNode::StringJson::Request>();
    request->data = json({{"uuid", map.uuid}}).dump();
    auto response = std::make_shared<TarvicNode::StringJson::Response>();
    node->handleSpotBuild(std::make_shared<rmw_request_id_t>(), request, response);
    if (!json::parse(response->data).value("success", false)) {
      throw std::runtime_error("sample build failed: " + response->data);
    }
    const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
    auto info = std::make_shared<sensor_msgs::msg::CameraInfo>();
    info->width = camera.width;
    info->height = camera.height;
    info->k = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
    node->handleCameraInfo(info);
    yolo_scenes = node->viz_config.at("tarvic_dirt_yolo");

    // The depth frame alone in its own directory: no colour image is found beside it.
    fs::create_directories(dir.path() / "no_color");
    depth_only = dir.path() / "no_color" / map.camera_frame.depth_png.filename();
    fs::copy_file(map.camera_frame.depth_png, depth_only);
  }

  json request(bool with_color) const
  {
    json request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(map.uuid, map.camera_frame));
    request["yolo_result"] = fiveInstanceYoloResult();
    request["body_part"] = json::array({"bodyinside"});
    if (!with_color) {
      request["depth_path"] = depth_only.string();
      request.erase("color_path");
    }
    return request;
  }

  void setYoloScenes(bool on)
  {
    if (on) {
      node->viz_config["tarvic_dirt_yolo"] = yolo_scenes;
    } else {
      node->viz_config.erase("tarvic_dirt_yolo");
    }
  }

  void clearMeshCache()
  {
    std::lock_guard<std::mutex> lock(node->cache_mutex);
    node->cache_map.clear();
    node->cache_lru.clear();
  }

  json call(const std::string & text)
  {
    auto request = std::make_shared<TarvicNode::StringJson::Request>();
    request->data = text;
    auto response = std::make_shared<TarvicNode::StringJson::Response>();
    node->handleSpotDirtYolo(std::make_shared<rmw_request_id_t>(), request, response);
    return json::parse(response->data);
  }

  tarvic_test::TempDir dir;
  tarvic_sample::SampleMap map;
  std::shared_ptr<TarvicNode> node;
  json yolo_scenes;
  fs::path depth_only;
};

Bench & bench()
{
  static Bench instance;
  return instance;
}

void runCalls(benchmark::State & state, const std::string & text, bool cold_cache = false)
{
  Bench & b = bench();
  tarvic_test::LogCapture quiet;
  if (!b.call(text).value("success", false)) {
    state.SkipWithError("the call failed");
    return;
  }
  for (auto _ : state) {
    if (cold_cache) {
      state.PauseTiming();
      b.clearMeshCache();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b.call(text));
  }
}

/// (a) The whole call, warm.
void BM_DirtYoloWarmOneTarget(benchmark::State & state)
{
  bench().setYoloScenes(false);
  runCalls(state, bench().request(false).dump());
}

/// (a) The dirt query alone on the clouds of the same call.
void BM_ProcessDirtAloneSameClouds(benchmark::State & state)
{
  Bench & b = bench();
  b.setYoloScenes(false);
  tarvic_test::LogCapture quiet;
  TarvicNode::DirtYoloRequestParams params = b.node->parseDirtYoloRequest(b.request(false).dump());
  const TarvicNode::ProjectedDirtData projection = b.node->projectDirtsFromYolo(params, false);
  const std::string viz_path = (b.dir.path() / "no_color" / "viz_alone").string();
  for (auto _ : state) {
    std::vector<tarvic_ns::DirtCloudMeta> metas = projection.metas;
    benchmark::DoNotOptimize(b.node->processDirt(params.uuid, "open", "bodyinside", projection.clouds,
      "/tarvic_dirt_yolo", "", "", viz_path, true, "ilp", metas, "bodyinside"));
  }
}

/// (b) Side products: 0 colour image only, 1 YOLO scenes only, 2 both.
void BM_DirtYoloSideProducts(benchmark::State & state)
{
  const bool color = state.range(0) != 1;
  const bool scenes = state.range(0) != 0;
  bench().setYoloScenes(scenes);
  runCalls(state, bench().request(color).dump());
  bench().setYoloScenes(false);
}

/// (c) Every call loads the bowl's mesh directory again.
void BM_DirtYoloColdCache(benchmark::State & state)
{
  bench().setYoloScenes(false);
  runCalls(state, bench().request(false).dump(), true);
}

/// (c) Loading that mesh directory alone.
void BM_MeshDirectoryLoad(benchmark::State & state)
{
  Bench & b = bench();
  const json roster = json::parse(std::ifstream((b.map.map_dir / b.map.uuid / "meshes" / "roster.json").string()));
  const json trajs = roster.at("open").at("bodyinside").at("trajs");
  const std::string path = trajs.begin()->value("abs_path", std::string());
  tarvic_test::LogCapture quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvic_ns::Tarvic::load(path, b.node->get_logger()));
  }
}

/// (d) Three targets chosen by the router.
void BM_DirtYoloRouterOpen(benchmark::State & state)
{
  bench().setYoloScenes(false);
  json request = bench().request(false);
  request.erase("body_part");
  runCalls(state, request.dump());
}

/// (e) A 2 MB YOLO result (a long detector message).
void BM_DirtYoloLargeYoloResult(benchmark::State & state)
{
  bench().setYoloScenes(false);
  json request = bench().request(false);
  request["yolo_result"]["message"] = std::string(2 * 1024 * 1024, 'm');
  runCalls(state, request.dump());
}

constexpr int kRepetitions = 15;

BENCHMARK(BM_DirtYoloWarmOneTarget)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ProcessDirtAloneSameClouds)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirtYoloSideProducts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)
  ->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirtYoloColdCache)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MeshDirectoryLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirtYoloRouterOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DirtYoloLargeYoloResult)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)
  ->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(0, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}

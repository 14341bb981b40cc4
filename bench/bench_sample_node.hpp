// What the service benchmarks share: the sample toilet built by an in-process node, calls of its
// handlers, the five-stain YOLO result of the sample frame and the dirt lists of a stain history.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>
#include <sensor_msgs/msg/camera_info.hpp>

#include "sample_map.hpp"
#include "support/history_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_bench
{

using nlohmann::json;
using tarvic_ns::TarvicNode;
using Handler = void (TarvicNode::*)(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<TarvicNode::StringJson::Request>,
  std::shared_ptr<TarvicNode::StringJson::Response>);

/// The reply text of `handler` to `text`.
inline std::string callText(TarvicNode & node, Handler handler, const std::string & text)
{
  auto request = std::make_shared<TarvicNode::StringJson::Request>();
  request->data = text;
  auto response = std::make_shared<TarvicNode::StringJson::Response>();
  (node.*handler)(std::make_shared<rmw_request_id_t>(), request, response);
  return response->data;
}

inline json call(TarvicNode & node, Handler handler, const std::string & text)
{
  return json::parse(callText(node, handler, text));
}

inline sensor_msgs::msg::CameraInfo cameraInfo(const tarvic_sample::SampleCamera & camera)
{
  sensor_msgs::msg::CameraInfo info;
  info.width = camera.width;
  info.height = camera.height;
  info.k = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
  return info;
}

/// The sample toilet written into a temporary directory, a node on it (further parameters in
/// `extra`) that built every mesh, and the sample camera's model.
struct SampleNode
{
  explicit SampleNode(const tarvic_sample::SampleMapOptions & options = {},
    const std::vector<rclcpp::Parameter> & extra = {})
  {
    map = tarvic_sample::writeSampleMap(dir.path() / "sample", options);
    node = makeNode(extra);
    const json reply = tarvic_bench::call(*node, &TarvicNode::handleSpotBuild, json({{"uuid", map.uuid}}).dump());
    if (!reply.value("success", false)) {
      throw std::runtime_error("sample build failed: " + reply.dump());
    }
    setCamera(tarvic_sample::sampleCamera());
  }

  /// Another node on the same map (its own mesh cache, no camera model yet).
  std::shared_ptr<TarvicNode> makeNode(const std::vector<rclcpp::Parameter> & extra) const
  {
    std::vector<rclcpp::Parameter> parameters = {rclcpp::Parameter("spot_config", map.spot_config.string()),
      rclcpp::Parameter("map_dir", map.map_dir.string())};
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    return std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(parameters));
  }

  /// Replaces the node's camera model (the node keeps the first one it receives).
  void setCamera(const tarvic_sample::SampleCamera & camera)
  {
    {
      std::lock_guard<std::mutex> lock(node->camera_mutex);
      node->camera_model = {};
    }
    node->handleCameraInfo(std::make_shared<sensor_msgs::msg::CameraInfo>(cameraInfo(camera)));
  }

  /// A node on the same map with the stain-history settings `settings`, written to `file_name`.
  std::shared_ptr<TarvicNode> historyNode(const tarvic_test::HistorySettings & settings, const std::string & file_name)
  {
    const std::string config = dir.file(file_name);
    tarvic_test::writeTextFile(config, tarvic_test::historyConfigYaml(settings));
    return makeNode({rclcpp::Parameter("stain_history_config", config)});
  }

  void clearMeshCache()
  {
    std::lock_guard<std::mutex> lock(node->cache_mutex);
    node->cache_map.clear();
    node->cache_lru.clear();
  }

  json call(Handler handler, const std::string & text) { return tarvic_bench::call(*node, handler, text); }

  tarvic_test::TempDir dir;
  tarvic_sample::SampleMap map;
  std::shared_ptr<TarvicNode> node;
};

/// The sample's YOLO result with two more stains, so that five instances lie on the bowl.
inline json fiveInstanceYoloResult()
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

/// "/tarvic_dirt_yolo" on the sample frame with the five stains of fiveInstanceYoloResult(), for
/// one body part, and the switch of its side products: the colour image (stain and annotation
/// images) and the YOLO scenes. The autosave record is always written.
struct SampleDirtYolo : SampleNode
{
  explicit SampleDirtYolo(const tarvic_sample::SampleMapOptions & options = {})
  : SampleNode(options)
  {
    yolo_scenes = node->viz_config.at("tarvic_dirt_yolo");
    // The depth frame alone in its own directory: no colour image is found beside it.
    std::filesystem::create_directories(dir.path() / "no_color");
    depth_only = dir.path() / "no_color" / map.camera_frame.depth_png.filename();
    std::filesystem::copy_file(map.camera_frame.depth_png, depth_only);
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

  json yolo_scenes;
  std::filesystem::path depth_only;
};

/// The stain-history settings of the benchmarks: no stain is ever confirmed; with side products,
/// every update writes its scenes, pages and audit record under `out_dir`.
inline tarvic_test::HistorySettings historySettings(bool side_products, const std::filesystem::path & out_dir)
{
  tarvic_test::HistorySettings settings;
  settings.confirmed_match_count = 1000000;
  settings.save_glb = side_products;
  settings.save_html = side_products;
  settings.autosave_log = side_products;
  settings.autosave_log_dir = (out_dir / "audit").string();
  settings.viz_save_dir = (out_dir / "views").string();
  return settings;
}

/// Stored stain i of a body part: a 0.06 m grid, so that no two stored stains match each other.
inline std::array<double, 3> storedStainCentre(int i)
{
  return {0.06 * (i % 10), 0.06 * ((i / 10) % 10), 0.06 * (i / 100)};
}

/// A "filtered_dirt_list" of `per_part` dirts (classes 0..4) on each of `parts`, at the stored
/// stain centres moved by `shift` metres along x.
inline json historyDirtList(const std::vector<std::string> & parts, int per_part, double shift)
{
  json list = json::object();
  for (const std::string & part : parts) {
    for (int i = 0; i < per_part; ++i) {
      const int cls = i % 5;
      auto centre = storedStainCentre(i);
      centre[0] += shift;
      list[part][std::to_string(cls)].push_back(tarvic_test::historyDirt(cls, centre));
    }
  }
  return list;
}

/// A line "<key> <n> kB" of /proc/self/status, in bytes.
inline double statusBytes(const std::string & key)
{
  std::ifstream status("/proc/self/status");
  std::string name;
  double kb = 0.0;
  while (status >> name) {
    if (name == key + ":" && status >> kb) {
      return 1024.0 * kb;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0.0;
}

/// The resident memory now, with the process's peak reset to it.
inline double resetPeakResident()
{
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusBytes("VmRSS");
}

/// One call's wall time and memory: `peak_growth`, the growth of the resident memory during it
/// (bytes over the memory before it), and `peak_resident`, the process's peak resident memory then.
struct TimedCall
{
  double seconds = 0.0;
  double peak_growth = 0.0;
  double peak_resident = 0.0;
};

/// Runs `call` once with the process's peak resident memory reset to the memory before it.
template<class F>
TimedCall timedCall(F && call)
{
  const double resident = resetPeakResident();
  const auto start = std::chrono::steady_clock::now();
  call();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double peak = statusBytes("VmHWM");
  return {took.count(), peak - resident, peak};
}

/// The main() of a benchmark program that creates nodes: the runs inside rclcpp's lifetime, with
/// only errors logged when `quiet`.
inline int runBenchmarks(int argc, char ** argv, bool quiet = false)
{
  rclcpp::init(0, nullptr);
  if (quiet) {
    rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_ERROR);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}

}  // namespace tarvic_bench

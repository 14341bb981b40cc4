// The node's services end to end on the sample toilet (100k points per body part), each call
// through its handler, the meshes in the cache unless said otherwise. Every iteration is one call;
// the counters p50_ms and p99_ms are the median and the 99th percentile of the calls, peak_mb the
// largest growth of the resident memory during one call over the memory before it.
//
//   "/tarvic_dirt"                 open/bodyinside, 5 dirts x 500 points, no scenes;
//   "/tarvic_dirt_yolo"            5 stains on the bowl, 640 x 480 and 1280 x 720 frames, side
//                                  products (colour image: stain and annotation images; YOLO
//                                  scenes) off and on; cold: the mesh directory loaded from disk;
//   "/spot_stain_history_update"   20 dirts on two body parts against 1,000 stored stains, its
//                                  scenes, pages and audit record off and on;
//   "/spot_project_image_points"   1,000 bowl pixels of the 640 x 480 frame;
//   largest admitted requests      "/tarvic_dirt" with kMaxDirtPoints points in 5 patches on the
//                                  bowl; "/tarvic_dirt_yolo" with instance masks of
//                                  300,000 bowl pixels in all (a whole frame's worth; the pixel
//                                  bound itself lies where only absurd requests reach, see
//                                  bench_dirt_projection), on every body part of the router (side
//                                  products off); "/tarvic_dirt_yolo" of the 5
//                                  stains drawing on the largest colour frame (a camera-like PNG,
//                                  4:3) that kMaxPictureDecodeCost admits, alone and with
//                                  kMaxYoloClassMasks class masks of its size (side products on,
//                                  scenes off);
//   soak                           10,000 mixed calls on one node: growth of the resident memory
//                                  from the 1,000th call to the last (fails at 5 % or more).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "support/jpeg_files.hpp"
#include "support/large_images.hpp"
#include "support/yolo_fixtures.hpp"
#include "support/history_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_bench::Handler;
using tarvic_ns::TarvicNode;

const std::vector<std::string> kHistoryParts = {"bodyinside", "bodyupper"};

tarvic_sample::SampleMapOptions sampleOptions()
{
  tarvic_sample::SampleMapOptions options;
  options.uuid = "bench_toilet";
  options.points_per_body_part = 100000;
  return options;
}

// --- the 1280 x 720 frame --------------------------------------------------------------------------

/// The sample camera seen at twice the resolution, cropped to 16:9: pixel (U, V) of the wide frame
/// looks where pixel (U / 2, (V + kWideCropRows) / 2) of the sample frame looks.
constexpr int kWideCropRows = 120;

tarvic_sample::SampleCamera wideCamera()
{
  tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  camera.width = 1280;
  camera.height = 720;
  camera.fx *= 2.0;
  camera.fy *= 2.0;
  camera.cx = 2.0 * camera.cx + 0.5;
  camera.cy = 2.0 * camera.cy + 0.5 - kWideCropRows;
  return camera;
}

cv::Mat widen(const cv::Mat & image)
{
  cv::Mat doubled;
  cv::resize(image, doubled, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
  return doubled(cv::Rect(0, kWideCropRows, 1280, 720)).clone();
}

void writeImage(const fs::path & path, const cv::Mat & image)
{
  if (!cv::imwrite(path.string(), image)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

/// The YOLO result with every box and mask in the wide frame's pixels.
json widenYoloResult(json result)
{
  for (json & box : result.at("bbox_xyxy_list")) {
    box = {2 * box[0].get<int>(), 2 * box[1].get<int>() - kWideCropRows, 2 * box[2].get<int>(),
      2 * box[3].get<int>() - kWideCropRows};
  }
  for (json & area : result.at("area_list")) {
    area = 4 * area.get<double>();
  }
  for (json & mask : result.at("instance_masks")) {
    const std::vector<unsigned char> png = orvane_base_utils::decodeBase64(mask.at("mask_base64").get<std::string>());
    cv::Mat doubled;
    cv::resize(cv::imdecode(png, cv::IMREAD_GRAYSCALE), doubled, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
    std::vector<unsigned char> encoded;
    cv::imencode(".png", doubled, encoded);
    mask["width"] = doubled.cols;
    mask["height"] = doubled.rows;
    mask["mask_base64"] = orvane_base_utils::encodeBase64(encoded);
  }
  return result;
}

// --- the node ----------------------------------------------------------------------------------------

struct Services : tarvic_bench::SampleDirtYolo
{
  Services()
  : SampleDirtYolo(sampleOptions())
  {
    writeWideFrame();
    dirt_request = tarvic_sample::sampleDirtRequestJson(map.uuid, "", 5, 500);
    projection_request = projectionRequest(1000);
    for (const bool side_products : {false, true}) {
      history_nodes[side_products] = historyNode(tarvic_bench::historySettings(side_products, dir.path() / "history"),
        side_products ? "history_full.yaml" : "history_quiet.yaml");
    }
    const json seeded = tarvic_bench::call(*history_nodes[0], &TarvicNode::handleStainHistoryUpdate,
      tarvic_test::historyRequest(map.uuid, tarvic_bench::historyDirtList(kHistoryParts, 500, 0.0)).dump());
    if (!seeded.value("success", false)) {
      throw std::runtime_error("seeding the history failed: " + seeded.dump());
    }
    history_request =
      tarvic_test::historyRequest(map.uuid, tarvic_bench::historyDirtList(kHistoryParts, 10, 0.001)).dump();
    largest_dirt_request = tarvic_sample::sampleDirtRequestJson(map.uuid, "", 5,
      tarvic_ns::input_limits::kMaxDirtPoints / 5);
    largest_yolo_request = largestYoloRequest();
    for (const std::size_t masks : {std::size_t{0}, tarvic_ns::input_limits::kMaxYoloClassMasks}) {
      largest_images[masks] = largestImagesRequest(masks);
    }
  }

  /// A "/tarvic_dirt_yolo" request and what its images are estimated to cost.
  struct ImagesRequest
  {
    std::string text;
    int frame_width = 0;
    double estimate_ms = 0.0;
  };

  /// The five stains on the sample frame, drawn on the largest 4:3 colour frame (a camera-like
  /// PNG) that kMaxPictureDecodeCost admits with `class_masks` class masks of its size: what the
  /// call decodes and draws estimated as the node estimates it, from the headers.
  ImagesRequest largestImagesRequest(std::size_t class_masks)
  {
    namespace limits = tarvic_ns::input_limits;
    json request = this->request(true);
    request["body_part"] = json::array({"bodyinside"});
    // One stain key (two stain images) and the two annotations: box suppression is off.
    constexpr std::size_t kPictures = 4;
    const auto header = [](int width, int height, int type) {
        return tarvic_test::pngAnnouncing(cv::Mat(2, 2, type, cv::Scalar::all(0)), static_cast<uint32_t>(width),
          static_cast<uint32_t>(height));
      };
    const auto estimate = [&](int width) {
        const int height = width * 3 / 4;
        const orvane_base_utils::ImageDecodeEstimate mask =
          orvane_base_utils::estimateImageDecode(header(width, height, CV_8UC1));
        const orvane_base_utils::ImageDecodeEstimate frame =
          orvane_base_utils::estimateImageDecode(header(width, height, CV_8UC3));
        uint64_t cost = tarvic_ns::DecodeLedger::framePicturesCost(frame, kPictures);
        for (std::size_t i = 0; i < class_masks; ++i) {
          cost = orvane_base_utils::addDecodeCost(cost,
            tarvic_ns::DecodeLedger::classMaskCost(mask, frame.width * frame.height));
        }
        return cost;
      };
    const uint64_t budget = limits::kMaxPictureDecodeCost;
    int width = 64;
    while (width + 16 <= orvane_base_utils::kMaxImageSide && estimate(width + 16) <= budget) {
      width += 16;
    }
    ImagesRequest made;
    made.frame_width = width;
    made.estimate_ms = static_cast<double>(estimate(width)) / 1e6;
    const int height = width * 3 / 4;
    const fs::path frame =
      dir.path() / ("largest_images_" + std::to_string(class_masks)) / map.camera_frame.color_png.filename();
    fs::create_directories(frame.parent_path());
    fs::copy_file(map.camera_frame.depth_png, frame.parent_path() / map.camera_frame.depth_png.filename());
    writeImage(frame, tarvic_test::makeCameraLikeImage(width, height));
    request["depth_path"] = (frame.parent_path() / map.camera_frame.depth_png.filename()).string();
    request["color_path"] = frame.string();
    made.text = tarvic_test::withClassMasks(std::move(request), class_masks,
      tarvic_test::encodeMaskPng(tarvic_test::makeEllipseMask(width, height))).dump();
    return made;
  }

  /// Whole-frame instance masks of the bowl's pixels (every one with a valid depth), the last
  /// one cut short, holding 300,000 pixels in all (about one 640 x 480 frame); no body part named,
  /// so that every body part of the router solves with all of them.
  std::string largestYoloRequest() const
  {
    cv::Mat bowl = cv::Mat::zeros(480, 640, CV_8UC1);
    for (int v = 0; v < bowl.rows; ++v) {
      for (int u = 0; u < bowl.cols; ++u) {
        bowl.at<uint8_t>(v, u) = tarvic_sample::sampleBowlPointAtPixel(u, v) ? 255 : 0;
      }
    }
    json result = {{"success", true}, {"message", "largest"}, {"bbox_xyxy_list", json::array()},
      {"conf_list", json::array()}, {"cls_list", json::array()}, {"instance_masks", json::array()}};
    for (std::size_t left = 300000; left > 0;) {
      cv::Mat mask = bowl.clone();
      std::size_t kept = 0;
      for (auto it = mask.begin<uint8_t>(); it != mask.end<uint8_t>(); ++it) {
        *it = *it != 0 && kept < left ? 255 : 0;
        kept += *it != 0 ? 1 : 0;
      }
      left -= kept;
      std::vector<unsigned char> png;
      cv::imencode(".png", mask, png);
      result["instance_masks"].push_back({{"input_index", result["bbox_xyxy_list"].size()}, {"width", 640},
        {"height", 480}, {"mask_base64", orvane_base_utils::encodeBase64(png)}});
      result["bbox_xyxy_list"].push_back({0, 0, 640, 480});
      result["conf_list"].push_back(0.9);
      result["cls_list"].push_back(tarvic_sample::kSampleStainClass);
    }
    json request = this->request(false);
    request["yolo_result"] = result;
    request.erase("body_part");
    return request.dump();
  }

  void writeWideFrame()
  {
    const auto & frame = map.camera_frame;
    const fs::path with_color = dir.path() / "wide";
    const fs::path without_color = dir.path() / "wide_no_color";
    fs::create_directories(with_color);
    fs::create_directories(without_color);
    const cv::Mat depth = widen(cv::imread(frame.depth_png.string(), cv::IMREAD_UNCHANGED));
    writeImage(with_color / frame.depth_png.filename(), depth);
    writeImage(without_color / frame.depth_png.filename(), depth);
    writeImage(with_color / frame.color_png.filename(), widen(cv::imread(frame.color_png.string(), cv::IMREAD_COLOR)));
    for (const bool color : {false, true}) {
      json request = this->request(color);
      request["yolo_result"] = widenYoloResult(request.at("yolo_result"));
      request["depth_path"] = ((color ? with_color : without_color) / frame.depth_png.filename()).string();
      if (color) {
        request["color_path"] = (with_color / frame.color_png.filename()).string();
      }
      wide_requests[color] = request.dump();
    }
  }

  /// `count` pixels of the bowl, row by row, with the sample's transforms.
  std::string projectionRequest(int count) const
  {
    json request = json::parse(std::ifstream(map.camera_frame.project_image_points_request.string()));
    json points = json::array();
    for (int v = 0; v < 480 && static_cast<int>(points.size()) < count; v += 4) {
      for (int u = 0; u < 640 && static_cast<int>(points.size()) < count; u += 4) {
        if (tarvic_sample::sampleBowlPointAtPixel(u, v)) {
          points.push_back({u, v});
        }
      }
    }
    if (static_cast<int>(points.size()) < count) {
      throw std::runtime_error("the bowl holds fewer pixels than asked for");
    }
    request["points"] = points;
    return request.dump();
  }

  /// The "/tarvic_dirt_yolo" request on the frame of `width` pixels, side products on or off
  /// (the YOLO scenes are switched on the node).
  std::string yoloRequest(int width, bool side_products)
  {
    setYoloScenes(side_products);
    setCamera(width == 640 ? tarvic_sample::sampleCamera() : wideCamera());
    return width == 640 ? request(side_products).dump() : wide_requests[side_products];
  }

  std::string dirt_request;
  std::string projection_request;
  std::string history_request;
  std::string largest_dirt_request;
  std::string largest_yolo_request;
  /// By the number of class masks.
  std::map<std::size_t, ImagesRequest> largest_images;
  std::string wide_requests[2];
  std::shared_ptr<TarvicNode> history_nodes[2];
};

Services & services()
{
  static Services instance;
  return instance;
}

// --- timing ------------------------------------------------------------------------------------------

double percentile(std::vector<double> sorted, double share)
{
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted.at(std::max<std::size_t>(rank, 1) - 1);
}

/// One timed call per iteration (after one untimed call that must succeed, which warms the
/// cache); `before` runs untimed ahead of every call.
void timeCalls(benchmark::State & state, TarvicNode & node, Handler handler, const std::string & text,
  const std::function<void()> & before = {})
{
  const json first = tarvic_bench::call(node, handler, text);
  if (!first.value("success", false)) {
    state.SkipWithError(("the call failed: " + first.dump().substr(0, 400)).c_str());
    return;
  }
  std::vector<double> ms;
  double peak_growth = 0.0;
  for (auto _ : state) {
    if (before) {
      before();
    }
    const tarvic_bench::TimedCall took = tarvic_bench::timedCall([&] {
        benchmark::DoNotOptimize(tarvic_bench::callText(node, handler, text));
      });
    state.SetIterationTime(took.seconds);
    ms.push_back(1000.0 * took.seconds);
    peak_growth = std::max(peak_growth, took.peak_growth);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["peak_mb"] = peak_growth / (1024.0 * 1024.0);
}

void BM_Dirt(benchmark::State & state)
{
  Services & s = services();
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirt, s.dirt_request);
}

/// Args: frame width (640 or 1280), side products (0 off, 1 on).
void BM_DirtYolo(benchmark::State & state)
{
  Services & s = services();
  const std::string text = s.yoloRequest(static_cast<int>(state.range(0)), state.range(1) != 0);
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirtYolo, text);
}

/// The 640 x 480 frame, side products off, every call loading the bowl's mesh directory.
void BM_DirtYoloCold(benchmark::State & state)
{
  Services & s = services();
  const std::string text = s.yoloRequest(640, false);
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirtYolo, text, [&s] {s.clearMeshCache();});
}

/// Arg: side products (0 off, 1 on: scenes, pages, audit record).
void BM_HistoryUpdate(benchmark::State & state)
{
  Services & s = services();
  timeCalls(state, *s.history_nodes[state.range(0)], &TarvicNode::handleStainHistoryUpdate, s.history_request);
}

void BM_ProjectImagePoints(benchmark::State & state)
{
  Services & s = services();
  timeCalls(state, *s.node, &TarvicNode::handleProjectImagePoints, s.projection_request);
}

void BM_DirtLargest(benchmark::State & state)
{
  Services & s = services();
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirt, s.largest_dirt_request);
}

void BM_DirtYoloLargest(benchmark::State & state)
{
  Services & s = services();
  s.setYoloScenes(false);
  s.setCamera(tarvic_sample::sampleCamera());
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirtYolo, s.largest_yolo_request);
}

/// Arg: class masks (0 or kMaxYoloClassMasks). Counters besides timeCalls's: frame_width (4:3),
/// estimate_ms (the call's pictures as the node estimates them), and of one more call (warm, after
/// timeCalls's) once the heap gave its free memory back (malloc_trim): call_peak_mb, its growth of
/// the resident memory, and process_peak_mb, the process's peak resident memory then (node,
/// meshes and call).
void BM_DirtYoloLargestImages(benchmark::State & state)
{
  Services & s = services();
  s.setYoloScenes(false);
  s.setCamera(tarvic_sample::sampleCamera());
  const Services::ImagesRequest & request = s.largest_images.at(static_cast<std::size_t>(state.range(0)));
  timeCalls(state, *s.node, &TarvicNode::handleSpotDirtYolo, request.text);
  ::malloc_trim(0);
  const tarvic_bench::TimedCall once = tarvic_bench::timedCall([&] {
      benchmark::DoNotOptimize(tarvic_bench::callText(*s.node, &TarvicNode::handleSpotDirtYolo, request.text));
    });
  state.counters["call_peak_mb"] = once.peak_growth / (1024.0 * 1024.0);
  state.counters["process_peak_mb"] = once.peak_resident / (1024.0 * 1024.0);
  state.counters["frame_width"] = request.frame_width;
  state.counters["estimate_ms"] = request.estimate_ms;
}

constexpr int kWarmCalls = 100;

BENCHMARK(BM_Dirt)->Iterations(2 * kWarmCalls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtYolo)->ArgsProduct({{640, 1280}, {0, 1}})->Iterations(kWarmCalls)->UseManualTime()
->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtYoloCold)->Iterations(kWarmCalls / 4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryUpdate)->Arg(0)->Arg(1)->Iterations(kWarmCalls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectImagePoints)->Iterations(2 * kWarmCalls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtLargest)->Iterations(kWarmCalls / 10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtYoloLargest)->Iterations(kWarmCalls / 10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtYoloLargestImages)->Arg(0)->Arg(tarvic_ns::input_limits::kMaxYoloClassMasks)
->Iterations(kWarmCalls / 10)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- soak --------------------------------------------------------------------------------------------

double residentBytes()
{
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

/// 10,000 calls on one node in a fixed round of ten: three "/tarvic_dirt", three
/// "/spot_project_image_points", two "/tarvic_dirt_yolo" (side products off) and two
/// "/spot_stain_history_update" (off).
void BM_Soak(benchmark::State & state)
{
  Services & s = services();
  TarvicNode & history = *s.history_nodes[0];
  const std::string yolo = s.yoloRequest(640, false);
  const std::pair<TarvicNode *, std::pair<Handler, const std::string *>> round[10] = {
    {s.node.get(), {&TarvicNode::handleSpotDirt, &s.dirt_request}},
    {s.node.get(), {&TarvicNode::handleProjectImagePoints, &s.projection_request}},
    {s.node.get(), {&TarvicNode::handleSpotDirtYolo, &yolo}},
    {&history, {&TarvicNode::handleStainHistoryUpdate, &s.history_request}},
    {s.node.get(), {&TarvicNode::handleSpotDirt, &s.dirt_request}},
    {s.node.get(), {&TarvicNode::handleProjectImagePoints, &s.projection_request}},
    {s.node.get(), {&TarvicNode::handleSpotDirt, &s.dirt_request}},
    {s.node.get(), {&TarvicNode::handleProjectImagePoints, &s.projection_request}},
    {s.node.get(), {&TarvicNode::handleSpotDirtYolo, &yolo}},
    {&history, {&TarvicNode::handleStainHistoryUpdate, &s.history_request}}};
  constexpr int kCalls = 10000;
  constexpr int kSettleCalls = 1000;
  double settled = 0.0;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      if (i == kSettleCalls) {
        settled = residentBytes();
      }
      const auto & [node, call] = round[i % 10];
      failed += tarvic_bench::call(*node, call.first, *call.second).value("success", false) ? 0 : 1;
    }
  }
  const double last = residentBytes();
  const double growth = 100.0 * (last - settled) / settled;
  state.counters["rss_settled_mb"] = settled / (1024.0 * 1024.0);
  state.counters["rss_last_mb"] = last / (1024.0 * 1024.0);
  state.counters["rss_growth_pct"] = growth;
  state.counters["failed_calls"] = failed;
  if (failed > 0) {
    state.SkipWithError("calls of the soak failed");
  } else if (growth >= 5.0) {
    state.SkipWithError("resident memory grew by 5 % or more after the first 1,000 calls");
  }
}

BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv, true);
}

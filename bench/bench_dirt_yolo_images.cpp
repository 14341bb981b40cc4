// "/tarvic_dirt_yolo" on a warm node of the sample toilet (its own request: three body parts, five
// pictures) with the images a hostile caller sends, each case on its own copy of the camera frame:
//
//   sample                          the sample's request as it is
//   arithmetic_frame                a 4096 x 4096 colour frame, arithmetic-coded in 64 progressive
//                                   scans, 25 MB of coded data (noise at full chroma)
//   large_class_masks               16 class masks of 4096 x 4096 16-bit RGBA, about 150 kB each
//   arithmetic_frame_and_masks      both
//   light_frame_and_masks           a 4096 x 4096 colour frame of 64 Huffman-coded scans, about
//                                   100 kB, with the 16 masks
//   class_mask_larger_than_frame    one 8-bit class mask of 641 x 480 on the 640 x 480 frame
//   instance_mask_larger_than_frame the first stain's instance mask widened to 4096 x 4096
//
// One call per iteration. Counters: refused (1 when the reply is not a success), peak_mb (the
// largest growth of the resident memory during a call, the heap's free memory given back before
// each), p50_ms.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>

#include "bench_sample_node.hpp"
#include "support/jpeg_files.hpp"
#include "support/large_images.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;

constexpr int kSide = 4096;

std::vector<unsigned char> arithmeticFrame()
{
  cv::Mat noise(kSide, kSide, CV_8UC3);
  cv::RNG(3).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  return tarvic_test::encodeJpeg(noise, tarvic_test::JpegCoding{64, true, 90, true});
}

using tarvic_test::withClassMasks;

struct Images : tarvic_bench::SampleNode
{
  Images()
  {
    const std::vector<unsigned char> arithmetic = arithmeticFrame();
    const std::vector<unsigned char> & light = tarvic_test::lightFrame();
    const std::string & masks = tarvic_test::largeRgbaMask();
    std::vector<unsigned char> larger_mask;
    cv::imencode(".png", cv::Mat(480, 641, CV_8UC1, cv::Scalar(255)), larger_mask);
    const std::map<std::string, std::function<void(json &, const fs::path &)>> cases = {
      {"sample", [](json &, const fs::path &) {}},
      {"arithmetic_frame", [&](json & r, const fs::path & dir) { r["color_path"] = write(dir, arithmetic); }},
      {"large_class_masks", [&](json & r, const fs::path &) { r = withClassMasks(std::move(r), 16, masks); }},
      {"arithmetic_frame_and_masks", [&](json & r, const fs::path & dir) {
          r["color_path"] = write(dir, arithmetic);
          r = withClassMasks(std::move(r), 16, masks);
        }},
      {"light_frame_and_masks", [&](json & r, const fs::path & dir) {
          r["color_path"] = write(dir, light);
          r = withClassMasks(std::move(r), 16, masks);
        }},
      {"class_mask_larger_than_frame", [&](json & r, const fs::path &) {
          r = withClassMasks(std::move(r), 1, orvane_base_utils::encodeBase64(larger_mask));
        }},
      {"instance_mask_larger_than_frame", [](json & r, const fs::path &) {
          r["yolo_result"] = tarvic_test::withWidenedFirstInstanceMask(r["yolo_result"], kSide);
        }},
    };
    for (const auto & [name, make] : cases) {
      const fs::path frame_dir = dir.path() / name;
      fs::create_directories(frame_dir);
      const auto & frame = map.camera_frame;
      for (const fs::path & file : {frame.depth_png, frame.color_png}) {
        fs::copy_file(file, frame_dir / file.filename());
      }
      json request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(map.uuid, frame));
      request["depth_path"] = (frame_dir / frame.depth_png.filename()).string();
      request["color_path"] = (frame_dir / frame.color_png.filename()).string();
      make(request, frame_dir);
      requests[name] = request.dump();
    }
    // Warm: the meshes are loaded.
    call(&TarvicNode::handleSpotDirtYolo, requests.at("sample"));
  }

  /// `bytes` as the case's colour frame, beside its depth frame.
  std::string write(const fs::path & frame_dir, const std::vector<unsigned char> & bytes) const
  {
    const fs::path path = frame_dir / (map.camera_frame.stamp + "_hostile_color.png");
    tarvic_test::writeBytes(path.string(), bytes);
    return path.string();
  }

  std::map<std::string, std::string> requests;
};

Images & images()
{
  static Images instance;
  return instance;
}

void callCase(benchmark::State & state, const std::string & name)
{
  Images & b = images();
  const std::string & text = b.requests.at(name);
  std::vector<double> ms;
  double peak = 0.0;
  bool refused = false;
  for (auto _ : state) {
    ::malloc_trim(0);
    json reply;
    const tarvic_bench::TimedCall took = tarvic_bench::timedCall([&] {
        reply = b.call(&TarvicNode::handleSpotDirtYolo, text);
      });
    state.SetIterationTime(took.seconds);
    ms.push_back(1000.0 * took.seconds);
    peak = std::max(peak, took.peak_growth);
    refused = !reply.value("success", false);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
  state.counters["peak_mb"] = peak / (1024.0 * 1024.0);
  state.counters["refused"] = refused ? 1.0 : 0.0;
}

const bool kRegistered = [] {
    for (const char * name : {"sample", "arithmetic_frame", "large_class_masks", "arithmetic_frame_and_masks",
        "light_frame_and_masks", "class_mask_larger_than_frame", "instance_mask_larger_than_frame"})
    {
      benchmark::RegisterBenchmark((std::string("BM_DirtYoloImages/") + name).c_str(), callCase, std::string(name))
      ->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return true;
  }();

}  // namespace

int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv, true);
}

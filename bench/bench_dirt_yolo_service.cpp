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

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "support/log_capture.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;

using Bench = tarvic_bench::SampleDirtYolo;

Bench & bench()
{
  static Bench instance;
  return instance;
}

void runCalls(benchmark::State & state, const std::string & text, bool cold_cache = false)
{
  Bench & b = bench();
  tarvic_test::LogCapture quiet;
  if (!b.call(&TarvicNode::handleSpotDirtYolo, text).value("success", false)) {
    state.SkipWithError("the call failed");
    return;
  }
  for (auto _ : state) {
    if (cold_cache) {
      state.PauseTiming();
      b.clearMeshCache();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b.call(&TarvicNode::handleSpotDirtYolo, text));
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
  return tarvic_bench::runBenchmarks(argc, argv);
}

// "/tarvic_build" of the sample toilet (3 body parts, 3 recommended trajectories each, 100k
// points per body part), with the per-mesh "[build_timing]" stages as counters (mean ms per
// mesh), and mesh lookups of a dirt query: served from the cache, loaded from disk, and the share
// that every lookup spends re-reading "roster.json" and the recommended list.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "sample_map.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;

// The sample map on disk and the node that serves it, shared by the benchmarks below. The
// constructor writes the map first, because the node's parameters are paths that writeSampleMap
// returns.
struct Sample
{
  Sample()
  {
    tarvic_sample::SampleMapOptions options;
    options.uuid = "bench_toilet";
    options.points_per_body_part = 100000;
    options.trajs_per_body_part = 3;
    options.poses_per_ring = 24;
    map = tarvic_sample::writeSampleMap(dir.path() / "sample", options);
    node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions().parameter_overrides({
      rclcpp::Parameter("spot_config", map.spot_config.string()),
      rclcpp::Parameter("map_dir", map.map_dir.string())}));
  }

  // Calls the service handler directly, so no transport is part of the measured time. The returned
  // text is JSON whose "success" field the callers check.
  std::string build()
  {
    auto request = std::make_shared<orvane_protocol::srv::StringJson::Request>();
    request->data = "{\"uuid\": \"" + map.uuid + "\"}";
    auto response = std::make_shared<orvane_protocol::srv::StringJson::Response>();
    node->handleSpotBuild(std::make_shared<rmw_request_id_t>(), request, response);
    return response->data;
  }

  // Names one mesh of the sample. BM_LookupFromDisk spells out the same state, body part and index
  // in its path, so the two must change together.
  tarvic_ns::TarvicNode::DirtRequestParams query() const
  {
    tarvic_ns::TarvicNode::DirtRequestParams params;
    params.uuid = map.uuid;
    params.toilet_state = "open";
    params.body_part = "bodyinside";
    params.traj_index = "2";
    return params;
  }

  // Members are destroyed in reverse order, so the directory object, declared first, outlives the
  // node that works on its files.
  tarvic_test::TempDir dir;
  tarvic_sample::SampleMap map;
  std::shared_ptr<tarvic_ns::TarvicNode> node;
  // Once this is set, ensureBuilt does not build again.
  bool built = false;
};

Sample & sample()
{
  // Constructed on the first call, from inside a benchmark, and not before main, because an rclcpp
  // node can only be created once rclcpp is initialised.
  static Sample instance;
  return instance;
}

// Lets a lookup benchmark run on its own, for example under a name filter. It runs before the
// timed loop, so the build is not measured. When the build fails, the return leaves only this
// function; the caller goes on, but its loop over the skipped state makes no iterations.
void ensureBuilt(benchmark::State & state)
{
  Sample & s = sample();
  if (!s.built) {
    tarvic_test::LogCapture quiet;
    const auto reply = nlohmann::json::parse(s.build());
    if (!reply.value("success", false)) {
      state.SkipWithError("sample build failed");
      return;
    }
    s.built = true;
  }
}

void BM_BuildService(benchmark::State & state)
{
  Sample & s = sample();
  // Capture group k + 1 belongs to names[k], so the pattern and the array must keep the same
  // order. Lines that do not match are ignored; if none match, the mesh counters are left out.
  const std::regex timing(R"(\[build_timing\]\[traj_index=\d+\] total=([\d.]+)ms parse_yaml=([\d.]+)ms )"
                          R"(mesh_build=([\d.]+)ms mark=([\d.]+)ms save=([\d.]+)ms viz=([\d.]+)ms)");
  const char * names[] = {"total", "parse_yaml", "mesh_build", "mark", "save", "viz"};
  std::map<std::string, double> sums;
  std::size_t meshes = 0;
  for (auto _ : state) {
    // A new capture for each build, so that lines of an earlier build are not counted twice.
    tarvic_test::LogCapture logs;
    const std::string reply = s.build();
    // Checking the reply and searching the log lines are kept out of the build time.
    state.PauseTiming();
    if (!nlohmann::json::parse(reply).value("success", false)) {
      state.SkipWithError("build failed");
      break;
    }
    for (const auto & line : logs.lines()) {
      std::smatch m;
      if (std::regex_search(line.message, m, timing)) {
        ++meshes;
        for (std::size_t k = 0; k < 6; ++k) {
          sums[names[k]] += std::stod(m[k + 1].str());
        }
      }
    }
    state.ResumeTiming();
  }
  s.built = true;
  if (meshes > 0) {
    // With one timing line for each of the 3 x 3 meshes, two iterations collect 18 lines, which
    // gives 9 per build. The stage counters below are divided by the meshes, not by the builds.
    state.counters["meshes_per_build"] = static_cast<double>(meshes) / static_cast<double>(state.iterations());
    for (const char * name : names) {
      state.counters[std::string("mesh_") + name + "_ms"] = sums[name] / static_cast<double>(meshes);
    }
  }
}
// A fixed count keeps the library from repeating whole builds until its minimum time is reached.
BENCHMARK(BM_BuildService)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LookupCached(benchmark::State & state)
{
  ensureBuilt(state);
  Sample & s = sample();
  const auto params = s.query();
  tarvic_test::LogCapture logs;
  // This untimed lookup checks that the query resolves and loads the mesh beforehand, so that the
  // loop times lookups served from the cache.
  if (s.node->resolveMeshForDirtQuery(params).mesh == nullptr) {
    state.SkipWithError("lookup failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.node->resolveMeshForDirtQuery(params).mesh);
    state.PauseTiming();
    // Without this the captured lines would pile up over the iterations; the pause keeps the
    // clearing out of the result.
    logs.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LookupCached)->Unit(benchmark::kMicrosecond);

void BM_LookupFromDisk(benchmark::State & state)
{
  ensureBuilt(state);
  Sample & s = sample();
  const auto params = s.query();
  // Serves as the cache key and must be spelled as the node spells it. With another spelling
  // nothing would be erased, and the loop would time cached lookups.
  const std::string path = (s.map.map_dir / s.map.uuid / "meshes" / "open" / "bodyinside" / "2").string();
  tarvic_test::LogCapture logs;
  for (auto _ : state) {
    state.PauseTiming();
    // Erased before each lookup, since the previous iteration has put the mesh back into the
    // cache.
    s.node->cacheErase(path);
    logs.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.node->resolveMeshForDirtQuery(params).mesh);
  }
}
BENCHMARK(BM_LookupFromDisk)->Unit(benchmark::kMillisecond);

// What every lookup, cached or not, spends on re-reading its two index files.
void BM_LookupIndexReads(benchmark::State & state)
{
  ensureBuilt(state);
  Sample & s = sample();
  const fs::path toilet = s.map.map_dir / s.map.uuid;
  const rclcpp::Logger logger = rclcpp::get_logger("bench");
  tarvic_test::LogCapture logs;
  for (auto _ : state) {
    // Both reads fall in the same timed stretch, so the result is their sum, to be set against the
    // time of BM_LookupCached.
    benchmark::DoNotOptimize(orvane_base_utils::readJson((toilet / "meshes" / "roster.json").string(), logger));
    benchmark::DoNotOptimize(
      tarvic_ns::collectRecommendTrajEntries(toilet / "traj" / "open" / "bodyinside", "", logger));
    state.PauseTiming();
    logs.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LookupIndexReads)->Unit(benchmark::kMicrosecond);

}  // namespace

// Starts through runBenchmarks, as bench_dirt_solve does, in place of BENCHMARK_MAIN.
int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv);
}

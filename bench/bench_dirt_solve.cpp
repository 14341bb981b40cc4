// The dirt solver on a 50k-face bowl swept by three spiral trajectories of 300 points 1 cm apart
// (block names layer_1..4 in two block groups), no scenes, for each set-cover method:
//   W1: 5 dirts of 500 points (1.5 cm patches), W2: 20 dirts of 2,000 points (3 cm patches),
//   each with one record per dirt (polluted-area levels on) and without records.
// Beside it the floor of the same work: one marking pass of the same clouds, the block-group
// candidate maps from it and the bare set-cover calls. The "[timing][dirt_solve]" stages are
// counters (mean ms per solve). Then block groups of 900 segments resolved once per name
// against compiling the patterns per segment, and "/tarvic_dirt" end to end on the sample toilet
// (100k points per body part, open/bodyinside, 5 dirts x 500 points) against request parsing plus
// a direct dirt query, with the cache warm (p50) and cold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/set_cover.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "planning/block_group_resolver.hpp"
#include "planning/dirt_solver_records.hpp"
#include "sample_map.hpp"
#include "support/bowl_surface.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::Tarvic;
using tarvic_ns::TarvicNode;
using Clouds = std::vector<Tarvic::DirtCloud>;
using IdSetMap = std::map<int, std::set<int>>;
using Clock = std::chrono::steady_clock;

const char * const kMethods[] = {"greedy", "ilp", "propagate"};

json benchLayout()
{
  return {{"open", {{"bodyinside", {{"block_groups", json::array({
    {{"group_name", "inner"}, {"patterns", {"layer_1", "layer_2"}}},
    {{"group_name", "outer"}, {"patterns", {"layer_[34]"}}}})}}}}}};
}

struct SolveSetup
{
  SolveSetup()
  {
    const tarvic_test::BowlShape shape;
    const auto trajs = tarvic_test::makeBowlSpiralTrajectories(shape, 3, 300, 0.01, 0.2, 1.0, 12.0, 0.01);
    std::vector<std::vector<Tarvic::PoseMeta>> poses;
    int index = 0;
    for (const auto & traj : trajs) {
      poses.emplace_back();
      for (std::size_t j = 0; j < traj.size(); ++j) {
        poses.back().push_back({index, "layer_" + std::to_string(1 + 4 * index / 900)});
        ++index;
      }
    }
    mesh.markMeshWithTrajs(trajs, true, poses, tarvic_ns::BuildStrategyConfig{});
    node = std::make_shared<TarvicNode>(rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("map_dir", tmp.path().string())}));
    node->pnt_register = benchLayout();
    node->pollution_levels_enabled = true;
    node->pollution_levels = {tarvic_ns::PollutionAreaLevel{"light", "light", 1, {1, 2}, 0.001},
      tarvic_ns::PollutionAreaLevel{"heavy", "heavy", 2, {3}, 0.002}};
    node->class_pollution_level = {{1, 0}, {2, 0}, {3, 1}};
    workloads[0] = makeDirt(5, 500, 0.015, 1);
    workloads[1] = makeDirt(20, 2000, 0.03, 2);
  }

  /// `count` patches of `points` points, `side` metres across, spread over the swept bowl.
  static Clouds makeDirt(int count, int points, double side, unsigned seed)
  {
    const tarvic_test::BowlShape shape;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> offset(-0.5 * side, 0.5 * side);
    Clouds clouds;
    for (int k = 0; k < count; ++k) {
      const double s = 0.3 + 0.5 * static_cast<double>(k % 5) / 4.0;
      const Eigen::Vector3d centre = tarvic_test::bowlPoint(shape, s, 2.0 * 3.14159265358979 * k / count + 0.2);
      Tarvic::DirtCloud cloud;
      for (int i = 0; i < points; ++i) {
        const double x = centre.x() + offset(rng);
        const double y = centre.y() + offset(rng);
        cloud.push_back({static_cast<float>(x), static_cast<float>(y),
          static_cast<float>(tarvic_test::bowlHeightAt(shape, x, y))});
      }
      clouds.push_back(std::move(cloud));
    }
    return clouds;
  }

  static std::vector<DirtCloudMeta> records(std::size_t count)
  {
    std::vector<DirtCloudMeta> metas(count);
    for (std::size_t i = 0; i < count; ++i) {
      metas[i].class_id = 1 + static_cast<int>(i % 3);
      metas[i].cls_str = std::to_string(metas[i].class_id);
      metas[i].stain_severity = 1 + static_cast<int>(i % 3);
    }
    return metas;
  }

  tarvic_test::TempDir tmp;
  Tarvic mesh = tarvic_test::makeBowlMesh(158);
  std::shared_ptr<TarvicNode> node;
  Clouds workloads[2];
};

SolveSetup & solveSetup()
{
  static SolveSetup setup;
  return setup;
}

/// Mean of each "[timing][dirt_solve]" stage over the captured lines, as counters.
void stageCounters(benchmark::State & state, const tarvic_test::LogCapture & logs)
{
  static const std::regex field(" (mark|grouping|solve|viz|output|total)=([0-9.]+)ms");
  std::map<std::string, double> sums;
  int lines = 0;
  for (const auto & line : logs.lines()) {
    if (line.message.rfind("[timing][dirt_solve]", 0) != 0) {
      continue;
    }
    ++lines;
    for (std::sregex_iterator it(line.message.begin(), line.message.end(), field), end; it != end; ++it) {
      sums[(*it)[1]] += std::stod((*it)[2]);
    }
  }
  for (const auto & [stage, sum] : sums) {
    state.counters["ms_" + stage] = lines > 0 ? sum / lines : 0.0;
  }
}

/// Args: workload (0 = W1, 1 = W2), method (0 greedy, 1 ilp, 2 propagate), records (0/1).
void BM_DirtSolve(benchmark::State & state)
{
  SolveSetup & s = solveSetup();
  const Clouds & clouds = s.workloads[state.range(0)];
  const std::string method = kMethods[state.range(1)];
  const bool with_records = state.range(2) != 0;
  tarvic_test::LogCapture logs;
  std::size_t chosen = 0;
  for (auto _ : state) {
    std::vector<DirtCloudMeta> metas = with_records ? SolveSetup::records(clouds.size()) : std::vector<DirtCloudMeta>{};
    const json result = s.node->solveDirtOnMesh(s.mesh, "u1", "/tarvic_dirt", "open", "bodyinside", json::object(),
      clouds, "", true, method, metas, "");
    chosen = result.at("n_traj_min").get<std::size_t>();
  }
  state.counters["min_trajs"] = static_cast<double>(chosen);
  stageCounters(state, logs);
}

/// The same work without the solver's bookkeeping: one marking pass, the candidate maps of the
/// block groups, the set-cover calls.
void BM_DirtSolveFloor(benchmark::State & state)
{
  SolveSetup & s = solveSetup();
  const Clouds & clouds = s.workloads[state.range(0)];
  const auto method = state.range(1) == 1 ? orvane_base_utils::SolveMethod::Ilp :
    (state.range(1) == 2 ? orvane_base_utils::SolveMethod::Propagate : orvane_base_utils::SolveMethod::Greedy);
  std::vector<std::string> group_of_segment(s.mesh.block_name.size());
  tarvic_ns::BlockGroupResolver resolver(benchLayout(), "open", "bodyinside");
  for (std::size_t seg = 0; seg < group_of_segment.size(); ++seg) {
    group_of_segment[seg] = resolver.resolve(s.mesh.block_name[seg]);
  }
  std::size_t chosen = 0;
  double mark_ms = 0.0;
  double cover_ms = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.mesh.resetDirtState();
    std::map<std::string, IdSetMap> groups;
    for (const auto & cloud : clouds) {
      const tarvic_ns::DirtMarkResult marked = s.mesh.markMeshByDirtPointCloud(cloud, 0.005, 1.0, 1.0, 1.0, true,
        -1, 1.0);
      for (const auto & [segment, faces] : marked.segment_to_faces) {
        groups[group_of_segment[static_cast<std::size_t>(segment)]][segment].insert(faces.begin(), faces.end());
      }
    }
    mark_ms += tarvic_ns::elapsedMs(start);
    const auto cover_start = Clock::now();
    chosen = 0;
    for (const auto & entry : groups) {
      chosen += orvane_base_utils::SetCoverSolver<int>::solve(entry.second, method, true).size();
    }
    cover_ms += tarvic_ns::elapsedMs(cover_start);
    benchmark::DoNotOptimize(chosen);
  }
  state.counters["min_trajs"] = static_cast<double>(chosen);
  // Mean ms per pass: marking with the candidate maps, and the set-cover calls.
  state.counters["ms_mark_and_maps"] = mark_ms / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["ms_cover"] = cover_ms / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void solveArgs(benchmark::internal::Benchmark * bench)
{
  for (int workload = 0; workload < 2; ++workload) {
    for (int method = 0; method < 3; ++method) {
      for (int records = 0; records < 2; ++records) {
        bench->Args({workload, method, records});
      }
    }
  }
}

void floorArgs(benchmark::internal::Benchmark * bench)
{
  for (int workload = 0; workload < 2; ++workload) {
    for (int method = 0; method < 3; ++method) {
      bench->Args({workload, method});
    }
  }
}

BENCHMARK(BM_DirtSolve)->Apply(solveArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtSolveFloor)->Apply(floorArgs)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Block groups of 900 segments
// ---------------------------------------------------------------------------------------------

void BM_BlockGroupsOncePerName(benchmark::State & state)
{
  const std::vector<std::string> & names = solveSetup().mesh.block_name;
  for (auto _ : state) {
    tarvic_ns::BlockGroupResolver resolver(benchLayout(), "open", "bodyinside");
    for (const std::string & name : names) {
      benchmark::DoNotOptimize(resolver.resolve(name));
    }
  }
  state.counters["segments"] = static_cast<double>(names.size());
}

void BM_BlockGroupsCompiledPerSegment(benchmark::State & state)
{
  const std::vector<std::string> & names = solveSetup().mesh.block_name;
  const json layout = benchLayout();
  for (auto _ : state) {
    for (const std::string & name : names) {
      benchmark::DoNotOptimize(tarvic_ns::resolveBlockGroup(layout, "open", "bodyinside", name));
    }
  }
  state.counters["segments"] = static_cast<double>(names.size());
}

BENCHMARK(BM_BlockGroupsOncePerName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockGroupsCompiledPerSegment)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// "/tarvic_dirt" end to end on the sample toilet
// ---------------------------------------------------------------------------------------------

tarvic_sample::SampleMapOptions serviceOptions()
{
  tarvic_sample::SampleMapOptions options;
  options.uuid = "bench_toilet";
  options.points_per_body_part = 100000;
  return options;
}

struct SampleService : tarvic_bench::SampleNode
{
  SampleService()
  : SampleNode(serviceOptions()), request(tarvic_sample::sampleDirtRequestJson(map.uuid, "", 5, 500))
  {
  }

  std::string call() { return tarvic_bench::callText(*node, &TarvicNode::handleSpotDirt, request); }

  /// What the handler cannot do without: parse the request and run the dirt query.
  json direct()
  {
    const json req = json::parse(request);
    Clouds clouds;
    for (const auto & cloud : req.at("dirts")) {
      clouds.emplace_back();
      for (const auto & p : cloud) {
        clouds.back().push_back({static_cast<float>(tarvic_ns::jsonNumber(p[0])),
          static_cast<float>(tarvic_ns::jsonNumber(p[1])), static_cast<float>(tarvic_ns::jsonNumber(p[2]))});
      }
    }
    std::vector<DirtCloudMeta> none;
    return node->processDirt(map.uuid, "open", "bodyinside", clouds, "/tarvic_dirt", "", "", "", true, "ilp", none,
      "");
  }

  std::string request;
};

SampleService & sampleService()
{
  static SampleService service;
  return service;
}

/// Args: 0 = handleSpotDirt, 1 = parse + processDirt; warm (0) or cold (1) cache.
void BM_DirtServiceEndToEnd(benchmark::State & state)
{
  SampleService & s = sampleService();
  const bool handler = state.range(0) == 0;
  const bool cold = state.range(1) != 0;
  tarvic_test::LogCapture logs;
  std::vector<double> times;
  if (!cold) {
    s.call();
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      s.clearMeshCache();
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    if (handler) {
      benchmark::DoNotOptimize(s.call());
    } else {
      benchmark::DoNotOptimize(s.direct());
    }
    times.push_back(tarvic_ns::elapsedMs(start));
    state.PauseTiming();
    logs.clear();
    state.ResumeTiming();
  }
  std::sort(times.begin(), times.end());
  state.counters["p50_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
}

BENCHMARK(BM_DirtServiceEndToEnd)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv);
}

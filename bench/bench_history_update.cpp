// "/spot_stain_history_update" costs on the sample toilet: checking a request of 1,000 dirts; one
// update of 20 dirts over two body parts against 1,000 stored stains, by the store alone and
// through the service with its side products off and on (50,000-face meshes in the cache); each
// side product alone; one page of a 50,000-face mesh with its size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "node/tarvic_node_history_audit.hpp"
#include "sample_map.hpp"
#include "support/history_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::TarvicNode;
using DirtByBodyPart = std::map<std::string, std::vector<DirtCloudMeta>>;

constexpr const char * kUuid = "bench_toilet";
const char * const kParts[2] = {"bodyinside", "bodyupper"};

json dirtList(int per_part, double shift)
{
  return tarvic_bench::historyDirtList({kParts[0], kParts[1]}, per_part, shift);
}

DirtByBodyPart dirtMap(const json & list)
{
  DirtByBodyPart map;
  for (const auto & [part, classes] : list.items()) {
    for (const auto & [cls, dirts] : classes.items()) {
      for (const json & d : dirts) {
        DirtCloudMeta meta;
        meta.class_id = std::stoi(cls);
        meta.cls_str = cls;
        meta.has_center_3d = true;
        meta.has_bbox_3d = true;
        for (int k = 0; k < 3; ++k) {
          meta.center_3d[k] = d.at("center_3d")[k].get<float>();
          meta.bbox_3d_min[k] = d.at("bbox_3d_min")[k].get<float>();
          meta.bbox_3d_max[k] = d.at("bbox_3d_max")[k].get<float>();
        }
        meta.bbox_2d = {10.0F, 20.0F, 30.0F, 40.0F};
        map[part].push_back(meta);
      }
    }
  }
  return map;
}

std::string callUpdate(TarvicNode & node, const std::string & text)
{
  return tarvic_bench::callText(node, &TarvicNode::handleStainHistoryUpdate, text);
}

tarvic_sample::SampleMapOptions sampleOptions()
{
  tarvic_sample::SampleMapOptions options;
  options.uuid = kUuid;
  options.points_per_body_part = 40000;
  options.trajs_per_body_part = 1;
  return options;
}

/// The sample toilet with about 50,000 faces per body part, 1,000 stored stains (500 on each of
/// two body parts), a node with the side products off and one with all of them on.
struct Bench : tarvic_bench::SampleNode
{
  Bench()
  : SampleNode(sampleOptions())
  {
    quiet = historyNode(tarvic_bench::historySettings(false, dir.path()), "quiet.yaml");
    full = historyNode(tarvic_bench::historySettings(true, dir.path()), "full.yaml");
    if (!json::parse(callUpdate(*quiet, tarvic_test::historyRequest(kUuid, dirtList(500, 0.0)).dump())).at("success")) {
      throw std::runtime_error("seeding the history failed");
    }
    update_text = tarvic_test::historyRequest(kUuid, dirtList(10, 0.001)).dump();
    update_map = dirtMap(dirtList(10, 0.001));
    // The renderers read the match results the store writes into the records.
    updated_map = update_map;
    quiet->stain_history->updateHistoryAfterCleaning(kUuid, updated_map, &updated_result);
    // Loads the meshes into the full node's cache.
    full->renderDirectStainHistoryUpdateViz(kUuid, updated_map, dir.path() / "warm", "warm");
    for (const char * part : kParts) {
      TarvicNode::DirtRequestParams query;
      query.uuid = kUuid;
      query.toilet_state = "open";
      query.body_part = part;
      faces[part] = full->resolveMeshForDirtQuery(query).mesh->faces.size();
    }
  }

  std::shared_ptr<TarvicNode> quiet;
  std::shared_ptr<TarvicNode> full;
  std::string update_text;
  DirtByBodyPart update_map;
  DirtByBodyPart updated_map;
  tarvic_ns::StainHistoryManager::UpdateResult updated_result;
  std::map<std::string, std::size_t> faces;
};

Bench & bench()
{
  static Bench instance;
  return instance;
}

void BM_CheckRequestOf1000Dirts(benchmark::State & state)
{
  Bench & b = bench();
  // Every dirt is checked; the last one lacks its image box, so the store is never reached.
  json list = dirtList(500, 0.0);
  list["bodyupper"]["4"].back().erase("bbox_2d");
  const std::string text = tarvic_test::historyRequest(kUuid, list).dump();
  for (auto _ : state) {
    benchmark::DoNotOptimize(callUpdate(*b.quiet, text));
  }
  state.counters["dirts"] = 1000;
}
BENCHMARK(BM_CheckRequestOf1000Dirts)->Unit(benchmark::kMillisecond);

void BM_StoreUpdate20Dirts(benchmark::State & state)
{
  Bench & b = bench();
  for (auto _ : state) {
    DirtByBodyPart map = b.update_map;
    tarvic_ns::StainHistoryManager::UpdateResult result;
    benchmark::DoNotOptimize(b.quiet->stain_history->updateHistoryAfterCleaning(kUuid, map, &result));
  }
}
BENCHMARK(BM_StoreUpdate20Dirts)->Unit(benchmark::kMillisecond);

void BM_ServiceUpdate20DirtsSideProductsOff(benchmark::State & state)
{
  Bench & b = bench();
  for (auto _ : state) {
    benchmark::DoNotOptimize(callUpdate(*b.quiet, b.update_text));
  }
}
BENCHMARK(BM_ServiceUpdate20DirtsSideProductsOff)->Unit(benchmark::kMillisecond);

void BM_ServiceUpdate20DirtsAllSideProducts(benchmark::State & state)
{
  Bench & b = bench();
  for (auto _ : state) {
    benchmark::DoNotOptimize(callUpdate(*b.full, b.update_text));
  }
  state.counters["faces_bodyinside"] = static_cast<double>(b.faces.at("bodyinside"));
  state.counters["faces_bodyupper"] = static_cast<double>(b.faces.at("bodyupper"));
}
BENCHMARK(BM_ServiceUpdate20DirtsAllSideProducts)->Unit(benchmark::kMillisecond);

void BM_ShareScenes(benchmark::State & state)
{
  Bench & b = bench();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.full->renderDirectStainHistoryUpdateViz(kUuid, b.updated_map, b.dir.path() / "s", "s"));
  }
}
BENCHMARK(BM_ShareScenes)->Unit(benchmark::kMillisecond);

void BM_SharePages(benchmark::State & state)
{
  Bench & b = bench();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.full->renderDirectStainHistoryUpdateVizHtml(kUuid, b.updated_map, b.dir.path() / "p", "p"));
  }
}
BENCHMARK(BM_SharePages)->Unit(benchmark::kMillisecond);

void BM_ShareAudit(benchmark::State & state)
{
  Bench & b = bench();
  const json reply = {{"history_file", "x"}, {"history_update_glb", json::object()}, {"history_update_ms", 1.0},
    {"uuid", kUuid}};
  const json request = json::parse(b.update_text).at("filtered_dirt_list");
  const rclcpp::Logger logger = rclcpp::get_logger("tarvic_node");
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvic_ns::saveHistoryUpdateAuditJson(b.dir.path() / "a", "a",
      tarvic_ns::buildHistoryUpdateAuditRecord(request, b.updated_result, reply, "a"), logger));
  }
}
BENCHMARK(BM_ShareAudit)->Unit(benchmark::kMillisecond);

void BM_OnePage50kFaces1000Stored(benchmark::State & state)
{
  Bench & b = bench();
  // 20 current dirts on one body part; its stored stains are raised to 1,000 for this figure.
  DirtByBodyPart one = {{"bodyinside", b.updated_map.at("bodyinside")}};
  one.at("bodyinside").insert(one.at("bodyinside").end(), b.updated_map.at("bodyupper").begin(),
    b.updated_map.at("bodyupper").end());
  static const bool seeded = [&] {
      DirtByBodyPart more = dirtMap(json{{"bodyinside", dirtList(1000, 0.0).at("bodyinside")}});
      return b.quiet->stain_history->updateHistoryAfterCleaning(kUuid, more, nullptr);
    }();
  benchmark::DoNotOptimize(seeded);
  json pages;
  for (auto _ : state) {
    pages = b.full->renderDirectStainHistoryUpdateVizHtml(kUuid, one, b.dir.path() / "one", "one");
  }
  state.counters["faces"] = static_cast<double>(b.faces.at("bodyinside"));
  state.counters["page_bytes"] = static_cast<double>(fs::file_size(pages.at("bodyinside").get<std::string>()));
}
BENCHMARK(BM_OnePage50kFaces1000Stored)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv, true);
}

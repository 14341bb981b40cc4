// "/spot_stain_history_update" costs on the sample toilet: checking a request of 1,000 dirts; one
// update of 20 dirts over two body parts against 1,000 stored stains, by the store alone and
// through the service with its side products off and on (50,000-face meshes in the cache); each
// side product alone; one page of a 50,000-face mesh with its size.
//
// And what contours cost, outlines matched (side products off, one core): the largest update of
// contours the decode ledger measures against 1,000 stored stains near its dirts, each stored
// contour of the dearest cost the ledger measures, on a node that keeps their measures already; and
// the updates of scan-heavy JPEG contours that once took minutes (taken now, those beyond the
// ledger left unmeasured).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <rclcpp/rclcpp.hpp>

#include "bench_sample_node.hpp"
#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "node/tarvic_node_history_audit.hpp"
#include "sample_map.hpp"
#include "support/history_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"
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

// --- contours ---------------------------------------------------------------------------------------

namespace limits = tarvic_ns::input_limits;

/// What the update's decode ledger charges a contour, arriving or stored: decoding it and finding
/// its outline.
uint64_t decodeCost(const std::string & base64)
{
  return tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(base64, "contour_b64"));
}

std::string pngBase64(const cv::Mat & image, bool one_bit)
{
  std::vector<unsigned char> bytes;
  std::vector<int> params;
  if (one_bit) {
    params = {cv::IMWRITE_PNG_BILEVEL, 1};
  }
  cv::imencode(".png", image, bytes, params);
  return orvane_base_utils::encodeBase64(bytes);
}

/// The dearest contour the ledger measures: a grey progressive JPEG of 4096 x 4096 pixels with as
/// many scans as kMaxRequestDecodeCost pays for. `variant` changes a quantiser, so that each
/// stored stain has a text of its own (the image stays the same).
std::string dearestAdmittedContour(int variant)
{
  static const std::size_t scans = [] {
      std::size_t n = 1;
      while (n < orvane_base_utils::kMaxJpegScans &&
        decodeCost(orvane_base_utils::encodeBase64(tarvic_test::progressiveJpeg(4096, 4096, n + 1))) <=
        limits::kMaxRequestDecodeCost)
      {
        ++n;
      }
      return n;
    }();
  std::vector<unsigned char> bytes = tarvic_test::progressiveJpeg(4096, 4096, scans);
  bytes[7 + variant % 64] = static_cast<unsigned char>(2 + (variant / 64) % 250);
  return orvane_base_utils::encodeBase64(bytes);
}

/// Arriving contours: outlines of a 1280 x 720 frame as the projection writes them (8-bit PNG),
/// and of 4096 x 4096 images, 8-bit and 1-bit, round or a diagonal streak (elongated: its
/// features are made).
enum class Arriving { FramePng8, FullPng8, FullPng1, FullPng1Streak };

std::string arrivingContour(Arriving kind, int variant)
{
  const bool full = kind != Arriving::FramePng8;
  cv::Mat image = cv::Mat::zeros(full ? 4096 : 720, full ? 4096 : 1280, CV_8UC1);
  const cv::Point centre(image.cols / 2, image.rows / 2);
  const int shift = variant % 97;
  if (kind == Arriving::FullPng1Streak) {
    const cv::RotatedRect streak(cv::Point2f(2048.0F, 2048.0F), cv::Size2f(5000.0F - shift, 400.0F + variant % 89), 45.0F);
    cv::Point2f corners[4];
    streak.points(corners);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f & c : corners) {
      polygon.emplace_back(cvRound(c.x), cvRound(c.y));
    }
    cv::polylines(image, polygon, true, cv::Scalar(255), 1);
  } else {
    const cv::Size axes = full ? cv::Size(1500 + shift, 1100 + variant / 97 % 97) :
      cv::Size(400 + shift, 250 + variant / 97 % 97);
    cv::ellipse(image, centre, axes, 0.0, 0.0, 360.0, cv::Scalar(255), 1);
  }
  return pngBase64(image, kind == Arriving::FullPng1 || kind == Arriving::FullPng1Streak);
}

/// Dirt `i` of an update: all of them and every stored stain within the match radius of each other.
json contourDirt(int i, const std::string & contour)
{
  json dirt = tarvic_test::historyDirt(1, {0.0001 * (i % 50), 0.0001 * (i / 50 % 50), -0.1});
  dirt["contour_b64"] = contour;
  return dirt;
}

tarvic_test::HistorySettings outlineMatching()
{
  tarvic_test::HistorySettings settings;
  settings.match_mode = "3d_and_contour";
  settings.confirmed_match_count = 1000000;
  return settings;
}

/// A node matching by outline whose history holds 1,000 stored stains near the dirts, each with a
/// contour of the dearest admitted cost, all of them measured by earlier calls.
struct ContourBench
{
  static constexpr int kStored = 1000;

  ContourBench()
  : history(outlineMatching())
  {
    auto & bucket = stored.body_parts["bodyinside"][1];
    for (int i = 0; i < kStored; ++i) {
      tarvic_ns::StainHistoryManager::StainRecord record;
      record.stain_id = "s" + std::to_string(i);
      const json dirt = contourDirt(i, "");
      for (int k = 0; k < 3; ++k) {
        record.center_3d[k] = dirt.at("center_3d")[k].get<float>();
      }
      record.contour_b64 = dearestAdmittedContour(i);
      record.status = "normal";
      record.lifetime_match_count = 1;
      bucket.push_back(std::move(record));
    }
    stored_cost = decodeCost(bucket.front().contour_b64);
    restore();
    // Earlier calls measured every stored contour; each call may decode one of this cost, so three
    // threads ask for one each at a time.
    const std::string probe = arrivingContour(Arriving::FramePng8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([this, t, &probe, &bucket] {
          for (int i = t; i < kStored; i += 3) {
            history.node->stain_history->matchRecord(bucket[i], bucket[i].center_3d, probe);
          }
        });
    }
    for (std::thread & thread : threads) {
      thread.join();
    }
  }

  /// The stored history as it was before any timed update.
  void restore()
  {
    if (!history.node->stain_history->saveHistory(history.toilet.uuid(), stored)) {
      throw std::runtime_error("writing the stored stains failed");
    }
  }

  tarvic_test::HistoryNode history;
  tarvic_ns::StainHistoryManager::HistoryFile stored;
  uint64_t stored_cost = 0;
};

ContourBench & contourBench()
{
  static ContourBench instance;
  return instance;
}

/// Arg: the arriving contours (Arriving). Each call brings contours never seen before, as many as
/// the decode ledger measures (kMaxRequestDecodeCost; at most kMaxHistoryUpdateDirts), against the
/// 1,000 stored stains whose measures are kept.
void BM_LargestContourUpdateWarm(benchmark::State & state)
{
  ContourBench & b = contourBench();
  const auto kind = static_cast<Arriving>(state.range(0));
  const uint64_t cost = decodeCost(arrivingContour(kind, 0));
  const int count = static_cast<int>(std::min<uint64_t>(limits::kMaxHistoryUpdateDirts,
    limits::kMaxRequestDecodeCost / cost));
  int call = 0;
  double peak = 0.0;
  double longest = 0.0;
  for (auto _ : state) {
    json dirts = json::array();
    for (int i = 0; i < count; ++i) {
      dirts.push_back(contourDirt(i, arrivingContour(kind, (call + 1) * count + i)));
    }
    const std::string text = tarvic_test::historyRequest(b.history.toilet.uuid(), {{"bodyinside", {{"1", dirts}}}}).dump();
    dirts = json();
    b.restore();
    json reply;
    const tarvic_bench::TimedCall took = tarvic_bench::timedCall([&] {
        reply = tarvic_bench::call(*b.history.node, &TarvicNode::handleStainHistoryUpdate, text);
      });
    state.SetIterationTime(took.seconds);
    peak = std::max(peak, took.peak_growth);
    longest = std::max(longest, took.seconds);
    if (!reply.value("success", false)) {
      state.SkipWithError(("the update failed: " + reply.dump().substr(0, 300)).c_str());
      break;
    }
    ++call;
  }
  state.counters["dirts"] = count;
  state.counters["estimate_ms"] = static_cast<double>(cost * count) / 1e6;
  state.counters["stored"] = ContourBench::kStored;
  state.counters["stored_estimate_ms"] = static_cast<double>(b.stored_cost) / 1e6;
  state.counters["max_ms"] = 1000.0 * longest;
  state.counters["peak_mb"] = peak / (1024.0 * 1024.0);
}
BENCHMARK(BM_LargestContourUpdateWarm)->DenseRange(0, 3)->Iterations(3)->UseManualTime()
->Unit(benchmark::kMillisecond);

/// Arg: dirts, each with a contour of 36 KB, a 4096 x 4096 grey JPEG of 64 scans: the first update
/// on a fresh node, then the same update twice, which meets the stored ones (once they took 106 s
/// for 300 dirts, 7.5 s and 10.2 s for 20); their time and the peak growth of resident memory.
/// Every update is taken; the ledger measures what its budget pays for.
void BM_ScanHeavyContourUpdates(benchmark::State & state)
{
  const int count = static_cast<int>(state.range(0));
  json dirts = json::array();
  for (int i = 0; i < count; ++i) {
    dirts.push_back(contourDirt(i, tarvic_test::scanHeavyContour(static_cast<std::size_t>(i))));
  }
  for (auto _ : state) {
    tarvic_test::HistoryNode history(outlineMatching());
    const std::string text = tarvic_test::historyRequest(history.toilet.uuid(), {{"bodyinside", {{"1", dirts}}}}).dump();
    double total = 0.0;
    for (const char * name : {"first", "second", "third"}) {
      json reply;
      const tarvic_bench::TimedCall took = tarvic_bench::timedCall([&] {
          reply = tarvic_bench::call(*history.node, &TarvicNode::handleStainHistoryUpdate, text);
        });
      total += took.seconds;
      state.counters[std::string(name) + "_ms"] = 1000.0 * took.seconds;
      state.counters[std::string(name) + "_peak_mb"] = took.peak_growth / (1024.0 * 1024.0);
      if (!reply.value("success", false)) {
        state.SkipWithError(("the update failed: " + reply.dump().substr(0, 300)).c_str());
        return;
      }
    }
    state.SetIterationTime(total);
  }
}
BENCHMARK(BM_ScanHeavyContourUpdates)->Arg(20)->Arg(300)->Iterations(1)->UseManualTime()
->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char ** argv)
{
  return tarvic_bench::runBenchmarks(argc, argv, true);
}

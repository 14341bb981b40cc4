// Stain history costs against histories of 100, 1,000 and 10,000 stored stains with 200 x 200
// contour images: old-stain lookup and update with 20 detected instances, and plain load/save.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "support/temp_dir.hpp"
#include "tarvic/history/stain_history_manager.hpp"

namespace fs = std::filesystem;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::StainHistoryManager;

namespace
{

constexpr int kInstances = 20;
constexpr int kClasses = 5;
constexpr const char * kUuid = "bench";
constexpr const char * kBodyPart = "bodyinside";

// The initialiser runs on the first call only. A level set afterwards, as the benchmark with INFO
// lines does, is therefore not put back by later calls.
rclcpp::Logger benchLogger()
{
  static const bool quiet = [] {
      // The lookup logs one INFO line per instance; keep the output to the figures.
      return rcutils_logging_set_logger_level("stain_history_bench", RCUTILS_LOG_SEVERITY_WARN) ==
             RCUTILS_RET_OK;
    }();
  (void)quiet;
  return rclcpp::get_logger("stain_history_bench");
}

/// Outline (1 pixel, 255 on 0) of a random streak or blob on a 200 x 200 canvas, as Base64 PNG.
std::string randomContour(std::mt19937 & rng)
{
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  cv::Mat filled = cv::Mat::zeros(200, 200, CV_8UC1);
  if (unit(rng) < 0.6F) {
    // Streaks are 80 to 180 pixels long and 6 to 26 wide. Even the largest has its corners about
    // 91 pixels from the centre, so it fits on the canvas at any angle; the ellipses reach 90
    // pixels at most.
    const cv::RotatedRect rect({100.0F, 100.0F}, {80.0F + 100.0F * unit(rng), 6.0F + 20.0F * unit(rng)},
      180.0F * unit(rng));
    cv::Point2f corners[4];
    rect.points(corners);
    std::vector<cv::Point> poly;
    for (const auto & c : corners) {
      poly.emplace_back(static_cast<int>(c.x), static_cast<int>(c.y));
    }
    cv::fillConvexPoly(filled, poly, cv::Scalar(255));
  } else {
    cv::ellipse(filled, {100, 100}, {static_cast<int>(30 + 60 * unit(rng)),
      static_cast<int>(30 + 60 * unit(rng))}, 180.0 * unit(rng), 0.0, 360.0, cv::Scalar(255),
      cv::FILLED);
  }
  std::vector<std::vector<cv::Point>> contours;
  // CHAIN_APPROX_NONE keeps every boundary pixel instead of only the end points of straight runs.
  // A single filled shape was drawn, so index 0 below is its outline.
  cv::findContours(filled, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  // A second, empty canvas is needed so that the interior stays 0 and only the outline is 255.
  cv::Mat outline = cv::Mat::zeros(200, 200, CV_8UC1);
  cv::drawContours(outline, contours, 0, cv::Scalar(255), 1);
  std::vector<unsigned char> png;
  cv::imencode(".png", outline, png);
  return orvane_base_utils::encodeBase64(png);
}

/// One prepared history directory per size: records spread over a 2 m cube in five classes.
struct Fixture
{
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, then the directory it was given.
  std::unique_ptr<tarvic_test::TempDir> dir;
  std::unique_ptr<StainHistoryManager> store;
  StainHistoryManager::HistoryFile history;
  std::string lookup_file_text;   // every record confirmed
  std::string update_file_text;   // every record normal
  std::vector<StainHistoryManager::PointCloud> clouds;
  std::vector<DirtCloudMeta> metas;
};

// Builds the data for one record count on first request and returns the same object afterwards.
// The library may call a benchmark function several times while it settles the iteration count,
// and this keeps the setup from being repeated. Callers get a reference to shared state, so they
// must copy whatever a measured call may change.
Fixture & fixture(int records)
{
  static std::map<int, std::unique_ptr<Fixture>> cache;
  auto & slot = cache[records];
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<Fixture>();
  Fixture & f = *slot;
  f.dir = std::make_unique<tarvic_test::TempDir>();
  StainHistoryManager::Config config;
  config.filter_enabled = true;
  config.confirmed_match_count = 1000000;  // keep the file's shape stable between iterations
  f.store = std::make_unique<StainHistoryManager>(f.dir->path(), config, benchLogger());

  // Outlines, positions and picked records all draw from this one generator in sequence, so an
  // extra draw early on changes everything generated after it.
  std::mt19937 rng(42);
  std::vector<std::string> contours;
  // Records share 64 outlines, which avoids encoding one image per record: record 64 uses outline
  // 0 again.
  for (int i = 0; i < 64; ++i) {
    contours.push_back(randomContour(rng));
  }
  std::uniform_real_distribution<float> coord(0.0F, 2.0F);
  // Holds class and index rather than pointers, since the buckets move their records when they
  // grow.
  std::vector<std::pair<int32_t, std::size_t>> where;
  for (int i = 0; i < records; ++i) {
    StainHistoryManager::StainRecord r;
    char id[16];
    // Gives each record a distinct id of eight hex digits: i = 10 becomes "1000000a".
    std::snprintf(id, sizeof(id), "%08x", 0x10000000 + i);
    r.stain_id = id;
    r.center_3d = {coord(rng), coord(rng), coord(rng)};
    r.bbox_2d = {10.0F, 10.0F, 210.0F, 210.0F};
    r.contour_b64 = contours[static_cast<std::size_t>(i) % contours.size()];
    r.has_bbox_3d = true;
    for (int a = 0; a < 3; ++a) {
      r.bbox_3d_min[a] = r.center_3d[a] - 0.02F;
      r.bbox_3d_max[a] = r.center_3d[a] + 0.02F;
    }
    r.lifetime_match_count = 3;
    r.first_seen_at = "2024-01-01T08:00:00+08:00";
    r.last_seen_at = "2024-01-02T08:00:00+08:00";
    r.status = "normal";
    // Classes take turns, so 100 records make five buckets of 20, and record 7 is the second in
    // class 2.
    const int32_t cls = i % kClasses;
    auto & bucket = f.history.body_parts[kBodyPart][cls];
    bucket.push_back(r);
    where.emplace_back(cls, bucket.size() - 1);
  }
  f.history.updated_at = "2024-01-02T08:00:00+08:00";
  // With the replace handler, invalid UTF-8 is substituted in the output instead of making dump
  // throw.
  const auto dump = [](const nlohmann::json & doc) {
      return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    };
  f.update_file_text = dump(f.store->historyToJson(f.history));
  // Works on a copy so that f.history keeps its normal records, which the save benchmark writes
  // and the instances below are drawn from.
  StainHistoryManager::HistoryFile confirmed = f.history;
  for (auto & bucket : confirmed.body_parts[kBodyPart]) {
    for (auto & r : bucket.second) {
      r.status = "confirmed";
      r.confirmed_at = "2024-01-02T08:00:00+08:00";
      // The far-off expiry keeps the confirmed records from running out between benchmark runs.
      r.expires_at = "2099-01-01T00:00:00+08:00";
    }
  }
  f.lookup_file_text = dump(f.store->historyToJson(confirmed));

  // 20 instances: most sit on a stored stain (same outline, 1 cm off), some are new.
  std::uniform_int_distribution<std::size_t> pick(0, where.size() - 1);
  for (int i = 0; i < kInstances; ++i) {
    const auto [cls, index] = where[pick(rng)];
    const auto & r = f.history.body_parts[kBodyPart][cls][index];
    DirtCloudMeta m;
    m.class_id = cls;
    m.cls_str = std::to_string(cls);
    m.bbox_2d = {10.0F, 10.0F, 210.0F, 210.0F};
    // Instances 3, 7, 11, 15 and 19 take an outline from the pool by their own number; the other
    // fifteen keep the outline of the record they sit on.
    m.contour_b64 = (i % 4 == 3) ? contours[static_cast<std::size_t>(i)] : r.contour_b64;
    std::array<float, 3> c = r.center_3d;
    c[0] += 0.01F;
    StainHistoryManager::PointCloud cloud;
    // Lays 50 points in a flat patch around the shifted centre: k % 7 - 3 runs from -3 to 3, or
    // 1.2 mm either way in x, and k % 5 - 2 gives 0.8 mm in y. All stay within the 1 cm half-width
    // of the box below.
    for (int k = 0; k < 50; ++k) {
      cloud.push_back({c[0] + 0.0004F * static_cast<float>(k % 7 - 3),
        c[1] + 0.0004F * static_cast<float>(k % 5 - 2), c[2]});
    }
    m.has_center_3d = true;
    m.center_3d = c;
    m.has_bbox_3d = true;
    m.bbox_3d_min = {c[0] - 0.01F, c[1] - 0.01F, c[2]};
    m.bbox_3d_max = {c[0] + 0.01F, c[1] + 0.01F, c[2]};
    // Cloud and meta are appended together, so the same index in both vectors means the same
    // instance.
    f.clouds.push_back(std::move(cloud));
    f.metas.push_back(m);
  }
  return f;
}

// Puts the given text where the store looks for the history of kUuid. Opening with "wb" drops the
// previous content, so no tail of a longer file remains.
void writeFile(const Fixture & f, const std::string & text)
{
  std::FILE * out = std::fopen(f.store->historyPath(kUuid).c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// The file is written once, ahead of the timed loop, and each iteration looks up the same
// instances in it.
void BM_OldStainLookup(benchmark::State & state)
{
  Fixture & f = fixture(static_cast<int>(state.range(0)));
  writeFile(f, f.lookup_file_text);
  std::size_t old_stains = 0;
  for (auto _ : state) {
    // The lookup reports its matches in the metas, so each iteration starts from a fresh copy. The
    // copy is part of the measured time.
    std::vector<DirtCloudMeta> metas = f.metas;
    const bool ok = f.store->matchConfirmedOldStains(kUuid, "open", kBodyPart, f.clouds, metas);
    if (!ok) {
      state.SkipWithError("lookup failed");
      break;
    }
    // Reset in each iteration so that the counter shows the matches of one lookup, not a sum that
    // grows with the iteration count.
    old_stains = 0;
    for (const auto & m : metas) {
      old_stains += m.is_old_stain ? 1 : 0;
    }
  }
  state.counters["old_stains"] = static_cast<double>(old_stains);
  state.counters["file_MB"] = static_cast<double>(f.lookup_file_text.size()) / 1e6;
}

// The same with the INFO match lines written (to stderr): the NO_MATCH line names the nearest
// outline distance, which needs every confirmed stain's contour of the class decoded.
void BM_OldStainLookupWithInfoLog(benchmark::State & state)
{
  const rcutils_ret_t info = rcutils_logging_set_logger_level("stain_history_bench",
      RCUTILS_LOG_SEVERITY_INFO);
  (void)info;
  BM_OldStainLookup(state);
  // Restores the quiet level, because the logger's level is shared by the whole process and later
  // benchmarks would otherwise print INFO lines.
  const rcutils_ret_t warn = rcutils_logging_set_logger_level("stain_history_bench",
      RCUTILS_LOG_SEVERITY_WARN);
  (void)warn;
}

void BM_HistoryUpdate(benchmark::State & state)
{
  Fixture & f = fixture(static_cast<int>(state.range(0)));
  std::size_t matched = 0;
  for (auto _ : state) {
    // Rewriting the file and preparing the input are kept out of the timing. Each update thus
    // starts from the same stored records rather than from the result of the previous one.
    state.PauseTiming();
    writeFile(f, f.update_file_text);
    std::map<std::string, std::vector<DirtCloudMeta>> instances{{kBodyPart, f.metas}};
    StainHistoryManager::UpdateResult result;
    state.ResumeTiming();
    if (!f.store->updateHistoryAfterCleaning(kUuid, instances, &result)) {
      state.SkipWithError("update failed");
      break;
    }
    matched = result.matched_existing;
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["file_MB"] = static_cast<double>(f.update_file_text.size()) / 1e6;
}

void BM_HistoryLoad(benchmark::State & state)
{
  Fixture & f = fixture(static_cast<int>(state.range(0)));
  writeFile(f, f.update_file_text);
  for (auto _ : state) {
    // Declared inside the loop so that each load fills an empty history; its construction and
    // destruction are timed too.
    StainHistoryManager::HistoryFile h;
    if (!f.store->loadHistory(kUuid, h)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(h);
  }
}

// Writes the shared in-memory history to the same path the other benchmarks use. That does not
// disturb them, as each writes its own text before reading.
void BM_HistorySave(benchmark::State & state)
{
  Fixture & f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!f.store->saveHistory(kUuid, f.history)) {
      state.SkipWithError("save failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_OldStainLookup)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OldStainLookupWithInfoLog)->Arg(100)->Arg(1000)->Arg(10000)
->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryUpdate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryLoad)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorySave)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

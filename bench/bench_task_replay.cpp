// Offline task replay: the service handler on a 20-file task against the bare stages it runs
// (depth read and projection, history update, picture), the task directory scan, replays among
// many sibling tasks and replays of copied recordings whose loop directories hold many requests.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "sample_replay_task.hpp"
#include "support/replay_fixtures.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"
#include "tarvic/replay/stain_history_task_replay.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::StainHistoryTaskReplay;
using tarvic_sample::ReplayCase;
using tarvic_sample::ReplayStain;

namespace
{

// Five loop directories of four requests make the 20 files of the full task.
constexpr int kLoops = 5;
constexpr int kFilesPerLoop = 4;

const std::vector<ReplayStain> kThreeStains = {
  {{530, 230, 550, 250}, 3}, {{100, 300, 130, 330}, 3}, {{300, 100, 340, 126}, 3}};

void quietLogs()
{
  // The replay logs one INFO line per file; keep the output to the figures.
  static const bool quiet =
    rcutils_logging_set_logger_level("test_replay", RCUTILS_LOG_SEVERITY_ERROR) == RCUTILS_RET_OK &&
    rcutils_logging_set_logger_level("bench_replay", RCUTILS_LOG_SEVERITY_ERROR) == RCUTILS_RET_OK;
  (void)quiet;
}

// Loops lie 100,000 apart and requests 1,000 apart: loop 2, index 3 gives 1740000203000. Index 100
// would reach the next loop's first stamp, so the larger sets here use loop 0 only.
std::string stampOf(int loop, int index)
{
  return std::to_string(1740000000000LL + loop * 100000LL + index * 1000LL);
}

/// A worker on its own workspace with a task of `loops` x `per_loop` recorded requests.
struct ReplayBench
{
  // Writes the configuration before creating the worker, then records one request per loop and
  // index. With zero loops the task stays without requests and records stays empty.
  ReplayBench(const std::string & offline_lines, int loops, int per_loop,
    const std::vector<ReplayStain> & stains = kThreeStains)
  {
    quietLogs();
    workspace.writeHistoryConfig(workspace.historyYaml("", offline_lines));
    worker = workspace.makeWorker();
    for (int loop = 0; loop < loops; ++loop) {
      for (int i = 0; i < per_loop; ++i) {
        records.push_back(tarvic_sample::writeReplayCase(task() / std::to_string(loop), {stampOf(loop, i), stains}));
      }
    }
  }

  fs::path task() const { return workspace.taskDir(); }

  /// Drops the offline history and the pictures, so every run starts from nothing.
  void reset() const
  {
    // The directory is recreated at once, so the next run finds it present but empty.
    fs::remove_all(worker->history_manager->historyDir());
    fs::create_directories(worker->history_manager->historyDir());
    for (const fs::path & record : records) {
      for (const auto & entry : fs::directory_iterator(record.parent_path())) {
        // The suffix also matches "bare_matched_stain.png", so this one test clears the pictures
        // of the handler and of the bare stages.
        if (entry.path().filename().string().find("_matched_stain.png") != std::string::npos) {
          fs::remove(entry.path());
        }
      }
    }
  }

  // Comes before the worker so that it is destroyed after it; the worker's directories lie in this
  // workspace.
  tarvic_test::ReplayWorkspace workspace;
  std::unique_ptr<StainHistoryTaskReplay> worker;
  std::vector<fs::path> records;
};

// The result is spliced into YAML text, where the leading spaces set the nesting level and the
// newline ends the entry.
const char * imagesLines(bool images)
{
  return images ? "    save_old_stain_image: true\n" : "    save_old_stain_image: false\n";
}

// Times one service call per iteration, with the cleanup before it left out. The files argument is
// the number of requests the reply must report as processed, and it also scales the throughput
// figures.
void runHandler(benchmark::State & state, ReplayBench & bench, const fs::path & task_dir, std::size_t files)
{
  const std::string request = tarvic_test::taskRequest(task_dir);
  for (auto _ : state) {
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
    const json reply = tarvic_test::callReplay(*bench.worker, request);
    // A missing "processed" field counts as 0, so an error reply stops the benchmark just as a
    // partial replay does, for example 19 of 20. The reply itself becomes the error text.
    if (reply.value("processed", 0) != static_cast<int>(files)) {
      state.SkipWithError(reply.dump().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files));
  // kIsRate divides the total by the elapsed time. The registrations that use this function select
  // real time, so the rate is per wall-clock second.
  state.counters["files_per_s"] = benchmark::Counter(
    static_cast<double>(state.iterations() * static_cast<int64_t>(files)), benchmark::Counter::kIsRate);
  state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
    benchmark::Counter::kIsRate);
}

void BM_ReplayTask(benchmark::State & state)
{
  const bool images = state.range(0) != 0;
  // One workspace for each setting, since the picture option is written into its configuration. It
  // is kept across repeated calls of this function.
  static std::map<bool, std::unique_ptr<ReplayBench>> benches;
  auto & bench = benches[images];
  if (!bench) {
    bench = std::make_unique<ReplayBench>(imagesLines(images), kLoops, kFilesPerLoop);
  }
  runHandler(state, *bench, bench->task(), bench->records.size());
}
BENCHMARK(BM_ReplayTask)->ArgName("images_on")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// The same files through the stages alone: read the record, project (depth read included),
/// update a history store, draw and write the picture when the stain recurs.
void BM_ReplayBareStages(benchmark::State & state)
{
  const bool images = state.range(0) != 0;
  static std::map<bool, std::unique_ptr<ReplayBench>> benches;
  auto & bench = benches[images];
  if (!bench) {
    bench = std::make_unique<ReplayBench>(imagesLines(images), kLoops, kFilesPerLoop);
  }
  // The worker only supplies configuration here, namely the camera intrinsics, the scan root and
  // the history settings; its service handler is not called.
  const StainHistoryTaskReplay & worker = *bench->worker;
  const rclcpp::Logger logger = rclcpp::get_logger("bench_replay");
  tarvic_ns::DirtYoloProjectionSettingsShared settings;
  settings.extract_contours = true;
  settings.history_filter_active = true;
  for (auto _ : state) {
    state.PauseTiming();
    bench->reset();
    // A new store on the emptied directory and a new count map make each iteration start without
    // known stains, as the handler runs do after reset.
    tarvic_ns::StainHistoryManager store(worker.replay_config.scan_root, worker.history_config, logger);
    std::map<std::string, int> counts;
    state.ResumeTiming();
    for (const fs::path & record : bench->records) {
      std::ifstream in(record);
      const json document = json::parse(in);
      const json & input = document.at("input");
      tarvic_ns::DirtYoloProjectionRequestShared request;
      request.camera = worker.replay_config.camera_intrinsics;
      request.yolo_result = input.at("yolo_result").get<std::string>();
      request.depth_path = input.at("depth_path").get<std::string>();
      request.trans_camera_to_base = input.at("trans_camera_to_base");
      request.trans_base_to_map = input.at("trans_base_to_map");
      request.cls_to_clean = {3};
      auto result = tarvic_ns::projectDirtsFromYoloShared(request, settings, logger);
      // Runs before the counting below, which identifies stains by the stain_id in the metas
      // passed here.
      store.updateHistoryAfterCleaning("sample_toilet", "open", "bodyupper", result.clouds, result.metas);
      bool recurring = false;
      for (const auto & meta : result.metas) {
        // The increment must stay on the left of ||. With the operands swapped, once one stain had
        // recurred the rest of the file's stains would no longer be counted. A stain present in
        // every file under the same id first passes the limit in the fourth.
        recurring = ++counts[meta.stain_id] > 3 || recurring;
      }
      if (images && recurring) {
        cv::Mat picture = cv::imread(document.at("color_path").get<std::string>(), cv::IMREAD_COLOR);
        for (const auto & meta : result.metas) {
          // OpenCV orders colours blue, green, red, so this draws a red frame three pixels thick.
          cv::rectangle(picture, cv::Point(static_cast<int>(meta.bbox_2d[0]), static_cast<int>(meta.bbox_2d[1])),
            cv::Point(static_cast<int>(meta.bbox_2d[2]), static_cast<int>(meta.bbox_2d[3])), cv::Scalar(0, 0, 255), 3);
        }
        // The name is the same for all requests of a loop directory, so a later picture overwrites
        // the earlier one, while each write is still measured.
        cv::imwrite((record.parent_path() / "bare_matched_stain.png").string(), picture);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bench->records.size()));
}
BENCHMARK(BM_ReplayBareStages)->ArgName("images_on")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScanTaskDir(benchmark::State & state)
{
  const int entries = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<ReplayBench>> benches;
  auto & bench = benches[entries];
  if (!bench) {
    // Zero loops give a workspace without recorded requests, so the directories hold just the
    // files made below.
    bench = std::make_unique<ReplayBench>("", 0, 0);
    for (int i = 0; i < entries; ++i) {
      // Spreads the files evenly over five loop directories: file 7 goes to directory 2, and
      // 10,000 entries put 2,000 in each.
      const fs::path loop = bench->task() / std::to_string(i % kLoops);
      fs::create_directories(loop);
      std::ofstream(loop / ("autosave_spot_" + stampOf(0, i) + ".json")) << "{}";
    }
  }
  for (auto _ : state) {
    // Only the collecting of the files is timed; no request is replayed, which is why "{}" is
    // enough as content.
    const auto files = bench->worker->collectReplayFilesInTaskDir(bench->task(), "sample_toilet", "bodyupper", "t");
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ScanTaskDir)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The replayed task stays at four files while the number of directories beside it grows, so a rise
// in time from 10 to 10,000 siblings shows what they cost the handler.
void BM_ReplayAmongTasks(benchmark::State & state)
{
  const int siblings = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<ReplayBench>> benches;
  auto & bench = benches[siblings];
  if (!bench) {
    bench = std::make_unique<ReplayBench>(imagesLines(false), 1, 4);
    for (int i = 0; i < siblings; ++i) {
      fs::create_directories(bench->task().parent_path() / ("sibling_" + std::to_string(i)) / "0");
    }
  }
  runHandler(state, *bench, bench->task(), bench->records.size());
}
BENCHMARK(BM_ReplayAmongTasks)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

/// A task copied into another scan root: every recorded frame path is gone, and each request
/// must find its own frames among the loop directory's others.
void BM_MovedRecording(benchmark::State & state)
{
  const int per_loop = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<ReplayBench>> benches;
  auto & bench = benches[per_loop];
  if (!bench) {
    bench = std::make_unique<ReplayBench>("    old_stain_image_min_count: 0\n", 1, per_loop,
      std::vector<ReplayStain>{kThreeStains[0]});
    const fs::path moved = bench->workspace.root() / "moved";
    fs::create_directories(moved);
    // Takes the task out of the scan root and brings it back under another name. The frame paths
    // stored in the requests still name the old directory, which no longer exists.
    fs::rename(bench->workspace.scanRoot() / "sample_toilet", moved / "sample_toilet");
    fs::rename(moved / "sample_toilet", bench->workspace.scanRoot() / "sample_toilet_copy");
    for (fs::path & record : bench->records) {
      // Points the records at the new location, as reset looks for pictures in their parent
      // directories. lexically_relative works on the path text alone, so it does not matter that
      // the old path is gone.
      record = bench->workspace.scanRoot() / "sample_toilet_copy" / record.lexically_relative(
        bench->workspace.scanRoot() / "sample_toilet");
    }
  }
  // The request names the renamed directory, and all per_loop requests must be processed although
  // their stored frame paths lead nowhere.
  runHandler(state, *bench, bench->workspace.taskDir("sample_toilet_copy"), bench->records.size());
}
BENCHMARK(BM_MovedRecording)->Arg(4)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

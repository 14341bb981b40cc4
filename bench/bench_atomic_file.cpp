// One small file put in place by writeFileAtomically, cached and durable, in a directory that
// holds `entries` other files (the history directory holds a few per toilet; the directories of
// audit records, scenes and pages gain files with every call and hold thousands after a soak).
#include <benchmark/benchmark.h>

#include <string>

#include <orvane_base_utils/atomic_file.hpp>

#include "support/temp_dir.hpp"

namespace
{

using orvane_base_utils::FileSync;

void writeInDirectoryOf(benchmark::State & state, FileSync sync)
{
  tarvic_test::TempDir dir;
  const auto entries = state.range(0);
  for (int64_t i = 0; i < entries; ++i) {
    tarvic_test::writeTextFile(dir.file("history_update_20260101T000000_" + std::to_string(i) + ".json"), "{}");
  }
  const std::string path = dir.file("history.json");
  const std::string text(4096, 'x');
  for (auto _ : state) {
    if (!orvane_base_utils::writeFileAtomically(path, text, sync)) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_WriteCached4KiB(benchmark::State & state) { writeInDirectoryOf(state, FileSync::kCached); }
BENCHMARK(BM_WriteCached4KiB)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_WriteDurable4KiB(benchmark::State & state) { writeInDirectoryOf(state, FileSync::kDurable); }
BENCHMARK(BM_WriteDurable4KiB)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

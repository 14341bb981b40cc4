// Stain history file load. A file either loads or is rejected; a file that loads saves, and what
// was saved loads again to the same history (a store that cannot read what it wrote loses it).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "tarvic/history/stain_history_manager.hpp"

namespace
{

using tarvic_ns::StainHistoryManager;

const char * const kUuid = "fuzz_toilet";

StainHistoryManager & store()
{
  static StainHistoryManager * const manager = [] {
      StainHistoryManager::Config config;
      config.filter_enabled = true;
      config.history_dir = "history";
      return new StainHistoryManager(tarvic_fuzz::scratchDir(), config, tarvic_fuzz::logger());
    }();
  return *manager;
}

nlohmann::json withoutSaveTime(nlohmann::json doc)
{
  doc.erase("updated_at");
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  (void)store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  StainHistoryManager & manager = store();
  tarvic_fuzz::writeFile(manager.historyPath(kUuid), input);

  StainHistoryManager::HistoryFile loaded;
  if (!manager.loadHistory(kUuid, loaded)) {
    return 0;
  }
  for (const auto & part : loaded.body_parts) {
    std::vector<StainHistoryManager::VisualizationRecord> records;
    (void)manager.getVisualizationRecords(kUuid, part.first, {}, records);
  }
  if (!manager.saveHistory(kUuid, loaded)) {
    tarvic_fuzz::finding("a loaded history could not be saved", input);
  }
  StainHistoryManager::HistoryFile reloaded;
  if (!manager.loadHistory(kUuid, reloaded)) {
    tarvic_fuzz::finding("a saved history does not load again", input);
  }
  if (withoutSaveTime(manager.historyToJson(reloaded)) != withoutSaveTime(manager.historyToJson(loaded))) {
    tarvic_fuzz::finding("a saved history loads as another history", input);
  }
  return 0;
}

// Offline replay workers on configuration files in a temporary directory, and calls of their
// service handler. Recorded requests come from the sample replay task writer (tools/).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sample_replay_task.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/replay/stain_history_task_replay.hpp"

namespace tarvic_test
{

class ReplayWorkspace
{
public:
  /// Writes "config/spot.yaml" and a stain-history configuration of historyYaml().
  ReplayWorkspace();

  const std::filesystem::path & root() const { return dir_.path(); }
  std::filesystem::path scanRoot() const { return root() / "scan"; }
  std::filesystem::path spotConfig() const { return root() / "config" / "spot.yaml"; }
  std::filesystem::path historyConfig() const { return root() / "config" / "stain_history.yaml"; }

  /// A stain-history document with the history on, the sample camera and the scan root;
  /// `history_lines` and `offline_lines` are inserted (indented by the caller) into
  /// "stain_history" and "offline_replay".
  std::string historyYaml(const std::string & history_lines = "", const std::string & offline_lines = "") const;
  void writeHistoryConfig(const std::string & yaml) const;

  std::unique_ptr<tarvic_ns::StainHistoryTaskReplay> makeWorker(const std::string & scan_root_override = "",
    int valid_depth_min_mm = 30, int valid_depth_max_mm = 3000) const;

  /// scan root / uuid / body part / time (not created).
  std::filesystem::path taskDir(const std::string & uuid = "sample_toilet",
    const std::string & body_part = "bodyupper", const std::string & time = "20250301_093000") const;

private:
  TempDir dir_;
};

/// {"task_dir": dir}.
std::string taskRequest(const std::filesystem::path & task_dir);

/// Calls the worker's handler and returns its parsed reply.
nlohmann::json callReplay(tarvic_ns::StainHistoryTaskReplay & worker, const std::string & request_text);

/// A ReplayFile of the worker's scan for a record written below `task_dir`'s loop directory.
tarvic_ns::StainHistoryTaskReplay::ReplayFile replayFileFor(const tarvic_ns::StainHistoryTaskReplay & worker,
  const std::filesystem::path & task_dir, const std::filesystem::path & record);

}  // namespace tarvic_test

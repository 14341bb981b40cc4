#include "support/replay_fixtures.hpp"

#include <stdexcept>

namespace tarvic_test
{

namespace fs = std::filesystem;

ReplayWorkspace::ReplayWorkspace()
{
  writeTextFile(spotConfig().string(), "map_dir: /nonexistent\n");
  writeHistoryConfig(historyYaml());
}

std::string ReplayWorkspace::historyYaml(const std::string & history_lines, const std::string & offline_lines) const
{
  return "stain_history:\n"
         "  filter_enabled: true\n" + history_lines +
         "  offline_replay:\n"
         "    scan_root: \"" + scanRoot().string() + "\"\n"
         "    camera_intrinsics: {width: 640, height: 480, fx: 600.0, fy: 600.0, cx: 320.0, cy: 240.0}\n" +
         offline_lines;
}

void ReplayWorkspace::writeHistoryConfig(const std::string & yaml) const
{
  writeTextFile(historyConfig().string(), yaml);
}

std::unique_ptr<tarvic_ns::StainHistoryTaskReplay> ReplayWorkspace::makeWorker(
  const std::string & scan_root_override, int valid_depth_min_mm, int valid_depth_max_mm) const
{
  return std::make_unique<tarvic_ns::StainHistoryTaskReplay>(spotConfig(), historyConfig(), scan_root_override,
    valid_depth_min_mm, valid_depth_max_mm, rclcpp::get_logger("test_replay"));
}

fs::path ReplayWorkspace::taskDir(const std::string & uuid, const std::string & body_part, const std::string & time) const
{
  return scanRoot() / uuid / body_part / time;
}

std::string taskRequest(const fs::path & task_dir)
{
  return nlohmann::json{{"task_dir", task_dir.string()}}.dump();
}

nlohmann::json callReplay(tarvic_ns::StainHistoryTaskReplay & worker, const std::string & request_text)
{
  auto request = std::make_shared<tarvic_ns::StainHistoryTaskReplay::StringJson::Request>();
  auto response = std::make_shared<tarvic_ns::StainHistoryTaskReplay::StringJson::Response>();
  request->data = request_text;
  worker.handleManualReplayTask(std::make_shared<rmw_request_id_t>(), request, response);
  return nlohmann::json::parse(response->data);
}

tarvic_ns::StainHistoryTaskReplay::ReplayFile replayFileFor(const tarvic_ns::StainHistoryTaskReplay & worker,
  const fs::path & task_dir, const fs::path & record)
{
  const fs::path relative = task_dir.lexically_relative(worker.replay_config.scan_root);
  auto element = relative.begin();
  const std::string uuid = (element++)->string();
  const std::string body_part = (element++)->string();
  const std::string time = element->string();
  for (auto & file : worker.collectReplayFilesInTaskDir(task_dir, uuid, body_part, time)) {
    if (file.path == record) {
      return file;
    }
  }
  throw std::runtime_error("not collected: " + record.string());
}

}  // namespace tarvic_test

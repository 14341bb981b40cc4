// "/stain_history_offline_replay_task": one call replays one recorded task directory.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarvic_common.hpp"
#include "input/request_text.hpp"
#include "input/service_reply.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

/// The task directory as the request names it; throws with the reply message otherwise.
fs::path readTaskDir(const std::string & text)
{
  const json request = parseRequestText(text);
  const auto task_dir = request.is_object() ? request.find("task_dir") : request.end();
  if (!request.is_object() || task_dir == request.end() || !task_dir->is_string() ||
    trimWhitespace(task_dir->get_ref<const std::string &>()).empty())
  {
    throw std::runtime_error("task_dir must be one non-empty string");
  }
  const auto force = request.find("force_reprocess");
  if (force != request.end() && !force->is_boolean()) {
    throw std::runtime_error("force_reprocess must be boolean");
  }
  return fs::path(checkInputPath(task_dir->get_ref<const std::string &>(), "task_dir"));
}

/// The checked layout {scan_root}/{uuid}/{body_part}/{task_start_time} of one call.
struct TaskLocation
{
  fs::path task_dir;
  std::string uuid;
  std::string body_part;
  std::string task_start_time;
};

json replayedEntry(const StainHistoryTaskReplay::ReplayFile & file,
  const StainHistoryTaskReplay::ReplayFileResult & result)
{
  json entry = json::object();
  entry["loop"] = file.loop_dir;
  entry["source_file"] = file.path.string();
  entry["projected_count"] = result.projected_count;
  entry["history_match_count"] = result.history_match_count;
  entry["repeated_count"] = result.repeated_count;
  entry["old_stain_count"] = result.old_stain_count;
  entry["old_stain_image_path"] = result.old_stain_image_path;
  return entry;
}

json failedEntry(const StainHistoryTaskReplay::ReplayFile & file, const std::string & error)
{
  json entry = json::object();
  entry["loop"] = file.loop_dir;
  entry["source_file"] = file.path.string();
  entry["success"] = false;
  entry["error"] = error;
  return entry;
}

}  // namespace

void StainHistoryTaskReplay::handleManualReplayTask(std::shared_ptr<rmw_request_id_t>,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const ErrorReplier replyError = makeErrorReplier(logger, response);
  try {
    // Stage 1: the request.
    fs::path requested;
    try {
      requested = readTaskDir(request->data);
    } catch (const std::exception & e) {
      replyError("REQUEST_PARSE_ERROR", e.what());
      return;
    }

    // Stage 2: the task directory against the scan root and the layout.
    std::error_code error;
    const fs::path scan_root = fs::weakly_canonical(replay_config.scan_root, error);
    if (error) {
      replyError("INVALID_TASK_DIR", "failed to resolve scan_root: " + error.message());
      return;
    }
    if (!requested.has_root_directory()) {
      replyError("INVALID_TASK_DIR", "task_dir must be an absolute path");
      return;
    }
    TaskLocation task;
    task.task_dir = fs::weakly_canonical(requested, error);
    if (error || !fs::is_directory(task.task_dir, error)) {
      replyError("TASK_DIR_NOT_FOUND", "task_dir does not exist or is not a directory: " + quoteInput(requested.string()));
      return;
    }
    const fs::path relative = task.task_dir.lexically_relative(scan_root);
    if (relative.empty() || relative.has_root_directory()) {
      replyError("TASK_DIR_OUTSIDE_SCAN_ROOT", "task_dir must be under configured scan_root");
      return;
    }
    std::vector<std::string> elements;
    for (const fs::path & element : relative) {
      if (element == ".." || element == ".") {
        replyError("TASK_DIR_OUTSIDE_SCAN_ROOT", "task_dir escapes configured scan_root");
        return;
      }
      elements.push_back(element.string());
    }
    if (elements.size() != 3) {
      replyError("INVALID_TASK_LAYOUT", "task_dir must match {scan_root}/{uuid}/{body_part}/{task_start_time}");
      return;
    }
    task.uuid = elements[0];
    if (!StainHistoryManager::isValidUuid(task.uuid)) {
      replyError("INVALID_UUID", "unsafe uuid directory: " + quoteInput(task.uuid));
      return;
    }
    task.body_part = elements[1];
    task.task_start_time = elements[2];
    if (task.body_part.empty() || task.task_start_time.empty()) {
      replyError("INVALID_TASK_LAYOUT", "body_part and task_start_time must be non-empty");
      return;
    }

    // Stage 3: the run, one at a time; the lock is held until the reply is set.
    std::unique_lock<std::mutex> run_lock(replay_mutex, std::try_to_lock);
    if (!run_lock.owns_lock()) {
      replyError("SCAN_IN_PROGRESS", "another task replay is already running");
      return;
    }
    try {
      run_stain_counts.clear();
      const std::vector<ReplayFile> files =
        collectReplayFilesInTaskDir(task.task_dir, task.uuid, task.body_part, task.task_start_time);
      if (files.empty()) {
        replyError("NO_REPLAY_FILES", "no replay request JSON files found in task_dir");
        return;
      }
      json loops = json::array();
      int32_t processed = 0;
      int32_t skipped = 0;
      int32_t failed = 0;
      for (const ReplayFile & file : files) {
        try {
          const ReplayFileResult result = processReplayFile(file);
          if (result.skipped) {
            ++skipped;
          } else {
            ++processed;
            loops.push_back(replayedEntry(file, result));
          }
        } catch (const std::exception & e) {
          ++failed;
          loops.push_back(failedEntry(file, e.what()));
        }
      }
      // The store's own file, so that an empty history_dir names the file it really wrote.
      const fs::path history_path = history_manager->historyPath(task.uuid);
      const fs::path resolved_history = fs::weakly_canonical(history_path, error);

      json reply = json::object();
      reply["success"] = failed == 0;
      reply["message"] = failed == 0 ? "offline task replay completed" : "offline task replay partially failed";
      reply["task_dir"] = task.task_dir.string();
      reply["uuid"] = task.uuid;
      reply["body_part"] = task.body_part;
      reply["scanned"] = static_cast<uint64_t>(files.size());
      reply["processed"] = processed;
      reply["skipped"] = skipped;
      reply["failed"] = failed;
      reply["history_path"] = (error ? history_path : resolved_history).string();
      reply["loops"] = std::move(loops);
      response->data = dumpReply(reply);
    } catch (const std::exception & e) {
      replyError("PROCESSING_ERROR", e.what());
    } catch (...) {
      replyError("PROCESSING_ERROR", "unknown error during offline task replay");
    }
  } catch (const std::exception & e) {
    replyError("PROCESSING_ERROR", e.what());
  } catch (...) {
    replyError("PROCESSING_ERROR", "unknown error during offline task replay");
  }
}

}  // namespace tarvic_ns

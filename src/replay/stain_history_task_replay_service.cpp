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
  // find is called only on an object; the end() fallback just gives the iterator a value, and the
  // test below checks is_object first, before anything is dereferenced.
  const auto task_dir = request.is_object() ? request.find("task_dir") : request.end();
  // Trimming serves the emptiness test alone: a string of blanks is refused, but checkInputPath
  // receives the text as sent.
  if (!request.is_object() || task_dir == request.end() || !task_dir->is_string() ||
    trimWhitespace(task_dir->get_ref<const std::string &>()).empty())
  {
    throw std::runtime_error("task_dir must be one non-empty string");
  }
  // The flag may be absent; when present, a number or string such as "true" is refused.
  const auto force = request.find("force_reprocess");
  if (force != request.end() && !force->is_boolean()) {
    throw std::runtime_error("force_reprocess must be boolean");
  }
  return fs::path(checkInputPath(task_dir->get_ref<const std::string &>(), "task_dir"));
}

// Carries no "success" key; a client recognises a failed file by the explicit false that
// failedEntry sets. An empty old_stain_image_path means no picture was saved.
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

/// Why a task directory is refused: the error reply's code and message.
struct TaskRefusal
{
  // Points at a string literal in each refusal built here, so it stays valid after the object is
  // returned.
  const char * code;
  std::string message;
};

using TaskLocation = StainHistoryTaskReplay::TaskLocation;

/// The requested directory resolved, and its path relative to the resolved scan root.
std::optional<TaskRefusal> resolveTaskDir(
  const fs::path & requested, const fs::path & configured_scan_root, fs::path & task_dir,
  fs::path & relative)
{
  // Both directories are resolved before they are compared, because lexically_relative works on
  // the text alone and would be misled by symbolic links or "..".
  std::error_code error;
  const fs::path scan_root = fs::weakly_canonical(configured_scan_root, error);
  if (error) {
    return TaskRefusal{"INVALID_TASK_DIR", "failed to resolve scan_root: " + error.message()};
  }
  // Checked before resolving, since a relative path would otherwise be taken from the process's
  // working directory.
  if (!requested.has_root_directory()) {
    return TaskRefusal{"INVALID_TASK_DIR", "task_dir must be an absolute path"};
  }
  task_dir = fs::weakly_canonical(requested, error);
  // The error of either call leads to the same refusal, so an unreadable directory is reported
  // like a missing one. The output path may already be set by then and is meaningful only when no
  // refusal is returned.
  if (error || !fs::is_directory(task_dir, error)) {
    return TaskRefusal{"TASK_DIR_NOT_FOUND",
      "task_dir does not exist or is not a directory: " + quoteInput(requested.string())};
  }
  // With scan root "/data/runs", "/data/runs/u1/arm/t1" gives "u1/arm/t1". A sibling such as
  // "/data/other" gives "../other" and the root itself gives "."; both pass this test and are
  // refused by readTaskLayout.
  relative = task_dir.lexically_relative(scan_root);
  if (relative.empty() || relative.has_root_directory()) {
    return TaskRefusal{"TASK_DIR_OUTSIDE_SCAN_ROOT", "task_dir must be under configured scan_root"};
  }
  return std::nullopt;
}

/// Uuid, body part and task start from the three elements of the path below the scan root.
std::optional<TaskRefusal> readTaskLayout(const fs::path & relative, TaskLocation & task)
{
  std::vector<std::string> elements;
  for (const fs::path & element : relative) {
    // Tested before the element count, so a path outside the root is reported as such and not as a
    // layout error.
    if (element == ".." || element == ".") {
      return TaskRefusal{"TASK_DIR_OUTSIDE_SCAN_ROOT", "task_dir escapes configured scan_root"};
    }
    elements.push_back(element.string());
  }
  // "u1/arm" (two elements) and "u1/arm/t1/loop0" (four) are both refused: a call addresses one
  // whole task, neither a body part nor a single loop.
  if (elements.size() != 3) {
    return TaskRefusal{"INVALID_TASK_LAYOUT",
      "task_dir must match {scan_root}/{uuid}/{body_part}/{task_start_time}"};
  }
  task.uuid = elements[0];
  // The name is validated before replayTask uses it to look up the history path.
  if (!StainHistoryManager::isValidUuid(task.uuid)) {
    return TaskRefusal{"INVALID_UUID", "unsafe uuid directory: " + quoteInput(task.uuid)};
  }
  task.body_part = elements[1];
  task.task_start_time = elements[2];
  if (task.body_part.empty() || task.task_start_time.empty()) {
    return TaskRefusal{"INVALID_TASK_LAYOUT", "body_part and task_start_time must be non-empty"};
  }
  return std::nullopt;
}

// Fills task step by step, so its fields may be partly set after a refusal; use it only when
// nothing is returned.
std::optional<TaskRefusal> locateTask(
  const fs::path & requested, const fs::path & configured_scan_root, TaskLocation & task)
{
  fs::path relative;
  if (auto refusal = resolveTaskDir(requested, configured_scan_root, task.task_dir, relative)) {
    return refusal;
  }
  return readTaskLayout(relative, task);
}

/// The per-file entries of one run and how many files went each way.
struct ReplayTally
{
  // Starts as an array so that a run in which every file was skipped replies with an empty list
  // instead of null.
  json loops = json::array();
  int32_t processed = 0;
  int32_t skipped = 0;
  int32_t failed = 0;
};

// A single failure turns success to false although other files were replayed. With 5 scanned, 3
// processed, 1 skipped and 1 failed, loops has 4 entries, because skipped files are only counted.
json taskReply(const TaskLocation & task, std::size_t scanned, ReplayTally tally,
  const fs::path & history_path)
{
  json reply = json::object();
  reply["success"] = tally.failed == 0;
  reply["message"] = tally.failed == 0 ? "offline task replay completed" : "offline task replay partially failed";
  reply["task_dir"] = task.task_dir.string();
  reply["uuid"] = task.uuid;
  reply["body_part"] = task.body_part;
  reply["scanned"] = static_cast<uint64_t>(scanned);
  reply["processed"] = tally.processed;
  reply["skipped"] = tally.skipped;
  reply["failed"] = tally.failed;
  reply["history_path"] = history_path.string();
  reply["loops"] = std::move(tally.loops);
  return reply;
}

}  // namespace

// Must run with replay_mutex held, because it resets and uses counts shared by the whole object.
// Returns a null value when the directory has no replay files.
json StainHistoryTaskReplay::replayTask(const TaskLocation & task)
{
  // Without this, stains counted in an earlier task would look old in this one.
  run_stain_counts.clear();
  const std::vector<ReplayFile> files =
    collectReplayFilesInTaskDir(task.task_dir, task.uuid, task.body_part, task.task_start_time);
  if (files.empty()) {
    return nullptr;
  }
  ReplayTally tally;
  for (const ReplayFile & file : files) {
    // The try block is inside the loop so that a bad file is recorded with its error and the
    // remaining files are still replayed.
    try {
      const ReplayFileResult result = processReplayFile(file);
      if (result.skipped) {
        ++tally.skipped;
      } else {
        ++tally.processed;
        tally.loops.push_back(replayedEntry(file, result));
      }
    } catch (const std::exception & e) {
      ++tally.failed;
      tally.loops.push_back(failedEntry(file, e.what()));
    }
  }
  // The store's own file, so that an empty history_dir names the file it really wrote.
  const fs::path history_path = history_manager->historyPath(task.uuid);
  std::error_code error;
  // Resolving only tidies the path for the reply; if it fails, the unresolved path is reported and
  // the run still counts.
  const fs::path resolved_history = fs::weakly_canonical(history_path, error);
  return taskReply(task, files.size(), std::move(tally), error ? history_path : resolved_history);
}

// Checks the request, locates the task, takes the lock and replays. Each way out fills the
// response, with the replay's reply or with an error code and message.
void StainHistoryTaskReplay::handleManualReplayTask(std::shared_ptr<rmw_request_id_t>,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const ErrorReplier replyError = makeErrorReplier(logger, response);
  try {
    fs::path requested;
    // A separate try block gives malformed requests their own code, apart from the processing
    // errors caught further down.
    try {
      requested = readTaskDir(request->data);
    } catch (const std::exception & e) {
      replyError("REQUEST_PARSE_ERROR", e.what());
      return;
    }
    TaskLocation task;
    // Done before locking, so a wrong directory gets its specific refusal even while another
    // replay is running.
    if (const auto refusal = locateTask(requested, replay_config.scan_root, task)) {
      replyError(refusal->code, refusal->message);
      return;
    }
    // One run at a time; the lock is held until the reply is set.
    std::unique_lock<std::mutex> run_lock(replay_mutex, std::try_to_lock);
    // try_to_lock does not wait: a second call is answered at once instead of blocking its thread
    // for the length of a run.
    if (!run_lock.owns_lock()) {
      replyError("SCAN_IN_PROGRESS", "another task replay is already running");
      return;
    }
    // Caught inside the lock's scope, so the error reply is also written while the lock is held;
    // the outer handlers run after it has been released.
    try {
      const json reply = replayTask(task);
      // Null stands for an empty task directory, which is an error to the client; a run with only
      // skipped files has a normal reply.
      if (reply.is_null()) {
        replyError("NO_REPLAY_FILES", "no replay request JSON files found in task_dir");
        return;
      }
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

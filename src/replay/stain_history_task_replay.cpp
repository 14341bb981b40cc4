// The replay worker's settings, construction and task directory scan.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <orvane_base_utils/json_utils.hpp>

#include "config/config_file.hpp"
#include "input/request_text.hpp"
#include "tarvic/config/spot_config.hpp"
#include "tarvic/config/stain_history_config.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

// Stands in when a configured loop_dirs array yields no usable name; without such an array the set
// that ReplayConfig starts with stays.
const std::set<std::string> kDefaultLoopDirs{"0", "1", "2", "3", "4"};
constexpr const char * kAutosavePrefix = "autosave_spot_";
constexpr const char * kRecordedRequestPrefix = "request_tarvic_dirt_yolo_";

bool startsWith(const std::string & text, const std::string & prefix)
{
  // compare cuts the range to the text's length, so a text shorter than the prefix compares
  // unequal instead of throwing.
  return text.compare(0, prefix.size(), prefix) == 0;
}

/// The index of a loop directory the configuration names, read like std::stoi (leading blanks
/// and a sign, digits up to the first other character: "3x" is loop 3); false when std::stoi
/// refuses it. Only the replay order depends on it.
bool parseIntLikeStoi(const std::string & text, int & out)
{
  try {
    out = std::stoi(text);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

/// The name of the stain-history configuration in the WARN lines of its settings.
constexpr const char * kStainHistoryConfigName = "the stain-history configuration";

/// A class id or severity of the dirt categories file as the node reads it (categoryClassId:
/// an integer within int32, or a text as std::stoi reads it); nothing for any other element, an
/// integer beyond int32 or a text std::stoi refuses, which the replay skips.
std::optional<int> replayCategoryInteger(const json & value)
{
  try {
    return categoryClassId(value);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

}  // namespace

bool replayFileLess(const StainHistoryTaskReplay::ReplayFile & a, const StainHistoryTaskReplay::ReplayFile & b)
{
  // The loop index compares as a number, so loop 2 comes before loop 10, which text order would
  // reverse. Request ids then order by their bytes, and source separates files equal in both, such
  // as same-named files of loop directories "3" and "3x".
  return std::tie(a.loop_index, a.request_id, a.source) < std::tie(b.loop_index, b.request_id, b.source);
}

// Sets the depth window, loads both configurations, builds the history manager and checks the
// outcome. A std::exception thrown inside the try is logged and goes no further, so a failed setup
// shows in ready, which becomes true once the checks have passed.
StainHistoryTaskReplay::StainHistoryTaskReplay(const fs::path & spot_config, const fs::path & stain_history_config,
  const std::string & scan_root_override, int valid_depth_min_mm_in, int valid_depth_max_mm_in,
  const rclcpp::Logger & logger_in)
: logger(logger_in)
{
  const auto window = clampValidDepthWindow(valid_depth_min_mm_in, valid_depth_max_mm_in);
  valid_depth_min_mm = window.first;
  valid_depth_max_mm = window.second;
  try {
    if (spot_config.empty() || !fs::exists(spot_config)) {
      throw std::runtime_error("spot_config is required and must exist: " + spot_config.string());
    }
    if (stain_history_config.empty() || !fs::exists(stain_history_config)) {
      throw std::runtime_error("stain_history_config is required and must exist: " + stain_history_config.string());
    }
    // Has to come before the manager is built: it fills the scan root and history_config that the
    // manager's constructor takes.
    loadRuntimeConfig(spot_config, stain_history_config, scan_root_override);
    history_manager = std::make_unique<StainHistoryManager>(replay_config.scan_root, history_config, logger);
    if (!history_config.filter_enabled) {
      throw std::runtime_error("stain_history.filter_enabled=false");
    }
    // Stated as a negated "both above zero", so a NaN focal length is refused too, as is the 0.0
    // that a missing fx or fy reads as.
    if (!(replay_config.camera_intrinsics.fx > 0.0 && replay_config.camera_intrinsics.fy > 0.0)) {
      throw std::runtime_error("offline_replay.camera_intrinsics is invalid");
    }
    if (!history_manager->filterEnabled()) {
      throw std::runtime_error("StainHistoryManager is disabled");
    }
    ready = true;
    RCLCPP_INFO(logger, "StainHistoryTaskReplay ready: scan_root=%s", replay_config.scan_root.c_str());
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "Failed to initialize task replay: %s", e.what());
  }
}

StainHistoryManager::Config StainHistoryTaskReplay::parseStainHistoryConfig(const json & document) const
{
  // The namespace qualifier selects the free function; the bare name would find this member and
  // recurse without end.
  return tarvic_ns::parseStainHistoryConfig(document);
}

// Reads the "offline_replay" object inside the stain_history block over the defaults of
// ReplayConfig. A member that value() finds with the wrong type throws from the JSON library,
// which ends the setup in the constructor's catch.
StainHistoryTaskReplay::ReplayConfig StainHistoryTaskReplay::parseReplayConfig(const json & block) const
{
  ReplayConfig config;
  const json offline = block.value("offline_replay", json::object());
  config.save_old_stain_image = offline.value("save_old_stain_image", config.save_old_stain_image);
  config.old_stain_image_min_count = intSetting(offline, "old_stain_image_min_count", config.old_stain_image_min_count,
      0, std::numeric_limits<int32_t>::max(), "stain_history.offline_replay", kStainHistoryConfigName, logger.get_name());
  config.scan_root = offline.value("scan_root", config.scan_root.string());

  const auto loop_dirs = offline.find("loop_dirs");
  // Names and integers both end up as directory names in one set, so ["2", 2] gives the single
  // entry "2". The configured array replaces the defaults and does not add to them.
  if (loop_dirs != offline.end() && loop_dirs->is_array()) {
    config.loop_dirs.clear();
    for (const json & element : *loop_dirs) {
      if (element.is_string()) {
        std::string name = trimWhitespace(element.get_ref<const std::string &>());
        if (!name.empty()) {
          config.loop_dirs.insert(std::move(name));
        }
      } else if (const auto index = storedInteger(element, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max(), StoredNumber::integer))
      {
        config.loop_dirs.insert(std::to_string(*index));  // beyond int32 it would wrap into another loop
      }
    }
    if (config.loop_dirs.empty()) {
      config.loop_dirs = kDefaultLoopDirs;
    }
  }
  config.camera_intrinsics = parseCameraModel(offline.value("camera_intrinsics", json::object()));
  return config;
}

orvane_base_utils::CameraModel StainHistoryTaskReplay::parseCameraModel(const json & intrinsics) const
{
  orvane_base_utils::CameraModel camera;
  // The camera goes back as constructed, without status being set to 1.
  if (!intrinsics.is_object()) {
    return camera;
  }
  camera.frame_id = intrinsics.value("frame_id", std::string("arm_camera_tool_link"));
  // Sizes as the JSON library converts them, clamped to 0 .. int32 instead of wrapping.
  for (const auto & [key, size] : {std::pair<const char *, uint32_t *>{"width", &camera.width}, {"height", &camera.height}}) {
    *size = static_cast<uint32_t>(intSetting(intrinsics, key, 0, 0, std::numeric_limits<int32_t>::max(),
        "stain_history.offline_replay.camera_intrinsics", kStainHistoryConfigName, logger.get_name()));
  }
  camera.fx = intrinsics.value("fx", 0.0);
  camera.fy = intrinsics.value("fy", 0.0);
  camera.cx = intrinsics.value("cx", 0.0);
  camera.cy = intrinsics.value("cy", 0.0);

  const auto k = intrinsics.find("k");
  // A matrix of the right length is taken as it stands: it is not compared with fx, fy, cx and cy,
  // nor are those derived from it. An element that is no number throws; another length falls back
  // to the matrix built below.
  if (k != intrinsics.end() && k->is_array() && k->size() == camera.k.size()) {
    for (std::size_t i = 0; i < camera.k.size(); ++i) {
      camera.k[i] = (*k)[i].get<double>();
    }
  } else {
    // Row by row, 3x3: fx=600, fy=610, cx=320, cy=240 give (600, 0, 320), (0, 610, 240), (0, 0,
    // 1).
    camera.k = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
  }
  const auto p = intrinsics.find("p");
  if (p != intrinsics.end() && p->is_array() && p->size() == camera.p.size()) {
    for (std::size_t i = 0; i < camera.p.size(); ++i) {
      camera.p[i] = (*p)[i].get<double>();
    }
  } else {
    // The same values as a 3x4 matrix, row by row, with a fourth column of zeros, meaning no
    // translation.
    camera.p = {camera.fx, 0.0, camera.cx, 0.0, 0.0, camera.fy, camera.cy, 0.0, 0.0, 0.0, 1.0, 0.0};
  }
  camera.status = 1;
  return camera;
}

// Fills the outlier filter, the category tables, history_config and replay_config, in that order.
// The scan root override comes last because assigning replay_config would overwrite it.
void StainHistoryTaskReplay::loadRuntimeConfig(const fs::path & spot_config, const fs::path & stain_history_config,
  const std::string & scan_root_override)
{
  const json spot = orvane_base_utils::readYamlToJson(spot_config.string(), logger);
  // A document or filter block that is no object leaves outlier_filter as it was.
  if (spot.is_object()) {
    const auto filter = spot.find("dirt_yolo_outlier_filter");
    if (filter != spot.end() && filter->is_object()) {
      readOutlierFilterConfig(*filter, outlier_filter, logger.get_name(), UnknownOutlierMethod::keep);
    }
  }

  // The categories file is looked for beside the spot configuration. Its absence is a warning, not
  // a failure; the category tables are then left untouched.
  const fs::path categories = spot_config.parent_path() / "dirty_categories.json";
  if (fs::exists(categories)) {
    loadDirtyCategoryConfig(categories);
  } else {
    RCLCPP_WARN(logger, "dirty_categories.json not found at %s", categories.c_str());
  }

  const json document = orvane_base_utils::readYamlToJson(stain_history_config.string(), logger);
  const json block = document.value("stain_history", json::object());
  // The history parser takes the whole document, while the replay parser takes the stain_history
  // block inside it.
  history_config = parseStainHistoryConfig(document);
  replay_config = parseReplayConfig(block);

  // Trimming decides whether there is an override at all, so a blank one keeps the configured
  // root; the path itself is stored as given.
  if (!trimWhitespace(scan_root_override).empty()) {
    replay_config.scan_root = scan_root_override;
  }
}

void StainHistoryTaskReplay::loadDirtyCategoryConfig(const fs::path & path)
{
  // Cleared before reading, so a document that is no object leaves both tables empty and not
  // filled from an earlier load.
  spot_clean_categories.clear();
  stain_severity_by_category.clear();
  const json document = orvane_base_utils::readJson(path.string(), logger);
  if (!document.is_object()) {
    return;
  }

  const auto categories = document.find("spot_clean_categories");
  if (categories != document.end() && categories->is_object()) {
    for (auto it = categories->begin(); it != categories->end(); ++it) {
      try {
        // The key is the class id and its value is not looked at, so {"4": false} still adds class
        // 4. A key std::stoi refuses costs that entry alone.
        spot_clean_categories.insert(std::stoi(it.key()));
      } catch (const std::exception & e) {
        RCLCPP_WARN(logger, "Ignoring invalid spot_clean_categories key '%s': %s", quoteInput(it.key()).c_str(),
          e.what());
      }
    }
  }

  const auto severities = document.find("stain_severity_by_category");
  if (severities == document.end() || !severities->is_object()) {
    return;
  }
  for (auto it = severities->begin(); it != severities->end(); ++it) {
    if (!it.value().is_array()) {
      continue;
    }
    // The key is the severity and the array holds the class ids, the reverse of the map being
    // filled. A severity below 1 drops its whole array.
    const std::optional<int> severity = replayCategoryInteger(it.key());
    if (!severity || *severity < 1) {
      continue;
    }
    for (const json & element : it.value()) {
      const std::optional<int> class_id = replayCategoryInteger(element);
      if (!class_id) {
        continue;
      }
      // A class listed under several severities keeps the highest: {"1": [5], "3": [5]} gives
      // class 5 severity 3. Taking the maximum also makes the result independent of key order, in
      // which "10" comes before "2".
      const auto inserted = stain_severity_by_category.emplace(*class_id, *severity);
      if (!inserted.second) {
        inserted.first->second = std::max(inserted.first->second, *severity);
      }
    }
  }
}

// Walks the task directory two levels deep, loop directories and then their files, and returns the
// recorded requests in replay order. The uuid, body part and start time are copied into each entry
// as the caller gives them; the JSON files are not opened here.
std::vector<StainHistoryTaskReplay::ReplayFile> StainHistoryTaskReplay::collectReplayFilesInTaskDir(
  const fs::path & task_dir, const std::string & uuid, const std::string & body_part,
  const std::string & task_start_time) const
{
  std::vector<ReplayFile> files;
  // Each entry's type is read once: from the listing when it reports one other than a symbolic
  // link, else from the status of its target (a dangling link is of no type and is passed over).
  // Only the status is read, so a FIFO is never opened and nothing waits on it. A status that
  // cannot be read (a link loop, no permission) throws like any other failure of the listing.
  for (const fs::directory_entry & loop_entry : fs::directory_iterator(task_dir)) {
    if (!loop_entry.is_directory()) {
      continue;
    }
    const std::string loop_dir = loop_entry.path().filename().string();
    int loop_index = 0;
    // The name has to match a configured one as text and also start with a number: "03" is passed
    // over when only "3" is configured, and a configured "abc" is never scanned because std::stoi
    // refuses it.
    if (replay_config.loop_dirs.count(loop_dir) == 0 || !parseIntLikeStoi(loop_dir, loop_index)) {
      continue;
    }
    // Every file of the loop shares the loop directory's path relative to the scan root.
    const fs::path loop_relative = loop_entry.path().lexically_relative(replay_config.scan_root);
    // With scan root /data, loop directory /data/u1/lid/3 gives the prefix "u1/lid/3/".
    // lexically_relative works on the text alone and returns an empty path when it finds no
    // relation, for instance between an absolute and a relative path; the source is then the bare
    // file name.
    const std::string source_prefix = loop_relative.empty() ? std::string() :
      (loop_relative == "." ? std::string() : loop_relative.generic_string() + "/");
    const bool bare_names = loop_relative.empty();
    for (const fs::directory_entry & entry : fs::directory_iterator(loop_entry.path())) {
      if (!entry.is_regular_file()) {
        continue;
      }
      const std::string & full = entry.path().native();
      std::string name = full.substr(full.rfind('/') + 1);
      if (!endsWith(name, ".json") || !(startsWith(name, kAutosavePrefix) || startsWith(name, kRecordedRequestPrefix))) {
        continue;
      }
      ReplayFile file;
      file.path = entry.path();
      file.uuid = uuid;
      file.body_part = body_part;
      file.task_start_time = task_start_time;
      file.loop_dir = loop_dir;
      file.loop_index = loop_index;
      const std::size_t prefix = std::char_traits<char>::length(kAutosavePrefix);
      // For an autosave the id is the part between the 14-character prefix and the 5 characters of
      // ".json": "autosave_spot_1700.json" has 23, so 23 - 14 - 5 = 4 are kept, "1700". The
      // minimum of prefix + 6 asks for at least one id character, so "autosave_spot_.json" keeps
      // its full name, as a recorded request does.
      file.request_id = startsWith(name, kAutosavePrefix) && name.size() >= prefix + 6 ?
        name.substr(prefix, name.size() - prefix - 5) : name;
      file.source = bare_names ? name : source_prefix + name;
      files.push_back(std::move(file));
    }
  }
  // A directory listing comes in no defined order; sorting gives the same sequence on each run
  // over the same files.
  std::sort(files.begin(), files.end(), replayFileLess);
  return files;
}

}  // namespace tarvic_ns

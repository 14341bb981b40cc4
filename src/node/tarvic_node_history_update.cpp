// "/spot_stain_history_update": folds the dirt that survived one cleaning run into the toilet's
// stain history, then leaves the optional scenes, pages and audit record of the update.
//
// A run counted twice confirms stains early and a run lost makes an old stain look new, so the
// request is checked whole before the store is touched, and once the store has saved the update
// the answer is a success whatever happens to the side products.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"
#include "input/service_reply.hpp"
#include "node_settings.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"
#include "tarvic_node_history_audit.hpp"

namespace tarvic_ns
{

namespace
{

using DirtByBodyPart = std::map<std::string, std::vector<DirtCloudMeta>>;

/// The checked request of one update.
struct HistoryUpdateRequest
{
  std::string uuid;
  std::string viz_save_dir;
  /// "filtered_dirt_list" exactly as received, for the audit record.
  nlohmann::json filtered_dirt_list;
  DirtByBodyPart dirt_by_body_part;
  /// Records built over all body part keys, those of a repeated trimmed key included.
  std::size_t instance_count = 0;
};

const char * const kOldProtocolMessage =
  "filtered_dirt_list 必须是对象 body_part -> class_id -> list_of_dirts；旧的非空数组缺少最新协议所需的 3D "
  "几何，请先调用 /tarvic_dirt_yolo 重新生成";

/// The value of a class id key: a non-empty run of ASCII digits (leading zeros allowed) that fits
/// a signed 32-bit integer; nothing otherwise.
std::optional<int32_t> parseClassKey(const std::string & key)
{
  if (key.empty()) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<int32_t>(value);
}

/// A JSON integer (not 3.0) equal to `class_id`.
bool isClassId(const nlohmann::json & value, int32_t class_id)
{
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() == static_cast<uint64_t>(class_id);
  }
  return value.is_number_integer() && value.get<int64_t>() == class_id;
}

template<std::size_t N>
std::array<float, N> readFixedArray(const nlohmann::json & dirt, const char * key, const std::string & prefix)
{
  const std::vector<float> numbers = readFixedNumberArray(dirt.at(key), N, prefix + "." + key);
  std::array<float, N> out{};
  std::copy(numbers.begin(), numbers.end(), out.begin());
  return out;
}

/// The record of dirt `index` of a body part (index counted over all its class lists).
DirtCloudMeta dirtRecordFromJson(const nlohmann::json & dirt, std::size_t index)
{
  const std::string prefix = "filtered_dirt_list[" + std::to_string(index) + "]";
  for (const char * key : {"class_id", "center_3d", "contour_b64", "bbox_3d_min", "bbox_3d_max"}) {
    if (!dirt.contains(key)) {
      throw std::runtime_error(prefix + " direct geometry is incomplete: missing " + key);
    }
  }
  if (!dirt.contains("bbox_2d")) {
    throw std::runtime_error(prefix + " direct geometry requires bbox_2d");
  }
  DirtCloudMeta record;
  record.bbox_2d = readFixedArray<4>(dirt, "bbox_2d", prefix);
  record.center_3d = readFixedArray<3>(dirt, "center_3d", prefix);
  record.bbox_3d_min = readFixedArray<3>(dirt, "bbox_3d_min", prefix);
  record.bbox_3d_max = readFixedArray<3>(dirt, "bbox_3d_max", prefix);
  const nlohmann::json & contour = dirt.at("contour_b64");
  bool valid = contour.is_string() && record.bbox_2d[0] < record.bbox_2d[2] && record.bbox_2d[1] < record.bbox_2d[3];
  for (std::size_t axis = 0; axis < 3; ++axis) {
    valid = valid && record.bbox_3d_min[axis] <= record.bbox_3d_max[axis];
  }
  if (!valid) {
    throw std::runtime_error(prefix + " has invalid direct geometry");
  }
  record.class_id = dirt.at("class_id").get<int32_t>();
  record.cls_str = std::to_string(record.class_id);
  // Any text is taken as it came: the store's matching judges it before decoding it, within the
  // update's decode ledger, and one it cannot judge or decode simply does not match by outline.
  record.contour_b64 = contour.get_ref<const std::string &>();
  record.has_center_3d = true;
  record.has_bbox_3d = true;
  return record;
}

/// The records of one body part: every class list is checked before any dirt is converted.
std::vector<DirtCloudMeta> bodyPartRecordsFromJson(const std::string & body_part, const nlohmann::json & classes)
{
  std::vector<const nlohmann::json *> dirts;
  for (const auto & [key, list] : classes.items()) {
    const std::optional<int32_t> class_id = parseClassKey(key);
    if (!class_id) {
      throw std::runtime_error("filtered_dirt_list." + body_part + " has invalid non-negative class_id key '" +
        quoteInput(key) + "'");
    }
    if (!list.is_array()) {
      throw std::runtime_error("filtered_dirt_list." + body_part + "." + key + " must be a list_of_dirts");
    }
    for (const nlohmann::json & dirt : list) {
      const auto id = dirt.is_object() ? dirt.find("class_id") : dirt.end();
      if (!dirt.is_object() || id == dirt.end() || !isClassId(*id, *class_id)) {
        throw std::runtime_error("filtered_dirt_list." + body_part + "." + key + " contains a dirt with mismatched class_id");
      }
      dirts.push_back(&dirt);
    }
  }
  std::vector<DirtCloudMeta> records;
  records.reserve(dirts.size());
  for (std::size_t i = 0; i < dirts.size(); ++i) {
    records.push_back(dirtRecordFromJson(*dirts[i], i));
  }
  return records;
}

/// Dirts over every body part and class; lists of the wrong shape count nothing and are refused
/// by the checks that follow.
std::size_t countDirts(const nlohmann::json & dirt_list)
{
  std::size_t dirts = 0;
  for (const nlohmann::json & classes : dirt_list) {
    if (classes.is_object()) {
      for (const nlohmann::json & list : classes) {
        dirts += list.is_array() ? list.size() : 0;
      }
    }
  }
  return dirts;
}

/// Parses and checks the whole request; throws std::exception with the reply's message.
HistoryUpdateRequest parseHistoryUpdateRequest(const std::string & text)
{
  nlohmann::json root = parseRequestText(text);
  if (!root.is_object()) {
    throw std::runtime_error("request root must be an object");
  }
  HistoryUpdateRequest request;
  const auto uuid = root.find("uuid");
  if (uuid == root.end() || !uuid->is_string() || trimWhitespace(uuid->get_ref<const std::string &>()).empty()) {
    throw std::runtime_error("missing non-empty string field 'uuid'");
  }
  request.uuid = trimWhitespace(uuid->get_ref<const std::string &>());
  if (!StainHistoryManager::isValidUuid(request.uuid)) {
    throw std::runtime_error("field 'uuid' is not a safe history file name");
  }
  const auto viz_dir = root.find("viz_save_dir");
  if (viz_dir != root.end()) {
    if (!viz_dir->is_string()) {
      throw std::runtime_error("field 'viz_save_dir' must be a string");
    }
    request.viz_save_dir = trimWhitespace(checkInputPath(viz_dir->get_ref<const std::string &>(), "viz_save_dir"));
  }
  const auto dirt_list = root.find("filtered_dirt_list");
  if (dirt_list == root.end()) {
    throw std::runtime_error("missing field 'filtered_dirt_list'");
  }
  const bool empty_array = dirt_list->is_array() && dirt_list->empty();
  if (!dirt_list->is_object() && !empty_array) {
    throw std::runtime_error(kOldProtocolMessage);
  }
  checkCount("filtered_dirt_list (dirts)", countDirts(*dirt_list), "kMaxHistoryUpdateDirts",
    input_limits::kMaxHistoryUpdateDirts);
  for (const auto & [key, classes] : dirt_list->items()) {
    // A body part names its scene and page files, so it is a path too.
    const std::string body_part = trimWhitespace(checkInputPath(key, "filtered_dirt_list body_part"));
    if (body_part.empty() || !classes.is_object()) {
      throw std::runtime_error("filtered_dirt_list." + quoteInput(key) + " must be a non-empty body_part with a class_id object");
    }
    std::vector<DirtCloudMeta> records = bodyPartRecordsFromJson(body_part, classes);
    request.instance_count += records.size();
    // A second key equal after trimming is checked and counted, but the first one's records stay.
    request.dirt_by_body_part.emplace(body_part, std::move(records));
  }
  // Kept as received for the audit record; moved, not copied, as it may be large.
  request.filtered_dirt_list = std::move(*dirt_list);
  return request;
}

}  // namespace

void TarvicNode::handleStainHistoryUpdate(std::shared_ptr<rmw_request_id_t> /*request_header*/,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const rclcpp::Logger logger = get_logger();
  RCLCPP_INFO(logger, "==================== [SPOT_STAIN_HISTORY_UPDATE BEGIN] ====================");
  const auto start = std::chrono::steady_clock::now();
  const ErrorReplier replyHistoryUpdateError = makeErrorReplier(logger, response);
  const auto onHistoryUpdateExit = [&logger, start](const char * exit_code) {
      RCLCPP_INFO(logger, "Stain history update service exit: %s total_call_ms=%.3f", exit_code, elapsedMs(start));
      RCLCPP_INFO(logger, "===================== [SPOT_STAIN_HISTORY_UPDATE END] =====================");
    };

  if (!stain_history->filterEnabled()) {
    replyHistoryUpdateError("STAIN_HISTORY_DISABLED", "stain_history.filter_enabled is false");
    onHistoryUpdateExit("stain_history_disabled");
    return;
  }

  HistoryUpdateRequest parsed;
  StainHistoryManager::UpdateResult result;
  std::string stamp;
  double update_ms = 0.0;
  try {
    parsed = parseHistoryUpdateRequest(request->data);
    RCLCPP_INFO(logger, "Stain history update latest protocol: uuid=%s history_dir=%s body_parts=%zu instances=%zu",
      parsed.uuid.c_str(), stain_history->historyDir().c_str(), parsed.dirt_by_body_part.size(),
      parsed.instance_count);
    stamp = makeTimestampPrefix();
    const auto update_start = std::chrono::steady_clock::now();
    const bool saved = stain_history->updateHistoryAfterCleaning(parsed.uuid, parsed.dirt_by_body_part, &result);
    update_ms = elapsedMs(update_start);
    if (!saved) {
      // The reply is the service's fixed text; the store's reason (the file that cannot be read,
      // the lock, the size limit, ...) goes to the log.
      RCLCPP_WARN(logger, "Stain history update failed: uuid=%s reason=%s", parsed.uuid.c_str(),
        result.failure.empty() ? "unknown" : result.failure.c_str());
      replyHistoryUpdateError("HISTORY_UPDATE_FAILED",
        "failed to validate, back up/reset, lock, or atomically save stain history");
      onHistoryUpdateExit("history_update_failed");
      return;
    }
  } catch (const std::exception & e) {
    replyHistoryUpdateError("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
    onHistoryUpdateExit("request_parse_error");
    return;
  } catch (...) {
    replyHistoryUpdateError("REQUEST_PARSE_ERROR", "请求字段解析失败: unknown exception");
    onHistoryUpdateExit("request_parse_error");
    return;
  }

  // The history is saved: from here on the answer is a success, so that a client never retries
  // (and counts twice) a run already folded in. A failing side product only leaves its member empty.
  nlohmann::json reply = nlohmann::json::object();
  try {
    reply["success"] = true;
    reply["message"] = "stain history updated after one cleaning";
    reply["uuid"] = parsed.uuid;
    reply["history_file"] = stain_history->historyPath(parsed.uuid).string();
    reply["body_part_count"] = parsed.dirt_by_body_part.size();
    reply["input_instances"] = parsed.instance_count;
    reply["history_update_ms"] = update_ms;
    reply["history_update_glb"] = nlohmann::json::object();
    reply["history_update_html"] = nlohmann::json::object();
    reply["history_update_audit"] = "";
    writeHistoryUpdateViews(parsed.uuid, parsed.dirt_by_body_part, parsed.viz_save_dir, stamp, reply);
    writeHistoryUpdateAudit(parsed.filtered_dirt_list, result, stamp, reply);
    RCLCPP_INFO(logger,
      "Stain history update completed: timestamp=%s input_instances=%zu matched_existing=%zu new_records=%zu "
      "delete_non_hit=%s audit=%s",
      stamp.c_str(), result.input_instances, result.matched_existing, result.new_records,
      stain_history_cfg.delete_non_hit ? "true" : "false", reply["history_update_audit"].get_ref<const std::string &>().c_str());
    response->data = dumpReply(reply);
  } catch (...) {
    // Out of memory or the like while answering: still the success the saved history deserves.
    RCLCPP_WARN(logger, "Stain history update saved, but its full reply could not be built");
    response->data = "{\"message\":\"stain history updated after one cleaning\",\"success\":true}";
  }
  onHistoryUpdateExit("completed");
}

void TarvicNode::writeHistoryUpdateViews(const std::string & uuid,
  const std::map<std::string, std::vector<DirtCloudMeta>> & dirt_by_body_part, const std::string & request_viz_dir,
  const std::string & stamp, nlohmann::json & reply)
{
  using Renderer = nlohmann::json (TarvicNode::*)(const std::string &,
    const std::map<std::string, std::vector<DirtCloudMeta>> &, const std::filesystem::path &, const std::string &);
  struct View
  {
    bool enabled;
    const char * member;
    const char * kind;
    const char * setting;
    const char * failure_prefix;
    Renderer render;
  };
  const HistoryViewSettings settings = historyViewSettingsOf(*this);
  const View views[] = {
    {settings.audit_save_glb, "history_update_glb", "GLB", "save_glb", "[VIZ] ", &TarvicNode::renderDirectStainHistoryUpdateViz},
    {settings.audit_save_html, "history_update_html", "HTML", "save_html", "[VIZ-HTML] ",
      &TarvicNode::renderDirectStainHistoryUpdateVizHtml},
  };
  const rclcpp::Logger logger = get_logger();
  const std::filesystem::path directory = request_viz_dir.empty() ? settings.viz_save_dir :
    std::filesystem::path(request_viz_dir);
  for (const View & view : views) {
    if (!view.enabled) {
      continue;
    }
    if (directory.empty()) {
      RCLCPP_WARN(logger, "[VIZ] history-update %s skipped: %s=true but neither request viz_save_dir nor "
        "configured visualization.viz_save_dir is set", view.kind, view.setting);
      continue;
    }
    try {
      reply[view.member] = (this->*view.render)(uuid, dirt_by_body_part, directory, stamp);
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "%shistory-update %s failed: %s", view.failure_prefix, view.kind, e.what());
    } catch (...) {
      RCLCPP_WARN(logger, "%shistory-update %s failed: unknown exception", view.failure_prefix, view.kind);
    }
  }
}

void TarvicNode::writeHistoryUpdateAudit(const nlohmann::json & request_dirt,
  const StainHistoryManager::UpdateResult & result, const std::string & stamp, nlohmann::json & reply)
{
  if (!audit_autosave_log) {
    return;
  }
  const rclcpp::Logger logger = get_logger();
  // The audit trail stays in one place: the request's "viz_save_dir" does not move it.
  const std::filesystem::path directory = autosave_log_dir.empty() ? viz_save_dir : autosave_log_dir;
  std::optional<std::string> path;
  try {
    path = saveHistoryUpdateAuditJson(directory, stamp,
      buildHistoryUpdateAuditRecord(request_dirt, result, reply, stamp), logger);
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "[AUDIT] history-update record could not be built: %s", e.what());
  } catch (...) {
    RCLCPP_WARN(logger, "[AUDIT] history-update record could not be built: unknown exception");
  }
  if (path) {
    reply["history_update_audit"] = *path;
  } else {
    RCLCPP_WARN(logger, "[AUDIT] history update succeeded but autosave_log could not be written");
  }
}

}  // namespace tarvic_ns

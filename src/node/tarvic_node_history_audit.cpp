/*
 * Turns one stain-history update into a JSON record and stores it as a file named after the
 * update's stamp. Building and saving are separate steps: the first combines the request, the
 * update result and the finished reply in memory, the second touches the disk. They treat trouble
 * differently, since a reply lacking an expected member makes the build throw, while directory and
 * write failures in the save become a warning and an empty result.
 */
#include "tarvic_node_history_audit.hpp"

#include <system_error>

#include <orvane_base_utils/atomic_file.hpp>

namespace tarvic_ns
{

nlohmann::json buildHistoryUpdateAuditRecord(const nlohmann::json & request_dirt,
  const StainHistoryManager::UpdateResult & result, const nlohmann::json & reply, const std::string & stamp)
{
  // Starts as an object so that an update without body parts is recorded as {} and not as null.
  nlohmann::json by_body_part = nlohmann::json::object();
  for (const auto & [body_part, counts] : result.by_body_part) {
    by_body_part[body_part] = {{"input_instances", counts.input_instances},
      {"matched_existing_count", counts.matched_existing}, {"new_record_count", counts.new_records}};
  }
  nlohmann::json record = nlohmann::json::object();
  record["filtered_dirt_list"] = request_dirt;
  record["history_after"] = result.history_after;
  record["history_before"] = result.history_before;
  // at() throws on a missing key, so the reply must already hold its history members and uuid when
  // this runs.
  record["history_file"] = reply.at("history_file");
  record["history_update_glb"] = reply.at("history_update_glb");
  record["history_update_ms"] = reply.at("history_update_ms");
  record["match_summary"] = {{"by_body_part", std::move(by_body_part)},
    {"input_instances", result.input_instances}, {"matched_existing_count", result.matched_existing},
    {"new_record_count", result.new_records}};
  record["schema_version"] = 1;
  record["service"] = "/spot_stain_history_update";
  record["success"] = true;
  record["timestamp"] = stamp;
  record["uuid"] = reply.at("uuid");
  return record;
}

std::optional<std::string> saveHistoryUpdateAuditJson(const std::filesystem::path & dir,
  const std::string & stamp, const nlohmann::json & record, const rclcpp::Logger & logger)
{
  if (dir.empty()) {
    return std::nullopt;
  }
  std::error_code error;
  // An existing directory is not an error here.
  std::filesystem::create_directories(dir, error);
  if (error) {
    RCLCPP_WARN(logger, "[AUDIT] history-update log directory unavailable: %s (%s)", dir.c_str(),
      error.message().c_str());
    return std::nullopt;
  }
  // The stamp alone tells files apart: two updates with the same stamp share one path.
  const std::filesystem::path final_path = dir / ("history_update_" + stamp + ".json");
  // Invalid UTF-8 from the request becomes U+FFFD: the record is written whatever it holds.
  const orvane_base_utils::FileWriteResult written = orvane_base_utils::writeFileAtomically(final_path.string(),
    record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), orvane_base_utils::FileSync::kCached);
  if (!written) {
    RCLCPP_WARN(logger, "[AUDIT] failed to save history-update log %s: %s", final_path.c_str(), written.error.c_str());
    return std::nullopt;
  }
  RCLCPP_INFO(logger, "[AUDIT] history-update log saved: %s", final_path.c_str());
  return final_path.string();
}

}  // namespace tarvic_ns

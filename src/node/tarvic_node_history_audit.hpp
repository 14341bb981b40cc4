// The audit record of a stain-history update: what went in, the history before and after, and
// where the update's scenes went. Written once per successful update when the audit log is on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/history/stain_history_manager.hpp"

namespace tarvic_ns
{

/// The record of one successful update. `request_dirt` is the request's "filtered_dirt_list" as
/// received; "history_file", "history_update_glb", "history_update_ms" and "uuid" are copied
/// from `reply`.
nlohmann::json buildHistoryUpdateAuditRecord(const nlohmann::json & request_dirt,
  const StainHistoryManager::UpdateResult & result, const nlohmann::json & reply, const std::string & stamp);

/// Writes `record` as dir/"history_update_<stamp>.json" (orvane_base_utils::writeFileAtomically).
/// Returns the written path, or nothing (logged on `logger`, never thrown) when it failed or
/// `dir` is empty.
std::optional<std::string> saveHistoryUpdateAuditJson(const std::filesystem::path & dir,
  const std::string & stamp, const nlohmann::json & record, const rclcpp::Logger & logger);

}  // namespace tarvic_ns

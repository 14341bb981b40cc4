/*
 * Selects trajectory files from the list in a directory's recommend_poses.yaml, keeping list order
 * and at most one file per index. Each element passes through shape checks, index extraction, the
 * caller's filter, a file check and duplicate detection, and failing one drops that element alone.
 * A missing directory or list gives an empty result, whereas a root that is not an array throws.
 */
#include "tarvic/mesh/recommend_traj_entry.hpp"

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

namespace tarvic_ns
{

std::string extractTrajIndex(const std::filesystem::path & traj_file)
{
  // stem() drops only the last extension: "run-07.yaml" gives "07", but "run-07.tar.gz" leaves
  // "07.tar", which the digit test refuses.
  const std::string stem = traj_file.filename().stem().string();
  const std::size_t dash = stem.rfind('-');
  // Rejects a name without a dash and one that ends in it, such as "run-.yaml".
  if (dash == std::string::npos || dash + 1 >= stem.size()) {
    return std::string();
  }
  std::string digits = stem.substr(dash + 1);
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::string();
    }
  }
  // Returned as text with leading zeros kept, so "07" and "7" are different indexes for both the
  // filter and the duplicate check.
  return digits;
}

std::vector<RecommendTrajEntry> collectRecommendTrajEntries(const std::filesystem::path & traj_dir,
  const std::string & traj_index_filter, const rclcpp::Logger & logger)
{
  namespace fs = std::filesystem;
  std::vector<RecommendTrajEntry> entries;
  if (!fs::exists(traj_dir) || !fs::is_directory(traj_dir)) {
    RCLCPP_INFO(logger, "traj directory not found: %s", traj_dir.string().c_str());
    return entries;
  }
  const fs::path list_path = traj_dir / "recommend_poses.yaml";
  if (!fs::exists(list_path) || !fs::is_regular_file(list_path)) {
    RCLCPP_WARN(logger, "recommend_poses.yaml not found at %s; no traj will be selected",
      list_path.string().c_str());
    return entries;
  }

  const nlohmann::json list = orvane_base_utils::readYamlToJson(list_path.string(), logger);
  if (!list.is_array()) {
    throw std::runtime_error("recommend_poses.yaml root is not a sequence: " + list_path.string());
  }

  std::set<std::string> seen_indexes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json & element = list[i];
    if (!element.is_object()) {
      RCLCPP_WARN(logger, "Skipping recommend_poses[%zu]: entry is not an object", i);
      continue;
    }
    const auto file_it = element.find("file");
    if (file_it == element.end() || !file_it->is_string()) {
      RCLCPP_WARN(logger, "Skipping recommend_poses[%zu]: missing string field 'file'", i);
      continue;
    }
    const std::string file = file_it->get<std::string>();
    const fs::path path = traj_dir / file;
    const std::string traj_index = extractTrajIndex(path);
    if (traj_index.empty()) {
      RCLCPP_WARN(logger, "Skipping recommend traj file %s: failed to extract numeric traj index",
        path.string().c_str());
      continue;
    }
    // An empty filter accepts every index. Tested before the file is looked up, so entries the
    // caller did not ask for cause no missing-file or duplicate warnings.
    if (!traj_index_filter.empty() && traj_index_filter != traj_index) {
      continue;
    }
    if (!fs::exists(path) || !fs::is_regular_file(path)) {
      // A missing file does not claim its index: a later file of the same index may serve.
      RCLCPP_WARN(logger, "Skipping recommend traj file %s: file does not exist", path.string().c_str());
      continue;
    }
    // The index is claimed only after all other checks have passed, so the first usable file in
    // list order wins, whatever its cost.
    if (!seen_indexes.insert(traj_index).second) {
      RCLCPP_WARN(logger, "Skipping duplicate recommend traj index=%s file=%s", traj_index.c_str(),
        path.string().c_str());
      continue;
    }

    RecommendTrajEntry entry;
    entry.path = path;
    entry.file = file;
    entry.traj_index = traj_index;
    const auto tool_it = element.find("tool_type");
    // Tool type and cost are optional: when absent or of another type, the entry is still kept and
    // the field stays as RecommendTrajEntry initialised it.
    if (tool_it != element.end() && tool_it->is_string()) {
      entry.tool_type = tool_it->get<std::string>();
    }
    const auto cost_it = element.find("cost");
    if (cost_it != element.end() && cost_it->is_number()) {
      entry.cost = cost_it->get<double>();
    }
    entries.push_back(std::move(entry));
  }

  RCLCPP_INFO(logger, "Loaded %zu valid traj entry(ies) from recommend_poses.yaml: %s", entries.size(),
    list_path.string().c_str());
  return entries;
}

}  // namespace tarvic_ns

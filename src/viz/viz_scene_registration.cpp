/*
 * Turns one service's section of a JSON visualization config into scene jobs, in two stages.
 * parseVizSceneRegistrations finds the service's entry, builds one set of defaults from its
 * "default" block and lays the keys of each object in "outputs" over a copy of that set.
 * planVizScenes then makes jobs from the enabled registrations, one per registration or one per
 * block, while planOne forms the file name and picks the built or the min flags. The registration
 * list is what links the stages, and both pass the service name through stripLeadingSlashes, so
 * the config lookup and the build check see the same key.
 */
#include "tarvic/viz/viz_scene_registration.hpp"

#include <filesystem>

#include "tarvic/viz/scene_path.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

const char * const kBuildServiceKey = "tarvic_build";

// Fills one registration from an object, each key falling back to what `reg` already holds.
void readRegistrationFields(const nlohmann::json & obj, VizSceneRegistration & reg)
{
  // An absent key keeps the value in reg, but a present key of the wrong type, null included,
  // makes value() throw json::type_error instead of falling back.
  reg.description = obj.value("description", reg.description);
  reg.enabled = obj.value("enabled", reg.enabled);
  reg.file_name = obj.value("file_name", reg.file_name);
  reg.file_name_template = obj.value("file_name_template", reg.file_name_template);
  reg.expand_by = obj.value("expand_by", reg.expand_by);
  reg.show_built_surface = obj.value("show_built_surface", reg.show_built_surface);
  reg.show_min_surface = obj.value("show_min_surface", reg.show_min_surface);
  reg.show_dirty_surface = obj.value("show_dirty_surface", reg.show_dirty_surface);
  reg.show_space_grid = obj.value("show_space_grid", reg.show_space_grid);
  reg.show_built_traj_line = obj.value("show_built_traj_line", reg.show_built_traj_line);
  reg.show_built_traj_capsule = obj.value("show_built_traj_capsule", reg.show_built_traj_capsule);
  reg.show_min_traj_line = obj.value("show_min_traj_line", reg.show_min_traj_line);
  reg.show_min_traj_capsule = obj.value("show_min_traj_capsule", reg.show_min_traj_capsule);
  reg.show_dirt_points = obj.value("show_dirt_points", reg.show_dirt_points);
  reg.show_dirt_bbox = obj.value("show_dirt_bbox", reg.show_dirt_bbox);
  reg.show_min_traj_id_details = obj.value("show_min_traj_id_details", reg.show_min_traj_id_details);
  const auto width = obj.find("traj_id_digit_width");
  if (width != obj.end()) {
    reg.traj_id_digit_width = width->get<double>();
  }
  const auto height = obj.find("traj_id_digit_height");
  if (height != obj.end()) {
    reg.traj_id_digit_height = height->get<double>();
  }
}

// Flags in the "default" block are wrapped as {"enabled": {"default_value": true}}, while the
// description is plain text. Without such a block the struct's own initial values stand; with one,
// each flag it leaves out becomes false, whatever the struct started with.
VizSceneRegistration serviceDefaults(const nlohmann::json & entry)
{
  VizSceneRegistration defaults;
  const auto it = entry.find("default");
  if (it == entry.end() || !it->is_object()) {
    return defaults;
  }
  const nlohmann::json & block = *it;
  defaults.description = block.value("description", std::string());
  defaults.enabled = vizParamDefaultBool(block, "enabled");
  defaults.show_built_surface = vizParamDefaultBool(block, "show_built_surface");
  defaults.show_min_surface = vizParamDefaultBool(block, "show_min_surface");
  defaults.show_dirty_surface = vizParamDefaultBool(block, "show_dirty_surface");
  defaults.show_space_grid = vizParamDefaultBool(block, "show_space_grid");
  defaults.show_built_traj_line = vizParamDefaultBool(block, "show_built_traj_line");
  defaults.show_built_traj_capsule = vizParamDefaultBool(block, "show_built_traj_capsule");
  defaults.show_min_traj_line = vizParamDefaultBool(block, "show_min_traj_line");
  defaults.show_min_traj_capsule = vizParamDefaultBool(block, "show_min_traj_capsule");
  defaults.show_dirt_points = vizParamDefaultBool(block, "show_dirt_points");
  defaults.show_dirt_bbox = vizParamDefaultBool(block, "show_dirt_bbox");
  defaults.show_min_traj_id_details = vizParamDefaultBool(block, "show_min_traj_id_details");
  defaults.traj_id_digit_width = defaultValueAsDouble(block, "traj_id_digit_width", 0.02);
  defaults.traj_id_digit_height = defaultValueAsDouble(block, "traj_id_digit_height", 0.04);
  return defaults;
}

// One scene of one registration; false when its file name cannot be formed.
bool planOne(const VizSceneRegistration & reg, bool build_service, const std::string & directory,
  const std::string & base_name, const std::string & block_name, const std::set<int> & traj_ids,
  VizSceneJob & job)
{
  // A fixed file_name wins over the template, yet both go through the same token replacement:
  // "{base_name}_{block_name}" with base "run" and block "inner" gives "run_inner".
  std::string name = !reg.file_name.empty() ? reg.file_name : reg.file_name_template;
  if (name.empty()) {
    return false;
  }
  const std::string block_token = "{block_name}";
  const std::string base_token = "{base_name}";
  if (name.find(block_token) != std::string::npos) {
    // A token with no value rejects the scene, so no file name carries a raw "{block_name}". This
    // happens when a registration uses the token without expand_by.
    if (block_name.empty()) {
      return false;
    }
    name = replaceAll(name, block_token, block_name);
  }
  if (name.find(base_token) != std::string::npos) {
    if (base_name.empty()) {
      return false;
    }
    name = replaceAll(name, base_token, base_name);
  }

  job.show_surface = build_service ? reg.show_built_surface : reg.show_min_surface;
  job.show_dirty_surface = reg.show_dirty_surface;
  job.show_space_grid = reg.show_space_grid;
  job.show_traj_line = build_service ? reg.show_built_traj_line : reg.show_min_traj_line;
  job.show_traj_capsule = build_service ? reg.show_built_traj_capsule : reg.show_min_traj_capsule;
  job.show_dirt_points = reg.show_dirt_points;
  job.show_dirt_bbox = reg.show_dirt_bbox;
  job.path = (std::filesystem::path(directory) / name).string();
  job.traj_ids = traj_ids;
  // Needs job.show_surface, so it must come after the surface choice above; an empty id set means
  // nothing is selected.
  job.show_selected_traj_faces = traj_ids.empty() ? false : job.show_surface;
  job.show_traj_id_details = build_service ? false : reg.show_min_traj_id_details;
  job.traj_id_digit_width = reg.traj_id_digit_width;
  job.traj_id_digit_height = reg.traj_id_digit_height;
  // Reported through the writer's own naming rule, so the reported path is the written file.
  job.output_path = sceneOutputPath(job.path);
  return true;
}

}  // namespace

// Reads params[key]["default_value"]. A missing level or a bare {"enabled": true} gives false,
// since the entry must be an object, but a default_value that is not a boolean throws from
// get<bool>().
bool vizParamDefaultBool(const nlohmann::json & params, const std::string & key)
{
  if (!params.is_object()) {
    return false;
  }
  const auto it = params.find(key);
  if (it == params.end() || !it->is_object()) {
    return false;
  }
  const auto value = it->find("default_value");
  if (value == it->end()) {
    return false;
  }
  return value->get<bool>();
}

std::vector<VizSceneRegistration> parseVizSceneRegistrations(const nlohmann::json & viz_config,
  const std::string & service_name, const rclcpp::Logger & logger)
{
  std::vector<VizSceneRegistration> registrations;
  const std::string key = stripLeadingSlashes(service_name);
  const nlohmann::json * entry = nullptr;
  if (viz_config.is_object()) {
    const auto it = viz_config.find(key);
    if (it != viz_config.end() && it->is_object()) {
      // Points into viz_config, so it holds only as long as the caller's JSON does.
      entry = &*it;
    }
  }
  if (entry == nullptr) {
    RCLCPP_WARN(logger, "No viz registrations found for service_name='%s' normalized_key='%s'",
      service_name.c_str(), key.c_str());
    return registrations;
  }

  const VizSceneRegistration defaults = serviceDefaults(*entry);
  const auto outputs = entry->find("outputs");
  if (outputs == entry->end() || !outputs->is_array()) {
    RCLCPP_WARN(logger, "viz_config[%s] has no valid outputs[] registrations", key.c_str());
    return registrations;
  }
  for (const nlohmann::json & output : *outputs) {
    if (!output.is_object()) {
      continue;
    }
    // A fresh copy for each output keeps one output's overrides from reaching the next.
    VizSceneRegistration reg = defaults;
    reg.name = output.value("name", std::string());
    readRegistrationFields(output, reg);
    registrations.push_back(std::move(reg));
  }
  return registrations;
}

// Jobs follow the order of the registrations, and within an expanded one the key order of
// block_map. Disabled registrations are skipped before expand_by is looked at, so they cause no
// warning.
std::vector<VizSceneJob> planVizScenes(const std::vector<VizSceneRegistration> & registrations,
  const std::string & service_name, const std::string & directory, const std::string & base_name,
  const std::set<int> & traj_ids, const std::map<std::string, std::set<int>> & block_map,
  const rclcpp::Logger & logger)
{
  const bool build_service = stripLeadingSlashes(service_name) == kBuildServiceKey;
  std::vector<VizSceneJob> jobs;
  for (const VizSceneRegistration & reg : registrations) {
    if (!reg.enabled) {
      continue;
    }
    if (reg.expand_by.empty()) {
      VizSceneJob job;
      if (planOne(reg, build_service, directory, base_name, std::string(), traj_ids, job)) {
        jobs.push_back(std::move(job));
      }
    } else if (reg.expand_by == "block_name") {
      // Each block brings its own ids and traj_ids is not used; an empty map gives no jobs. The
      // name needs {block_name} for the blocks to get distinct paths.
      for (const auto & [block_name, block_ids] : block_map) {
        VizSceneJob job;
        if (planOne(reg, build_service, directory, base_name, block_name, block_ids, job)) {
          jobs.push_back(std::move(job));
        }
      }
    } else {
      RCLCPP_WARN(logger, "Unsupported viz expand_by='%s' for service=%s name=%s", reg.expand_by.c_str(),
        service_name.c_str(), reg.name.c_str());
    }
  }
  return jobs;
}

}  // namespace tarvic_ns

// Scene outputs that "viz_config.yaml" registers per service: which glTF scenes a service writes
// after it has worked on a mesh, with which layers, under which file names.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

/// One element of a service's "outputs" list, over the service's "default" block.
struct VizSceneRegistration
{
  std::string name;
  std::string description;
  bool enabled = false;
  std::string file_name;
  std::string file_name_template;
  std::string expand_by;
  bool show_built_surface = false;
  bool show_min_surface = false;
  bool show_dirty_surface = false;
  bool show_space_grid = false;
  bool show_built_traj_line = false;
  bool show_built_traj_capsule = false;
  bool show_min_traj_line = false;
  bool show_min_traj_capsule = false;
  bool show_dirt_points = false;
  bool show_dirt_bbox = false;
  bool show_min_traj_id_details = false;
  double traj_id_digit_width = 0.02;
  double traj_id_digit_height = 0.04;
};

/// One scene to write: the arguments of the mesh's scene writer, and the file it produces.
struct VizSceneJob
{
  bool show_surface = false;
  bool show_dirty_surface = false;
  bool show_space_grid = false;
  bool show_traj_line = false;
  bool show_traj_capsule = false;
  bool show_dirt_points = false;
  bool show_dirt_bbox = false;
  /// The path handed to the writer (directory / expanded name).
  std::string path;
  std::set<int> traj_ids;
  bool show_selected_traj_faces = false;
  bool show_traj_id_details = false;
  double traj_id_digit_width = 0.02;
  double traj_id_digit_height = 0.04;
  /// The file the writer creates for `path`.
  std::string output_path;
};

/// params[key]["default_value"] as a boolean when params[key] is an object; false otherwise
/// (a bare boolean as the parameter itself does not count). A present non-boolean
/// "default_value" throws the JSON library's type error.
bool vizParamDefaultBool(const nlohmann::json & params, const std::string & key);

/// The registrations of `service_name` (leading '/' ignored) in list order; empty, with a WARN,
/// when the configuration has no usable entry for it. A present key of the wrong JSON type throws
/// the JSON library's type error.
std::vector<VizSceneRegistration> parseVizSceneRegistrations(const nlohmann::json & viz_config,
  const std::string & service_name, const rclcpp::Logger & logger);

/// The scenes that the enabled registrations give for one mesh, in rendering order: one per
/// registration, or one per block of `block_map` (ascending) for expand_by "block_name".
/// "{block_name}" and "{base_name}" in file names are replaced; a name that cannot be formed is
/// skipped. The build service ("tarvic_build") draws the built surface and trajectories, every
/// other service the selected ones.
std::vector<VizSceneJob> planVizScenes(const std::vector<VizSceneRegistration> & registrations,
  const std::string & service_name, const std::string & directory, const std::string & base_name,
  const std::set<int> & traj_ids, const std::map<std::string, std::set<int>> & block_map,
  const rclcpp::Logger & logger);

}  // namespace tarvic_ns

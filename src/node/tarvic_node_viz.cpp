// Registered glTF scenes of the node's services.
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

std::vector<VizSceneRegistration> TarvicNode::getVizSceneRegistrations(const std::string & service_name) const
{
  return parseVizSceneRegistrations(viz_config, service_name, get_logger());
}

std::vector<std::string> TarvicNode::renderRegisteredVizs(Tarvic & mesh, const std::string & service_name,
  const std::filesystem::path & directory, const std::string & base_name, const std::set<int> & traj_ids,
  const std::map<std::string, std::set<int>> & block_map) const
{
  const std::vector<VizSceneJob> jobs = planVizScenes(getVizSceneRegistrations(service_name), service_name,
    directory.string(), base_name, traj_ids, block_map, get_logger());
  std::vector<std::string> written;
  written.reserve(jobs.size());
  for (const VizSceneJob & job : jobs) {
    // A scene that could not be written is not named: whatever sits at its name (an older scene,
    // a directory) is not what this call drew. The writer has logged why.
    if (mesh.vizSaveScene(job.show_surface, job.show_dirty_surface, job.show_space_grid, job.show_traj_line,
        job.show_traj_capsule, job.show_dirt_points, job.show_dirt_bbox, job.path, ".glb", job.traj_ids,
        job.show_selected_traj_faces, job.show_traj_id_details, job.traj_id_digit_width,
        job.traj_id_digit_height))
    {
      written.push_back(job.output_path);
    }
  }
  return written;
}

}  // namespace tarvic_ns

/*
 * Sets up a small sample map tree in a temporary directory and nodes that run on it. A test writes
 * a spot configuration beside the sample, then either starts a node with it or reads it back and
 * turns it into mesh store settings. Build requests go straight to the node's handler, without a
 * client or an executor.
 */
#include "support/store_fixtures.hpp"

namespace tarvic_test
{

tarvic_sample::SampleMapOptions smallSampleOptions()
{
  tarvic_sample::SampleMapOptions options;
  options.uuid = "toilet_t1";
  options.points_per_body_part = 1500;
  options.trajs_per_body_part = 3;
  options.poses_per_ring = 8;
  return options;
}

// dir_ is declared before map_, so the directory exists when the sample is written into it;
// swapping the two members would break this.
SampleToilet::SampleToilet(const tarvic_sample::SampleMapOptions & options)
: map_(tarvic_sample::writeSampleMap(dir_.path() / "sample", options))
{
}

std::string SampleToilet::writeSpotConfig(const std::string & name, const std::string & yaml) const
{
  const auto path = map_.config_dir / name;
  // The map_dir line comes first, so `yaml` has to go on with further top-level keys.
  writeTextFile(path.string(), "map_dir: \"" + map_.map_dir.string() + "\"\n" + yaml);
  return path.string();
}

std::shared_ptr<tarvic_ns::TarvicNode> SampleToilet::makeNode(const std::string & spot_config,
  std::vector<rclcpp::Parameter> extra) const
{
  extra.emplace_back("spot_config", spot_config);
  extra.emplace_back("map_dir", map_.map_dir.string());
  return std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions().parameter_overrides(extra));
}

tarvic_ns::SpotConfigSettings readSpotConfig(const std::string & path)
{
  tarvic_ns::SpotConfigSettings spot;
  tarvic_ns::loadSpotConfig(path, spot, "store_fixtures");
  return spot;
}

tarvic_ns::MeshStoreSettings meshStoreSettingsFor(const tarvic_ns::SpotConfigSettings & spot,
  const std::filesystem::path & map_dir)
{
  tarvic_ns::MeshStoreSettings settings;
  settings.map_dir = map_dir;
  settings.pnt_register = &spot.pnt_register;
  settings.mesh_body_part_alias = spot.mesh_body_part_alias;
  settings.default_build_strategy = spot.default_build_strategy;
  settings.remove_outliers = spot.remove_outliers;
  settings.downsample = spot.downsample;
  settings.voxel_size = spot.voxel_size;
  return settings;
}

std::string callBuild(tarvic_ns::TarvicNode & node, const std::string & request)
{
  auto req = std::make_shared<orvane_protocol::srv::StringJson::Request>();
  req->data = request;
  auto resp = std::make_shared<orvane_protocol::srv::StringJson::Response>();
  // The handler runs in the calling thread, and the reply is read as soon as it returns.
  node.handleSpotBuild(std::make_shared<rmw_request_id_t>(), req, resp);
  return resp->data;
}

}  // namespace tarvic_test

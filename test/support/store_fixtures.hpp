// The synthetic sample toilet as a test fixture for the mesh store: a small map tree in a
// temporary directory and nodes configured on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "sample_map.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/config/spot_config.hpp"
#include "tarvic/config/settings.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_test
{

/// A small sample toilet (few points, short trajectories) so that meshes build in milliseconds.
tarvic_sample::SampleMapOptions smallSampleOptions();

class SampleToilet
{
public:
  explicit SampleToilet(const tarvic_sample::SampleMapOptions & options = smallSampleOptions());

  const tarvic_sample::SampleMap & map() const { return map_; }
  const std::string & uuid() const { return map_.uuid; }
  std::filesystem::path toiletDir() const { return map_.map_dir / map_.uuid; }
  std::filesystem::path meshesDir() const { return toiletDir() / "meshes"; }
  std::filesystem::path trajDir(const std::string & state, const std::string & part) const
  {
    return toiletDir() / "traj" / state / part;
  }
  std::filesystem::path pcdPath(const std::string & state, const std::string & name) const
  {
    return toiletDir() / "pcd" / state / name;
  }
  const TempDir & tmp() const { return dir_; }

  /// Writes a spot configuration next to the sample's (its map_dir line points at the sample) and
  /// returns its path. `yaml` is appended after the map_dir line.
  std::string writeSpotConfig(const std::string & name, const std::string & yaml) const;

  /// A node on the sample: "map_dir" set, "spot_config" as given (empty: built-in layout).
  std::shared_ptr<tarvic_ns::TarvicNode> makeNode(const std::string & spot_config,
    std::vector<rclcpp::Parameter> extra = {}) const;

private:
  TempDir dir_;
  tarvic_sample::SampleMap map_;
};

/// A spot configuration file as the node reads it (the built-in layout when `path` is empty).
tarvic_ns::SpotConfigSettings readSpotConfig(const std::string & path);

/// The mesh store's settings that a node with this spot configuration and map directory makes.
/// They point at `spot.pnt_register`, which must outlive them.
tarvic_ns::MeshStoreSettings meshStoreSettingsFor(const tarvic_ns::SpotConfigSettings & spot,
  const std::filesystem::path & map_dir);

/// Calls "/tarvic_build" on the node and returns the reply text.
std::string callBuild(tarvic_ns::TarvicNode & node, const std::string & request);

/// Calls a service handler of `object` (the node or its replay worker) with `body` and returns the
/// parsed reply.
template<typename Object, typename Handler>
nlohmann::json callService(Object & object, Handler handler, const nlohmann::json & body)
{
  auto request = std::make_shared<tarvic_ns::TarvicNode::StringJson::Request>();
  request->data = body.dump();
  auto response = std::make_shared<tarvic_ns::TarvicNode::StringJson::Response>();
  (object.*handler)(std::make_shared<rmw_request_id_t>(), request, response);
  return nlohmann::json::parse(response->data);
}

}  // namespace tarvic_test

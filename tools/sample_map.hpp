// A synthetic toilet for demos, tests and benchmarks: point clouds of three body parts
// (the bowl, the rim top and the outer rim wall), recorded cleaning trajectories sweeping them,
// their "recommend_poses.yaml" lists, laid out as the map directory tree expects, plus a spot
// configuration and a visualisation configuration that point at it.
//
// Frame: metres, z up, the centre of the bowl opening at the origin.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvic_sample
{

struct SampleMapOptions
{
  std::string uuid = "sample_toilet";
  /// Points per body part, spread over its PCD files by surface share.
  std::size_t points_per_body_part = 20000;
  /// Recommended trajectories per body part (files path-1.yaml, path-2.yaml, ...).
  std::size_t trajs_per_body_part = 3;
  /// Poses per ring of a trajectory.
  std::size_t poses_per_ring = 24;
  /// Seed of the point sampling, so a map can be generated again identically.
  unsigned seed = 7;
};

struct SamplePose
{
  int index = 0;
  std::string block_name;
  /// x, y, z, qx, qy, qz, qw
  std::array<double, 7> end_pose{};
};

/// What was written, by absolute path.
struct SampleMap
{
  std::filesystem::path root;
  std::filesystem::path map_dir;        // root/map
  std::filesystem::path config_dir;     // root/config
  std::filesystem::path spot_config;    // config/spot_config.yaml
  std::filesystem::path viz_config;     // config/viz_config.yaml
  /// config/stain_history_config.yaml, found by the node beside the spot configuration.
  std::filesystem::path stain_history_config;
  std::filesystem::path history_viz_dir;    // root/history_viz: scenes and pages of history updates
  std::filesystem::path history_audit_dir;  // root/history_audit: their audit records
  std::string uuid;
  /// toilet_state/body_part of every body part written, in layout key order.
  std::vector<std::string> body_parts;
  /// requests/dirt_open_bodyinside.json: a "/tarvic_dirt" request for dirt in the bowl.
  std::filesystem::path dirt_request;
};

/// Writes the whole sample under `root` (created when missing; files there are replaced).
SampleMap writeSampleMap(const std::filesystem::path & root, const SampleMapOptions & options = {});

/// The spot configuration text of the sample (layout with block patterns, groups, a per-pattern
/// strategy, router, assets and mesh parameters) for a map directory.
std::string sampleSpotConfigYaml(const std::filesystem::path & map_dir);
/// The visualisation configuration text of the sample: one scene per built mesh and one per block.
std::string sampleVizConfigYaml();

/// A "/tarvic_dirt" request for open/bodyinside: `dirts` patches of `points_each` points, 1.5 cm
/// across, on the bowl surface where its trajectories sweep; scenes go to `viz_save_path`.
std::string sampleDirtRequestJson(const std::string & uuid, const std::filesystem::path & viz_save_path,
  std::size_t dirts = 5, std::size_t points_each = 500);
/// The stain-history configuration of the sample: history on, every view of a history update
/// written (scenes and pages to `viz_dir`, audit records to `audit_dir`), the sample's body parts
/// drawn on their meshes.
std::string sampleStainHistoryConfigYaml(const std::filesystem::path & viz_dir, const std::filesystem::path & audit_dir);

/// Binary PCD (fields x y z, float) of the points; throws std::runtime_error on a write failure.
void writeBinaryPcd(const std::filesystem::path & path, const std::vector<std::array<double, 3>> & points);
/// A trajectory file {"pose_info": [...]} in YAML.
void writeTrajectoryYaml(const std::filesystem::path & path, const std::vector<SamplePose> & poses);
/// Writes `text` to `path`, creating the parent directories; throws std::runtime_error on failure.
void writeText(const std::filesystem::path & path, const std::string & text);

}  // namespace tarvic_sample

// A synthetic toilet for demos, tests and benchmarks: point clouds of three body parts
// (the bowl, the rim top and the outer rim wall), recorded cleaning trajectories sweeping them,
// their "recommend_poses.yaml" lists, laid out as the map directory tree expects, plus a spot
// configuration and a visualisation configuration that point at it, and one recorded camera frame
// of the bowl (depth and colour PNG, CameraInfo, camera-to-base and base-to-map transforms).
//
// Frame: metres, z up, the centre of the bowl opening at the origin. This is the map frame of the
// camera frame's transforms.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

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

/// Pinhole intrinsics of the sample depth camera (rectified: no distortion); pixel (u, v) sees
/// the camera-frame ray ((u - cx) / fx, (v - cy) / fy, 1), x right, y down, z forward.
struct SampleCamera
{
  unsigned width = 640;
  unsigned height = 480;
  double fx = 525.0;
  double fy = 525.0;
  double cx = 319.5;
  double cy = 239.5;
};

/// A painted stain of the colour frame: a filled disc around the image of a bowl point.
struct SampleStain
{
  Eigen::Vector3d map_point;
  double u = 0.0;
  double v = 0.0;
  double radius_px = 0.0;
};

/// The files of the recorded camera frame, by absolute path, and the stamp they share.
struct SampleCameraFrame
{
  std::filesystem::path dir;              // root/camera
  std::string stamp;                      // 13 digits
  std::filesystem::path depth_png;        // <stamp>_depth.png, 16-bit, millimetres, 0 = no measurement
  std::filesystem::path color_png;        // <stamp>_color.png, 8-bit BGR
  std::filesystem::path camera_info;      // camera_info.yaml, as tarvic_call --camera-info reads it
  std::filesystem::path camera_to_base;   // camera_to_base.json, transform object
  std::filesystem::path base_to_map;      // base_to_map.json, transform object
  /// project_image_points_request.json: a "/spot_project_image_points" request for pixels of the
  /// bowl (the stain centres among them) with both transforms.
  std::filesystem::path project_image_points_request;
};

SampleCamera sampleCamera();
/// Camera (optical frame) to arm base, and arm base to map (the sample frame).
Eigen::Isometry3d sampleCameraToBase();
Eigen::Isometry3d sampleBaseToMap();
/// Height above (x, y) of the map frame of the paraboloid whose part below z = 0 is the bowl.
double sampleBowlSurfaceZ(double x, double y);
/// The map-frame bowl point that pixel (u, v) of the sample camera sees, or none (rim shadow,
/// outside the bowl).
std::optional<Eigen::Vector3d> sampleBowlPointAtPixel(double u, double v);
/// The stains painted into the colour frame.
std::vector<SampleStain> sampleStains();
/// Writes the camera frame into `dir` (created when missing; files there are replaced).
SampleCameraFrame writeSampleCameraFrame(const std::filesystem::path & dir);
/// A later frame of the same view: copies of the depth and colour PNG of `frame` under `stamp`,
/// beside them (the stains are still there after a cleaning run). The shared files stay those
/// of `frame`.
SampleCameraFrame writeLaterSampleCameraFrame(const SampleCameraFrame & frame, const std::string & stamp);
/// A transform object {"format": "wxyz", "rotation": [w, x, y, z], "translation": [x, y, z]} as JSON text.
std::string transformJson(const Eigen::Isometry3d & transform);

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
  /// root/scan: scan root of the offline replay (its recorded tasks and its own history).
  std::filesystem::path scan_root;
  std::string uuid;
  /// toilet_state/body_part of every body part written, in layout key order.
  std::vector<std::string> body_parts;
  SampleCameraFrame camera_frame;
  /// camera/dirt_yolo_request.json: a "/tarvic_dirt_yolo" request on the camera frame.
  std::filesystem::path dirt_yolo_request;
  /// The same view after a cleaning run, ten minutes later, in the same directory, and its
  /// request camera/dirt_yolo_request_after_cleaning.json.
  SampleCameraFrame camera_frame_after_cleaning;
  std::filesystem::path dirt_yolo_request_after_cleaning;
  /// requests/dirt_open_bodyinside.json: a "/tarvic_dirt" request for dirt in the bowl.
  std::filesystem::path dirt_request;
};

/// Class id of the painted stains in the sample's YOLO result.
constexpr int kSampleStainClass = 1;
/// The YOLO result of the camera frame (JSON text): one detection of kSampleStainClass per painted
/// stain, its box around the disc and its instance mask the disc.
std::string sampleYoloResultJson();
/// A "/tarvic_dirt_yolo" request (JSON text) for the body part "bodyinside" of toilet `uuid` on
/// the written camera frame: its depth and colour PNG, its transforms and sampleYoloResultJson().
std::string sampleDirtYoloRequestJson(const std::string & uuid, const SampleCameraFrame & frame);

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
/// drawn on their meshes, and the offline replay on `scan_root` with the camera of the recorded
/// replay task (sample_replay_task.hpp).
std::string sampleStainHistoryConfigYaml(const std::filesystem::path & viz_dir, const std::filesystem::path & audit_dir,
  const std::filesystem::path & scan_root);

/// Binary PCD (fields x y z, float) of the points; throws std::runtime_error on a write failure.
void writeBinaryPcd(const std::filesystem::path & path, const std::vector<std::array<double, 3>> & points);
/// A trajectory file {"pose_info": [...]} in YAML.
void writeTrajectoryYaml(const std::filesystem::path & path, const std::vector<SamplePose> & poses);
/// Writes `text` to `path`, creating the parent directories; throws std::runtime_error on failure.
void writeText(const std::filesystem::path & path, const std::string & text);

}  // namespace tarvic_sample

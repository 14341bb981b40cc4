// The triangle mesh of one body part, with everything the cleaning planner attaches to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/coverage/build_strategy.hpp"
#include "tarvic/coverage/capsule.hpp"
#include "tarvic/coverage/intersecter.hpp"
#include "tarvic/coverage/space_grid.hpp"

// PCL stays out of this header: only the build unit includes it.
namespace pcl
{
struct PointXYZ;
template<typename PointT>
class PointCloud;
}  // namespace pcl

namespace tarvic_ns
{

/// Per-face record; one per entry of `Tarvic::faces`, in the same order.
struct FaceAttributes
{
  int32_t facet_id = 0;
  std::set<int> adjacency;     // other faces sharing at least one vertex
  std::set<int> cl_segments;   // segment ids whose sweep covers the face
  bool if_poluted = false;     // dirt touched the face in the current dirt query
  bool if_cleanable = false;   // at least one trajectory sweep covers the face
  int32_t dirt_level = 0;      // 0 none, 1 dirt, 3 heavy dirt; never saved
};

/// Hash of a 1 mm xy cell (cx, cy): cx in the upper 32 bits, cy in the lower.
struct XYCellHash
{
  size_t operator()(const std::pair<int32_t, int32_t> & cell) const noexcept
  {
    const uint64_t hi = static_cast<uint64_t>(static_cast<uint32_t>(cell.first));
    const uint64_t lo = static_cast<uint64_t>(static_cast<uint32_t>(cell.second));
    return static_cast<size_t>((hi << 32) ^ lo);
  }
};

/// Outcome of one dirt marking call.
struct DirtMarkResult
{
  CellSet grid_cells; // face-grid cells the grown box overlaps
  std::map<int, std::set<int>> segment_to_faces;        // segment id -> hit faces it covers
  std::map<int, std::set<int>> face_to_segments;        // hit face -> its cl_segments
};

/// Upright column standing on trajectory point `p` (upper end first).
Cylinder makeVerticalColumnCylinder(
  const Eigen::Vector3d & p, int idx, const BuildStrategyConfig & strategy);

/// Upright column swept from `p0` to `p1`.
SweptVerticalColumnSegment makeSweptVerticalColumnSegment(
  const Eigen::Vector3d & p0, const Eigen::Vector3d & p1, int i0, int i1,
  const BuildStrategyConfig & strategy);

class Tarvic
{
public:
  /// Pose data of one trajectory point, as the trajectory file gives it.
  struct PoseMeta
  {
    int orig_idx = -1;
    std::string block_name;
  };

  using DirtPoint = std::array<float, 3>;
  using DirtCloud = std::vector<DirtPoint>;

  std::vector<Eigen::Vector3d> vertices;
  std::vector<Eigen::Vector3i> faces;
  std::vector<double> face_areas;
  std::vector<FaceAttributes> face_attributes;
  std::vector<std::set<int>> segment_faces;
  std::unique_ptr<SpaceGrid> space_grid;
  std::vector<std::unique_ptr<Capsule>> capsules;
  std::vector<Cylinder> vertical_columns;
  Intersecter intersect_checker;
  double capsule_radius = 0.04;
  std::vector<std::vector<Eigen::Vector3d>> trajectories;
  std::vector<double> traj_radii;
  std::vector<BuildStrategyConfig> traj_build_strategies;
  std::vector<int> orig_idx;
  std::vector<std::string> block_name;
  bool if_attributed = false;
  bool if_traj_marked = false;
  bool enable_swept_segments = true;
  BuildStrategyConfig build_strategy;
  std::vector<DirtCloud> dirt_clouds;
  std::vector<DirtCloud> dirt_bboxes;
  bool remove_outliers = false;
  bool flag_downsample = false;
  double voxel_size = -1.0;
  rclcpp::Logger logger = rclcpp::get_logger("tarvic");

  Tarvic();
  Tarvic(const pcl::PointCloud<pcl::PointXYZ> & cloud, bool remove_outliers, bool flag_downsample,
    double voxel_size, const rclcpp::Logger & logger);
  /// Meshes the first file, then meshes every further file on its own and appends it.
  Tarvic(const std::vector<std::string> & pcd_paths, bool remove_outliers, bool flag_downsample,
    double voxel_size, const rclcpp::Logger & logger);
  ~Tarvic();
  Tarvic(Tarvic &&) noexcept;
  Tarvic & operator=(Tarvic &&) noexcept;
  Tarvic(const Tarvic &) = delete;
  Tarvic & operator=(const Tarvic &) = delete;

  /// Reads x, y, z of a PCD file through the input boundary; non-finite points are dropped.
  /// Throws std::invalid_argument naming the file and the reason for a file that is missing,
  /// refused (its header announces more than it can hold) or unreadable.
  pcl::PointCloud<pcl::PointXYZ> _readPcdFile(const std::string & path) const;
  pcl::PointCloud<pcl::PointXYZ> _removeOutlierPoints(
    const pcl::PointCloud<pcl::PointXYZ> & cloud) const;

  double getCleanRate() const;
  double getAverageArea() const;
  /// Whether the faces span a surface: their total area is more than kMinRelativeMeshArea of the
  /// squared diagonal of the box around the vertices. A cloud on a line meshes into faces
  /// without area, on which no dirt can be placed; a flat cloud has area.
  bool hasArea() const;
  static constexpr double kMinRelativeMeshArea = 1e-6;

  // Trajectory coverage.
  void markMeshWithTrajs(const std::vector<std::vector<Eigen::Vector3d>> & trajs, bool reset,
    const std::vector<std::vector<PoseMeta>> & pose_data, const BuildStrategyConfig & strategy);
  /// Faces that may lie in `box`, ascending (all faces when the mesh has no grid).
  std::vector<int> collectCandidateFaces(const Box3d & box) const;

  // Dirt marking.
  void resetDirtState();
  DirtMarkResult markMeshByDirtPointCloud(const DirtCloud & cloud, double margin, double x_scale,
    double y_scale, double z_scale, bool keep_for_drawing, int class_id,
    double heavy_area_threshold);
  DirtMarkResult markMeshByDirtBBox(const DirtCloud & corners, double margin, double x_scale,
    double y_scale, double z_scale, bool keep_for_drawing, int class_id, float area,
    double heavy_area_threshold);
  /// The box that markMeshByDirtPointCloud marks for `cloud` (over the points that have a 1 mm
  /// cell) and the area of those cells in cm^2; false when no point has a cell.
  static bool dirtCloudExtent(const DirtCloud & cloud, DirtPoint & lo, DirtPoint & hi, float & area);
  /// The dirt level a box of `area` cm^2 and `class_id` gives its faces: 3 heavy, 1 otherwise.
  static int dirtLevel(int class_id, float area, double heavy_area_threshold);

  // Mesh directory.
  /// Writes the mesh directory; throws std::runtime_error naming a file that was not written.
  void save(const std::string & dir) const;
  /// Reads a mesh directory; throws std::runtime_error for a missing, incomplete or
  /// inconsistent directory, never returning a half-filled mesh.
  static Tarvic load(const std::string & dir, const rclcpp::Logger & logger);
  static std::variant<FaceAttributes, std::vector<FaceAttributes>> loadFaceAttributes(
    const std::string & first, const std::string & second, const std::string & third,
    std::optional<int> facet_id);

  // Scene export (binary glTF, unit tarvic_scene). The file written for a requested path is
  // sceneOutputPath(path) (tarvic/scene_path.hpp). A mesh without vertices or faces writes nothing.

  /// Named, coloured point layer; point_size > 0 draws a cube of half edge point_size per point.
  struct VizPointLayer
  {
    std::string name;
    std::vector<std::array<float, 3>> points;
    std::array<int32_t, 4> rgba{{255, 255, 255, 255}};  // 0..255, R G B A
    float point_size = 0.0F;
  };
  /// Named, coloured layer of axis-aligned boxes; box k is (mins[k], maxs[k]).
  struct VizBoxLayer
  {
    std::string name;
    std::vector<std::array<float, 3>> mins;
    std::vector<std::array<float, 3>> maxs;
    std::array<int32_t, 4> rgba{{255, 255, 255, 255}};
  };
  /// Named, coloured layer of capped tubes; edge k runs from starts[k] to ends[k].
  struct VizEdgeLayer
  {
    std::string name;
    std::vector<std::array<float, 3>> starts;
    std::vector<std::array<float, 3>> ends;
    std::array<int32_t, 4> rgba{{255, 255, 255, 255}};
    float radius = 0.0F;  // tube radius, metres; the layer draws nothing unless finite and > 0
  };

  /// Scene of the mesh state: coloured surface, trajectory lines and markers, segment labels,
  /// sweep tubes, dirt points and boxes. show_space_grid and format have no effect. Throws
  /// std::filesystem::filesystem_error when the directory cannot be created; an export failure
  /// is a WARN naming the file. True when this call wrote the scene: a caller names only what
  /// it wrote, never a file left from before or something else at the name.
  bool vizSaveScene(bool show_surface, bool show_dirty_surface, bool show_space_grid,
    bool show_traj_line, bool show_traj_capsule, bool show_dirt_points, bool show_dirt_bbox,
    const std::string & path, const std::string & format, const std::set<int> & traj_ids,
    bool show_selected_traj_faces, bool show_traj_id_details, double traj_id_digit_width,
    double traj_id_digit_height);
  /// Grey surface with one mesh per drawable layer over it; failures and result as vizSaveScene.
  bool vizSaveSceneWithLayers(const std::vector<VizPointLayer> & point_layers,
    const std::vector<VizBoxLayer> & box_layers, const std::vector<VizEdgeLayer> & edge_layers,
    const std::string & path) const;
  bool vizSaveSceneWithPointLayers(
    const std::vector<VizPointLayer> & point_layers, const std::string & path) const;

private:
  bool _saveSceneAsGlb(const std::string & path, bool show_surface, bool show_dirty_surface,
    bool show_traj_line, bool show_traj_capsule, bool show_dirt_points, bool show_dirt_bbox,
    const std::set<int> & traj_ids, bool show_selected_traj_faces, bool show_traj_id_details,
    double traj_id_digit_width, double traj_id_digit_height) const;

private:
  void _buildMesh(const pcl::PointCloud<pcl::PointXYZ> & cloud);
  /// Appends an independently built mesh (no shared vertices) to this one.
  void _appendMesh(Tarvic && other);
  void markFaceByDirtBox(int face_id, const Box3d & box, int level, DirtMarkResult & result);
};

}  // namespace tarvic_ns

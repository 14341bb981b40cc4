// Sparse uniform grid of mesh faces: the candidate filter in front of the exact triangle tests.
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/coverage/capsule.hpp"

namespace tarvic_ns
{

/// Strict order of cell indices: x, then y, then z, as signed ints.
struct Vector3iLess
{
  bool operator()(const Eigen::Vector3i & a, const Eigen::Vector3i & b) const
  {
    if (a.x() != b.x()) {return a.x() < b.x();}
    if (a.y() != b.y()) {return a.y() < b.y();}
    return a.z() < b.z();
  }
};

/// x ^ (y << 1) ^ (z << 2) on size_t, coordinates sign-extended first.
struct Vector3iHash
{
  std::size_t operator()(const Eigen::Vector3i & v) const
  {
    const auto x = static_cast<std::size_t>(static_cast<long long>(v.x()));
    const auto y = static_cast<std::size_t>(static_cast<long long>(v.y()));
    const auto z = static_cast<std::size_t>(static_cast<long long>(v.z()));
    return x ^ (y << 1) ^ (z << 2);
  }
};

using CellSet = std::set<Eigen::Vector3i, Vector3iLess>;

/// Each cell that holds a vertex of a face maps to the ids of those faces. A face is registered
/// only in the cells of its three vertices, so a box query finds a face only through them.
class SpaceGrid
{
public:
  /// Cell edge the mesh builds its grid with, metres.
  static constexpr double kDefaultGridSize = 0.025;

  /// Copies the inputs, computes the bounds and builds the index. Throws std::invalid_argument
  /// when grid_size is not a positive finite number. Faces naming a vertex outside `vertices`
  /// are left out of the index.
  SpaceGrid(const std::vector<Eigen::Vector3d> & vertices,
    const std::vector<Eigen::Vector3i> & faces, double grid_size, const rclcpp::Logger & logger);

  /// p clamped into the bounds box.
  Eigen::Vector3d _clampToBounds(const Eigen::Vector3d & p) const;
  /// Cell of p after clamping; a point on a maximum lands in the last layer.
  Eigen::Vector3i getGridIndex(const Eigen::Vector3d & p) const;
  /// (face ids of the point's cell, empty when absent; the cell).
  std::pair<std::set<int>, Eigen::Vector3i> getGridForPoint(double x, double y, double z) const;
  /// (union of the face ids of the points' cells; the cells of all points, present or not).
  std::pair<std::set<int>, CellSet> getGridsForPoints(
    const std::vector<Eigen::Vector3d> & points) const;
  /// (union of the face ids of the present cells the box overlaps; those cells). The box is
  /// first cut to the grid bounds, bounds included; only an empty cut (lo > hi on an axis)
  /// gives nothing, so a flat mesh or a box touching the bounds is still answered.
  std::pair<std::set<int>, CellSet> getGridsForBounds(const Box3d & box) const;
  /// Union of the face ids of the present cells within n cells of the point's cell on every
  /// axis; empty for n < 0.
  std::set<int> getNeighborGrids(double x, double y, double z, int n) const;

  std::size_t _maxOfAllGrids() const;
  std::size_t _minOfAllGrids() const;
  /// (min_x, max_x, min_y, max_y, min_z, max_z).
  std::array<double, 6> getBounds() const;

  /// Writes "space_grid.json" content to path (indent 2).
  void toJson(const std::string & path) const;
  /// Reads a file written by toJson; on any failure logs ERROR
  /// "Failed to load SpaceGrid from JSON: ..." and returns a grid rebuilt from the mesh with the
  /// default cell edge. Never throws.
  static SpaceGrid fromJson(const std::string & path,
    const std::vector<Eigen::Vector3d> & vertices, const std::vector<Eigen::Vector3i> & faces,
    const rclcpp::Logger & logger);

  double grid_size;
  std::vector<Eigen::Vector3d> vertices;
  std::vector<Eigen::Vector3i> faces;
  double min_x = 0.0;
  double max_x = 0.0;
  double min_y = 0.0;
  double max_y = 0.0;
  double min_z = 0.0;
  double max_z = 0.0;
  std::unordered_map<Eigen::Vector3i, std::set<int>, Vector3iHash> grid;
  rclcpp::Logger logger;

private:
  void _buildGridIndex();
};

}  // namespace tarvic_ns

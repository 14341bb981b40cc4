// Sweep shapes of a cleaning tool moving along a trajectory, and the capsule of one trajectory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

/// Axis-aligned box: minimum corner first, maximum corner second. The bounds of every sweep
/// shape, the query of SpaceGrid::getGridsForBounds and the box of Intersecter::ifIntersectBbox.
using Box3d = std::array<Eigen::Vector3d, 2>;

/// Tool volume at one trajectory point.
struct Sphere
{
  std::string type = "sphere";
  /// Index of the trajectory point the sphere stands on, within its trajectory.
  std::int32_t belong_to = 0;
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  double radius = 0.0;
  Box3d bounds{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
};

/// Finite solid cylinder (flat ends) around the segment start -> end. Also used upright on one
/// point by the vertical-column strategy.
struct Cylinder
{
  std::string type = "cylinder";
  /// Index of the start point.
  std::int32_t belong_to = 0;
  Eigen::Vector3d start = Eigen::Vector3d::Zero();
  Eigen::Vector3d end = Eigen::Vector3d::Zero();
  /// Unit vector start -> end; zero for a degenerate (zero-length) cylinder.
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
  /// Axis length; 0 for a degenerate cylinder.
  double height = 0.0;
  double radius = 0.0;
  std::int32_t start_idx = 0;
  std::int32_t end_idx = 0;
  Box3d bounds{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
};

/// Union of an upright column (axis parallel to z, centred on its reference point) whose
/// reference point slides along the straight segment start -> end.
struct SweptVerticalColumnSegment
{
  std::string type = "swept_vertical_column_segment";
  Eigen::Vector3d start = Eigen::Vector3d::Zero();
  Eigen::Vector3d end = Eigen::Vector3d::Zero();
  double radius = 0.04;
  /// Full height of the column.
  double height = 0.06;
  std::int32_t start_idx = -1;
  std::int32_t end_idx = -1;
  Box3d bounds{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
};

/// Plain axis-aligned box shape, one alternative of Intersecter's named-shape map.
struct BoundingBox
{
  std::string type = "bounding_box";
  Box3d bounds{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
};

/// Sweep volume of one trajectory: a sphere on every point and a cylinder between every two
/// consecutive points, all of one radius.
class Capsule
{
public:
  /// Copies the points and the logger and builds the shapes.
  Capsule(const std::vector<Eigen::Vector3d> & trajectory, double radius,
    const rclcpp::Logger & logger);

  /// Sphere i, or nullptr when i is not below the number of spheres.
  const Sphere * getSphereAtIdx(std::size_t i) const;
  /// Cylinder i, or nullptr when i is not below the number of cylinders.
  const Cylinder * getCylinderAtIdx(std::size_t i) const;

  /// Writes "capsule.json" content to `path` (indent 2). A failed write is reported, on this
  /// capsule's logger, by the JSON saver only.
  void toJson(const std::string & path) const;
  /// Reads a file written by toJson, shapes taken as stored. Never throws: on any failure it
  /// logs ERROR "Failed to load Capsule from JSON: ..." and returns an empty capsule of radius
  /// 0.02.
  static Capsule fromJson(const std::string & path, const rclcpp::Logger & logger);

  std::vector<Eigen::Vector3d> trajectory;
  double radius;
  std::vector<Sphere> sphere_list;
  std::vector<Cylinder> cylinder_list;
  rclcpp::Logger logger;

private:
  friend struct CapsuleInternals;  // white-box access for the unit tests

  void _precomputeCapsuleComponents();
  Sphere _createSphereAtPoint(std::size_t i);
  Cylinder _createCylinderBetweenPoints(std::size_t i, std::size_t j);
  Box3d _calculateSphereBbox(const Eigen::Vector3d & center, double radius) const;
  Box3d _calculateCylinderBbox(
    const Eigen::Vector3d & a, const Eigen::Vector3d & b, double radius) const;
  /// Six-sector hue ramp over n items; red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
  std::uint32_t _getColorByIndex(std::size_t i, std::size_t n) const;
};

}  // namespace tarvic_ns

// Small enclosing sphere of a 3-D point set by iterative support-set refinement.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace tarvic_ns
{

struct BoundSphere
{
  double radius = 0.0;
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
};

/// The result always encloses every input point (its radius is the farthest distance from its
/// centre); it is the exact minimum sphere whenever the refinement reaches it within 50 rounds.
class MiniBoundSphere
{
public:
  MiniBoundSphere();

  BoundSphere getMinBoundingSphere(const std::vector<Eigen::Vector3d> & points) const;

  double _distance(const Eigen::Vector3d & a, const Eigen::Vector3d & b) const;
  /// Sphere around the axis-aligned bounding box; the zero sphere for no points.
  BoundSphere _getAabbSphere(const std::vector<Eigen::Vector3d> & points) const;
  /// Sphere whose boundary passes through 0 to 4 points; the zero sphere for 5 or more.
  BoundSphere _sphereFromBoundaryPoints(const std::vector<Eigen::Vector3d> & points) const;
  BoundSphere _optimizeSphere(const std::vector<Eigen::Vector3d> & points,
    const Eigen::Vector3d & center, double radius) const;

  /// Tolerance of every enclosure and shrink test.
  double epsilon;
};

}  // namespace tarvic_ns

// Triangle-against-sweep-shape tests on six sampling points per triangle.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "tarvic/coverage/capsule.hpp"

namespace tarvic_ns
{

/// A face's corners A, B, C in the order of its vertex indices.
using Triangle = std::array<Eigen::Vector3d, 3>;

using NamedShape = std::variant<Sphere, Cylinder, BoundingBox>;
using NamedShapeMap = std::map<std::string, NamedShape>;

/// A triangle is represented by its corners and edge midpoints (A, B, C, AB, BC, CA): it is
/// covered by a shape when all six points lie inside, and intersects it when one does. Bounds
/// are inclusive throughout. Stateless; every operation depends only on its arguments.
class Intersecter
{
public:
  bool ifCoveredBySphere(const Triangle & triangle, const Sphere & sphere) const;
  /// False for a cylinder whose height is below 1e-10.
  bool ifCoveredByCylinder(const Triangle & triangle, const Cylinder & cylinder) const;
  /// False unless both radius and height are above 0.
  bool ifCoveredBySweptVerticalColumnSegment(
    const Triangle & triangle, const SweptVerticalColumnSegment & segment) const;

  bool ifIntersectSphere(const Triangle & triangle, const Sphere & sphere) const;
  /// False for a cylinder whose squared axis length is below 1e-20.
  bool ifIntersectCylinder(const Triangle & triangle, const Cylinder & cylinder) const;
  /// True when one of the three corners lies inside the box, faces of the box included. Edge
  /// midpoints are not tested.
  bool ifIntersectBbox(const Triangle & triangle, const Box3d & box) const;

  /// Reserved for composite shapes: always false.
  bool ifCovered(const Triangle & triangle, const NamedShapeMap & shapes) const;
  /// Reserved for composite shapes: always false.
  bool ifIntersected(const Triangle & triangle, const NamedShapeMap & shapes) const;

  /// A, B, C, (A+B)/2, (B+C)/2, (C+A)/2.
  std::vector<Eigen::Vector3d> _generateSamplingPoints(const Triangle & triangle) const;
  /// Distances to the axis of the sampling points whose projection falls within the axis
  /// (0 <= t <= 1), in order; empty when none does or the axis has no length.
  std::optional<std::vector<double>> _distanceToCylinder(
    const Triangle & triangle, const Cylinder & cylinder) const;
  /// Distances of the six sampling points to the centre, in order; always present.
  std::optional<std::vector<double>> _distanceToSphere(
    const Triangle & triangle, const Sphere & sphere) const;
};

}  // namespace tarvic_ns

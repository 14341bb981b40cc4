#include "tarvic/coverage/intersecter.hpp"

#include <algorithm>
#include <cmath>

namespace tarvic_ns
{
namespace
{

// Shorter than this, an axis has no direction and covers nothing.
constexpr double kMinCylinderHeight = 1e-10;
constexpr double kMinSquaredAxisLength = 1e-20;

// A, B, C, AB, BC, CA: the order every all-points / any-point test walks.
inline std::array<Eigen::Vector3d, 6> samplingPoints(const Triangle & tri)
{
  return {tri[0], tri[1], tri[2],
    (tri[0] + tri[1]) * 0.5, (tri[1] + tri[2]) * 0.5, (tri[2] + tri[0]) * 0.5};
}

// Finite cylinder with flat ends; t = 0 and t = 1 belong to it. The caller guarantees a
// non-zero squared axis length.
inline bool pointInCylinder(
  const Eigen::Vector3d & p, const Eigen::Vector3d & start, const Eigen::Vector3d & axis,
  double axis_length_sq, double radius_sq)
{
  const double t = (p - start).dot(axis) / axis_length_sq;
  if (t < 0.0 || t > 1.0) {
    return false;
  }
  const Eigen::Vector3d closest = start + t * axis;
  return (p - closest).squaredNorm() <= radius_sq;
}

bool triangleInCylinder(const Triangle & tri, const Cylinder & cylinder)
{
  const Eigen::Vector3d axis = cylinder.end - cylinder.start;
  const double axis_length_sq = axis.squaredNorm();
  const double radius_sq = cylinder.radius * cylinder.radius;
  for (const Eigen::Vector3d & p : samplingPoints(tri)) {
    if (!pointInCylinder(p, cylinder.start, axis, axis_length_sq, radius_sq)) {
      return false;
    }
  }
  return true;
}

struct SweptColumnFrame
{
  Eigen::Vector3d start;
  Eigen::Vector3d delta;  // end - start
  double xy_length_sq;    // squared length of delta projected on the xy plane
  double radius_sq;
  double half_height;
  double z_low;           // min(start z, end z), for a vertical segment
  double z_high;          // max(start z, end z)
};

// The horizontal test uses the closest point of the projected segment, the vertical test the
// segment's height at that same parameter: the column travels with the tool, it does not
// stretch to the nearest height.
inline bool pointInSweptVerticalColumn(const Eigen::Vector3d & p, const SweptColumnFrame & f)
{
  const double px = p.x() - f.start.x();
  const double py = p.y() - f.start.y();
  if (f.xy_length_sq < kMinSquaredAxisLength) {
    return px * px + py * py <= f.radius_sq &&
           f.z_low - f.half_height <= p.z() && p.z() <= f.z_high + f.half_height;
  }
  double t = (px * f.delta.x() + py * f.delta.y()) / f.xy_length_sq;
  if (t < 0.0) {
    t = 0.0;
  } else if (t > 1.0) {
    t = 1.0;
  }
  const double dx = px - t * f.delta.x();
  const double dy = py - t * f.delta.y();
  const double cz = f.start.z() + t * f.delta.z();
  return dx * dx + dy * dy <= f.radius_sq && std::abs(p.z() - cz) <= f.half_height;
}

bool triangleInSweptVerticalColumn(const Triangle & tri, const SweptVerticalColumnSegment & seg)
{
  SweptColumnFrame frame;
  frame.start = seg.start;
  frame.delta = seg.end - seg.start;
  frame.xy_length_sq = frame.delta.x() * frame.delta.x() + frame.delta.y() * frame.delta.y();
  frame.radius_sq = seg.radius * seg.radius;
  frame.half_height = 0.5 * seg.height;
  frame.z_low = std::min(seg.start.z(), seg.end.z());
  frame.z_high = std::max(seg.start.z(), seg.end.z());
  for (const Eigen::Vector3d & p : samplingPoints(tri)) {
    if (!pointInSweptVerticalColumn(p, frame)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Intersecter::ifCoveredBySphere(const Triangle & triangle, const Sphere & sphere) const
{
  // Written so that a NaN centre, radius or corner fails every comparison: not covered.
  const double radius_sq = sphere.radius * sphere.radius;
  for (const Eigen::Vector3d & p : samplingPoints(triangle)) {
    if (!((p - sphere.center).squaredNorm() <= radius_sq)) {
      return false;
    }
  }
  return true;
}

bool Intersecter::ifCoveredByCylinder(const Triangle & triangle, const Cylinder & cylinder) const
{
  // `height` is the recorded axis length; a cylinder recorded as degenerate covers nothing even
  // if its end points were edited apart. The reverse case (height set, start == end) must not
  // reach the division either.
  if (!(cylinder.height >= kMinCylinderHeight)) {
    return false;
  }
  if ((cylinder.end - cylinder.start).squaredNorm() < kMinSquaredAxisLength) {
    return false;
  }
  return triangleInCylinder(triangle, cylinder);
}

bool Intersecter::ifCoveredBySweptVerticalColumnSegment(
  const Triangle & triangle, const SweptVerticalColumnSegment & segment) const
{
  if (!(segment.radius > 0.0) || !(segment.height > 0.0)) {
    return false;
  }
  return triangleInSweptVerticalColumn(triangle, segment);
}

bool Intersecter::ifIntersectSphere(const Triangle & triangle, const Sphere & sphere) const
{
  const double radius_sq = sphere.radius * sphere.radius;
  for (const Eigen::Vector3d & p : samplingPoints(triangle)) {
    if ((p - sphere.center).squaredNorm() <= radius_sq) {
      return true;
    }
  }
  return false;
}

bool Intersecter::ifIntersectCylinder(const Triangle & triangle, const Cylinder & cylinder) const
{
  const Eigen::Vector3d axis = cylinder.end - cylinder.start;
  const double axis_length_sq = axis.squaredNorm();
  if (!(axis_length_sq >= kMinSquaredAxisLength)) {
    return false;
  }
  const double radius_sq = cylinder.radius * cylinder.radius;
  for (const Eigen::Vector3d & p : samplingPoints(triangle)) {
    if (pointInCylinder(p, cylinder.start, axis, axis_length_sq, radius_sq)) {
      return true;
    }
  }
  return false;
}

bool Intersecter::ifIntersectBbox(const Triangle & triangle, const Box3d & box) const
{
  for (const Eigen::Vector3d & v : triangle) {
    if (box[0].x() <= v.x() && v.x() <= box[1].x() &&
      box[0].y() <= v.y() && v.y() <= box[1].y() &&
      box[0].z() <= v.z() && v.z() <= box[1].z())
    {
      return true;
    }
  }
  return false;
}

bool Intersecter::ifCovered(const Triangle &, const NamedShapeMap &) const
{
  return false;
}

bool Intersecter::ifIntersected(const Triangle &, const NamedShapeMap &) const
{
  return false;
}

std::vector<Eigen::Vector3d> Intersecter::_generateSamplingPoints(const Triangle & triangle) const
{
  const auto points = samplingPoints(triangle);
  return std::vector<Eigen::Vector3d>(points.begin(), points.end());
}

std::optional<std::vector<double>> Intersecter::_distanceToCylinder(
  const Triangle & triangle, const Cylinder & cylinder) const
{
  const Eigen::Vector3d axis = cylinder.end - cylinder.start;
  const double axis_length_sq = axis.squaredNorm();
  if (!(axis_length_sq >= kMinSquaredAxisLength)) {
    return std::nullopt;
  }
  std::vector<double> distances;
  for (const Eigen::Vector3d & p : samplingPoints(triangle)) {
    const double t = (p - cylinder.start).dot(axis) / axis_length_sq;
    if (t >= 0.0 && t <= 1.0) {
      distances.push_back((p - (cylinder.start + t * axis)).norm());
    }
  }
  if (distances.empty()) {
    return std::nullopt;
  }
  return distances;
}

std::optional<std::vector<double>> Intersecter::_distanceToSphere(
  const Triangle & triangle, const Sphere & sphere) const
{
  std::vector<double> distances;
  distances.reserve(6);
  for (const Eigen::Vector3d & p : samplingPoints(triangle)) {
    distances.push_back((p - sphere.center).norm());
  }
  return distances;
}

}  // namespace tarvic_ns

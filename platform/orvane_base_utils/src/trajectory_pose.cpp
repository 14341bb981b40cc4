/*
 * Moves the position of a JSON trajectory pose along an axis taken from the pose's own quaternion.
 * Both entry points first read the pose into a PoseView, which throws on malformed input, and then
 * write back only the first three entries of "end_pose", leaving the rest as given. The raycast
 * variant slides the position horizontally towards the nearest point in its path and falls back to
 * the plain offset when it has no usable direction or no hit.
 */
#include "orvane_base_utils/trajectory_pose.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

namespace orvane_base_utils
{
namespace
{

struct PoseView
{
  Eigen::Vector3d position;
  bool has_orientation = false;
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
};

bool finiteNumber(const nlohmann::json & value, double & out)
{
  if (!value.is_number()) {
    return false;
  }
  out = value.get<double>();
  return std::isfinite(out);
}

PoseView readPose(const nlohmann::json & pose)
{
  if (!pose.is_object()) {
    throw std::runtime_error("trajectory pose must be an object with \"end_pose\"");
  }
  const auto it = pose.find("end_pose");
  if (it == pose.end() || !it->is_array() || it->size() < 3) {
    throw std::runtime_error("trajectory pose requires \"end_pose\" [x, y, z, qx, qy, qz, qw]");
  }
  const nlohmann::json & end_pose = *it;
  PoseView view;
  for (std::size_t i = 0; i < 3; ++i) {
    double v = 0.0;
    if (!finiteNumber(end_pose[i], v)) {
      throw std::runtime_error("trajectory pose \"end_pose\" must start with three finite numbers");
    }
    view.position[static_cast<Eigen::Index>(i)] = v;
  }
  if (end_pose.size() >= 7) {
    double q[4] = {0.0, 0.0, 0.0, 0.0};
    bool ok = true;
    for (std::size_t i = 0; i < 4 && ok; ++i) {
      ok = finiteNumber(end_pose[3 + i], q[i]);
    }
    // ROS order: qx, qy, qz, qw.
    const Eigen::Quaterniond quat(q[3], q[0], q[1], q[2]);
    // A missing, non-numeric or near-zero quaternion does not throw here; has_orientation stays
    // false and offsetAxis refuses later, when a direction is really needed.
    if (ok && quat.norm() > 1e-9) {
      view.has_orientation = true;
      view.orientation = quat.normalized();
    }
  }
  return view;
}

Eigen::Vector3d offsetAxis(const PoseView & view, OffsetDirection direction)
{
  if (!view.has_orientation) {
    throw std::runtime_error(
      "trajectory pose \"end_pose\" needs a valid quaternion [qx, qy, qz, qw] to be offset");
  }
  const Eigen::Vector3d local = direction == OffsetDirection::Tool ?
    Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitZ();
  return view.orientation * local;
}

void writePosition(nlohmann::json & pose, const Eigen::Vector3d & p)
{
  nlohmann::json & end_pose = pose["end_pose"];
  end_pose[0] = p.x();
  end_pose[1] = p.y();
  end_pose[2] = p.z();
}

void checkDistance(double distance)
{
  if (!std::isfinite(distance)) {
    throw std::runtime_error("trajectory pose offset distance must be finite");
  }
}

}  // namespace

void applyOrientationOffset(nlohmann::json & pose, double distance, OffsetDirection direction)
{
  const PoseView view = readPose(pose);
  checkDistance(distance);
  // Returning before offsetAxis lets a pose without a quaternion pass when the distance is zero.
  if (distance == 0.0) {
    return;
  }
  writePosition(pose, view.position + distance * offsetAxis(view, direction));
}

void applyOrientationOffsetXYRaycast(nlohmann::json & pose,
  const std::vector<std::array<double, 3>> & points, double radius, double distance,
  OffsetDirection direction)
{
  const PoseView view = readPose(pose);
  checkDistance(distance);
  if (!view.has_orientation) {
    // Nothing to cast along; the plain offset decides (and refuses a non-zero distance).
    applyOrientationOffset(pose, distance, direction);
    return;
  }
  const Eigen::Vector3d axis = offsetAxis(view, direction);
  Eigen::Vector3d h(axis.x(), axis.y(), 0.0);
  const double h_norm = h.norm();
  // A vertical axis has no horizontal direction to cast along. The negated comparison also catches
  // a NaN norm.
  if (!(h_norm > 1e-9) || !std::isfinite(radius) || radius < 0.0) {
    applyOrientationOffset(pose, distance, direction);
    return;
  }
  h /= h_norm;
  const Eigen::Vector3d & p = view.position;
  const double radius_sq = radius * radius;
  double best_t = std::numeric_limits<double>::infinity();
  for (const auto & q : points) {
    const Eigen::Vector3d d(q[0] - p.x(), q[1] - p.y(), q[2] - p.z());
    const double t = d.dot(h);
    if (!(t > 0.0) || t >= best_t) {
      continue;
    }
    // Squared distance from the ray by Pythagoras: with h = (1, 0, 0) and d = (3, 0.3, 0.4), t is
    // 3 and dist_sq is 9.25 - 9 = 0.25, so a radius of 0.6 hits. Height counts too, because d
    // keeps its z.
    const double dist_sq = d.squaredNorm() - t * t;
    if (dist_sq <= radius_sq) {
      best_t = t;
    }
  }
  if (!std::isfinite(best_t)) {
    applyOrientationOffset(pose, distance, direction);
    return;
  }
  // Stops `distance` short of the hit: best_t 3 and distance 0.5 move the position 2.5 along h.
  // The z value is unchanged, and a distance above best_t moves it backwards.
  writePosition(pose, p + (best_t - distance) * h);
}

}  // namespace orvane_base_utils

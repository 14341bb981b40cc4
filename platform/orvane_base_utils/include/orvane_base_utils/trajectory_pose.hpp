// Orientation offsets of recorded trajectory poses.
//
// A pose is a JSON object holding "end_pose": [x, y, z, qx, qy, qz, qw] (metres, quaternion in
// ROS order x, y, z, w). Only "end_pose" elements 0, 1 and 2 are rewritten; every other key and
// element stays as it was.
//
// Geometry. R is the rotation of the normalised quaternion; the offset axis a is
//   OffsetDirection::Flange (0): R * (0, 0, 1), the flange's approach axis;
//   OffsetDirection::Tool   (1): R * (1, 0, 0), the axis of a tool mounted sideways on the flange.
// applyOrientationOffset moves the position to p + distance * a (a negative distance moves
// backwards).
// applyOrientationOffsetXYRaycast works in the horizontal plane: h = (a.x, a.y, 0) normalised.
// It casts the ray p + t * h (t > 0) and takes the cloud point q with the smallest t = (q - p) . h
// among those whose 3-D distance from the ray is at most `radius`; the position becomes
// p + (t - distance) * h, i.e. `distance` short of the surface along the ray, z unchanged. When
// no point is hit (or a is vertical, so h is undefined, or the radius is negative or not finite)
// it does exactly what applyOrientationOffset does.
//
// A pose without "end_pose" or without three finite numbers at its start throws
// std::runtime_error; so does a non-zero offset when the quaternion is missing, non-finite or of
// zero length. Nothing is changed when it throws.
#pragma once

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane_base_utils
{

enum class OffsetDirection : int
{
  Flange = 0,
  Tool = 1,
};

void applyOrientationOffset(nlohmann::json & pose, double distance, OffsetDirection direction);

void applyOrientationOffsetXYRaycast(nlohmann::json & pose,
  const std::vector<std::array<double, 3>> & points, double radius, double distance,
  OffsetDirection direction);

}  // namespace orvane_base_utils

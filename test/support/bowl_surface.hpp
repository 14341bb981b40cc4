// Synthetic bowl-shaped surfaces (an oval paraboloid opening upwards, like a toilet bowl) for
// tests and benchmarks: a regular triangle mesh, its vertices as a point cloud, and trajectories
// that follow the surface.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace tarvic_test
{

struct BowlShape
{
  /// Rim half-axes of the oval opening, metres.
  double half_length_x = 0.22;
  double half_width_y = 0.18;
  /// Depth of the bottom below the rim, metres.
  double depth = 0.15;
  /// Position of the rim's centre (the bottom lies `depth` below it).
  Eigen::Vector3d rim_center = Eigen::Vector3d::Zero();
};

struct BowlSurface
{
  std::vector<Eigen::Vector3d> vertices;
  std::vector<Eigen::Vector3i> faces;
};

/// Height of the bowl surface above/below the rim plane at (x, y); the rim (relative oval
/// radius 1) is at rim_center.z, the bottom at rim_center.z - depth.
double bowlHeightAt(const BowlShape & shape, double x, double y);

/// Point of the surface at relative oval radius s (0 = bottom, 1 = rim) and angle theta.
Eigen::Vector3d bowlPoint(const BowlShape & shape, double s, double theta);

/// Regular mesh of the bowl: an (n + 1) x (n + 1) vertex grid over a square mapped smoothly onto
/// the oval, two triangles per grid cell, so exactly 2 * n * n faces with neighbouring
/// triangles of similar size. Consistent winding (normals point up, into the bowl).
BowlSurface makeBowlSurface(int n, const BowlShape & shape = BowlShape{});

/// The same mesh with n chosen so that 2 * n * n is as close as possible to `face_count`.
BowlSurface makeBowlSurfaceWithFaceCount(std::size_t face_count, const BowlShape & shape = BowlShape{});

/// Points of the surface on the same grid (the mesh's vertices): a point cloud from which a
/// triangulation can rebuild the bowl. Spacing is about (2 * half_length_x) / n.
std::vector<Eigen::Vector3d> makeBowlPoints(int n, const BowlShape & shape = BowlShape{});

/// `count` trajectory points around the bowl at relative radius s, lifted `lift` metres above the
/// surface along z, starting at angle start_theta and covering `sweep` radians.
std::vector<Eigen::Vector3d> makeBowlRingTrajectory(const BowlShape & shape, double s,
  std::size_t count, double lift, double start_theta = 0.0, double sweep = 6.283185307179586);

/// Writes an ASCII PCD file (fields x y z, float) of the points; throws std::runtime_error when
/// the file cannot be written.
void writeAsciiPcd(const std::string & path, const std::vector<Eigen::Vector3d> & points);

}  // namespace tarvic_test

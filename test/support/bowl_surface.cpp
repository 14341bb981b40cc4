/*
 * Builds a paraboloid bowl from one height formula, bowlHeightAt, which the mesh, the point cloud
 * and the ring trajectories share, so that they lie on the same surface. Grid points start in a
 * square, are mapped to the unit disc, stretched to the oval and then given their height. The mesh
 * takes its vertices from makeBowlPoints and depends on their row-by-row order.
 */
#include "support/bowl_surface.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <stdexcept>

namespace tarvic_test
{
namespace
{

// Square [-1, 1]^2 onto the unit disc without folds (elliptical grid mapping): grid lines stay
// smooth, so the triangles keep similar sizes all over the bowl.
Eigen::Vector2d squareToDisc(double u, double v)
{
  // The corner (1, 1) maps to (0.707, 0.707), which has radius 1, and the edge midpoint (1, 0)
  // stays put, so the square's border lands on the rim. Inside the square the radicands are at
  // least 0.5; the clamp matters only for larger inputs.
  return Eigen::Vector2d(u * std::sqrt(std::max(0.0, 1.0 - 0.5 * v * v)),
           v * std::sqrt(std::max(0.0, 1.0 - 0.5 * u * u)));
}

Eigen::Vector3d gridVertex(const BowlShape & shape, int n, int i, int j)
{
  // Index 0 gives -1 and index n gives 1. The leading 2.0 makes the division floating point.
  const double u = -1.0 + 2.0 * i / n;
  const double v = -1.0 + 2.0 * j / n;
  const Eigen::Vector2d d = squareToDisc(u, v);
  const double x = shape.rim_center.x() + d.x() * shape.half_length_x;
  const double y = shape.rim_center.y() + d.y() * shape.half_width_y;
  return Eigen::Vector3d(x, y, bowlHeightAt(shape, x, y));
}

}  // namespace

double bowlHeightAt(const BowlShape & shape, double x, double y)
{
  const double rx = (x - shape.rim_center.x()) / shape.half_length_x;
  const double ry = (y - shape.rim_center.y()) / shape.half_width_y;
  // s2 is the squared relative radius: 0 gives the bottom, 1 the rim, and larger values rise above
  // it. With the default shape, radius 0.5 gives -0.15 * 0.75 = -0.1125.
  const double s2 = rx * rx + ry * ry;
  return shape.rim_center.z() - shape.depth * (1.0 - s2);
}

Eigen::Vector3d bowlPoint(const BowlShape & shape, double s, double theta)
{
  // Scaling by the half-axes makes the relative radius exactly s for any theta. On an oval, theta
  // is therefore a parameter and not the true polar angle.
  const double x = shape.rim_center.x() + s * std::cos(theta) * shape.half_length_x;
  const double y = shape.rim_center.y() + s * std::sin(theta) * shape.half_width_y;
  return Eigen::Vector3d(x, y, bowlHeightAt(shape, x, y));
}

BowlSurface makeBowlSurface(int n, const BowlShape & shape)
{
  if (n < 1) {
    throw std::invalid_argument("makeBowlSurface: n must be at least 1");
  }
  BowlSurface surface;
  surface.vertices = makeBowlPoints(n, shape);
  const int row = n + 1;
  surface.faces.reserve(static_cast<std::size_t>(2 * n * n));
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // For n = 2, cell i = 1, j = 0 has the corners a = 1, b = 2, c = 4, d = 5.
      const int a = j * row + i;
      const int b = a + 1;
      const int c = a + row;
      const int d = c + 1;
      // Alternate the diagonal so the mesh has no preferred direction.
      if ((i + j) % 2 == 0) {
        // Both splits list their corners counter-clockwise seen from above, which keeps the
        // normals pointing up.
        surface.faces.emplace_back(a, b, d);
        surface.faces.emplace_back(a, d, c);
      } else {
        surface.faces.emplace_back(a, b, c);
        surface.faces.emplace_back(b, d, c);
      }
    }
  }
  return surface;
}

BowlSurface makeBowlSurfaceWithFaceCount(std::size_t face_count, const BowlShape & shape)
{
  // Solves 2 * n * n = face_count: 1000 gives 22.36, so n = 22 and 968 faces. The lower bound of 1
  // keeps a count of 0 from throwing.
  const int n = std::max(1, static_cast<int>(std::lround(std::sqrt(face_count / 2.0))));
  return makeBowlSurface(n, shape);
}

std::vector<Eigen::Vector3d> makeBowlPoints(int n, const BowlShape & shape)
{
  if (n < 1) {
    throw std::invalid_argument("makeBowlPoints: n must be at least 1");
  }
  std::vector<Eigen::Vector3d> points;
  points.reserve(static_cast<std::size_t>((n + 1) * (n + 1)));
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      points.push_back(gridVertex(shape, n, i, j));
    }
  }
  return points;
}

std::vector<Eigen::Vector3d> makeBowlRingTrajectory(const BowlShape & shape, double s,
  std::size_t count, double lift, double start_theta, double sweep)
{
  std::vector<Eigen::Vector3d> points;
  points.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // A single point would divide by zero, so it takes the start angle. Both ends are included:
    // with a full turn the last point repeats the first.
    const double theta = count == 1 ? start_theta :
      start_theta + sweep * static_cast<double>(k) / static_cast<double>(count - 1);
    points.push_back(bowlPoint(shape, s, theta) + Eigen::Vector3d(0.0, 0.0, lift));
  }
  return points;
}

void writeAsciiPcd(const std::string & path, const std::vector<Eigen::Vector3d> & points)
{
  std::ofstream out(path);
  if (!out) {
    throw std::runtime_error("writeAsciiPcd: cannot write " + path);
  }
  out << "# .PCD v0.7 - Point Cloud Data file format\n"
      << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
      << "WIDTH " << points.size() << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
      << "POINTS " << points.size() << "\nDATA ascii\n";
  // Nine significant digits are enough to restore a float exactly.
  out << std::setprecision(9);
  for (const Eigen::Vector3d & p : points) {
    out << static_cast<float>(p.x()) << ' ' << static_cast<float>(p.y()) << ' '
        << static_cast<float>(p.z()) << '\n';
  }
  if (!out) {
    throw std::runtime_error("writeAsciiPcd: failed writing " + path);
  }
}

}  // namespace tarvic_test

/*
 * Builds deterministic geometry from the analytic bowl: meshes with their derived data filled in
 * directly, a point-cloud file with gaps, and tool paths above the surface. The flat mesh starts
 * from the bowl mesh and then renews whatever depends on vertex positions. The trajectory builders
 * use the same BowlShape as the meshes, so paths and surface match when both get the same shape.
 */
#include "support/mesh_fixtures.hpp"

#include <algorithm>
#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace tarvic_test
{

tarvic_ns::Tarvic makeBowlMesh(int n, const BowlShape & shape)
{
  const BowlSurface surface = makeBowlSurface(n, shape);
  tarvic_ns::Tarvic mesh;
  mesh.vertices = surface.vertices;
  mesh.faces = surface.faces;
  const size_t nf = mesh.faces.size();
  // Lists the faces at each vertex, so that neighbours are found by looking at three short lists
  // per face instead of comparing each pair of faces.
  std::vector<std::vector<int>> by_vertex(mesh.vertices.size());
  for (size_t i = 0; i < nf; ++i) {
    const auto & f = mesh.faces[i];
    const Eigen::Vector3d & a = mesh.vertices[static_cast<size_t>(f[0])];
    // Half the length of the cross product of two edges is the triangle's area; areas are pushed
    // in face order, so index i matches faces[i].
    mesh.face_areas.push_back(0.5 * (mesh.vertices[static_cast<size_t>(f[1])] - a).cross(
        mesh.vertices[static_cast<size_t>(f[2])] - a).norm());
    for (int k = 0; k < 3; ++k) {
      by_vertex[static_cast<size_t>(f[k])].push_back(static_cast<int>(i));
    }
  }
  mesh.face_attributes.resize(nf);
  for (size_t i = 0; i < nf; ++i) {
    auto & record = mesh.face_attributes[i];
    record.facet_id = static_cast<int>(i);
    for (int k = 0; k < 3; ++k) {
      for (int other : by_vertex[static_cast<size_t>(mesh.faces[i][k])]) {
        // One shared vertex is enough to be a neighbour, not only a shared edge. A face across an
        // edge turns up twice, once for each common vertex; the face itself is left out.
        if (other != static_cast<int>(i)) {
          record.adjacency.insert(other);
        }
      }
    }
  }
  mesh.space_grid = std::make_unique<tarvic_ns::SpaceGrid>(mesh.vertices, mesh.faces, 0.025,
      mesh.logger);
  mesh.if_attributed = true;
  return mesh;
}

tarvic_ns::Tarvic makeFlatBowlMesh(int n, double z, const BowlShape & shape)
{
  tarvic_ns::Tarvic mesh = makeBowlMesh(n, shape);
  // Moving the vertices makes the areas and the grid of the curved mesh stale, so both are made
  // again below. Adjacency depends on vertex indices alone and stays valid.
  for (Eigen::Vector3d & v : mesh.vertices) {
    v.z() = z;
  }
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    const auto & f = mesh.faces[i];
    const Eigen::Vector3d & a = mesh.vertices[static_cast<size_t>(f[0])];
    mesh.face_areas[i] = 0.5 * (mesh.vertices[static_cast<size_t>(f[1])] - a).cross(
      mesh.vertices[static_cast<size_t>(f[2])] - a).norm();
  }
  mesh.space_grid = std::make_unique<tarvic_ns::SpaceGrid>(mesh.vertices, mesh.faces, 0.025,
      mesh.logger);
  return mesh;
}

std::size_t writeOrganisedPcdWithHoles(const std::string & path,
  const std::vector<Eigen::Vector3d> & points, std::size_t width, std::size_t hole_every)
{
  std::vector<std::string> lines;
  std::size_t finite = 0;
  std::size_t next = 0;
  while (next < points.size()) {
    // Counts output positions from 1 and does not use up a point for a hole: with hole_every 3,
    // positions 3, 6 and 9 are NaN and the points fill the others. 0 means no holes; otherwise it
    // has to be at least 2, or no point would ever be taken.
    if (hole_every > 0 && (lines.size() + 1) % hole_every == 0) {
      lines.emplace_back("nan nan nan");
      continue;
    }
    const auto & p = points[next++];
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%.7g %.7g %.7g", p.x(), p.y(), p.z());
    lines.emplace_back(buf);
    ++finite;
  }
  // Fills the last row with NaN so that WIDTH times HEIGHT equals POINTS: 10 lines at width 4
  // become 12, which gives height 3.
  while (lines.size() % width != 0) {
    lines.emplace_back("nan nan nan");
  }
  std::ofstream out(path);
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  out << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
      << "TYPE F F F\nCOUNT 1 1 1\nWIDTH " << width << "\nHEIGHT " << lines.size() / width
      << "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << lines.size() << "\nDATA ascii\n";
  for (const auto & line : lines) {
    out << line << "\n";
  }
  return finite;
}

std::vector<std::vector<Eigen::Vector3d>> makeBowlTrajectorySet(const BowlShape & shape,
  std::size_t rings, std::size_t count, double spacing, double lift)
{
  std::vector<std::vector<Eigen::Vector3d>> out;
  for (std::size_t r = 0; r < rings; ++r) {
    // Three rings lie at 0.3, 0.55 and 0.8; a single ring takes the middle value, which also
    // avoids dividing by rings - 1 = 0.
    const double s = rings == 1 ? 0.55 : 0.3 + 0.5 * static_cast<double>(r) /
      static_cast<double>(rings - 1);
    // Angular step that gives about `spacing` metres between points along the oval ring.
    const double ring_radius = s * 0.5 * (shape.half_length_x + shape.half_width_y);
    const double step = spacing / std::max(ring_radius, 1e-6);
    // count points have count - 1 gaps between them; the test for 0 keeps the unsigned subtraction
    // from wrapping round.
    const double sweep = step * static_cast<double>(count > 0 ? count - 1 : 0);
    out.push_back(makeBowlRingTrajectory(shape, s, count, lift, 0.3 * static_cast<double>(r),
      sweep));
  }
  return out;
}

std::vector<std::vector<Eigen::Vector3d>> makeBowlSpiralTrajectories(const BowlShape & shape,
  std::size_t trajectories, std::size_t points_each, double spacing, double s_begin,
  double s_end, double turns, double lift)
{
  const double theta_end = 6.283185307179586 * turns;
  const int samples = 200000;
  std::vector<Eigen::Vector3d> points;
  const std::size_t wanted = trajectories * points_each;
  auto at = [&](double theta) {
      const double s = s_begin + (s_end - s_begin) * theta / theta_end;
      return Eigen::Vector3d(bowlPoint(shape, s, theta) + Eigen::Vector3d(0.0, 0.0, lift));
    };
  Eigen::Vector3d last = at(0.0);
  points.push_back(last);
  Eigen::Vector3d prev = last;
  double travelled = 0.0;
  // Walks the spiral in fine steps, adding up their lengths, and keeps a sample once the sum
  // reaches spacing. The sum then restarts at 0, so a gap can exceed spacing by less than one fine
  // step. The walk stops at the wanted number of points or at the end of the spiral.
  for (int i = 1; i <= samples && points.size() < wanted; ++i) {
    const Eigen::Vector3d p = at(theta_end * i / samples);
    travelled += (p - prev).norm();
    prev = p;
    if (travelled >= spacing) {
      points.push_back(p);
      travelled = 0.0;
    }
  }
  std::vector<std::vector<Eigen::Vector3d>> out;
  // Cuts without overlap: 25 points with points_each 10 give 10, 10 and 5. points_each has to be
  // at least 1 for the loop to advance.
  for (std::size_t k = 0; k < points.size(); k += points_each) {
    out.emplace_back(points.begin() + static_cast<long>(k),
      points.begin() + static_cast<long>(std::min(points.size(), k + points_each)));
  }
  return out;
}

}  // namespace tarvic_test

// Meshes and files for the surface mesh tests: bowl meshes assembled without a triangulation,
// organised point-cloud files with holes, and trajectory sets over the bowl.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "support/bowl_surface.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace tarvic_test
{

/// A built-state mesh of the regular bowl (2 * n * n faces): vertices, faces, areas, face
/// records with adjacency, and the face grid, exactly as a build leaves them.
tarvic_ns::Tarvic makeBowlMesh(int n, const BowlShape & shape = BowlShape{});

/// The bowl mesh of makeBowlMesh pressed flat: every vertex at height z (the face grid then has
/// zero extent on z), face areas and the face grid made for the flat shape.
tarvic_ns::Tarvic makeFlatBowlMesh(int n, double z, const BowlShape & shape = BowlShape{});

/// Writes an organised ASCII PCD (width x height) whose every `hole_every`-th point is NaN, as
/// depth cameras leave them; the other points are `points` in order. Returns the number of
/// finite points written.
std::size_t writeOrganisedPcdWithHoles(const std::string & path,
  const std::vector<Eigen::Vector3d> & points, std::size_t width, std::size_t hole_every);

/// Trajectories of `count` points at `spacing` metres along rings of the bowl, `lift` above
/// the surface; `rings` rings at relative radii spread between 0.3 and 0.8.
std::vector<std::vector<Eigen::Vector3d>> makeBowlTrajectorySet(const BowlShape & shape,
  std::size_t rings, std::size_t count, double spacing, double lift);

/// One spiral over the bowl from relative radius s_begin outwards to s_end in `turns` turns,
/// `lift` above the surface, resampled to points `spacing` metres apart (3-D distance) and cut
/// into `trajectories` consecutive trajectories of `points_each` points (fewer when the spiral
/// ends first): the way a cleaning pass sweeps a bowl in neighbouring, slightly overlapping
/// lanes.
std::vector<std::vector<Eigen::Vector3d>> makeBowlSpiralTrajectories(const BowlShape & shape,
  std::size_t trajectories, std::size_t points_each, double spacing, double s_begin,
  double s_end, double turns, double lift);

}  // namespace tarvic_test

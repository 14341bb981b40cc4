/*
 * Prepares dirt patches and a marked bowl mesh for solver tests. Both use the default BowlShape,
 * so patches lie on the surface that the rings follow.
 */
#include "support/dirt_solve_fixtures.hpp"

#include <cmath>

#include "support/bowl_surface.hpp"
#include "support/mesh_fixtures.hpp"

namespace tarvic_test
{

using tarvic_ns::Tarvic;

Tarvic::DirtCloud bowlPatch(double s, double theta, int w, int h)
{
  const BowlShape shape;
  const Eigen::Vector3d centre = bowlPoint(shape, s, theta);
  // Works in whole millimetre cells. The later + 0.5 puts each point in the middle of its cell, so
  // rounding to float cannot push it into a neighbour.
  const auto base_x = static_cast<int>(std::floor(centre.x() / 0.001)) - w / 2;
  const auto base_y = static_cast<int>(std::floor(centre.y() / 0.001)) - h / 2;
  Tarvic::DirtCloud cloud;
  for (int i = 0; i < w; ++i) {
    for (int j = 0; j < h; ++j) {
      const double x = (base_x + i + 0.5) * 0.001;
      const double y = (base_y + j + 0.5) * 0.001;
      cloud.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(bowlHeightAt(shape, x, y))});
    }
  }
  return cloud;
}

tarvic_ns::DirtCloudMeta dirtMeta(int class_id, int severity)
{
  tarvic_ns::DirtCloudMeta m;
  m.class_id = class_id;
  m.cls_str = std::to_string(class_id);
  m.stain_severity = severity;
  return m;
}

Tarvic makeRingMesh(const std::vector<std::string> & ring_blocks)
{
  const BowlShape shape;
  Tarvic mesh = makeBowlMesh(24, shape);
  std::vector<std::vector<Eigen::Vector3d>> trajs = {
    makeBowlRingTrajectory(shape, 0.5, 16, 0.01), makeBowlRingTrajectory(shape, 0.85, 8, 0.01)};
  std::vector<std::vector<Tarvic::PoseMeta>> poses(2);
  for (int j = 0; j < 16; ++j) {
    // Integer division splits the ring into equal runs: with two blocks, points 0 to 7 take the
    // first and 8 to 15 the second. The list must not be empty.
    poses[0].push_back({100 + j, ring_blocks[static_cast<std::size_t>(j) * ring_blocks.size() / 16]});
  }
  for (int j = 0; j < 8; ++j) {
    poses[1].push_back({200 + j, "rim"});
  }
  mesh.markMeshWithTrajs(trajs, true, poses, tarvic_ns::BuildStrategyConfig{});
  return mesh;
}

}  // namespace tarvic_test

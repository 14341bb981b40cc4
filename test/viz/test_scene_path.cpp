/*
 * Pins how a requested scene path becomes the .glb path: a table of request and result pairs runs
 * through one parameterised test, and a separate test compares two directories whose names differ
 * only after a dot.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tarvic/viz/scene_path.hpp"

namespace
{

struct PathCase
{
  const char * requested;
  const char * written;
};

// GoogleTest finds this through argument-dependent lookup and names a failing case by its
// requested path; without it the struct would be printed as raw bytes.
void PrintTo(const PathCase & c, std::ostream * os) { *os << '"' << c.requested << '"'; }

class SceneOutputPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SceneOutputPathTest, ReplacesOnlyTheExtensionOfTheFileName)
{
  EXPECT_EQ(tarvic_ns::sceneOutputPath(GetParam().requested), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
  Paths, SceneOutputPathTest,
  ::testing::Values(
    PathCase{"out/scene", "out/scene.glb"},
    PathCase{"out/scene.txt", "out/scene.glb"},
    PathCase{"out/scene.glb", "out/scene.glb"},
    // A dot in a directory name must not cut the path there.
    PathCase{"out/run.2/scene", "out/run.2/scene.glb"},
    PathCase{"maps/Room_12.A-3/viz/min_traj", "maps/Room_12.A-3/viz/min_traj.glb"},
    PathCase{"maps/Room_12.A-3/viz/min_traj_case_01.png", "maps/Room_12.A-3/viz/min_traj_case_01.glb"},
    PathCase{"/abs/a.b/c.d/e", "/abs/a.b/c.d/e.glb"},
    // Only the last dot of the file name counts.
    PathCase{"out/scene.v1.txt", "out/scene.v1.glb"},
    PathCase{"scene", "scene.glb"},
    PathCase{"scene.ply", "scene.glb"},
    PathCase{"./scene", "./scene.glb"},
    PathCase{"../out/scene", "../out/scene.glb"}));

TEST(SceneOutputPath, DifferentToiletIdsWithDotsNeverShareAFile)
{
  // Cutting at the first dot would turn both requests into maps/Room_12.glb, and one scene would
  // overwrite the other.
  const std::string a = tarvic_ns::sceneOutputPath("maps/Room_12.A-3/meshes/viz_smesh");
  const std::string b = tarvic_ns::sceneOutputPath("maps/Room_12.B-4/meshes/viz_smesh");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("maps/Room_12.A-3/meshes/", 0), 0u) << a;
}

}  // namespace

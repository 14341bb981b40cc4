// Trajectory coverage marking and dirt marking on a curved bowl mesh.
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "support/bowl_surface.hpp"
#include "support/mesh_fixtures.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

using tarvic_ns::BuildStrategyConfig;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::Tarvic;
using tarvic_ns::Triangle;
using Traj = std::vector<Eigen::Vector3d>;

// Corners are copied in the order the face lists them, so a later change to the mesh does not
// reach the returned triangle. Both f and the three stored indices must be in range, because
// operator[] checks neither and the cast would turn a negative index into a huge one.
Triangle triangleOf(const Tarvic & mesh, size_t f)
{
  return {mesh.vertices[static_cast<size_t>(mesh.faces[f][0])],
    mesh.vertices[static_cast<size_t>(mesh.faces[f][1])],
    mesh.vertices[static_cast<size_t>(mesh.faces[f][2])]};
}

// Fields that belong to columns keep the defaults of BuildStrategyConfig. The radius is passed on
// as given, which lets a test hand in a negative one.
BuildStrategyConfig capsuleStrategy(double radius, bool swept)
{
  BuildStrategyConfig s;
  s.type = BuildStrategyType::capsule;
  s.radius = radius;
  s.enable_swept_segments = swept;
  return s;
}

// The radius goes into cylinder_radius here, not into radius as for the capsule. The axis is the
// full column length, centred on the point: 0.06 reaches 0.03 up and 0.03 down.
BuildStrategyConfig columnStrategy(double radius, double axis, bool swept)
{
  BuildStrategyConfig s;
  s.type = BuildStrategyType::vertical_column;
  s.cylinder_radius = radius;
  s.axis_length = axis;
  s.enable_swept_segments = swept;
  return s;
}

/// Point `lift` above the bowl surface at relative radius s and angle theta.
Eigen::Vector3d above(double s, double theta, double lift)
{
  // The lift runs along z, not along the surface normal, so on a sloping part of the bowl the
  // surface can be nearer to the point than the lift suggests.
  return tarvic_test::bowlPoint(tarvic_test::BowlShape{}, s, theta) + Eigen::Vector3d(0, 0, lift);
}

// Faces without credits are left out, so comparing two such maps checks which faces were credited
// as well as by which ids. A wrongly marked face shows up as an extra key.
std::map<int, std::set<int>> creditsOf(const Tarvic & mesh)
{
  std::map<int, std::set<int>> out;
  for (size_t f = 0; f < mesh.face_attributes.size(); ++f) {
    if (!mesh.face_attributes[f].cl_segments.empty()) {
      out[static_cast<int>(f)] = mesh.face_attributes[f].cl_segments;
    }
  }
  return out;
}

/// segment_faces must be the transpose of the faces' cl_segments.
void expectSegmentFacesMatchRecords(const Tarvic & mesh)
{
  // Sizing this from segment_faces gives each segment that reached no face an empty set, so the
  // comparison at the end covers those segments too.
  std::vector<std::set<int>> expected(mesh.segment_faces.size());
  for (size_t f = 0; f < mesh.face_attributes.size(); ++f) {
    EXPECT_EQ(mesh.face_attributes[f].if_cleanable, !mesh.face_attributes[f].cl_segments.empty());
    for (int s : mesh.face_attributes[f].cl_segments) {
      // The assertion has to come before the indexing below. A negative id becomes a huge unsigned
      // value and is caught as well. A failure leaves this helper but not the calling test.
      ASSERT_LT(static_cast<size_t>(s), expected.size());
      expected[static_cast<size_t>(s)].insert(static_cast<int>(f));
    }
  }
  EXPECT_EQ(mesh.segment_faces, expected);
}

// GoogleTest builds a new fixture object for each test, so every test starts with an unmarked bowl
// and may change it freely.
class TrajectoryMarking : public ::testing::Test
{
protected:
  Tarvic mesh = tarvic_test::makeBowlMesh(40);
};

TEST_F(TrajectoryMarking, FacesUnderASphereBecomeCleanable)
{
  const Traj traj = {above(0.5, 0.4, 0.01)};
  // The flag true discards earlier trajectories, and the empty braces mean that no pose data comes
  // with the points.
  mesh.markMeshWithTrajs({traj}, true, {}, capsuleStrategy(0.04, true));

  tarvic_ns::Sphere sphere;
  sphere.center = traj[0];
  sphere.radius = 0.04;
  std::map<int, std::set<int>> expected;
  for (size_t f = 0; f < mesh.faces.size(); ++f) {
    // The expected credits come from asking the exact test about every face, so a face that the
    // marking wrongly passes over is noticed. The one point has id 0.
    if (mesh.intersect_checker.ifCoveredBySphere(triangleOf(mesh, f), sphere)) {
      expected[static_cast<int>(f)] = {0};
    }
  }
  // Two empty maps would also compare equal, so the test first makes sure that the sphere reaches
  // a fair number of faces.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(creditsOf(mesh), expected);
  ASSERT_EQ(mesh.segment_faces.size(), 1u);
  expectSegmentFacesMatchRecords(mesh);
  EXPECT_TRUE(mesh.if_traj_marked);
  ASSERT_EQ(mesh.capsules.size(), 1u);
  // A capsule holds one sphere per point and one cylinder per pair of neighbouring points, so a
  // single point leaves the cylinder list empty.
  EXPECT_EQ(mesh.capsules[0]->sphere_list.size(), 1u);
  EXPECT_TRUE(mesh.capsules[0]->cylinder_list.empty());
  // The rate counts faces and ignores their areas: credited faces divided by all faces of the
  // mesh.
  EXPECT_NEAR(mesh.getCleanRate(), static_cast<double>(expected.size()) / mesh.faces.size(), 1e-12);
}

// Sphere k covers -> k; cylinder k covers a face that sphere k does not -> k and k + 1.
TEST_F(TrajectoryMarking, CylinderCreditsBothEndsUnlessTheStartSphereCovers)
{
  const Traj traj = {above(0.5, 0.0, 0.005), above(0.5, 0.8, 0.005)};
  // Two spheres of radius 0.025 span 0.05 between their centres at most, so a distance above 0.06
  // leaves a stretch of over 0.01 that the cylinder alone can cover.
  ASSERT_GT((traj[1] - traj[0]).norm(), 0.06);
  mesh.markMeshWithTrajs({traj}, true, {}, capsuleStrategy(0.025, true));
  ASSERT_EQ(mesh.capsules.size(), 1u);
  // The shapes are taken from the marked mesh, so the reference tests use the very spheres and
  // cylinder that the marking built.
  const auto & capsule = *mesh.capsules[0];
  ASSERT_EQ(capsule.cylinder_list.size(), 1u);

  std::map<int, std::set<int>> expected;
  size_t cylinder_only = 0;
  size_t start_sphere_and_cylinder = 0;
  for (size_t f = 0; f < mesh.faces.size(); ++f) {
    const Triangle tri = triangleOf(mesh, f);
    const bool s0 = mesh.intersect_checker.ifCoveredBySphere(tri, capsule.sphere_list[0]);
    const bool s1 = mesh.intersect_checker.ifCoveredBySphere(tri, capsule.sphere_list[1]);
    const bool c = mesh.intersect_checker.ifCoveredByCylinder(tri, capsule.cylinder_list[0]);
    std::set<int> ids;
    if (s0) {ids.insert(0);}
    if (s1) {ids.insert(1);}
    // A face under the cylinder and sphere 1 goes from {1} to {0, 1}, while a face under the
    // cylinder and sphere 0 stays at {0}. The start sphere therefore suppresses the credit to the
    // far end.
    if (c && !s0) {
      ids.insert(0);
      ids.insert(1);
      cylinder_only += s1 ? 0 : 1;
    }
    if (c && s0 && !s1) {
      ++start_sphere_and_cylinder;
    }
    if (!ids.empty()) {
      expected[static_cast<int>(f)] = ids;
    }
  }
  // Both kinds of face must occur. Without faces under the cylinder alone, or under the start
  // sphere and the cylinder, the comparison would pass without exercising the rule.
  ASSERT_GT(cylinder_only, 0u);
  ASSERT_GT(start_sphere_and_cylinder, 0u);
  EXPECT_EQ(creditsOf(mesh), expected);
  expectSegmentFacesMatchRecords(mesh);
}

TEST_F(TrajectoryMarking, WithoutSweptSegmentsTheGapBetweenPointsStaysUncovered)
{
  const Traj traj = {above(0.5, 0.0, 0.005), above(0.5, 0.8, 0.005)};
  Tarvic with_cylinders = tarvic_test::makeBowlMesh(40);
  with_cylinders.markMeshWithTrajs({traj}, true, {}, capsuleStrategy(0.025, true));
  mesh.markMeshWithTrajs({traj}, true, {}, capsuleStrategy(0.025, false));
  EXPECT_FALSE(mesh.enable_swept_segments);
  size_t gap = 0;
  for (size_t f = 0; f < mesh.faces.size(); ++f) {
    // Such a face has both ids in the swept run and none in the run with spheres alone, so it was
    // the cylinder that covered it.
    if (with_cylinders.face_attributes[f].cl_segments == std::set<int>{0, 1} &&
      !mesh.face_attributes[f].if_cleanable)
    {
      ++gap;
    }
    // Spheres alone never credit more than with the cylinders added.
    for (int s : mesh.face_attributes[f].cl_segments) {
      EXPECT_EQ(with_cylinders.face_attributes[f].cl_segments.count(s), 1u);
    }
  }
  EXPECT_GT(gap, 0u);
}

TEST_F(TrajectoryMarking, ResetFalseAppendsAfterStoredSegments)
{
  const Traj a = {above(0.4, 0.0, 0.01), above(0.4, 0.2, 0.01), above(0.4, 0.4, 0.01)};
  const Traj b = {above(0.6, 2.0, 0.01), above(0.6, 2.2, 0.01)};
  mesh.markMeshWithTrajs({a}, true, {}, capsuleStrategy(0.04, true));
  const auto after_a = creditsOf(mesh);
  ASSERT_FALSE(after_a.empty());

  mesh.markMeshWithTrajs({b}, false, {}, capsuleStrategy(0.04, true));
  ASSERT_EQ(mesh.trajectories.size(), 2u);
  // Ids run on across trajectories: the three points of a hold 0 to 2 and the two points of b hold
  // 3 and 4.
  ASSERT_EQ(mesh.segment_faces.size(), 5u);
  // With no pose data, each point's running id serves as its original index.
  EXPECT_EQ(mesh.orig_idx, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(mesh.capsules.size(), 2u);
  const auto after_b = creditsOf(mesh);
  bool saw_new = false;
  for (const auto & [f, ids] : after_b) {
    for (int s : ids) {
      // Ids from 3 upwards belong to b, so one of them proves that the second call marked
      // something and did not just keep the old credits.
      if (s >= 3) {
        saw_new = true;
      }
    }
    auto old = after_a.find(f);
    if (old != after_a.end()) {
      for (int s : old->second) {
        EXPECT_EQ(ids.count(s), 1u);  // earlier credits stay
      }
    }
  }
  EXPECT_TRUE(saw_new);
  expectSegmentFacesMatchRecords(mesh);

  // reset true starts over: b alone, numbered from 0.
  mesh.markMeshWithTrajs({b}, true, {}, capsuleStrategy(0.04, true));
  ASSERT_EQ(mesh.segment_faces.size(), 2u);
  EXPECT_EQ(mesh.trajectories.size(), 1u);
  EXPECT_EQ(mesh.capsules.size(), 1u);
  for (const auto & [f, ids] : creditsOf(mesh)) {
    // The set is ordered, so rbegin gives the largest id. Dereferencing it is valid because
    // creditsOf leaves out faces with an empty set.
    EXPECT_LE(*ids.rbegin(), 1);
  }
  expectSegmentFacesMatchRecords(mesh);
}

// Pose entries are accepted or dropped for a whole trajectory. a has two points and two entries,
// so 7 and 9 are used. b has three points but one entry, so even its first point ignores that
// entry and the running ids 2, 3 and 4 with empty names take its place.
TEST_F(TrajectoryMarking, PoseDataIsUsedOnlyWhenItsLengthMatches)
{
  const Traj a = {above(0.4, 0.0, 0.01), above(0.4, 0.2, 0.01)};
  const Traj b = {above(0.6, 1.0, 0.01), above(0.6, 1.2, 0.01), above(0.6, 1.4, 0.01)};
  const std::vector<std::vector<Tarvic::PoseMeta>> poses = {
    {{7, "blk_a"}, {9, "blk_b"}}, {{1, "x"}}};
  mesh.markMeshWithTrajs({a, b}, true, poses, capsuleStrategy(0.04, true));
  EXPECT_EQ(mesh.orig_idx, (std::vector<int>{7, 9, 2, 3, 4}));
  EXPECT_EQ(mesh.block_name, (std::vector<std::string>{"blk_a", "blk_b", "", "", ""}));
  EXPECT_EQ(mesh.traj_radii, (std::vector<double>{0.04, 0.04}));
  EXPECT_EQ(mesh.traj_build_strategies.size(), 2u);
}

// The per-trajectory lists grow even when a trajectory has no points, which keeps trajectories,
// traj_radii and traj_build_strategies aligned by index. The lists per point or per shape stay
// empty, and the strategy's radius is still taken over.
TEST_F(TrajectoryMarking, EmptyTrajectoriesAreStoredButMarkNothing)
{
  mesh.markMeshWithTrajs({Traj{}, Traj{}}, true, {}, capsuleStrategy(0.05, true));
  EXPECT_EQ(mesh.trajectories.size(), 2u);
  EXPECT_EQ(mesh.traj_radii.size(), 2u);
  EXPECT_EQ(mesh.traj_build_strategies.size(), 2u);
  EXPECT_TRUE(mesh.segment_faces.empty());
  EXPECT_TRUE(mesh.capsules.empty());
  EXPECT_TRUE(mesh.if_traj_marked);
  EXPECT_DOUBLE_EQ(mesh.capsule_radius, 0.05);

  // On a default-constructed mesh the point is still recorded in orig_idx, but segment_faces stays
  // empty. Code must therefore not assume that segment_faces has one entry per stored point.
  Tarvic empty;
  empty.markMeshWithTrajs({{above(0.4, 0.0, 0.0)}}, true, {}, capsuleStrategy(0.04, true));
  EXPECT_TRUE(empty.if_traj_marked);
  EXPECT_EQ(empty.orig_idx.size(), 1u);
  EXPECT_TRUE(empty.segment_faces.empty());
  EXPECT_TRUE(empty.capsules.empty());
}

TEST_F(TrajectoryMarking, MeshSpanningMoreThanADoubleHoldsIsRejected)
{
  const int n = static_cast<int>(mesh.vertices.size());
  // Each coordinate is finite, but the extent 1e308 - (-1e308) = 2e308 exceeds the largest double,
  // about 1.8e308, and becomes infinite.
  mesh.vertices.emplace_back(-1e308, 0.0, 0.0);
  mesh.vertices.emplace_back(1e308, 0.0, 0.0);
  mesh.faces.emplace_back(n, n + 1, 0);
  // The added face gets a record of its own, so the record list still matches the face list and
  // the extent is what the marking objects to.
  mesh.face_attributes.push_back(mesh.face_attributes.back());
  mesh.face_attributes.back().facet_id = static_cast<int>(mesh.faces.size()) - 1;
  EXPECT_THROW(mesh.markMeshWithTrajs({{above(0.5, 0.4, 0.01)}}, true, {}, capsuleStrategy(0.04, true)),
    std::runtime_error);
  // The mesh has to be rejected before the trajectory is stored, so that a caller who catches the
  // exception does not find a half-applied call.
  EXPECT_TRUE(mesh.trajectories.empty());
}

// traj_radii keeps the radius as requested, here -1.0, whereas the capsule is built with the last
// usable one, 0.03. Read the radius in force from the capsule or from capsule_radius, not from
// traj_radii.
TEST_F(TrajectoryMarking, NonPositiveCapsuleRadiusKeepsThePreviousOne)
{
  mesh.markMeshWithTrajs({{above(0.4, 0.0, 0.01)}}, true, {}, capsuleStrategy(0.03, true));
  mesh.markMeshWithTrajs({{above(0.4, 1.0, 0.01)}}, false, {}, capsuleStrategy(-1.0, true));
  EXPECT_DOUBLE_EQ(mesh.capsule_radius, 0.03);
  EXPECT_EQ(mesh.traj_radii, (std::vector<double>{0.03, -1.0}));
  EXPECT_DOUBLE_EQ(mesh.capsules.back()->radius, 0.03);
}

TEST(VerticalColumnShapes, ColumnAndSweptSegmentGeometry)
{
  const auto s = columnStrategy(0.02, 0.06, true);
  const auto c = tarvic_ns::makeVerticalColumnCylinder({0.1, 0.2, 1.0}, 4, s);
  // The axis runs from top to bottom around the point: 1.0 + 0.06 / 2 = 1.03 at the start and 1.0
  // - 0.03 = 0.97 at the end, hence the direction (0, 0, -1).
  EXPECT_NEAR(c.start.z(), 1.03, 1e-12);
  EXPECT_NEAR(c.end.z(), 0.97, 1e-12);
  EXPECT_EQ(c.direction, Eigen::Vector3d(0, 0, -1));
  EXPECT_DOUBLE_EQ(c.height, 0.06);
  EXPECT_EQ(c.belong_to, 4);
  EXPECT_EQ(c.start_idx, 4);
  EXPECT_EQ(c.end_idx, 4);
  // The box adds the radius on x and y and half the axis length on z: 0.1 - 0.02 = 0.08, 0.2 -
  // 0.02 = 0.18 and 1.0 - 0.03 = 0.97.
  EXPECT_TRUE(c.bounds[0].isApprox(Eigen::Vector3d(0.08, 0.18, 0.97)));
  EXPECT_TRUE(c.bounds[1].isApprox(Eigen::Vector3d(0.12, 0.22, 1.03)));

  const auto seg = tarvic_ns::makeSweptVerticalColumnSegment({0.3, 0.0, 0.5}, {0.1, 0.2, 0.4},
      2, 3, s);
  // Each axis takes its minimum from whichever end is lower, so the order of the points does not
  // matter: x is 0.1 - 0.02, y is 0.0 - 0.02 and z is 0.4 - 0.03 = 0.37.
  EXPECT_TRUE(seg.bounds[0].isApprox(Eigen::Vector3d(0.08, -0.02, 0.37)));
  EXPECT_TRUE(seg.bounds[1].isApprox(Eigen::Vector3d(0.32, 0.22, 0.53)));
  EXPECT_EQ(seg.start_idx, 2);
  EXPECT_EQ(seg.end_idx, 3);

  // With a zero axis length the two ends coincide and there is no direction to normalise. The
  // result must be the zero vector and not NaN.
  const auto flat = tarvic_ns::makeVerticalColumnCylinder({0, 0, 0}, 0, columnStrategy(0.02, 0.0,
      true));
  EXPECT_EQ(flat.direction, Eigen::Vector3d::Zero());
}

TEST_F(TrajectoryMarking, VerticalColumnsCoverAndSegmentsCreditBothEnds)
{
  const Traj traj = {above(0.5, 0.0, 0.0), above(0.5, 0.5, 0.0)};
  const auto strategy = columnStrategy(0.02, 0.06, true);
  mesh.markMeshWithTrajs({traj}, true, {}, strategy);
  EXPECT_DOUBLE_EQ(mesh.capsule_radius, 0.02);
  EXPECT_TRUE(mesh.capsules.empty());
  ASSERT_EQ(mesh.vertical_columns.size(), 2u);
  EXPECT_EQ(mesh.traj_radii, (std::vector<double>{0.02}));

  // The mesh keeps one column per point in vertical_columns, so the connecting segment is built
  // here again from the same points and strategy.
  const auto segment = tarvic_ns::makeSweptVerticalColumnSegment(traj[0], traj[1], 0, 1, strategy);
  std::map<int, std::set<int>> expected;
  size_t segment_only = 0;
  for (size_t f = 0; f < mesh.faces.size(); ++f) {
    const Triangle tri = triangleOf(mesh, f);
    std::set<int> ids;
    for (int u = 0; u < 2; ++u) {
      if (mesh.intersect_checker.ifCoveredByCylinder(tri, mesh.vertical_columns[u])) {
        ids.insert(u);
      }
    }
    // The start shape has no priority here, unlike with the capsule: a face under column 0 and the
    // segment gets {0, 1}, where the capsule rule would leave {0}.
    if (mesh.intersect_checker.ifCoveredBySweptVerticalColumnSegment(tri, segment)) {
      // This count must come before the inserts below, since afterwards ids is no longer empty.
      segment_only += ids.empty() ? 1 : 0;
      ids.insert(0);
      ids.insert(1);
    }
    if (!ids.empty()) {
      expected[static_cast<int>(f)] = ids;
    }
  }
  ASSERT_GT(segment_only, 0u);
  EXPECT_EQ(creditsOf(mesh), expected);
  expectSegmentFacesMatchRecords(mesh);
}

/// Credits of a whole marking worked out face by face with the exact six-point tests: a sphere
/// (or upright column) credits its own point, a connecting shape both of its points, and with the
/// capsule a face that the start sphere covers is left to that point alone.
std::map<int, std::set<int>> referenceCredits(const Tarvic & mesh, const std::vector<Traj> & trajs,
  const BuildStrategyConfig & strategy)
{
  // A separate checker is used instead of the mesh's own, so no state of the marked mesh other
  // than its geometry enters the reference.
  const tarvic_ns::Intersecter test;
  std::map<int, std::set<int>> out;
  // The id of a trajectory's first point. After a trajectory of 31 points the next one starts at
  // 31, in line with the running ids of the marking.
  int base = 0;
  for (const auto & traj : trajs) {
    const int n = static_cast<int>(traj.size());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
      const Triangle tri = triangleOf(mesh, f);
      std::set<int> ids;
      if (strategy.type == BuildStrategyType::capsule) {
        const tarvic_ns::Capsule capsule(traj, strategy.radius, rclcpp::get_logger("reference"));
        for (int u = 0; u < n; ++u) {
          if (test.ifCoveredBySphere(tri, capsule.sphere_list[static_cast<size_t>(u)])) {
            ids.insert(base + u);
          }
        }
        // Cylinder k joins spheres k and k + 1. As n is signed, the condition k + 1 < n also ends
        // the loop at once for an empty or one-point trajectory.
        for (int k = 0; strategy.enable_swept_segments && k + 1 < n; ++k) {
          if (!test.ifCoveredBySphere(tri, capsule.sphere_list[static_cast<size_t>(k)]) &&
            test.ifCoveredByCylinder(tri, capsule.cylinder_list[static_cast<size_t>(k)]))
          {
            ids.insert(base + k);
            ids.insert(base + k + 1);
          }
        }
      } else {
        for (int u = 0; u < n; ++u) {
          const auto column = tarvic_ns::makeVerticalColumnCylinder(traj[static_cast<size_t>(u)],
              u, strategy);
          if (test.ifCoveredByCylinder(tri, column)) {
            ids.insert(base + u);
          }
        }
        // Counting starts at 1 because segment k joins points k - 1 and k. No check of the start
        // column comes first, since a segment credits both ends in any case.
        for (int k = 1; strategy.enable_swept_segments && k < n; ++k) {
          const auto segment = tarvic_ns::makeSweptVerticalColumnSegment(
            traj[static_cast<size_t>(k - 1)], traj[static_cast<size_t>(k)], k - 1, k, strategy);
          if (test.ifCoveredBySweptVerticalColumnSegment(tri, segment)) {
            ids.insert(base + k - 1);
            ids.insert(base + k);
          }
        }
      }
      if (!ids.empty()) {
        // Ids are merged, not assigned, because the lanes overlap and a face may already hold
        // credits from an earlier trajectory.
        out[static_cast<int>(f)].insert(ids.begin(), ids.end());
      }
    }
    base += n;
  }
  return out;
}

// Marking decides most faces without the six-point tests; on a mesh with thousands of faces near
// the shapes' surfaces it must still credit exactly what the exact tests give.
TEST(TrajectoryMarkingReference, EveryStrategyMatchesTheFaceByFaceExactTests)
{
  struct Case
  {
    const char * name;
    BuildStrategyConfig strategy;
  };
  const Case cases[] = {
    {"capsule with cylinders", capsuleStrategy(0.031, true)},
    {"capsule without cylinders", capsuleStrategy(0.027, false)},
    {"columns with swept segments", columnStrategy(0.029, 0.033, true)},
    {"columns without swept segments", columnStrategy(0.035, 0.05, false)},
  };
  // Two overlapping spiral lanes with 7 mm between points, one point repeated and one step
  // straight up, so that zero-length and vertical connectors occur as well.
  auto trajs = tarvic_test::makeBowlSpiralTrajectories(tarvic_test::BowlShape{}, 2, 30, 0.007,
      0.2, 0.9, 2.0, 0.008);
  ASSERT_EQ(trajs.size(), 2u);
  // The copy lands directly before the original, so points 5 and 6 are equal and the connector
  // between them has length zero.
  trajs[0].insert(trajs[0].begin() + 5, trajs[0][5]);
  // The raised copy becomes point 9 and the original moves to 10, so the connector between them is
  // vertical and 4 mm long.
  trajs[1].insert(trajs[1].begin() + 9, trajs[1][9] + Eigen::Vector3d(0, 0, 0.004));
  for (const auto & c : cases) {
    // The trace adds the strategy's name to each failure message, including those raised inside
    // expectSegmentFacesMatchRecords.
    SCOPED_TRACE(c.name);
    Tarvic mesh = tarvic_test::makeBowlMesh(70);
    mesh.markMeshWithTrajs(trajs, true, {}, c.strategy);
    const auto expected = referenceCredits(mesh, trajs, c.strategy);
    ASSERT_GT(expected.size(), 500u);
    EXPECT_EQ(creditsOf(mesh), expected);
    expectSegmentFacesMatchRecords(mesh);
  }
}

// A mesh whose record list is shorter than its face list (hand-edited members) must not be
// written past its end.
TEST_F(TrajectoryMarking, ShortRecordListIsNeverOverrun)
{
  // From this index on, faces exist in the mesh but have no record to write to.
  const size_t keep = mesh.faces.size() / 2;
  mesh.face_attributes.resize(keep);
  mesh.markMeshWithTrajs(tarvic_test::makeBowlTrajectorySet({}, 3, 20, 0.01, 0.01), true, {},
    capsuleStrategy(0.04, true));
  EXPECT_EQ(mesh.face_attributes.size(), keep);
  mesh.markMeshWithTrajs({{above(0.5, 0.0, 0.0)}}, true, {}, columnStrategy(0.03, 0.06, true));
  EXPECT_EQ(mesh.face_attributes.size(), keep);
  // A margin of 1.0 around -0.3 gives a box from -1.3 to 0.7 on each axis, so that the dirt
  // marking is offered a large share of the mesh.
  const auto hit = mesh.markMeshByDirtPointCloud({{-0.3f, -0.3f, -0.3f}}, 1.0, 1, 1, 1, false, 0,
      0.0);
  EXPECT_EQ(mesh.face_attributes.size(), keep);
  ASSERT_FALSE(hit.face_to_segments.empty());
  // The map is ordered by face index, so checking its last key shows that no reported face lacks a
  // record.
  EXPECT_LT(static_cast<size_t>(hit.face_to_segments.rbegin()->first), keep);
}

// ------------------------------------------------------------------------------------------
// Dirt marking
// ------------------------------------------------------------------------------------------

class DirtMarking : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A trajectory over one side of the bowl, so that some dirty faces are cleanable.
    mesh.markMeshWithTrajs({{above(0.5, 3.6, 0.01), above(0.5, 3.8, 0.01)}}, true, {},
      capsuleStrategy(0.04, true));
  }

  /// A mesh vertex in the quadrant of negative x and y.
  size_t negativeVertex() const
  {
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
      const auto & v = mesh.vertices[i];
      if (v.x() < -0.05 && v.y() < -0.05) {
        return i;
      }
    }
    // When no vertex qualifies, index 0 comes back without any failure. Callers rely on the mesh
    // reaching beyond -0.05 on both axes.
    return 0;
  }

  // The conversion to float rounds, so a point made from a vertex may lie slightly beside it.
  // Tests that must hit that vertex give the box a small margin.
  static Tarvic::DirtPoint toPoint(const Eigen::Vector3d & p)
  {
    return {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
  }

  /// Faces that have a vertex inside `box` (bounds included), the slow way.
  std::set<int> facesWithVertexIn(const tarvic_ns::Box3d & box) const
  {
    // A face counts when at least one of its corners is inside. A large face that merely crosses
    // the box, with all corners outside, is not in the set, and the marking is expected to agree.
    std::set<int> out;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
      for (int k = 0; k < 3; ++k) {
        const auto & v = mesh.vertices[static_cast<size_t>(mesh.faces[f][k])];
        if ((v.array() >= box[0].array()).all() && (v.array() <= box[1].array()).all()) {
          out.insert(static_cast<int>(f));
          break;
        }
      }
    }
    return out;
  }

  Tarvic mesh = tarvic_test::makeBowlMesh(40);
};

// One row of the level table: what goes into markMeshByDirtBBox and the dirt_level expected back.
// Level 3 needs class 0 and an area strictly above the threshold, and the other rows give 1.
struct LevelCase
{
  const char * name;
  float area;
  double threshold;
  int class_id;
  int level;
};

TEST_F(DirtMarking, LevelDependsOnAreaAndClass)
{
  // Every comparison with NaN is false, so an area can never exceed this threshold and the level
  // stays at 1.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const LevelCase cases[] = {
    {"heavy", 2.0f, 1.0, 0, 3},
    {"equal area is not heavy", 1.0f, 1.0, 0, 1},
    {"other class", 5.0f, 1.0, 2, 1},
    {"no record", 5.0f, 1.0, -1, 1},
    {"NaN threshold", 5.0f, nan, 0, 1},
  };
  const auto v = mesh.vertices[negativeVertex()];
  // Both corners are the same point, so the box has no size of its own and needs the margin to
  // take in the vertex.
  const Tarvic::DirtCloud corners = {toPoint(v), toPoint(v)};
  for (const auto & c : cases) {
    // A higher level survives later markings, so without this reset the 3 from the first row would
    // still stand in the rows that expect 1.
    mesh.resetDirtState();
    const auto result = mesh.markMeshByDirtBBox(corners, 0.001, 1, 1, 1, false, c.class_id, c.area,
        c.threshold);
    ASSERT_FALSE(result.face_to_segments.empty()) << c.name;
    for (const auto & entry : result.face_to_segments) {
      EXPECT_EQ(mesh.face_attributes[static_cast<size_t>(entry.first)].dirt_level, c.level)
        << c.name;
      EXPECT_TRUE(mesh.face_attributes[static_cast<size_t>(entry.first)].if_poluted);
    }
  }
}

TEST_F(DirtMarking, HighestLevelWinsUntilReset)
{
  const auto v = mesh.vertices[negativeVertex()];
  const Tarvic::DirtCloud corners = {toPoint(v), toPoint(v)};
  const auto heavy = mesh.markMeshByDirtBBox(corners, 0.001, 1, 1, 1, true, 0, 9.0f, 1.0);
  // The area of 0 would give level 1 on its own. The faces must nevertheless keep the 3 from the
  // call before, while the box is stored as a second one.
  mesh.markMeshByDirtBBox(corners, 0.001, 1, 1, 1, true, 0, 0.0f, 1.0);
  ASSERT_FALSE(heavy.face_to_segments.empty());
  const int f = heavy.face_to_segments.begin()->first;
  EXPECT_EQ(mesh.face_attributes[static_cast<size_t>(f)].dirt_level, 3);
  EXPECT_EQ(mesh.dirt_bboxes.size(), 2u);

  // The rate depends on trajectory credits, which a reset of the dirt must leave alone.
  const auto cleanable_before = mesh.getCleanRate();
  mesh.resetDirtState();
  for (const auto & r : mesh.face_attributes) {
    EXPECT_FALSE(r.if_poluted);
    EXPECT_EQ(r.dirt_level, 0);
  }
  EXPECT_TRUE(mesh.dirt_bboxes.empty());
  EXPECT_TRUE(mesh.dirt_clouds.empty());
  EXPECT_DOUBLE_EQ(mesh.getCleanRate(), cleanable_before);
}

// The footprint counts 1 mm cells floored towards minus infinity; its area decides the level
// against a threshold of 0.015 cm² (between one and two cells).
TEST_F(DirtMarking, FootprintCellsAreFlooredAlsoBelowZero)
{
  const auto v = mesh.vertices[negativeVertex()];
  struct Case
  {
    const char * name;
    std::vector<Eigen::Vector2d> offsets;  // metres, added to a cell corner
    int level;
  };
  // A cell corner near the vertex, so that offsets decide the cells.
  const double cx = std::floor(v.x() / 0.001) * 0.001;
  const double cy = std::floor(v.y() / 0.001) * 0.001;
  // One cell is 1 mm², or 0.01 cm², which is below 0.015 and gives level 1. Two cells make 0.02
  // and give 3. Offsets 0.0009 and 0.0011 are only 0.2 mm apart but fall on either side of a cell
  // edge, so they count as two.
  const Case cases[] = {
    {"single point", {{0.0004, 0.0004}}, 1},
    {"same cell", {{0.0002, 0.0005}, {0.0008, 0.0005}}, 1},
    {"neighbouring cells", {{0.0009, 0.0005}, {0.0011, 0.0005}}, 3},
    {"across a cell edge below zero", {{-0.0005, 0.0005}, {0.0005, 0.0005}}, 3},
  };
  for (const auto & c : cases) {
    mesh.resetDirtState();
    Tarvic::DirtCloud cloud;
    for (const auto & o : c.offsets) {
      cloud.push_back(toPoint({cx + o.x(), cy + o.y(), v.z()}));
    }
    // The points lie less than 2 mm from the vertex on x and y, so a margin of 3 mm brings it into
    // the box and some face is hit.
    const auto result = mesh.markMeshByDirtPointCloud(cloud, 0.003, 1, 1, 1, false, 0, 0.015);
    ASSERT_FALSE(result.face_to_segments.empty()) << c.name;
    for (const auto & entry : result.face_to_segments) {
      EXPECT_EQ(mesh.face_attributes[static_cast<size_t>(entry.first)].dirt_level, c.level)
        << c.name;
    }
  }
}

TEST_F(DirtMarking, MarginGrowsTheBoxByScaleAndNonPositiveScalesDoNotGrow)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char * name;
    double margin;
    double sx, sy, sz;
    Eigen::Vector3d grow;  // expected growth on each side
  };
  // Growth on each side is margin times scale, axis by axis: 0.02 * 2 = 0.04 on x and 0.02 * 0.5 =
  // 0.01 on y. A negative or NaN scale stops the growth on its own axis and leaves the others
  // unchanged.
  const Case cases[] = {
    {"uniform", 0.02, 1, 1, 1, {0.02, 0.02, 0.02}},
    {"scaled", 0.02, 2, 0.5, 1, {0.04, 0.01, 0.02}},
    {"negative x scale", 0.02, -1, 1, 1, {0, 0.02, 0.02}},
    {"NaN z scale", 0.02, 1, 1, nan, {0.02, 0.02, 0}},
    {"zero margin", 0.0, 1, 1, 1, {0, 0, 0}},
  };
  const auto v = mesh.vertices[negativeVertex()];
  // The first point is the smaller one on every axis, so the two points can serve as the box
  // corners below. The vertex lies 4 mm and 3 mm outside on x and y, so it takes growth on both to
  // reach it.
  const Tarvic::DirtCloud cloud = {toPoint(v + Eigen::Vector3d(0.004, 0.003, 0.0)),
    toPoint(v + Eigen::Vector3d(0.015, 0.012, 0.02))};
  for (const auto & c : cases) {
    mesh.resetDirtState();
    const auto result = mesh.markMeshByDirtPointCloud(cloud, c.margin, c.sx, c.sy, c.sz, false, 1,
        1.0);
    // The corners are read back from the float points and not computed from v, so the reference
    // box has the same rounding as the marking's input.
    Eigen::Vector3d lo(cloud[0][0], cloud[0][1], cloud[0][2]);
    Eigen::Vector3d hi(cloud[1][0], cloud[1][1], cloud[1][2]);
    const std::set<int> expected = facesWithVertexIn({lo - c.grow, hi + c.grow});
    std::set<int> hit;
    for (const auto & entry : result.face_to_segments) {
      hit.insert(entry.first);
    }
    EXPECT_EQ(hit, expected) << c.name;
    // The flags are checked on all faces, which also catches a face that was flagged but not
    // reported in the result.
    for (size_t f = 0; f < mesh.face_attributes.size(); ++f) {
      EXPECT_EQ(mesh.face_attributes[f].if_poluted, expected.count(static_cast<int>(f)) == 1)
        << c.name;
    }
  }
}

TEST_F(DirtMarking, ResultMapsHitFacesToCoveringSegments)
{
  // A box over the trajectory and beyond: some hit faces are covered, some are not.
  const Eigen::Vector3d p = above(0.5, 3.6, 0.0);
  const Tarvic::DirtCloud cloud = {toPoint(p), toPoint(p + Eigen::Vector3d(0.06, 0.06, 0.0))};
  const auto result = mesh.markMeshByDirtPointCloud(cloud, 0.03, 1, 1, 1, false, 0, 1.0);
  ASSERT_FALSE(result.grid_cells.empty());
  bool uncovered = false;
  bool covered = false;
  // A hit face that no segment covers still has an entry here, with an empty set. Together with
  // the loop over segment_to_faces below, this shows that each map is the transpose of the other.
  for (const auto & [f, segs] : result.face_to_segments) {
    EXPECT_EQ(segs, mesh.face_attributes[static_cast<size_t>(f)].cl_segments);
    (segs.empty() ? uncovered : covered) = true;
    for (int s : segs) {
      EXPECT_EQ(result.segment_to_faces.at(s).count(f), 1u);
    }
  }
  EXPECT_TRUE(uncovered);
  EXPECT_TRUE(covered);
  for (const auto & [s, faces] : result.segment_to_faces) {
    for (int f : faces) {
      EXPECT_EQ(result.face_to_segments.at(f).count(s), 1u);
    }
  }
}

TEST_F(DirtMarking, KeepForDrawingStoresCloudAndUngrownBox)
{
  const auto v = mesh.vertices[negativeVertex()];
  const Tarvic::DirtCloud cloud = {toPoint(v), toPoint(v + Eigen::Vector3d(0.01, 0.0, 0.002)),
    toPoint(v + Eigen::Vector3d(0.0, 0.01, -0.001))};
  // The same call without the keep flag comes first, to show that the marking alone stores nothing
  // for drawing.
  mesh.markMeshByDirtPointCloud(cloud, 0.05, 1, 1, 1, false, 0, 1.0);
  EXPECT_TRUE(mesh.dirt_clouds.empty());
  EXPECT_TRUE(mesh.dirt_bboxes.empty());
  mesh.markMeshByDirtPointCloud(cloud, 0.05, 1, 1, 1, true, 0, 1.0);
  ASSERT_EQ(mesh.dirt_clouds.size(), 1u);
  EXPECT_EQ(mesh.dirt_clouds[0], cloud);
  ASSERT_EQ(mesh.dirt_bboxes.size(), 1u);
  // The box corners are picked per axis from different points: the lowest z comes from point 2,
  // the highest x and z from point 1 and the highest y from point 2. The margin of 0.05 is not
  // part of the stored box.
  const Tarvic::DirtCloud box = {{cloud[0][0], cloud[0][1], cloud[2][2]},
    {cloud[1][0], cloud[2][1], cloud[1][2]}};
  EXPECT_EQ(mesh.dirt_bboxes[0], box);
}

TEST_F(DirtMarking, EmptyInputsChangeNothing)
{
  EXPECT_TRUE(mesh.markMeshByDirtPointCloud({}, 0.05, 1, 1, 1, true, 0, 1.0)
    .face_to_segments.empty());
  // A box needs two corners, so a single one is treated like empty input. Nothing is stored
  // either, although the keep flag is set.
  EXPECT_TRUE(mesh.markMeshByDirtBBox({{0, 0, 0}}, 0.05, 1, 1, 1, true, 0, 1.0f, 1.0)
    .face_to_segments.empty());
  EXPECT_TRUE(mesh.dirt_clouds.empty());
  EXPECT_TRUE(mesh.dirt_bboxes.empty());
}

// Request-supplied coordinates: a non-finite point, or one whose 1 mm cell index does not fit
// in 32 bits, is left out of the marking.
TEST_F(DirtMarking, UnrepresentablePointsAreSkipped)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto v = toPoint(mesh.vertices[negativeVertex()]);
  const Tarvic::DirtCloud clean = {v};
  // Besides the NaN and infinite values, 1e10 m is cell 1e13 and -3e6 m is cell -3e9, both outside
  // the 32-bit range that ends near 2.1e9. A NaN in z alone also drops the point, leaving v as the
  // one usable entry.
  const Tarvic::DirtCloud noisy = {{nan, v[1], v[2]}, v, {inf, 0, 0}, {v[0], -inf, v[2]},
    {1e10f, v[1], v[2]}, {v[0], -3e6f, v[2]}, {v[0], v[1], nan}};

  const auto expected = mesh.markMeshByDirtPointCloud(clean, 0.002, 1, 1, 1, false, 0, 0.005);
  // The records are copied because the reset on the next line clears the levels that the second
  // marking is compared with.
  const auto expected_levels = mesh.face_attributes;
  mesh.resetDirtState();
  const auto got = mesh.markMeshByDirtPointCloud(noisy, 0.002, 1, 1, 1, false, 0, 0.005);
  ASSERT_FALSE(expected.face_to_segments.empty());
  EXPECT_EQ(got.face_to_segments, expected.face_to_segments);
  for (size_t f = 0; f < mesh.face_attributes.size(); ++f) {
    EXPECT_EQ(mesh.face_attributes[f].dirt_level, expected_levels[f].dirt_level);
  }

  mesh.resetDirtState();
  // With all points dropped, the call behaves as for an empty cloud: no face is hit and, despite
  // the keep flag, no cloud is stored.
  const auto none = mesh.markMeshByDirtPointCloud({{nan, nan, nan}, {1e12f, 1e12f, 0}}, 0.002, 1,
      1, 1, true, 0, 0.005);
  EXPECT_TRUE(none.face_to_segments.empty());
  EXPECT_TRUE(mesh.dirt_clouds.empty());
}

// A mesh with every z equal: the face grid has zero extent on z, and its inclusive bounds must
// still offer every face that a dirt box or a sweep shape reaches.
TEST(FlatMeshMarking, DirtAndTrajectoriesReachTheFacesOfTheFlatMesh)
{
  const double z = -0.125;  // exact in float, as the dirt points are
  Tarvic mesh = tarvic_test::makeFlatBowlMesh(20, z);
  Tarvic gridless = tarvic_test::makeFlatBowlMesh(20, z);
  // Without a grid every face is tested, which makes this copy the reference for what the grid
  // lookup must not miss.
  gridless.space_grid.reset();
  const Traj lane = {{0.0, -0.05, z + 0.01}, {0.0, 0.0, z + 0.01}, {0.0, 0.05, z + 0.01}};
  mesh.markMeshWithTrajs({lane}, true, {}, capsuleStrategy(0.04, true));
  gridless.markMeshWithTrajs({lane}, true, {}, capsuleStrategy(0.04, true));
  // This guards the comparison below, which two meshes without any credits would pass as well.
  EXPECT_FALSE(creditsOf(mesh).empty());
  EXPECT_EQ(creditsOf(mesh), creditsOf(gridless));

  // The last patch sits at z = -0.175 and grows to between -0.185 and -0.165, still below the
  // plane at -0.125, so it must hit nothing. The first has no thickness on z and succeeds only if
  // the bounds are inclusive.
  const struct
  {
    const char * name;
    Tarvic::DirtCloud cloud;
    double margin;
    bool hits;
  } cases[] = {
    {"patch on the plane", {{-0.01f, -0.01f, static_cast<float>(z)}, {0.01f, 0.01f, static_cast<float>(z)}}, 0.0,
      true},
    {"grown patch on the plane", {{0.0f, 0.0f, static_cast<float>(z)}}, 0.02, true},
    {"patch below the plane", {{-0.01f, -0.01f, static_cast<float>(z - 0.05)}}, 0.01, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    mesh.resetDirtState();
    gridless.resetDirtState();
    const auto a = mesh.markMeshByDirtPointCloud(c.cloud, c.margin, 1, 1, 1, false, 0, 1.0);
    const auto b = gridless.markMeshByDirtPointCloud(c.cloud, c.margin, 1, 1, 1, false, 0, 1.0);
    EXPECT_EQ(a.face_to_segments, b.face_to_segments);
    EXPECT_EQ(a.segment_to_faces, b.segment_to_faces);
    EXPECT_EQ(!a.face_to_segments.empty(), c.hits);
  }
}

TEST(DirtMarkingWithoutGrid, EveryFaceIsACandidate)
{
  Tarvic mesh = tarvic_test::makeBowlMesh(10);
  Tarvic gridless = tarvic_test::makeBowlMesh(10);
  gridless.space_grid.reset();
  const Tarvic::DirtCloud cloud = {{-0.05f, -0.05f, -0.2f}, {0.05f, 0.05f, 0.0f}};
  const auto a = mesh.markMeshByDirtPointCloud(cloud, 0.01, 1, 1, 1, false, 0, 1.0);
  const auto b = gridless.markMeshByDirtPointCloud(cloud, 0.01, 1, 1, 1, false, 0, 1.0);
  EXPECT_EQ(a.face_to_segments, b.face_to_segments);
  EXPECT_FALSE(a.face_to_segments.empty());
  // Grid cells can be reported only where a grid exists. An empty list here therefore does not
  // mean that no face was hit.
  EXPECT_TRUE(b.grid_cells.empty());
  EXPECT_FALSE(a.grid_cells.empty());
}

}  // namespace

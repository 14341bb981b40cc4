// Mesh record and mesh build from point clouds.
#include <cmath>
#include <Eigen/Geometry>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <rcutils/logging.h>

#include "support/bowl_surface.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

using tarvic_ns::Tarvic;
using tarvic_test::BowlShape;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

// PCL points hold floats, so the coordinates are rounded here before the mesh sees them.
Cloud toCloud(const std::vector<Eigen::Vector3d> & points)
{
  Cloud cloud;
  for (const auto & p : points) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(p.x()), static_cast<float>(p.y()),
      static_cast<float>(p.z())));
  }
  return cloud;
}

// At the default level debug lines are dropped before a capture can see them. The level belongs to
// the logger's name, so it stays in force for later users of that name in the same process.
rclcpp::Logger debugLogger()
{
  auto logger = rclcpp::get_logger("tarvic_build_test");
  logger.set_level(rclcpp::Logger::Level::Debug);
  return logger;
}

/// Faces sharing a vertex with face i, computed the slow way.
std::set<int> bruteAdjacency(const Tarvic & mesh, size_t i)
{
  // A set, because two faces with a common edge match on two corners but are one neighbour.
  std::set<int> out;
  for (size_t j = 0; j < mesh.faces.size(); ++j) {
    if (j == i) {
      continue;
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        // Corners are compared by vertex index, so two vertices at the same position do not make
        // their faces adjacent.
        if (mesh.faces[i][a] == mesh.faces[j][b]) {
          out.insert(static_cast<int>(j));
        }
      }
    }
  }
  return out;
}

/// What every built mesh must satisfy, whatever the triangulation made of the cloud.
void expectBuiltInvariants(const Tarvic & mesh)
{
  // The sizes are asserted first because the loop indexes both arrays by face number. A failed
  // ASSERT here leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(mesh.if_attributed);
  ASSERT_EQ(mesh.face_areas.size(), mesh.faces.size());
  ASSERT_EQ(mesh.face_attributes.size(), mesh.faces.size());
  const auto n = static_cast<int>(mesh.vertices.size());
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    const auto & f = mesh.faces[i];
    for (int k = 0; k < 3; ++k) {
      // The range is checked before the corner indexes are used to look up vertices below.
      ASSERT_GE(f[k], 0);
      ASSERT_LT(f[k], n);
    }
    const auto & a = mesh.vertices[static_cast<size_t>(f[0])];
    // Half the length of the cross product of two edges is the triangle's area: edges of length 1
    // at a right angle give 0.5.
    const double area = 0.5 * (mesh.vertices[static_cast<size_t>(f[1])] - a).cross(
      mesh.vertices[static_cast<size_t>(f[2])] - a).norm();
    EXPECT_NEAR(mesh.face_areas[i], area, 1e-15);
    const auto & r = mesh.face_attributes[i];
    // Each record's id is its position in the array. For a merged mesh this means that the faces
    // of later files must have been renumbered.
    EXPECT_EQ(r.facet_id, static_cast<int>(i));
    EXPECT_FALSE(r.if_cleanable);
    EXPECT_FALSE(r.if_poluted);
    EXPECT_TRUE(r.cl_segments.empty());
    EXPECT_EQ(r.adjacency.count(static_cast<int>(i)), 0u);
  }
  for (const auto & v : mesh.vertices) {
    ASSERT_TRUE(v.allFinite());
  }
  EXPECT_FALSE(mesh.if_traj_marked);
  EXPECT_TRUE(mesh.trajectories.empty());
}

TEST(TarvicRecord, DefaultMeshIsEmptyWithDocumentedSettings)
{
  Tarvic mesh;
  // A negative voxel size stands for an automatic leaf, derived from the cloud's extent when
  // downsampling is on.
  EXPECT_DOUBLE_EQ(mesh.voxel_size, -1.0);
  EXPECT_DOUBLE_EQ(mesh.capsule_radius, 0.04);
  EXPECT_TRUE(mesh.enable_swept_segments);
  EXPECT_FALSE(mesh.remove_outliers);
  EXPECT_FALSE(mesh.flag_downsample);
  EXPECT_FALSE(mesh.if_attributed);
  EXPECT_FALSE(mesh.space_grid);
  EXPECT_STREQ(mesh.logger.get_name(), "tarvic");
  // With no faces both figures are 0, not the NaN that dividing zero by zero would give.
  EXPECT_EQ(mesh.getCleanRate(), 0.0);
  EXPECT_EQ(mesh.getAverageArea(), 0.0);
}

TEST(TarvicRecord, AverageAreaIsRecomputedFromVertices)
{
  Tarvic mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
  mesh.faces = {{0, 1, 2}};
  // The legs are 1 and 2 long, so the real area is 1.0. The stored 42.0 is deliberately wrong and
  // must not be used.
  mesh.face_areas = {42.0};
  EXPECT_DOUBLE_EQ(mesh.getAverageArea(), 1.0);
}

TEST(TarvicRecord, CleanRateDividesByFaceCountEvenWithFewerRecords)
{
  Tarvic mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  mesh.faces = {{0, 1, 2}, {1, 2, 3}, {0, 1, 3}, {0, 2, 3}};
  // Four faces but only two records, one of them cleanable: 1 / 4 = 0.25. Dividing by the number
  // of records would give 0.5.
  mesh.face_attributes.resize(2);
  mesh.face_attributes[0].if_cleanable = true;
  EXPECT_DOUBLE_EQ(mesh.getCleanRate(), 0.25);
}

TEST(TarvicRecord, MoveLeavesSourceEmpty)
{
  Tarvic a = tarvic_test::makeBowlMesh(6);
  const size_t nf = a.faces.size();
  Tarvic b(std::move(a));
  EXPECT_EQ(b.faces.size(), nf);
  EXPECT_TRUE(b.space_grid);
  // Reading the moved-from mesh is intended here: the test requires the move to leave it without
  // faces and without a grid.
  EXPECT_TRUE(a.faces.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.space_grid);    // NOLINT(bugprone-use-after-move)
}

TEST(TarvicPcd, MissingFileThrowsWithPath)
{
  TempDir dir;
  const std::string path = dir.file("absent.pcd");
  try {
    // The files are read inside the constructor, so a missing one shows up as an exception from
    // this line.
    Tarvic mesh(std::vector<std::string>{path}, false, false, -1.0, rclcpp::get_logger("t"));
    FAIL() << "no exception";
  } catch (const std::runtime_error & e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read PCD: " + path);
  }
}

TEST(TarvicPcd, LaterMissingFileAlsoThrows)
{
  TempDir dir;
  const std::string good = dir.file("a.pcd");
  tarvic_test::writeAsciiPcd(good, tarvic_test::makeBowlPoints(20));
  // The first file is good and the second was never written, so one unreadable file fails the
  // whole construction even after another was read.
  EXPECT_THROW(Tarvic(std::vector<std::string>{good, dir.file("b.pcd")}, false, false, -1.0,
    rclcpp::get_logger("t")), std::runtime_error);
}

TEST(TarvicPcd, EmptyPathListLeavesMeshUnbuilt)
{
  // With no paths nothing is built and if_attributed stays false. An empty cloud is different: it
  // goes through the build and ends with the flag set, as TarvicTooFew checks.
  Tarvic mesh(std::vector<std::string>{}, true, true, -1.0, rclcpp::get_logger("t"));
  EXPECT_FALSE(mesh.if_attributed);
  EXPECT_TRUE(mesh.vertices.empty());
}

// Organised clouds hold NaN placeholders; with both filters off they used to reach the normal
// estimation and the spacing estimate.
TEST(TarvicPcd, NonFinitePointsAreDroppedAfterReading)
{
  TempDir dir;
  const std::string path = dir.file("organised.pcd");
  const auto points = tarvic_test::makeBowlPoints(30);
  // The writer returns how many finite points it wrote, which is the number of vertices expected
  // once the placeholders are dropped.
  const size_t finite = tarvic_test::writeOrganisedPcdWithHoles(path, points, 31, 7);
  Tarvic mesh(std::vector<std::string>{path}, false, false, -1.0, rclcpp::get_logger("t"));
  EXPECT_EQ(mesh.vertices.size(), finite);
  EXPECT_GT(mesh.faces.size(), points.size());  // a full surface, not a few stray triangles
  expectBuiltInvariants(mesh);

  // Reading alone already drops the placeholders, so the build steps after it receive finite
  // points.
  const Cloud read = mesh._readPcdFile(path);
  EXPECT_EQ(read.size(), finite);
}

TEST(TarvicBuild, BowlCloudGivesConsistentMesh)
{
  const auto points = tarvic_test::makeBowlPoints(40);
  Tarvic mesh(toCloud(points), false, false, -1.0, rclcpp::get_logger("t"));
  EXPECT_EQ(mesh.vertices.size(), points.size());
  // A regular 40 x 40 grid holds 3200 triangles; the triangulation should find most of them.
  EXPECT_GT(mesh.faces.size(), 2500u);
  expectBuiltInvariants(mesh);
  ASSERT_TRUE(mesh.space_grid);
  EXPECT_EQ(mesh.space_grid->faces.size(), mesh.faces.size());
  // The slow adjacency looks at every face for each call, so this larger mesh is only sampled, at
  // every 37th face. A smaller mesh is compared in full in
  // AdjacencyCountsSharedCornersAndIsSymmetric.
  for (size_t i = 0; i < mesh.faces.size(); i += 37) {
    EXPECT_EQ(mesh.face_attributes[i].adjacency, bruteAdjacency(mesh, i)) << "face " << i;
  }
  EXPECT_GT(mesh.getAverageArea(), 0.0);
}

/// Points on the segment from the origin to `end`.
std::vector<Eigen::Vector3d> linePoints(const Eigen::Vector3d & end, int count)
{
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < count; ++i) {
    // The count must be at least 2, since a single point would give 0 / 0. With 200 points the
    // last factor is 199 / 199, so the end point itself is included.
    points.push_back(end * (static_cast<double>(i) / (count - 1)));
  }
  return points;
}

// A cloud on a line triangulates into slivers: faces, but no surface a dirt box could land on.
TEST(TarvicBuild, CollinearCloudHasFacesWithoutAreaAndAFlatOneHasArea)
{
  const Tarvic line(toCloud(linePoints({0.3, 0.1, -0.05}, 200)), false, false, -1.0, rclcpp::get_logger("t"));
  EXPECT_GT(line.faces.size(), 0u);
  EXPECT_FALSE(line.hasArea());

  BowlShape flat;
  // Zero depth flattens the bowl, which gives a cloud that is planar but not collinear.
  flat.depth = 0.0;
  const Tarvic plane(toCloud(tarvic_test::makeBowlPoints(20, flat)), false, false, -1.0, rclcpp::get_logger("t"));
  ASSERT_GT(plane.faces.size(), 0u);
  EXPECT_TRUE(plane.hasArea());
  for (const auto & v : plane.vertices) {
    // Exact equality is right here because every point of the flat bowl has the same height and is
    // rounded to the same float.
    EXPECT_EQ(v.z(), plane.vertices.front().z());
  }
}

TEST(TarvicRecord, AreaIsJudgedAgainstTheExtent)
{
  // A mesh without faces has no area.
  Tarvic mesh;
  EXPECT_FALSE(mesh.hasArea());
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1e-3, 0}};
  mesh.faces = {{0, 1, 2}};
  EXPECT_TRUE(mesh.hasArea());  // area 5e-4 of a box diagonal squared of about 1
  // The area is 0.5 * 1 * 4e-6 = 2e-6, against a squared diagonal of about 1. The height of 1e-7
  // below gives 5e-8, so the threshold relative to the extent must lie between those two ratios.
  mesh.vertices[2].y() = 4e-6;
  EXPECT_TRUE(mesh.hasArea()) << "a thin triangle of area 2e-6 is still a surface";
  mesh.vertices[2].y() = 1e-7;
  EXPECT_FALSE(mesh.hasArea());
  // The area is only 5e-7, less than that of the thin triangle above, but the squared diagonal is
  // 2e-6. The ratio is 0.25, far above the threshold.
  mesh.vertices = {{0, 0, 0}, {1e-3, 0, 0}, {0, 1e-3, 0}};
  EXPECT_TRUE(mesh.hasArea()) << "a small mesh is judged by its own size";
}

TEST(TarvicBuild, AdjacencyCountsSharedCornersAndIsSymmetric)
{
  const auto points = tarvic_test::makeBowlPoints(15);
  Tarvic mesh(toCloud(points), false, false, -1.0, rclcpp::get_logger("t"));
  ASSERT_GT(mesh.faces.size(), 0u);
  for (size_t i = 0; i < mesh.faces.size(); ++i) {
    ASSERT_EQ(mesh.face_attributes[i].adjacency, bruteAdjacency(mesh, i));
    // Adjacency must hold both ways: if j is listed as a neighbour of i, then i must be in the set
    // of j.
    for (int j : mesh.face_attributes[i].adjacency) {
      EXPECT_EQ(mesh.face_attributes[static_cast<size_t>(j)].adjacency.count(static_cast<int>(i)),
        1u);
    }
  }
}

TEST(TarvicBuild, FiltersShrinkTheCloud)
{
  auto points = tarvic_test::makeBowlPoints(60);
  // This point lies about 8.7 from the origin, so the bound of 1.0 on the norms below tells it
  // apart from the bowl.
  points.emplace_back(5.0, 5.0, 5.0);  // far outlier
  Tarvic plain(toCloud(points), false, false, -1.0, rclcpp::get_logger("t"));
  Tarvic filtered(toCloud(points), true, true, -1.0, rclcpp::get_logger("t"));
  EXPECT_EQ(plain.vertices.size(), points.size());
  EXPECT_LT(filtered.vertices.size(), points.size());
  for (const auto & v : filtered.vertices) {
    EXPECT_LT(v.norm(), 1.0);  // the outlier is gone
  }
  expectBuiltInvariants(filtered);
  EXPECT_TRUE(filtered.remove_outliers);
  EXPECT_TRUE(filtered.flag_downsample);
}

TEST(TarvicBuild, OutlierRemovalOffOrEmptyReturnsInput)
{
  LogCapture capture;
  // A default mesh has outlier removal off, so the call must hand back the cloud unchanged and in
  // the same order.
  Tarvic off;
  const Cloud cloud = toCloud(tarvic_test::makeBowlPoints(5));
  const Cloud same = off._removeOutlierPoints(cloud);
  ASSERT_EQ(same.size(), cloud.size());
  for (size_t i = 0; i < cloud.size(); ++i) {
    EXPECT_EQ(same[i].x, cloud[i].x);
    EXPECT_EQ(same[i].z, cloud[i].z);
  }
  // The debug logger is needed, or a debug line from the removal would go unseen and the check
  // below would pass for the wrong reason.
  Tarvic on(Cloud(), true, false, -1.0, debugLogger());
  // Drops whatever the construction logged, so that the check covers only the direct call.
  capture.clear();
  EXPECT_TRUE(on._removeOutlierPoints(Cloud()).empty());
  EXPECT_FALSE(capture.contains("Outlier removal"));
}

// points is how many of the three fixed points to use, so it must not exceed 3. warns tells
// whether the warning about too few points is expected.
struct TooFewCase
{
  size_t points;
  bool downsample;
  bool warns;
};

// GoogleTest finds this through the argument's namespace and prints the case with it, where it
// would otherwise dump the struct's raw bytes.
void PrintTo(const TooFewCase & c, std::ostream * os) {*os << c.points << " points";}

class TarvicTooFew : public ::testing::TestWithParam<TooFewCase> {};

TEST_P(TarvicTooFew, WarnsAndStaysEmptyBelowThreePoints)
{
  const auto param = GetParam();
  const std::vector<Eigen::Vector3d> all = {{0, 0, 0}, {0.01, 0, 0.002}, {0, 0.01, 0.003}};
  Cloud cloud = toCloud(std::vector<Eigen::Vector3d>(all.begin(),
      all.begin() + static_cast<long>(param.points)));
  // The mesh is built in its constructor, so the capture must already be active by then.
  LogCapture capture;
  Tarvic mesh(cloud, false, param.downsample, 0.001, rclcpp::get_logger("t"));
  const std::string text = "Too few points for triangulation: " + std::to_string(param.points);
  EXPECT_EQ(capture.contains(text, RCUTILS_LOG_SEVERITY_WARN), param.warns);
  // The flag is set even when there was too little to triangulate, so it means that the build has
  // run and not that there are faces.
  EXPECT_TRUE(mesh.if_attributed);
  if (param.warns) {
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.faces.empty());
  } else {
    // Three points are enough: there is no warning and all of them are kept as vertices.
    EXPECT_EQ(mesh.vertices.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, TarvicTooFew, ::testing::Values(
    TooFewCase{0, false, true}, TooFewCase{0, true, true}, TooFewCase{2, false, true},
    TooFewCase{3, false, false}),
  [](const ::testing::TestParamInfo<TooFewCase> & info) {
    // The suffix keeps the two cases with 0 points apart, since the names within one suite must be
    // unique.
    return std::to_string(info.param.points) + (info.param.downsample ? "_downsampled" : "_raw");
  });

TEST(TarvicBuild, AutomaticLeafIsThreeHundredthOfTheDiagonal)
{
  // Bounding box 1 x 2 x 2: diagonal 3.0, leaf 0.01.
  std::vector<Eigen::Vector3d> points;
  // As t runs from 0 to 1, x reaches 1 and y and z each reach 2, all of them rising steadily. The
  // box is therefore fixed by the two end points: sqrt(1 + 4 + 4) = 3, and 3 / 300 = 0.01.
  for (int i = 0; i <= 20; ++i) {
    const double t = i / 20.0;
    points.emplace_back(t, 2.0 * t * t, 2.0 * std::sqrt(t));
  }
  LogCapture capture;
  // Downsampling must be on and the size negative for the automatic leaf to be used. It is read
  // from a debug line, hence the debug logger.
  Tarvic mesh(toCloud(points), false, true, -1.0, debugLogger());
  EXPECT_TRUE(capture.contains("voxel=0.010000", RCUTILS_LOG_SEVERITY_DEBUG));
}

TEST(TarvicMerge, EachFileIsMeshedAloneAndAppended)
{
  TempDir dir;
  BowlShape second_shape;
  // The second bowl is centred at x = 1, which lets the box query at the end pick it out by
  // position.
  second_shape.rim_center = Eigen::Vector3d(1.0, 0.2, 0.05);
  second_shape.depth = 0.1;
  const std::string a = dir.file("a.pcd");
  const std::string b = dir.file("b.pcd");
  tarvic_test::writeAsciiPcd(a, tarvic_test::makeBowlPoints(25));
  tarvic_test::writeAsciiPcd(b, tarvic_test::makeBowlPoints(20, second_shape));
  const auto logger = rclcpp::get_logger("t");

  // Each file is also built alone, and these two meshes are the reference for what the merged one
  // must contain.
  Tarvic first(std::vector<std::string>{a}, false, false, -1.0, logger);
  Tarvic second(std::vector<std::string>{b}, false, false, -1.0, logger);
  Tarvic merged(std::vector<std::string>{a, b}, false, false, -1.0, logger);
  const size_t f1 = first.faces.size();
  const size_t v1 = first.vertices.size();
  ASSERT_GT(f1, 0u);
  ASSERT_GT(second.faces.size(), 0u);
  // These counts are asserted because the loop below indexes the merged arrays from f1 onwards.
  ASSERT_EQ(merged.faces.size(), f1 + second.faces.size());
  ASSERT_EQ(merged.vertices.size(), v1 + second.vertices.size());
  expectBuiltInvariants(merged);
  for (size_t i = 0; i < second.faces.size(); ++i) {
    const auto & f = merged.faces[f1 + i];
    // Vertices of the second file follow those of the first, so its corner indexes move up by v1.
    // With v1 = 100, a face (0, 1, 2) becomes (100, 101, 102).
    EXPECT_EQ(f, second.faces[i] + Eigen::Vector3i::Constant(static_cast<int>(v1)));
    std::set<int> expected;
    for (int j : second.face_attributes[i].adjacency) {
      // Neighbours are face numbers, so they move by the first file's face count and not by its
      // vertex count.
      expected.insert(j + static_cast<int>(f1));
    }
    EXPECT_EQ(merged.face_attributes[f1 + i].adjacency, expected);
  }
  // The grid covers both scans: a box around the second bowl finds second-file faces.
  ASSERT_TRUE(merged.space_grid);
  const auto found = merged.space_grid->getGridsForBounds(
    {Eigen::Vector3d(0.7, -0.2, -0.2), Eigen::Vector3d(1.3, 0.6, 0.2)});
  ASSERT_FALSE(found.first.empty());
  // Faces numbered f1 and above come from the second file.
  EXPECT_GE(*found.first.begin(), static_cast<int>(f1));
}

TEST(TarvicMerge, LaterFileWithoutFacesOrAreaIsDropped)
{
  TempDir dir;
  const std::string a = dir.file("a.pcd");
  tarvic_test::writeAsciiPcd(a, tarvic_test::makeBowlPoints(12));
  const auto logger = rclcpp::get_logger("t");
  Tarvic first(std::vector<std::string>{a}, false, false, -1.0, logger);
  // Two points are too few to triangulate and give no faces. The 200 points on a line do give
  // faces, but none with area, so both checks for dropping a file are exercised.
  const std::vector<std::vector<Eigen::Vector3d>> later_clouds = {
    {{0, 0, 0}, {1, 1, 1}},
    linePoints({0.3, 0.1, -0.05}, 200),
  };
  for (const auto & later : later_clouds) {
    const std::string b = dir.file("b.pcd");
    tarvic_test::writeAsciiPcd(b, later);
    // The unusable second file must not throw or leave stray vertices behind. The result has to
    // match the mesh of the first file alone.
    Tarvic merged(std::vector<std::string>{a, b}, false, false, -1.0, logger);
    EXPECT_EQ(merged.faces.size(), first.faces.size()) << later.size() << " points";
    EXPECT_EQ(merged.vertices.size(), first.vertices.size()) << later.size() << " points";
  }
}

}  // namespace

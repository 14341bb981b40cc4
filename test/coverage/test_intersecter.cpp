/*
 * Checks the geometric predicates of Intersecter against spheres, cylinders, swept vertical
 * columns and boxes. For spheres, cylinders and columns a triangle is judged by six sampling
 * points, its corners and edge midpoints: covered means all six are inside, intersecting means at
 * least one is. The boundary tables collapse a triangle to one point to probe exact limits, and
 * later tests use real triangles to separate the two predicates. The last tests pin the box rule,
 * the shape maps and the order of the distances returned by the helpers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvic/coverage/intersecter.hpp"

namespace tarvic_ns
{
namespace
{

using V = Eigen::Vector3d;

// All six sampling points of a triangle collapsed onto one point: turns a triangle test into a
// point test, so the boundary tables below probe exactly one position.
Triangle at(const V & p)
{
  return Triangle{p, p, p};
}

// Fills in just the centre and radius and leaves bounds and belong_to alone. A predicate that
// starts reading the bounds would need this helper to set them.
Sphere sphereAt(const V & center, double radius)
{
  Sphere s;
  s.center = center;
  s.radius = radius;
  return s;
}

// Applies no minimum length, unlike the cylinders a Capsule builds: an axis of 0.9e-10 keeps its
// height and unit direction here. The degenerate tests depend on that and overwrite the height
// where they need a mismatch.
Cylinder cylinderBetween(const V & start, const V & end, double radius)
{
  Cylinder c;
  c.start = start;
  c.end = end;
  c.height = (end - start).norm();
  // The V(...) wrapper gives both branches a usable common type, because an Eigen quotient
  // expression and Zero() are unrelated types. The zero check avoids a division by zero when both
  // ends coincide.
  c.direction = c.height > 0.0 ? V((end - start) / c.height) : V::Zero();
  c.radius = radius;
  return c;
}

SweptVerticalColumnSegment column(const V & start, const V & end, double radius, double height)
{
  SweptVerticalColumnSegment s;
  s.start = start;
  s.end = end;
  s.radius = radius;
  s.height = height;
  return s;
}

// One row of a boundary table: a position and whether it must count as inside.
struct PointCase
{
  // Becomes part of the generated test name, so it must be unique within its table and consist of
  // letters, digits or underscores.
  const char * name;
  V point;
  bool inside;
};

std::string caseName(const ::testing::TestParamInfo<PointCase> & info)
{
  return info.param.name;
}

// Sphere of radius 0.5 at the origin: binary-exact values, so "on the boundary" is exact.
class SpherePoint : public ::testing::TestWithParam<PointCase> {};

// With all six samples on one spot, "all inside" and "at least one inside" mean the same, so both
// predicates must give the same answer.
TEST_P(SpherePoint, CoverAndIntersectAgree)
{
  const Intersecter checker;
  const Sphere sphere = sphereAt(V::Zero(), 0.5);
  EXPECT_EQ(checker.ifCoveredBySphere(at(GetParam().point), sphere), GetParam().inside);
  EXPECT_EQ(checker.ifIntersectSphere(at(GetParam().point), sphere), GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SpherePoint, ::testing::Values(
  PointCase{"Centre", V(0, 0, 0), true},
  PointCase{"OnSurfaceX", V(0.5, 0, 0), true},
  PointCase{"OnSurfaceNegZ", V(0, 0, -0.5), true},
  PointCase{"JustOutside", V(0.5000001, 0, 0), false},
  PointCase{"FarAway", V(3, 3, 3), false}), caseName);

// Cylinder from (0,0,0) to (1,0,0), radius 0.5: flat ends, both end slabs included.
class CylinderPoint : public ::testing::TestWithParam<PointCase> {};

// A point is inside if its projection parameter t along the axis lies in 0 to 1, both included,
// and its distance from the axis is at most the radius.
TEST_P(CylinderPoint, CoverAndIntersectAgree)
{
  const Intersecter checker;
  const Cylinder cylinder = cylinderBetween(V(0, 0, 0), V(1, 0, 0), 0.5);
  EXPECT_EQ(checker.ifCoveredByCylinder(at(GetParam().point), cylinder), GetParam().inside);
  EXPECT_EQ(checker.ifIntersectCylinder(at(GetParam().point), cylinder), GetParam().inside);
}

// The last row separates a flat-ended cylinder from a rounded one. (1.25, 0, 0) is only 0.25 from
// the end point, so a round cap of radius 0.5 would hold it, but t = 1.25 is beyond the end.
INSTANTIATE_TEST_SUITE_P(Boundaries, CylinderPoint, ::testing::Values(
  PointCase{"OnAxisMiddle", V(0.5, 0, 0), true},
  PointCase{"StartFaceRim", V(0, 0.5, 0), true},
  PointCase{"EndFaceRim", V(1, 0, 0.5), true},
  PointCase{"EndFaceCentre", V(1, 0, 0), true},
  PointCase{"BeyondEnd", V(1.0000001, 0, 0), false},
  PointCase{"BeforeStart", V(-0.0000001, 0, 0), false},
  PointCase{"JustOutsideMantle", V(0.5, 0.5000001, 0), false},
  PointCase{"NoRoundCapAtEnd", V(1.25, 0, 0), false}), caseName);

// Sloped swept column from (0,0,0) to (1,0,0.5), radius 0.25, height 0.5 (half height 0.25).
class SweptColumnPoint : public ::testing::TestWithParam<PointCase> {};

// The parameter t comes from the horizontal projection alone and is clamped to 0 to 1. The
// column's centre is then taken at that t, and the point must be within 0.25 of it horizontally
// and within half the height vertically.
TEST_P(SweptColumnPoint, Covered)
{
  const Intersecter checker;
  const auto segment = column(V(0, 0, 0), V(1, 0, 0.5), 0.25, 0.5);
  EXPECT_EQ(checker.ifCoveredBySweptVerticalColumnSegment(at(GetParam().point), segment),
    GetParam().inside);
}

// RimAndTopAtMiddle rules out a projection in three dimensions. For (0.5, 0.25, 0.5) that would
// give t = 0.75 / 1.25 = 0.6 and a horizontal distance of about 0.27, which is outside; the
// horizontal t = 0.5 gives exactly 0.25. In the last row t = 1 puts the centre at z = 0.5 and the
// bottom at 0.25, so z = 0.125 is too low.
INSTANTIATE_TEST_SUITE_P(Sloped, SweptColumnPoint, ::testing::Values(
  PointCase{"OnSegmentMiddle", V(0.5, 0, 0.25), true},
  PointCase{"RimAndTopAtMiddle", V(0.5, 0.25, 0.5), true},
  PointCase{"BottomAtMiddle", V(0.5, 0, 0), true},
  PointCase{"AboveTopAtMiddle", V(0.5, 0, 0.5000001), false},
  PointCase{"OutsideRimAtMiddle", V(0.5, 0.2500001, 0.25), false},
  PointCase{"BeyondEndClampedToEnd", V(1.25, 0, 0.5), true},
  PointCase{"BeyondEndTooHigh", V(1.25, 0, 0.75 + 1e-7), false},
  PointCase{"BeforeStartClamped", V(-0.25, 0, -0.25), true},
  // Height follows the segment at the point's own parameter, not the nearest height.
  PointCase{"AboveEndOffHeight", V(1, 0, 0.125), false}), caseName);

TEST(SweptColumn, DescendingSegmentUsesHeightAtParameter)
{
  const Intersecter checker;
  // Sweep from z 0.5 down to 0: the whole sweep spans z -0.25 .. 0.75, but above `end` only
  // z -0.25 .. 0.25 belongs to it.
  const auto segment = column(V(0, 0, 0.5), V(1, 0, 0), 0.25, 0.5);
  // Here t = 1 and the centre height is 0, so the column ends at z = 0.25. A test against the
  // height range of the whole sweep would wrongly accept 0.375.
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(at(V(1, 0, 0.375)), segment));
  EXPECT_TRUE(checker.ifCoveredBySweptVerticalColumnSegment(at(V(1, 0, 0.25)), segment));
  EXPECT_TRUE(checker.ifCoveredBySweptVerticalColumnSegment(at(V(0, 0, 0.75)), segment));
}

// A vertical segment has no horizontal length from which to derive t, so it is handled as one
// column from the lower end minus 0.25 to the upper end plus 0.25, here -0.25 to 1.25. The start
// lies above the end, so the two heights must be ordered first.
TEST(SweptColumn, StackedVerticallyIsOneTallColumn)
{
  const Intersecter checker;
  const auto segment = column(V(0, 0, 1), V(0, 0, 0), 0.25, 0.5);
  const struct { V p; bool inside; } cases[] = {
    {V(0, 0.25, 1.25), true},
    {V(0, 0, -0.25), true},
    {V(0.25, 0, 0.5), true},
    {V(0, 0, 1.25 + 1e-7), false},
    {V(0, 0, -0.25 - 1e-7), false},
    {V(0.2500001, 0, 0.5), false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p.transpose());
    EXPECT_EQ(checker.ifCoveredBySweptVerticalColumnSegment(at(c.p), segment), c.inside);
  }
  // A segment without any length is the column on its one point.
  const auto single = column(V(2, 2, 0), V(2, 2, 0), 0.25, 0.5);
  // This point lies on the rim and on the top face at once, so both limits are inclusive together.
  EXPECT_TRUE(checker.ifCoveredBySweptVerticalColumnSegment(at(V(2, 2.25, 0.25)), single));
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(at(V(2, 2, 0.2500001)), single));
}

// The origin lies on the segment, so its distance is 0 and a plain "at most" comparison would
// accept a zero radius or height. Comparing squares would also let a radius of -0.25 through as
// 0.0625. Sizes that are not positive therefore need a rejection of their own.
TEST(SweptColumn, NoRadiusOrNoHeightCoversNothing)
{
  const Intersecter checker;
  const Triangle origin = at(V(0, 0, 0));
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(
      origin, column(V(0, 0, 0), V(1, 0, 0), 0.0, 0.5)));
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(
      origin, column(V(0, 0, 0), V(1, 0, 0), 0.25, 0.0)));
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(
      origin, column(V(0, 0, 0), V(1, 0, 0), -0.25, 0.5)));
  EXPECT_FALSE(checker.ifCoveredBySweptVerticalColumnSegment(
      origin, column(V(0, 0, 0), V(1, 0, 0), 0.25, -0.5)));
}

// The two predicates detect a missing axis differently: coverage looks at the recorded height,
// intersection at the distance between the end points. That is why the height is changed on its
// own here.
TEST(Cylinder, DegenerateAxisCoversNothing)
{
  const Intersecter checker;
  const Triangle origin = at(V(0, 0, 0));

  // Recorded height below 1e-10, even though the end points are apart.
  Cylinder short_record = cylinderBetween(V(0, 0, 0), V(1, 0, 0), 0.5);
  short_record.height = 0.9e-10;
  EXPECT_FALSE(checker.ifCoveredByCylinder(origin, short_record));
  // The limit is strict, so exactly 1e-10 is accepted. The end points stay 1 apart throughout,
  // which shows that the recorded height decides.
  short_record.height = 1e-10;
  EXPECT_TRUE(checker.ifCoveredByCylinder(origin, short_record));

  // Height recorded, but start == end: no point gets a parameter, no NaN leaks into a result.
  Cylinder no_axis = cylinderBetween(V(0, 0, 0), V(0, 0, 0), 0.5);
  // The recorded height passes the first check, so the zero-length axis has to be caught again
  // before t is computed as 0 / 0.
  no_axis.height = 1.0;
  EXPECT_FALSE(checker.ifCoveredByCylinder(origin, no_axis));
  EXPECT_FALSE(checker.ifIntersectCylinder(origin, no_axis));
  EXPECT_FALSE(checker._distanceToCylinder(origin, no_axis).has_value());

  // Axis shorter than 1e-10 (squared below 1e-20) never intersects.
  const Cylinder tiny = cylinderBetween(V(0, 0, 0), V(0.9e-10, 0, 0), 0.5);
  // The squared length is 0.81e-20, just under the limit, even though the origin lies on the axis
  // and well within the radius.
  EXPECT_FALSE(checker.ifIntersectCylinder(origin, tiny));
}

// Every ordered comparison with NaN is false. Coverage must therefore require "distance at most
// radius" to hold; rejecting on "distance greater than radius" would let NaN through as covered.
// The first expectation shows that the same triangle is covered when all values are finite.
TEST(Triangles, NanCentreRadiusOrCornerIsNeverCovered)
{
  const Intersecter checker;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Triangle origin = at(V(0, 0, 0));
  EXPECT_TRUE(checker.ifCoveredBySphere(origin, sphereAt(V::Zero(), 0.5)));
  EXPECT_FALSE(checker.ifCoveredBySphere(origin, sphereAt(V(nan, 0, 0), 0.5)));
  EXPECT_FALSE(checker.ifCoveredBySphere(origin, sphereAt(V::Zero(), nan)));
  EXPECT_FALSE(checker.ifCoveredBySphere(Triangle{V(0, 0, 0), V(0, nan, 0), V(0, 0, 0.1)},
    sphereAt(V::Zero(), 0.5)));
}

// Each triangle here is built so that corners and midpoints disagree, or all sit at the limit. On
// the sphere, corners at distance 0.5 have midpoints at about 0.35, while the straddling triangle
// has all its corners outside and its AB midpoint exactly at the centre.
TEST(Triangles, AllSixSamplingPointsDecideCoverage)
{
  const Intersecter checker;
  const Sphere sphere = sphereAt(V::Zero(), 0.5);
  // Corners on the sphere, midpoints inside: covered.
  const Triangle on_surface{V(0.5, 0, 0), V(0, 0.5, 0), V(0, 0, -0.5)};
  EXPECT_TRUE(checker.ifCoveredBySphere(on_surface, sphere));
  // One corner outside: intersects, not covered.
  const Triangle poking_out{V(0.6, 0, 0), V(0, 0.1, 0), V(0, 0, 0.1)};
  EXPECT_FALSE(checker.ifCoveredBySphere(poking_out, sphere));
  EXPECT_TRUE(checker.ifIntersectSphere(poking_out, sphere));
  // Only an edge midpoint inside: still an intersection (midpoints are sampled).
  const Triangle straddling{V(-1, 0, 0), V(1, 0, 0), V(0, 5, 0)};
  EXPECT_FALSE(checker.ifCoveredBySphere(straddling, sphere));
  EXPECT_TRUE(checker.ifIntersectSphere(straddling, sphere));

  const Cylinder cylinder = cylinderBetween(V(0, 0, 0), V(1, 0, 0), 0.5);
  // The first two corners are 3 away from the axis, but their midpoint (0.5, 0, 0) lies on it.
  EXPECT_TRUE(checker.ifIntersectCylinder(Triangle{V(0.5, -3, 0), V(0.5, 3, 0), V(9, 9, 9)},
    cylinder));
  EXPECT_FALSE(checker.ifCoveredByCylinder(Triangle{V(0.5, -3, 0), V(0.5, 3, 0), V(9, 9, 9)},
    cylinder));
  EXPECT_TRUE(checker.ifCoveredByCylinder(
      Triangle{V(0, 0.5, 0), V(1, -0.5, 0), V(1, 0, 0.5)}, cylinder));
}

// Being covered is the stronger claim, so it must imply an intersection for any input. The fixed
// seed keeps runs of one build repeatable, but the distribution's output may differ between
// standard libraries, so nothing here relies on particular values.
TEST(Triangles, CoveredImpliesIntersectedOnRandomInput)
{
  const Intersecter checker;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> coord(-1.0, 1.0);
  auto point = [&] {return V(coord(rng), coord(rng), coord(rng));};
  int covered = 0;
  for (int i = 0; i < 20000; ++i) {
    // Scaling by 0.3 keeps the triangles small and close to the sphere; without it few of them
    // would fit inside radius 0.6.
    const V c = point() * 0.3;
    const Triangle tri{c + point() * 0.3, c + point() * 0.3, c + point() * 0.3};
    const Sphere sphere = sphereAt(point() * 0.3, 0.6);
    const Cylinder cylinder = cylinderBetween(point(), point(), 0.5);
    if (checker.ifCoveredBySphere(tri, sphere)) {
      ++covered;
      EXPECT_TRUE(checker.ifIntersectSphere(tri, sphere));
    }
    if (checker.ifCoveredByCylinder(tri, cylinder)) {
      EXPECT_TRUE(checker.ifIntersectCylinder(tri, cylinder));
      // Coverage means that every sample projects onto the axis, so none is dropped and six
      // distances come back.
      const auto distances = checker._distanceToCylinder(tri, cylinder);
      ASSERT_TRUE(distances.has_value());
      EXPECT_EQ(distances->size(), 6u);
      for (double d : *distances) {
        // The small slack allows for rounding where the distance and the predicate are computed by
        // different formulas.
        EXPECT_LE(d, 0.5 + 1e-12);
      }
    }
  }
  EXPECT_GT(covered, 100);  // the sample really exercises the covered branch
}

// The box check looks at the three corners alone, unlike the sphere and cylinder checks, which
// sample midpoints too. A false result therefore does not prove that triangle and box are apart:
// an edge may pass right through.
TEST(BoxTest, CornersOnlyWithInclusiveFaces)
{
  const Intersecter checker;
  const Box3d box{V(0, 0, 0), V(1, 1, 1)};
  // A vertex exactly on a face of the box counts.
  EXPECT_TRUE(checker.ifIntersectBbox(Triangle{V(5, 5, 5), V(1, 0.5, 0.5), V(6, 6, 6)}, box));
  EXPECT_TRUE(checker.ifIntersectBbox(Triangle{V(0, 0, 0), V(5, 5, 5), V(6, 6, 6)}, box));
  // Only the midpoint of AB lies inside: no hit.
  EXPECT_FALSE(checker.ifIntersectBbox(Triangle{V(-1, 0.5, 0.5), V(2, 0.5, 0.5), V(0.5, 5, 0.5)},
    box));
  EXPECT_FALSE(checker.ifIntersectBbox(Triangle{V(1.0000001, 0.5, 0.5), V(5, 5, 5), V(6, 6, 6)},
    box));
  // Inside on two axes but not the third.
  EXPECT_FALSE(checker.ifIntersectBbox(at(V(0.5, 0.5, -1e-9)), box));
  // An inverted box holds nothing.
  EXPECT_FALSE(checker.ifIntersectBbox(at(V(0.5, 0.5, 0.5)), Box3d{V(1, 1, 1), V(0, 0, 0)}));
}

// Both map overloads return false whatever the map holds. The triangle lies well inside all three
// shapes added below, so the result does not come from the geometry.
TEST(NamedShapeMaps, AlwaysFalse)
{
  const Intersecter checker;
  const Triangle tri = at(V::Zero());
  NamedShapeMap shapes;
  EXPECT_FALSE(checker.ifCovered(tri, shapes));
  EXPECT_FALSE(checker.ifIntersected(tri, shapes));
  shapes["sphere"] = sphereAt(V::Zero(), 10.0);
  shapes["cylinder"] = cylinderBetween(V(-1, 0, 0), V(1, 0, 0), 10.0);
  BoundingBox box;
  box.bounds = Box3d{V(-1, -1, -1), V(1, 1, 1)};
  shapes["box"] = box;
  EXPECT_FALSE(checker.ifCovered(tri, shapes));
  EXPECT_FALSE(checker.ifIntersected(tri, shapes));
}

// Pins the sampling order A, B, C, then the midpoints of AB, BC and CA. Callers that match a
// distance to its point by index depend on it.
TEST(Distances, SamplingOrderAndCylinderSubset)
{
  const Intersecter checker;
  const Triangle tri{V(0, 0, 0), V(2, 0, 0), V(0, 2, 0)};
  const auto points = checker._generateSamplingPoints(tri);
  ASSERT_EQ(points.size(), 6u);
  const V expected[] = {V(0, 0, 0), V(2, 0, 0), V(0, 2, 0), V(1, 0, 0), V(1, 1, 0), V(0, 1, 0)};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(points[i], expected[i]) << i;
  }

  const auto to_sphere = checker._distanceToSphere(tri, sphereAt(V(0, 0, 0), 1.0));
  ASSERT_TRUE(to_sphere.has_value());
  const double sphere_expected[] = {0, 2, 2, 1, std::sqrt(2.0), 1};
  ASSERT_EQ(to_sphere->size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ((*to_sphere)[i], sphere_expected[i]) << i;
  }

  // Axis along x from 0 to 1: every sampling point but B (t 2) projects onto it.
  const auto to_axis = checker._distanceToCylinder(tri, cylinderBetween(V(0, 0, 0), V(1, 0, 0), 0.1));
  ASSERT_TRUE(to_axis.has_value());
  // Distances run to the axis, not to the mantle, so the radius of 0.1 plays no part. Dropping B
  // shifts the later entries: index 1 belongs to C at distance 2, and index 2 to the AB midpoint,
  // which lies on the axis end at t = 1.
  const std::vector<double> axis_expected{0.0, 2.0, 0.0, 1.0, 1.0};
  ASSERT_EQ(to_axis->size(), axis_expected.size());
  for (std::size_t i = 0; i < axis_expected.size(); ++i) {
    EXPECT_DOUBLE_EQ((*to_axis)[i], axis_expected[i]) << i;
  }

  // Wholly beyond the end: empty.
  const Triangle beyond{V(3, 0, 0), V(4, 1, 0), V(5, 0, 1)};
  // When no sample projects onto the axis the optional has no value, as opposed to holding an
  // empty vector. All six samples here have x of at least 3 on an axis that ends at 1.
  EXPECT_FALSE(checker._distanceToCylinder(beyond, cylinderBetween(V(0, 0, 0), V(1, 0, 0), 0.1))
    .has_value());
}

}  // namespace
}  // namespace tarvic_ns

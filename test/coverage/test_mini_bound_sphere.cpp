#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tarvic/coverage/mini_bound_sphere.hpp"

namespace tarvic_ns
{
namespace
{

using V = Eigen::Vector3d;

void expectSphere(const BoundSphere & s, const V & center, double radius, double tol = 1e-12)
{
  EXPECT_NEAR(s.radius, radius, tol);
  EXPECT_NEAR((s.center - center).norm(), 0.0, tol) << s.center.transpose();
}

double farthest(const std::vector<V> & points, const V & center)
{
  double d = 0.0;
  for (const V & p : points) {
    d = std::max(d, (p - center).norm());
  }
  return d;
}

TEST(MiniBoundSphere, TrivialInputs)
{
  const MiniBoundSphere mbs;
  EXPECT_EQ(mbs.epsilon, 1e-10);
  expectSphere(mbs.getMinBoundingSphere({}), V::Zero(), 0.0, 0.0);
  expectSphere(mbs.getMinBoundingSphere({V(1, 2, 3)}), V(1, 2, 3), 0.0, 0.0);
  // Copies collapse into one point.
  expectSphere(mbs.getMinBoundingSphere({V(1, 2, 3), V(1, 2, 3), V(1, 2, 3)}), V(1, 2, 3), 0.0,
    0.0);
  expectSphere(mbs.getMinBoundingSphere({V(0, 0, 0), V(0, 0, 0)}), V::Zero(), 0.0, 0.0);
  expectSphere(mbs.getMinBoundingSphere({V(0, 0, 0), V(2, 0, 0)}), V(1, 0, 0), 1.0);
  // The origin is never merged with another point, however close.
  const BoundSphere tiny = mbs.getMinBoundingSphere({V(0, 0, 0), V(1e-100, 0, 0)});
  EXPECT_GT(tiny.radius, 0.0);
  // Near-duplicates relative to their size merge.
  const BoundSphere merged = mbs.getMinBoundingSphere({V(1e6, 0, 0), V(1e6 + 1e-6, 0, 0)});
  EXPECT_EQ(merged.radius, 0.0);
}

TEST(MiniBoundSphere, KnownMinimumSpheres)
{
  const MiniBoundSphere mbs;
  // Obtuse triangle: the minimum sphere is over its longest edge, not the circumsphere.
  expectSphere(mbs.getMinBoundingSphere({V(0, 0, 0), V(4, 0, 0), V(2, 1, 0)}), V(2, 0, 0), 2.0);
  // Unit cube corners.
  std::vector<V> cube;
  for (int i = 0; i < 8; ++i) {
    cube.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
  }
  expectSphere(mbs.getMinBoundingSphere(cube), V(0.5, 0.5, 0.5), std::sqrt(3.0) / 2.0);
  // Regular tetrahedron plus interior points.
  const std::vector<V> tetra{V(1, 1, 1), V(1, -1, -1), V(-1, 1, -1), V(-1, -1, 1),
    V(0.1, 0.2, 0.3), V(-0.5, 0, 0)};
  expectSphere(mbs.getMinBoundingSphere(tetra), V::Zero(), std::sqrt(3.0));
}

TEST(MiniBoundSphere, BoundaryPointsTable)
{
  const MiniBoundSphere mbs;
  expectSphere(mbs._sphereFromBoundaryPoints({}), V::Zero(), 0.0, 0.0);
  expectSphere(mbs._sphereFromBoundaryPoints({V(4, 5, 6)}), V(4, 5, 6), 0.0, 0.0);
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(0, 0, 4)}), V(0, 0, 2), 2.0);

  // Collinear: the two farthest; ties go to (p0, p1), then (p0, p2).
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(1, 0, 0), V(3, 0, 0)}),
    V(1.5, 0, 0), 1.5);
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(1, 0, 0), V(1, 0, 0)}),
    V(0.5, 0, 0), 0.5);
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(0, 0, 0), V(1, 0, 0)}),
    V(0.5, 0, 0), 0.5);
  expectSphere(mbs._sphereFromBoundaryPoints({V(1, 0, 0), V(0, 0, 0), V(-1, 0, 0)}),
    V(0, 0, 0), 1.0);

  // Right triangle: circumcentre on the hypotenuse.
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(2, 0, 0), V(0, 2, 0)}),
    V(1, 1, 0), std::sqrt(2.0));
  // Equilateral triangle: every corner at the same distance from the centroid.
  const std::vector<V> tri{V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)};
  const BoundSphere eq = mbs._sphereFromBoundaryPoints(tri);
  expectSphere(eq, V(1, 1, 1) / 3.0, std::sqrt(2.0 / 3.0));
  for (const V & p : tri) {
    EXPECT_NEAR((p - eq.center).norm(), eq.radius, 1e-12);
  }

  // Four points in general position: the sphere through all four.
  expectSphere(mbs._sphereFromBoundaryPoints({V(1, 1, 1), V(1, -1, -1), V(-1, 1, -1),
      V(-1, -1, 1)}), V::Zero(), std::sqrt(3.0));
  const V c(0.3, -1.2, 2.0);
  expectSphere(mbs._sphereFromBoundaryPoints({c + V(0.5, 0, 0), c + V(0, 0.5, 0),
      c + V(0, 0, -0.5), c + V(-0.3, -0.4, 0)}), c, 0.5, 1e-9);

  // Four coplanar points: singular system, smallest qualifying triple sphere.
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(1, 0, 0), V(0, 1, 0), V(1, 1, 0)}),
    V(0.5, 0.5, 0), std::sqrt(0.5));
  // Only the two triples with both ends of the long diagonal qualify; the first of the
  // equal-radius pair is kept.
  expectSphere(mbs._sphereFromBoundaryPoints({V(0, 0, 0), V(4, 0, 0), V(2, 1, 0), V(2, -1, 0)}),
    V(2, -1.5, 0), 2.5);

  // Five or more points: the zero sphere.
  expectSphere(mbs._sphereFromBoundaryPoints({V(1, 0, 0), V(0, 1, 0), V(0, 0, 1), V(1, 1, 1),
      V(2, 2, 2)}), V::Zero(), 0.0, 0.0);
}

TEST(MiniBoundSphere, AabbSphere)
{
  const MiniBoundSphere mbs;
  expectSphere(mbs._getAabbSphere({}), V::Zero(), 0.0, 0.0);
  expectSphere(mbs._getAabbSphere({V(0, 0, 0), V(2, 0, 0), V(0, 2, 2)}), V(1, 1, 1),
    std::sqrt(12.0) / 2.0);
  EXPECT_DOUBLE_EQ(mbs._distance(V(1, 2, 3), V(4, 6, 3)), 5.0);
}

TEST(MiniBoundSphere, OptimizeKeepsTheStartWhenNothingShrinks)
{
  const MiniBoundSphere mbs;
  // Start already minimal: the candidate does not shrink, the start centre stays and the
  // radius becomes the farthest distance.
  const BoundSphere s = mbs._optimizeSphere({V(0, 0, 0), V(2, 0, 0)}, V(1, 0, 0), 1.0);
  expectSphere(s, V(1, 0, 0), 1.0);
  // A too-large start radius is replaced by the farthest distance from the accepted centre.
  const BoundSphere t = mbs._optimizeSphere({V(0, 0, 0), V(2, 0, 0)}, V(1, 0, 0), 5.0);
  expectSphere(t, V(1, 0, 0), 1.0);
  // No points: the zero candidate encloses everything and shrinks, so its centre is taken.
  expectSphere(mbs._optimizeSphere({}, V(1, 1, 1), 3.0), V::Zero(), 0.0, 0.0);
}

TEST(MiniBoundSphere, RandomSetsAreEnclosedAndTight)
{
  const MiniBoundSphere mbs;
  std::mt19937 rng(1234);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> count(2, 300);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<V> points(static_cast<std::size_t>(count(rng)));
    const V offset(gauss(rng) * 10, gauss(rng) * 10, gauss(rng) * 10);
    for (V & p : points) {
      p = offset + V(gauss(rng), gauss(rng) * 0.5, gauss(rng) * 2.0);
    }
    if (trial % 10 == 0) {
      points.push_back(points.front());  // exact duplicates must not disturb anything
    }
    const BoundSphere s = mbs.getMinBoundingSphere(points);
    ASSERT_TRUE(std::isfinite(s.radius));
    // The radius is exactly the farthest distance, so every point lies inside.
    EXPECT_DOUBLE_EQ(s.radius, farthest(points, s.center));
    // No sphere is smaller than half the diameter of the set; none here is larger than the
    // sphere around the bounding box.
    double diameter = 0.0;
    for (const V & p : points) {
      for (const V & q : points) {
        diameter = std::max(diameter, (p - q).norm());
      }
    }
    EXPECT_GE(s.radius, diameter / 2.0 - 1e-9);
    EXPECT_LE(s.radius, mbs._getAabbSphere(points).radius + 1e-9);
  }
}

}  // namespace
}  // namespace tarvic_ns

/*
 * Finds a small sphere around a point set by repeated shrinking. getMinBoundingSphere sorts the
 * points, merges near duplicates and starts from the sphere around their bounding box.
 * _optimizeSphere then fits a sphere to at most four points at or beyond the current surface and
 * accepts it while it encloses everything and is clearly smaller. The final radius is measured
 * from the chosen centre to the farthest merged point. Larger candidate sets are sampled at
 * random, so results can differ between runs.
 */
#include "tarvic/coverage/mini_bound_sphere.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <Eigen/Dense>

namespace tarvic_ns
{
namespace
{

// Caps the accepted shrink steps in _optimizeSphere.
constexpr int kMaxRefinements = 50;
// Relative precision of the near-duplicate merge; fixed, independent of the enclosure epsilon.
constexpr double kDuplicateRelPrecisionSq = 1e-20;
// Beyond this condition number the four-point system is treated as singular.
constexpr double kMaxConditionNumber = 1e10;

bool lexicographicLess(const Eigen::Vector3d & a, const Eigen::Vector3d & b)
{
  if (a.x() != b.x()) {return a.x() < b.x();}
  if (a.y() != b.y()) {return a.y() < b.y();}
  return a.z() < b.z();
}

// The tolerance scales with the distance from the origin: points at norm 1 merge when about 1e-10
// apart, while the origin itself merges only with an exact copy.
bool nearlySame(const Eigen::Vector3d & p, const Eigen::Vector3d & q)
{
  return (p - q).squaredNorm() <=
         kDuplicateRelPrecisionSq * std::min(p.squaredNorm(), q.squaredNorm());
}

BoundSphere twoPointSphere(const MiniBoundSphere & self, const Eigen::Vector3d & p0,
  const Eigen::Vector3d & p1)
{
  BoundSphere s;
  s.center = (p0 + p1) * 0.5;
  s.radius = self._distance(p0, s.center);
  return s;
}

// Circumsphere of a triangle, centred in its plane at p0 + s * a + t * b. For (0,0,0), (2,0,0),
// (0,2,0): aa = bb = 4, ab = 0, den = 32, so s = t = 0.5 and the centre is (1,1,0) with radius
// sqrt(2).
BoundSphere threePointSphere(const MiniBoundSphere & self, const Eigen::Vector3d & p0,
  const Eigen::Vector3d & p1, const Eigen::Vector3d & p2)
{
  const Eigen::Vector3d a = p1 - p0;
  const Eigen::Vector3d b = p2 - p0;
  const Eigen::Vector3d n = a.cross(b);

  const double hi = std::max({p0.maxCoeff(), p1.maxCoeff(), p2.maxCoeff()});
  const double lo = std::min({p0.minCoeff(), p1.minCoeff(), p2.minCoeff()});
  const double scale = hi == lo ? 1.0 : hi - lo;
  const double tol = scale * self.epsilon;

  // Nearly collinear points have no usable circumcentre, so the farthest pair becomes the
  // diameter: x = 0, 1, 3 on one line gives centre 1.5 and radius 1.5.
  if (n.norm() < tol) {
    const double d01 = self._distance(p0, p1);
    const double d02 = self._distance(p0, p2);
    const double d12 = self._distance(p1, p2);
    const double m = std::max({d01, d02, d12});
    if (d01 == m) {
      return twoPointSphere(self, p0, p1);
    }
    if (d02 == m) {
      return twoPointSphere(self, p0, p2);
    }
    return twoPointSphere(self, p1, p2);
  }

  const double aa = a.dot(a);
  const double ab = a.dot(b);
  const double bb = b.dot(b);
  // den equals 2 * |n|^2, so it can drop under tol although |n| did not: |n| = 1e-6 gives 2e-12.
  const double den = 2.0 * (aa * bb - ab * ab);
  if (std::abs(den) < tol) {
    return twoPointSphere(self, p0, p1);
  }
  const double s = bb * (aa - ab) / den;
  const double t = aa * (bb - ab) / den;

  BoundSphere out;
  out.center = p0 + s * a + t * b;
  out.radius = self._distance(out.center, p0);
  for (const Eigen::Vector3d * p : {&p0, &p1, &p2}) {
    const double d = self._distance(out.center, *p);
    if (d > out.radius + tol) {
      out.radius = d;
    }
  }
  return out;
}

// Tries the sphere of each triple and keeps the smallest that holds all four points.
BoundSphere fourPointFallback(const MiniBoundSphere & self,
  const std::vector<Eigen::Vector3d> & pts)
{
  static constexpr int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  bool found = false;
  BoundSphere best;
  for (const auto & triple : kTriples) {
    const BoundSphere candidate =
      threePointSphere(self, pts[triple[0]], pts[triple[1]], pts[triple[2]]);
    bool encloses = true;
    for (const Eigen::Vector3d & p : pts) {
      encloses = encloses && self._distance(candidate.center, p) <= candidate.radius + self.epsilon;
    }
    if (encloses && (!found || candidate.radius < best.radius)) {
      best = candidate;
      found = true;
    }
  }
  if (!found) {
    // A radius this large is never an improvement, so _optimizeSphere stops and keeps its current
    // centre.
    best.radius = std::numeric_limits<double>::max();
    best.center = Eigen::Vector3d::Zero();
  }
  return best;
}

BoundSphere fourPointSphere(const MiniBoundSphere & self, const std::vector<Eigen::Vector3d> & pts)
{
  try {
    Eigen::Matrix4d a;
    Eigen::Vector4d b;
    for (int i = 0; i < 4; ++i) {
      // Each point on the sphere satisfies |p|^2 = 2 c.p + (r^2 - |c|^2). That is linear in u =
      // (2c, r^2 - |c|^2), so the centre is half of u's head and r^2 is |c|^2 + u[3].
      a.row(i) << pts[i].x(), pts[i].y(), pts[i].z(), 1.0;
      b[i] = pts[i].squaredNorm();
    }
    const Eigen::JacobiSVD<Eigen::Matrix4d> svd(a);
    const Eigen::Vector4d sv = svd.singularValues();
    const double largest = sv.maxCoeff();
    const double smallest = sv.minCoeff();
    // Coplanar points make the matrix singular. The zero test comes first to avoid a division by
    // zero, and the throw leads to the fallback in the catch below.
    if (smallest == 0.0 || largest / smallest > kMaxConditionNumber) {
      throw std::runtime_error("Ill-conditioned matrix");
    }
    const Eigen::Vector4d u = a.colPivHouseholderQr().solve(b);
    BoundSphere out;
    out.center = u.head<3>() / 2.0;
    // Rounding can push r^2 a hair below zero for nearly coincident points; no NaN radius.
    out.radius = std::sqrt(std::max(0.0, out.center.squaredNorm() + u[3]));

    double farthest = 0.0;
    for (const Eigen::Vector3d & p : pts) {
      farthest = std::max(farthest, self._distance(out.center, p));
    }
    if (farthest > out.radius + self.epsilon) {
      out.radius = farthest;
    }
    return out;
  } catch (const std::runtime_error &) {
    return fourPointFallback(self, pts);
  }
}

}  // namespace

MiniBoundSphere::MiniBoundSphere()
: epsilon(1e-10)
{
}

double MiniBoundSphere::_distance(const Eigen::Vector3d & a, const Eigen::Vector3d & b) const
{
  return (a - b).norm();
}

BoundSphere MiniBoundSphere::getMinBoundingSphere(const std::vector<Eigen::Vector3d> & points) const
{
  if (points.empty()) {
    return BoundSphere{};
  }
  if (points.size() == 1) {
    return BoundSphere{0.0, points.front()};
  }
  std::vector<Eigen::Vector3d> sorted = points;
  std::sort(sorted.begin(), sorted.end(), lexicographicLess);
  // unique compares neighbours only, so it relies on the sort above.
  sorted.erase(std::unique(sorted.begin(), sorted.end(), nearlySame), sorted.end());

  const BoundSphere start = _getAabbSphere(sorted);
  return _optimizeSphere(sorted, start.center, start.radius);
}

// The box diagonal is the diameter, so this sphere encloses every point and is a valid start for
// shrinking.
BoundSphere MiniBoundSphere::_getAabbSphere(const std::vector<Eigen::Vector3d> & points) const
{
  if (points.empty()) {
    return BoundSphere{};
  }
  Eigen::Vector3d lo = points.front();
  Eigen::Vector3d hi = points.front();
  for (const Eigen::Vector3d & p : points) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  BoundSphere out;
  out.center = (lo + hi) * 0.5;
  out.radius = _distance(lo, hi) * 0.5;
  return out;
}

BoundSphere MiniBoundSphere::_sphereFromBoundaryPoints(
  const std::vector<Eigen::Vector3d> & points) const
{
  switch (points.size()) {
    case 0:
      return BoundSphere{};
    case 1:
      return BoundSphere{0.0, points[0]};
    case 2:
      return twoPointSphere(*this, points[0], points[1]);
    case 3:
      return threePointSphere(*this, points[0], points[1], points[2]);
    case 4:
      return fourPointSphere(*this, points);
    // Not reached from _optimizeSphere, which passes at most four points.
    default:
      return BoundSphere{};
  }
}

BoundSphere MiniBoundSphere::_optimizeSphere(
  const std::vector<Eigen::Vector3d> & points, const Eigen::Vector3d & c0, double r0) const
{
  Eigen::Vector3d center = c0;
  double radius = r0;
  int budget = kMaxRefinements;

  while (true) {
    std::vector<Eigen::Vector3d> outside;
    for (const Eigen::Vector3d & p : points) {
      // Despite the name, this also picks points lying on the surface, within epsilon.
      if (_distance(p, center) > radius - epsilon) {
        outside.push_back(p);
      }
    }

    BoundSphere candidate;
    if (outside.size() <= 4) {
      candidate = _sphereFromBoundaryPoints(outside);
    } else {
      std::random_device device("default");
      std::mt19937 generator(device());
      std::shuffle(outside.begin(), outside.end(), generator);
      outside.resize(4);
      candidate = _sphereFromBoundaryPoints(outside);
    }

    bool encloses = true;
    for (const Eigen::Vector3d & p : points) {
      if (_distance(p, candidate.center) > candidate.radius + epsilon) {
        encloses = false;
        break;
      }
    }
    // Continue only if the candidate holds all points and shrinks the radius by more than epsilon:
    // from 2.0, a candidate of 1.5 is accepted and one of 2.0 ends the loop.
    if (!encloses || radius - epsilon <= candidate.radius) {
      break;
    }
    center = candidate.center;
    if (--budget <= 0) {
      break;
    }
    radius = candidate.radius;
  }

  // When the budget runs out, center has moved but radius has not, so the radius is measured
  // afresh for whichever centre was kept.
  double farthest = 0.0;
  for (const Eigen::Vector3d & p : points) {
    farthest = std::max(farthest, _distance(p, center));
  }
  return BoundSphere{farthest, center};
}

}  // namespace tarvic_ns

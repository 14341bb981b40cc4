// Which faces the cleaning sweeps cover, and which faces dirt touches.
#include "tarvic/mesh/tarvic.hpp"

#include "tarvic_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvic_ns
{

namespace
{

/// The corners of face `f`; false when the face names a vertex that does not exist (a mesh
/// whose members were edited by hand), so that no caller reads past the vertex list.
bool faceTriangle(const Tarvic & mesh, size_t f, Triangle & tri)
{
  const Eigen::Vector3i & face = mesh.faces[f];
  const auto n = static_cast<int64_t>(mesh.vertices.size());
  for (int k = 0; k < 3; ++k) {
    if (face[k] < 0 || face[k] >= n) {
      return false;
    }
    tri[static_cast<size_t>(k)] = mesh.vertices[static_cast<size_t>(face[k])];
  }
  return true;
}

double nonNegativeScale(double s)
{
  return s > 0.0 ? s : 0.0;  // NaN fails the comparison and becomes 0 as well
}

/// Corners and a bounding ball of every face, gathered once per marking call so that the shape
/// tests neither re-read the vertex list nor run the six-point test on faces whose ball lies
/// clearly inside or clearly outside a shape.
struct FaceTable
{
  /// Ball around a face: every point of the face, its edge midpoints included, lies within
  /// `reach` of `centre`. `reach` is NaN when the face is not finite or lies so far out that
  /// the quick answer is not trusted; such faces always get the exact test.
  struct Ball
  {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double reach = std::numeric_limits<double>::quiet_NaN();
    double magnitude = 0.0;  // largest absolute coordinate of the ball, reach included
  };

  std::vector<Triangle> tris;
  std::vector<uint8_t> usable;  // the face names existing vertices
  std::vector<uint8_t> finite;  // ... and all of them are finite
  std::vector<Eigen::Vector3d> lo;
  std::vector<Eigen::Vector3d> hi;
  std::vector<Ball> balls;
};

/// Beyond this absolute coordinate (metres) the quick inside/outside answers are not used.
constexpr double kQuickRange = 1e6;
/// Margin, per metre of coordinate magnitude, that keeps the quick answers away from the
/// rounding of the exact six-point tests: those are accurate to a few 1e-16 relative, so a
/// face within this margin of a shape's surface is always decided by the exact test.
constexpr double kQuickMargin = 1e-9;

void buildFaceTable(const Tarvic & mesh, FaceTable & table)
{
  const size_t n = mesh.faces.size();
  table.tris.resize(n);
  table.usable.assign(n, 0);
  table.finite.assign(n, 0);
  table.lo.resize(n);
  table.hi.resize(n);
  table.balls.assign(n, FaceTable::Ball{});
  for (size_t f = 0; f < n; ++f) {
    Triangle & tri = table.tris[f];
    if (!faceTriangle(mesh, f, tri)) {
      continue;
    }
    table.usable[f] = 1;
    if (!tri[0].allFinite() || !tri[1].allFinite() || !tri[2].allFinite()) {
      continue;
    }
    table.finite[f] = 1;
    table.lo[f] = tri[0].cwiseMin(tri[1]).cwiseMin(tri[2]);
    table.hi[f] = tri[0].cwiseMax(tri[1]).cwiseMax(tri[2]);
    FaceTable::Ball & ball = table.balls[f];
    ball.centre = 0.5 * (table.lo[f] + table.hi[f]);
    const double r2 = std::max({(tri[0] - ball.centre).squaredNorm(),
        (tri[1] - ball.centre).squaredNorm(), (tri[2] - ball.centre).squaredNorm()});
    const double reach = std::sqrt(r2);
    const double magnitude = std::max(ball.centre.cwiseAbs().maxCoeff(), reach);
    if (magnitude <= kQuickRange) {
      ball.reach = reach;
      ball.magnitude = magnitude;
    }
  }
}

/// Quick answer of a shape test for one face.
enum class Fit { inside, outside, unknown };

inline double quickSlack(double shape_magnitude, const FaceTable::Ball & ball)
{
  return kQuickMargin * (1.0 + std::max(shape_magnitude, ball.magnitude));
}

/// Quick side of Intersecter::ifCoveredBySphere.
class SphereFit
{
public:
  explicit SphereFit(const Sphere & sphere)
  : centre_(sphere.center), radius_(sphere.radius)
  {
    magnitude_ = std::max(centre_.cwiseAbs().maxCoeff(), std::abs(radius_));
    usable_ = radius_ > 0.0 && centre_.allFinite() && magnitude_ <= kQuickRange;
  }

  Fit classify(const FaceTable::Ball & ball) const
  {
    if (!usable_ || !(ball.reach >= 0.0)) {
      return Fit::unknown;
    }
    const double slack = quickSlack(magnitude_, ball);
    const double d2 = (ball.centre - centre_).squaredNorm();
    const double out = radius_ + slack + ball.reach;
    if (d2 > out * out) {
      return Fit::outside;
    }
    const double in = radius_ - slack - ball.reach;
    if (in > 0.0 && d2 <= in * in) {
      return Fit::inside;
    }
    return Fit::unknown;
  }

private:
  Eigen::Vector3d centre_;
  double radius_;
  double magnitude_ = 0.0;
  bool usable_ = false;
};

/// Quick side of Intersecter::ifCoveredByCylinder (flat ends, any axis direction).
class CylinderFit
{
public:
  explicit CylinderFit(const Cylinder & cylinder)
  : start_(cylinder.start), radius_(cylinder.radius)
  {
    const Eigen::Vector3d axis = cylinder.end - cylinder.start;
    const double length_sq = axis.squaredNorm();
    magnitude_ = std::max({start_.cwiseAbs().maxCoeff(), cylinder.end.cwiseAbs().maxCoeff(),
        std::abs(radius_)});
    // A recorded height below the exact test's minimum, or a very short axis, is left to the
    // exact test alone.
    usable_ = cylinder.height >= 1e-10 && length_sq >= 1e-12 && radius_ > 0.0 &&
      start_.allFinite() && cylinder.end.allFinite() && magnitude_ <= kQuickRange;
    if (usable_) {
      length_ = std::sqrt(length_sq);
      direction_ = axis / length_;
    }
  }

  Fit classify(const FaceTable::Ball & ball) const
  {
    if (!usable_ || !(ball.reach >= 0.0)) {
      return Fit::unknown;
    }
    const double slack = quickSlack(magnitude_, ball);
    const Eigen::Vector3d v = ball.centre - start_;
    const double along = v.dot(direction_);
    if (along + ball.reach < -slack || along - ball.reach > length_ + slack) {
      return Fit::outside;
    }
    const double q2 = (v - along * direction_).squaredNorm();
    const double out = radius_ + slack + ball.reach;
    if (q2 > out * out) {
      return Fit::outside;
    }
    if (along - ball.reach >= slack && along + ball.reach <= length_ - slack) {
      const double in = radius_ - slack - ball.reach;
      if (in > 0.0 && q2 <= in * in) {
        return Fit::inside;
      }
    }
    return Fit::unknown;
  }

private:
  Eigen::Vector3d start_;
  Eigen::Vector3d direction_ = Eigen::Vector3d::Zero();
  double length_ = 0.0;
  double radius_;
  double magnitude_ = 0.0;
  bool usable_ = false;
};

/// Quick side of Intersecter::ifCoveredBySweptVerticalColumnSegment. The column's centre height
/// at any point of the sweep lies between the two end heights, whatever the point's position
/// along the segment.
class SweptColumnFit
{
public:
  explicit SweptColumnFit(const SweptVerticalColumnSegment & segment)
  : start_(segment.start), radius_(segment.radius), half_height_(0.5 * segment.height)
  {
    const Eigen::Vector3d delta = segment.end - segment.start;
    dx_ = delta.x();
    dy_ = delta.y();
    xy_length_sq_ = dx_ * dx_ + dy_ * dy_;
    z_low_ = std::min(segment.start.z(), segment.end.z());
    z_high_ = std::max(segment.start.z(), segment.end.z());
    magnitude_ = std::max({start_.cwiseAbs().maxCoeff(), segment.end.cwiseAbs().maxCoeff(),
        std::abs(radius_), std::abs(half_height_)});
    // A segment without horizontal length is tested by the exact test alone.
    usable_ = radius_ > 0.0 && segment.height > 0.0 && xy_length_sq_ >= 1e-12 &&
      start_.allFinite() && segment.end.allFinite() && magnitude_ <= kQuickRange;
  }

  Fit classify(const FaceTable::Ball & ball) const
  {
    if (!usable_ || !(ball.reach >= 0.0)) {
      return Fit::unknown;
    }
    const double slack = quickSlack(magnitude_, ball);
    const double cz = ball.centre.z();
    if (cz - ball.reach > z_high_ + half_height_ + slack ||
      cz + ball.reach < z_low_ - half_height_ - slack)
    {
      return Fit::outside;
    }
    const double px = ball.centre.x() - start_.x();
    const double py = ball.centre.y() - start_.y();
    double t = (px * dx_ + py * dy_) / xy_length_sq_;
    t = std::min(1.0, std::max(0.0, t));
    const double ex = px - t * dx_;
    const double ey = py - t * dy_;
    const double w2 = ex * ex + ey * ey;
    const double out = radius_ + slack + ball.reach;
    if (w2 > out * out) {
      return Fit::outside;
    }
    const double z_reach = ball.reach + std::max(std::abs(cz - z_low_), std::abs(cz - z_high_));
    if (z_reach <= half_height_ - slack) {
      const double in = radius_ - slack - ball.reach;
      if (in > 0.0 && w2 <= in * in) {
        return Fit::inside;
      }
    }
    return Fit::unknown;
  }

private:
  Eigen::Vector3d start_;
  double radius_;
  double half_height_;
  double dx_ = 0.0;
  double dy_ = 0.0;
  double xy_length_sq_ = 0.0;
  double z_low_ = 0.0;
  double z_high_ = 0.0;
  double magnitude_ = 0.0;
  bool usable_ = false;
};

/// Candidate faces of many boxes over one mesh. A sweep shape lies inside its box, so a face it
/// covers has all three corners in the box; the faces that the face grid offers for the box
/// (`SpaceGrid::getGridsForBounds`) and that lie wholly in the box are exactly the faces wholly
/// in the box, provided the grid query is not empty. Marking asks for two boxes per trajectory
/// point, and walking the grid's 2.5 cm cells and merging their ordered sets dominated its run
/// time; this index files every face once, by its centroid, in a finer dense grid of flat
/// arrays, and keeps the grid's own emptiness rule so that the result stays the same.
/// True when the finite vertices' bounding box has a finite size on every axis.
bool hasFiniteExtent(const std::vector<Eigen::Vector3d> & vertices)
{
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector3d hi = -lo;
  for (const Eigen::Vector3d & v : vertices) {
    if (v.allFinite()) {
      lo = lo.cwiseMin(v);
      hi = hi.cwiseMax(v);
    }
  }
  return !(lo.array() <= hi.array()).all() || (hi - lo).allFinite();
}

class CandidateCollector
{
public:
  CandidateCollector(const Tarvic & mesh, const FaceTable & table)
  : mesh_(mesh), table_(table), face_count_(static_cast<int>(mesh.faces.size()))
  {
    if (!mesh_.space_grid || face_count_ == 0) {
      return;
    }
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
    Eigen::Vector3d hi = -lo;
    for (size_t f = 0; f < mesh_.faces.size(); ++f) {
      if (table_.finite[f]) {
        lo = lo.cwiseMin(table_.lo[f]);
        hi = hi.cwiseMax(table_.hi[f]);
      }
    }
    if (!(lo.array() <= hi.array()).all()) {
      return;  // no usable face
    }
    origin_ = lo;
    const Eigen::Vector3d extent = (hi - lo).cwiseMax(1e-9);
    // About four cells per face, coarsened until the dense array stays small.
    cell_ = std::max(std::cbrt(extent.prod() / (4.0 * face_count_)), 1e-4);
    const double max_cells = 8.0 * face_count_ + 1024.0;
    for (;;) {
      const Eigen::Vector3d d = (extent / cell_).array().floor() + 1.0;
      if (d.prod() <= max_cells) {
        dims_ = d.cast<long long>();
        break;
      }
      cell_ *= 1.5;
    }
    const size_t n_cells = static_cast<size_t>(dims_.prod());
    offsets_.assign(n_cells + 1, 0);
    std::vector<uint32_t> cell_of(mesh_.faces.size(), 0);
    for (size_t f = 0; f < mesh_.faces.size(); ++f) {
      if (table_.finite[f]) {
        cell_of[f] = static_cast<uint32_t>(cellIndex(0.5 * (table_.lo[f] + table_.hi[f])));
        ++offsets_[cell_of[f] + 1];
      }
    }
    for (size_t c = 0; c < n_cells; ++c) {
      offsets_[c + 1] += offsets_[c];
    }
    // The data a query reads is copied next to each other in query order.
    slots_.resize(offsets_.back());
    std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (size_t f = 0; f < mesh_.faces.size(); ++f) {
      if (table_.finite[f]) {
        Slot & slot = slots_[fill[cell_of[f]]++];
        slot.lo = table_.lo[f];
        slot.hi = table_.hi[f];
        slot.ball = table_.balls[f];
        slot.face = static_cast<int>(f);
      }
    }
    indexed_ = true;
  }

/// Calls visit(face, quick) for every candidate face of `box` (in no particular order) that
  /// classify(ball) does not already place outside the shape; faces outside cannot be credited,
  /// so they need not be checked against the box either.
  template<typename Classify, typename Visit>
  void visit(const Box3d & box, Classify && classify, Visit && visit) const
  {
    if (!mesh_.space_grid) {
      for (int f = 0; f < face_count_; ++f) {
        if (table_.usable[static_cast<size_t>(f)]) {
          const Fit quick = classify(table_.balls[static_cast<size_t>(f)]);
          if (quick != Fit::outside) {
            visit(f, quick);
          }
        }
      }
      return;
    }
    const SpaceGrid & g = *mesh_.space_grid;
    const Eigen::Vector3d glo(std::max(g.min_x, box[0].x()), std::max(g.min_y, box[0].y()),
      std::max(g.min_z, box[0].z()));
    const Eigen::Vector3d ghi(std::min(g.max_x, box[1].x()), std::min(g.max_y, box[1].y()),
      std::min(g.max_z, box[1].z()));
    for (int axis = 0; axis < 3; ++axis) {
      if (!(glo[axis] <= ghi[axis])) {
        return;  // the face grid answers nothing for this box
      }
    }
    if (!indexed_) {
      return;
    }
    Eigen::Matrix<long long, 3, 1> a;
    Eigen::Matrix<long long, 3, 1> b;
    for (int axis = 0; axis < 3; ++axis) {
      a[axis] = clampCell((box[0][axis] - origin_[axis]) / cell_, dims_[axis]);
      b[axis] = clampCell((box[1][axis] - origin_[axis]) / cell_, dims_[axis]);
    }
    for (long long ix = a.x(); ix <= b.x(); ++ix) {
      for (long long iy = a.y(); iy <= b.y(); ++iy) {
        const size_t row = static_cast<size_t>((ix * dims_.y() + iy) * dims_.z());
        const uint32_t from = offsets_[row + static_cast<size_t>(a.z())];
        const uint32_t to = offsets_[row + static_cast<size_t>(b.z()) + 1];
        for (uint32_t j = from; j < to; ++j) {
          const Slot & slot = slots_[j];
          const Fit quick = classify(slot.ball);
          if (quick != Fit::outside && (slot.lo.array() >= box[0].array()).all() &&
            (slot.hi.array() <= box[1].array()).all())
          {
            visit(slot.face, quick);
          }
        }
      }
    }
  }

private:
  static long long clampCell(double v, long long dim)
  {
    if (!(v > 0.0)) {
      return 0;  // below the origin, or NaN
    }
    if (v >= static_cast<double>(dim - 1)) {
      return dim - 1;
    }
    return static_cast<long long>(v);
  }

  size_t cellIndex(const Eigen::Vector3d & p) const
  {
    const long long ix = clampCell((p.x() - origin_.x()) / cell_, dims_.x());
    const long long iy = clampCell((p.y() - origin_.y()) / cell_, dims_.y());
    const long long iz = clampCell((p.z() - origin_.z()) / cell_, dims_.z());
    return static_cast<size_t>((ix * dims_.y() + iy) * dims_.z() + iz);
  }

  const Tarvic & mesh_;
  const FaceTable & table_;
  int face_count_;
  bool indexed_ = false;
  Eigen::Vector3d origin_ = Eigen::Vector3d::Zero();
  double cell_ = 1.0;
  Eigen::Matrix<long long, 3, 1> dims_ = Eigen::Matrix<long long, 3, 1>::Ones();
  struct Slot
  {
    FaceTable::Ball ball;  // first: most faces are decided by it alone
    int face = 0;
    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
  };

  std::vector<uint32_t> offsets_;
  std::vector<Slot> slots_;
};

}  // namespace

Cylinder makeVerticalColumnCylinder(
  const Eigen::Vector3d & p, int idx, const BuildStrategyConfig & strategy)
{
  const double h = 0.5 * strategy.axis_length;
  const double r = strategy.cylinder_radius;
  Cylinder c;
  c.type = "cylinder";
  c.belong_to = idx;
  c.start_idx = idx;
  c.end_idx = idx;
  c.start = Eigen::Vector3d(p.x(), p.y(), p.z() + h);
  c.end = Eigen::Vector3d(p.x(), p.y(), p.z() - h);
  const Eigen::Vector3d axis = c.end - c.start;
  const double sq = axis.squaredNorm();
  c.direction = sq > 0.0 ? Eigen::Vector3d(axis / std::sqrt(sq)) : Eigen::Vector3d::Zero();
  c.height = strategy.axis_length;
  c.radius = r;
  c.bounds = {Eigen::Vector3d(p.x() - r, p.y() - r, p.z() - h),
    Eigen::Vector3d(p.x() + r, p.y() + r, p.z() + h)};
  return c;
}

SweptVerticalColumnSegment makeSweptVerticalColumnSegment(
  const Eigen::Vector3d & p0, const Eigen::Vector3d & p1, int i0, int i1,
  const BuildStrategyConfig & strategy)
{
  const double r = strategy.cylinder_radius;
  const double h = strategy.axis_length;
  SweptVerticalColumnSegment s;
  s.type = "swept_vertical_column_segment";
  s.start = p0;
  s.end = p1;
  s.radius = r;
  s.height = h;
  s.start_idx = i0;
  s.end_idx = i1;
  s.bounds = {
    Eigen::Vector3d(std::min(p0.x(), p1.x()) - r, std::min(p0.y(), p1.y()) - r,
    std::min(p0.z(), p1.z()) - h / 2),
    Eigen::Vector3d(std::max(p0.x(), p1.x()) + r, std::max(p0.y(), p1.y()) + r,
    std::max(p0.z(), p1.z()) + h / 2)};
  return s;
}

std::vector<int> Tarvic::collectCandidateFaces(const Box3d & box) const
{
  std::vector<int> out;
  if (!space_grid) {
    out.resize(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      out[i] = static_cast<int>(i);
    }
    return out;
  }
  const std::set<int> found = space_grid->getGridsForBounds(box).first;
  out.assign(found.begin(), found.end());
  return out;
}

namespace
{

/// Takes the sweep settings of `strategy` for the trajectories about to be marked.
void applyBuildStrategy(Tarvic & mesh, const BuildStrategyConfig & strategy)
{
  mesh.build_strategy = strategy;
  if (strategy.type == BuildStrategyType::vertical_column) {
    mesh.capsule_radius = strategy.cylinder_radius;
  } else if (strategy.radius > 0.0) {
    mesh.capsule_radius = strategy.radius;
  }
  mesh.enable_swept_segments = strategy.enable_swept_segments;
}

/// Forgets every trajectory and the coverage it gave the first `record_count` faces.
void clearTrajectoryMarks(Tarvic & mesh, int record_count)
{
  for (int f = 0; f < record_count; ++f) {
    mesh.face_attributes[static_cast<size_t>(f)].if_cleanable = false;
    mesh.face_attributes[static_cast<size_t>(f)].cl_segments.clear();
  }
  mesh.trajectories.clear();
  mesh.traj_radii.clear();
  mesh.orig_idx.clear();
  mesh.block_name.clear();
  mesh.segment_faces.clear();
  mesh.capsules.clear();
  mesh.vertical_columns.clear();
  mesh.traj_build_strategies.clear();
}

/// Appends the trajectories with their radius, strategy and pose data (numbered in order where
/// a trajectory has none that fits); returns how many points they add.
size_t appendTrajectories(Tarvic & mesh, const std::vector<std::vector<Eigen::Vector3d>> & trajs,
  const std::vector<std::vector<Tarvic::PoseMeta>> & pose_data,
  const BuildStrategyConfig & strategy)
{
  const bool vertical = strategy.type == BuildStrategyType::vertical_column;
  size_t new_points = 0;
  for (size_t i = 0; i < trajs.size(); ++i) {
    const auto & traj = trajs[i];
    new_points += traj.size();
    mesh.trajectories.push_back(traj);
    mesh.traj_radii.push_back(vertical ? strategy.cylinder_radius : strategy.radius);
    mesh.traj_build_strategies.push_back(strategy);
    if (i < pose_data.size() && pose_data[i].size() == traj.size()) {
      for (const auto & meta : pose_data[i]) {
        mesh.orig_idx.push_back(meta.orig_idx);
        mesh.block_name.push_back(meta.block_name);
      }
    } else {
      const int start = static_cast<int>(mesh.orig_idx.size());
      for (size_t j = 0; j < traj.size(); ++j) {
        mesh.orig_idx.push_back(start + static_cast<int>(j));
        mesh.block_name.emplace_back();
      }
    }
  }
  return new_points;
}

FaceTable faceTableOf(const Tarvic & mesh)
{
  FaceTable table;
  buildFaceTable(mesh, table);
  return table;
}

/// The coverage of one marking call, trajectory by trajectory: which faces each point's sweep
/// shapes cover, stored into the face records and the point's segment faces.
class TrajectoryCoverage
{
public:
  TrajectoryCoverage(Tarvic & mesh, const BuildStrategyConfig & strategy, int record_count)
  : mesh_(mesh), strategy_(strategy), face_count_(static_cast<int>(mesh.faces.size())),
    record_count_(record_count), table_(faceTableOf(mesh)), candidates_(mesh, table_),
    last_credit_(static_cast<size_t>(face_count_), -1)
  {
  }

  /// Marks one trajectory whose first point has the global index `base`.
  void mark(const std::vector<Eigen::Vector3d> & traj, size_t base)
  {
    const size_t n = traj.size();
    g0_ = static_cast<int>(base);
    point_faces_.resize(n);
    for (auto & list : point_faces_) {
      list.clear();
    }
    if (strategy_.type == BuildStrategyType::vertical_column) {
      creditVerticalColumns(traj);
    } else {
      creditCapsule(traj);
    }
    groupCreditsByFace(n);
    groupFacesByPoint(n);
    storeFaceCredits();
    storePointFaces(n);
  }

private:
  /// Credits face `f` to point `u`. Shapes are taken point by point (a point's own shape, then
  /// the connector to the next point), so each face receives its points in ascending order and
  /// a repeat of the last one can be dropped on the spot.
  void add(int f, size_t u)
  {
    const int g = g0_ + static_cast<int>(u);
    int & last = last_credit_[static_cast<size_t>(f)];
    if (last != g) {
      last = g;
      point_faces_[u].push_back(f);
    }
  }

  /// The quick answer where it is certain, the exact six-point test otherwise.
  template<typename Exact>
  static bool decide(Fit quick, Exact && exact)
  {
    return quick == Fit::inside || (quick == Fit::unknown && exact());
  }

  const Triangle & tri(int f) const {return table_.tris[static_cast<size_t>(f)];}

  void creditCapsule(const std::vector<Eigen::Vector3d> & traj)
  {
    const size_t n = traj.size();
    auto capsule = std::make_unique<Capsule>(traj, mesh_.capsule_radius, mesh_.logger);
    RCLCPP_DEBUG(mesh_.logger, "Capsule: %zu spheres, %zu cylinders",
      capsule->sphere_list.size(), capsule->cylinder_list.size());
    const size_t spheres = std::min(n, capsule->sphere_list.size());
    const bool connect = strategy_.enable_swept_segments && !capsule->cylinder_list.empty();
    for (size_t u = 0; u < n; ++u) {
      if (u < spheres) {
        creditSphere(capsule->sphere_list[u], u);
      }
      if (!connect || u + 1 >= n || u >= capsule->cylinder_list.size() ||
        u >= capsule->sphere_list.size())
      {
        continue;
      }
      creditConnector(capsule->cylinder_list[u], capsule->sphere_list[u], u);
    }
    mesh_.capsules.push_back(std::move(capsule));
  }

  void creditSphere(const Sphere & sphere, size_t u)
  {
    const SphereFit fit(sphere);
    candidates_.visit(sphere.bounds,
      [&](const FaceTable::Ball & ball) {return fit.classify(ball);},
      [&](int f, Fit quick) {
        if (decide(quick, [&] {return mesh_.intersect_checker.ifCoveredBySphere(tri(f), sphere);})) {
          add(f, u);
        }
      });
  }

  /// The connector from point `k` to point `k + 1`.
  void creditConnector(const Cylinder & cyl, const Sphere & sphere, size_t k)
  {
    const CylinderFit cylinder_fit(cyl);
    const SphereFit sphere_fit(sphere);
    // Both tests are pure, so the cheap cylinder rejection may come first; a face that
    // sphere k already covers belongs to point k alone.
    candidates_.visit(cyl.bounds,
      [&](const FaceTable::Ball & ball) {return cylinder_fit.classify(ball);},
      [&](int f, Fit by_cylinder) {
        if (decide(sphere_fit.classify(table_.balls[static_cast<size_t>(f)]), [&] {
            return mesh_.intersect_checker.ifCoveredBySphere(tri(f), sphere);
          }))
        {
          return;
        }
        if (decide(by_cylinder, [&] {
            return mesh_.intersect_checker.ifCoveredByCylinder(tri(f), cyl);
          }))
        {
          add(f, k);
          add(f, k + 1);
        }
      });
  }

  void creditVerticalColumns(const std::vector<Eigen::Vector3d> & traj)
  {
    const size_t n = traj.size();
    const size_t first_column = mesh_.vertical_columns.size();
    for (size_t u = 0; u < n; ++u) {
      mesh_.vertical_columns.push_back(
        makeVerticalColumnCylinder(traj[u], static_cast<int>(u), strategy_));
    }
    std::vector<SweptVerticalColumnSegment> segments;
    if (strategy_.enable_swept_segments && n >= 2) {
      segments.reserve(n - 1);
      for (size_t k = 1; k < n; ++k) {
        segments.push_back(makeSweptVerticalColumnSegment(traj[k - 1], traj[k],
          static_cast<int>(k - 1), static_cast<int>(k), strategy_));
      }
    }
    for (size_t u = 0; u < n; ++u) {
      creditColumn(mesh_.vertical_columns[first_column + u], u);
      if (u < segments.size()) {
        creditSweptSegment(segments[u], n);
      }
    }
  }

  void creditColumn(const Cylinder & column, size_t u)
  {
    const CylinderFit column_fit(column);
    candidates_.visit(column.bounds,
      [&](const FaceTable::Ball & ball) {return column_fit.classify(ball);},
      [&](int f, Fit quick) {
        if (decide(quick, [&] {
            return mesh_.intersect_checker.ifCoveredByCylinder(tri(f), column);
          }))
        {
          add(f, u);
        }
      });
  }

  void creditSweptSegment(const SweptVerticalColumnSegment & seg, size_t n)
  {
    const int i0 = seg.start_idx;
    const int i1 = seg.end_idx;
    if (i0 < 0 || i1 < 0 || i0 >= static_cast<int>(n) || i1 >= static_cast<int>(n)) {
      return;
    }
    const SweptColumnFit segment_fit(seg);
    candidates_.visit(seg.bounds,
      [&](const FaceTable::Ball & ball) {return segment_fit.classify(ball);},
      [&](int f, Fit quick) {
        if (decide(quick, [&] {
            return mesh_.intersect_checker.ifCoveredBySweptVerticalColumnSegment(tri(f), seg);
          }))
        {
          add(f, static_cast<size_t>(i0));
          add(f, static_cast<size_t>(i1));
        }
      });
  }

  // Counting sorts instead of ordered-set lookups: grouping the credits by face, point by
  // point, leaves each face's points ascending (repeats side by side); grouping the
  // de-duplicated result by point, face by face, leaves each point's faces ascending. Every
  // ordered set is then filled at its end only, one set at a time.
  void groupCreditsByFace(size_t n)
  {
    const size_t F = static_cast<size_t>(face_count_);
    face_offsets_.assign(F + 1, 0);
    for (size_t u = 0; u < n; ++u) {
      for (int f : point_faces_[u]) {
        ++face_offsets_[static_cast<size_t>(f) + 1];
      }
    }
    for (size_t f = 0; f < F; ++f) {
      face_offsets_[f + 1] += face_offsets_[f];
    }
    face_points_.resize(face_offsets_.back());
    fill_.assign(face_offsets_.begin(), face_offsets_.end() - 1);
    for (size_t u = 0; u < n; ++u) {
      for (int f : point_faces_[u]) {
        face_points_[fill_[static_cast<size_t>(f)]++] = static_cast<int>(u);
      }
    }
  }

  /// Drops the repeats in place, counting what every point keeps, then groups by point.
  void groupFacesByPoint(size_t n)
  {
    const size_t F = static_cast<size_t>(face_count_);
    point_offsets_.assign(n + 1, 0);
    uint32_t kept = 0;
    for (size_t f = 0; f < F; ++f) {
      const uint32_t from = face_offsets_[f];
      const uint32_t to = face_offsets_[f + 1];
      face_offsets_[f] = kept;
      int previous = -1;
      for (uint32_t j = from; j < to; ++j) {
        const int u = face_points_[j];
        if (u != previous) {
          face_points_[kept++] = u;
          ++point_offsets_[static_cast<size_t>(u) + 1];
          previous = u;
        }
      }
    }
    face_offsets_[F] = kept;
    for (size_t u = 0; u < n; ++u) {
      point_offsets_[u + 1] += point_offsets_[u];
    }
    point_faces_sorted_.resize(kept);
    fill_.assign(point_offsets_.begin(), point_offsets_.end() - 1);
    for (size_t f = 0; f < F; ++f) {
      for (uint32_t j = face_offsets_[f]; j < face_offsets_[f + 1]; ++j) {
        point_faces_sorted_[fill_[static_cast<size_t>(face_points_[j])]++] = static_cast<int>(f);
      }
    }
  }

  void storeFaceCredits()
  {
    auto & records = mesh_.face_attributes;
    for (int f = 0; f < record_count_; ++f) {
      const uint32_t from = face_offsets_[static_cast<size_t>(f)];
      const uint32_t to = face_offsets_[static_cast<size_t>(f) + 1];
      if (from == to) {
        continue;
      }
      FaceAttributes & record = records[static_cast<size_t>(f)];
      record.if_cleanable = true;
      // Neighbouring faces are often covered by the same points: cloning an equal set copies
      // its tree as it stands instead of rebalancing it insert by insert.
      if (record.cl_segments.empty() && f > 0) {
        const std::set<int> & previous = records[static_cast<size_t>(f) - 1].cl_segments;
        const int g0 = g0_;
        if (previous.size() == to - from &&
          std::equal(previous.begin(), previous.end(), face_points_.begin() + from,
          [g0](int have, int u) {return have == g0 + u;}))
        {
          record.cl_segments = previous;
          continue;
        }
      }
      for (uint32_t j = from; j < to; ++j) {
        record.cl_segments.insert(record.cl_segments.end(), g0_ + face_points_[j]);
      }
    }
  }

  void storePointFaces(size_t n)
  {
    for (size_t u = 0; u < n; ++u) {
      auto & segment = mesh_.segment_faces[static_cast<size_t>(g0_) + u];
      for (uint32_t j = point_offsets_[u]; j < point_offsets_[u + 1]; ++j) {
        segment.insert(segment.end(), point_faces_sorted_[j]);
      }
    }
  }

  Tarvic & mesh_;
  const BuildStrategyConfig & strategy_;
  const int face_count_;
  // Face records are only ever touched below this bound, even on a mesh whose record list was
  // left shorter than its face list.
  const int record_count_;
  const FaceTable table_;
  CandidateCollector candidates_;
  std::vector<int> last_credit_;
  int g0_ = 0;
  // Faces credited to each point of the current trajectory, in test order, repeats allowed.
  std::vector<std::vector<int>> point_faces_;
  std::vector<uint32_t> face_offsets_;   // credits grouped by face (counting sort)
  std::vector<int> face_points_;
  std::vector<uint32_t> point_offsets_;  // the same credits, repeats dropped, grouped by point
  std::vector<int> point_faces_sorted_;
  std::vector<uint32_t> fill_;
};

int countCleanableFaces(const Tarvic & mesh, int record_count)
{
  int cleanable = 0;
  for (int f = 0; f < record_count; ++f) {
    if (mesh.face_attributes[static_cast<size_t>(f)].if_cleanable) {
      ++cleanable;
    }
  }
  return cleanable;
}

}  // namespace

void Tarvic::markMeshWithTrajs(const std::vector<std::vector<Eigen::Vector3d>> & trajs,
  bool reset, const std::vector<std::vector<PoseMeta>> & pose_data,
  const BuildStrategyConfig & strategy)
{
  if (!hasFiniteExtent(vertices)) {
    // The face index sizes its cells by the extent: an infinite one would never fit.
    throw std::runtime_error("markMeshWithTrajs: the mesh of " + std::to_string(vertices.size()) +
            " vertices and " + std::to_string(faces.size()) +
            " faces spans more than a double holds on some axis");
  }
  applyBuildStrategy(*this, strategy);
  RCLCPP_DEBUG(logger, "Marking mesh with trajectories");

  const int F = static_cast<int>(faces.size());
  const int F_records = std::min(F, static_cast<int>(face_attributes.size()));
  if (reset) {
    clearTrajectoryMarks(*this, F_records);
  }
  size_t base = 0;
  for (const auto & t : trajectories) {
    base += t.size();
  }
  const size_t new_points = appendTrajectories(*this, trajs, pose_data, strategy);
  if (new_points == 0 || F == 0) {
    if_traj_marked = true;
    RCLCPP_DEBUG(logger, "No faces or all trajectories empty, skipping trajectory marking");
    return;
  }

  segment_faces.resize(base + new_points);
  TrajectoryCoverage coverage(*this, strategy, F_records);
  for (const auto & traj : trajs) {
    if (traj.empty()) {
      continue;
    }
    coverage.mark(traj, base);
    base += traj.size();
  }
  RCLCPP_DEBUG(logger, "Cleanable faces: %d / %d", countCleanableFaces(*this, F_records), F);
  if_traj_marked = true;
  RCLCPP_DEBUG(logger, "Trajectory marking complete");
}

void Tarvic::resetDirtState()
{
  for (auto & record : face_attributes) {
    record.if_poluted = false;
    record.dirt_level = 0;
  }
  dirt_clouds.clear();
  dirt_bboxes.clear();
}

bool Tarvic::dirtCloudExtent(const DirtCloud & cloud, DirtPoint & lo, DirtPoint & hi, float & area)
{
  // Points without a cell (non-finite, or beyond the 32-bit cell range) are left out of the
  // footprint and the box.
  std::unordered_set<std::pair<int32_t, int32_t>, XYCellHash> cells;
  cells.reserve(cloud.size());
  bool any = false;
  for (const auto & p : cloud) {
    const auto cell = dirtAreaCell(p);
    if (!cell) {
      continue;
    }
    cells.insert(*cell);
    if (!any) {
      lo = p;
      hi = p;
      any = true;
    } else {
      for (size_t k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    }
  }
  area = static_cast<float>(cells.size()) / 100.0f;
  return any;
}

int Tarvic::dirtLevel(int class_id, float area, double heavy_area_threshold)
{
  return (area > static_cast<float>(heavy_area_threshold) && class_id == 0) ? 3 : 1;
}

DirtMarkResult Tarvic::markMeshByDirtPointCloud(const DirtCloud & cloud, double margin,
  double x_scale, double y_scale, double z_scale, bool keep_for_drawing, int class_id,
  double heavy_area_threshold)
{
  DirtPoint lo{};
  DirtPoint hi{};
  float area = 0.0f;
  if (!dirtCloudExtent(cloud, lo, hi, area)) {
    return {};
  }
  if (keep_for_drawing) {
    dirt_clouds.push_back(cloud);
  }
  const DirtCloud corners{lo, hi};
  return markMeshByDirtBBox(corners, margin, nonNegativeScale(x_scale), nonNegativeScale(y_scale),
           nonNegativeScale(z_scale), keep_for_drawing, class_id, area, heavy_area_threshold);
}

DirtMarkResult Tarvic::markMeshByDirtBBox(const DirtCloud & corners, double margin,
  double x_scale, double y_scale, double z_scale, bool keep_for_drawing, int class_id, float area,
  double heavy_area_threshold)
{
  DirtMarkResult result;
  if (corners.size() < 2) {
    return result;
  }
  const int level = dirtLevel(class_id, area, heavy_area_threshold);
  const double sx = nonNegativeScale(x_scale);
  const double sy = nonNegativeScale(y_scale);
  const double sz = nonNegativeScale(z_scale);
  const Box3d box{
    Eigen::Vector3d(static_cast<double>(corners[0][0]) - margin * sx,
    static_cast<double>(corners[0][1]) - margin * sy,
    static_cast<double>(corners[0][2]) - margin * sz),
    Eigen::Vector3d(static_cast<double>(corners[1][0]) + margin * sx,
    static_cast<double>(corners[1][1]) + margin * sy,
    static_cast<double>(corners[1][2]) + margin * sz)};

  if (!space_grid) {
    for (size_t f = 0; f < faces.size(); ++f) {
      markFaceByDirtBox(static_cast<int>(f), box, level, result);
    }
  } else {
    auto found = space_grid->getGridsForBounds(box);
    result.grid_cells = std::move(found.second);
    for (int f : found.first) {
      markFaceByDirtBox(f, box, level, result);
    }
  }
  RCLCPP_DEBUG(logger, "Dirt bbox hit: %zu faces, traj_indexes: %zu",
    result.face_to_segments.size(), result.segment_to_faces.size());
  if (keep_for_drawing) {
    dirt_bboxes.push_back(corners);
  }
  return result;
}

void Tarvic::markFaceByDirtBox(int face_id, const Box3d & box, int level, DirtMarkResult & result)
{
  if (face_id < 0 || static_cast<size_t>(face_id) >= faces.size() ||
    static_cast<size_t>(face_id) >= face_attributes.size())
  {
    return;
  }
  Triangle tri;
  if (!faceTriangle(*this, static_cast<size_t>(face_id), tri) ||
    !intersect_checker.ifIntersectBbox(tri, box))
  {
    return;
  }
  FaceAttributes & record = face_attributes[static_cast<size_t>(face_id)];
  record.if_poluted = true;
  record.dirt_level = std::max(record.dirt_level, level);
  // Faces come in ascending order, so each one lands at the end of the sets it joins.
  result.face_to_segments.emplace_hint(result.face_to_segments.end(), face_id, record.cl_segments);
  for (int s : record.cl_segments) {
    std::set<int> & covered = result.segment_to_faces[s];
    covered.emplace_hint(covered.end(), face_id);
  }
}

}  // namespace tarvic_ns

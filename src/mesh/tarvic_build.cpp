// Mesh build from point clouds: every PCL call of the mesh lives in this unit, so that the heavy
// templates are compiled once. The clouds' files are read at the input boundary.
#include "tarvic/mesh/tarvic.hpp"

#include "input/point_cloud_file.hpp"
#include "tarvic_common.hpp"

#include <algorithm>
#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>

namespace tarvic_ns
{

namespace
{

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using Clock = std::chrono::steady_clock;

bool isFinitePoint(const pcl::PointXYZ & p)
{
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

/// Organised clouds carry NaN placeholders; they would poison the spacing estimate (and so the
/// triangulation radius), so they never enter the build.
size_t dropNonFinitePoints(Cloud & cloud)
{
  const size_t before = cloud.size();
  size_t kept = 0;
  for (size_t i = 0; i < before; ++i) {
    if (isFinitePoint(cloud.points[i])) {
      if (kept != i) {
        cloud.points[kept] = cloud.points[i];
      }
      ++kept;
    }
  }
  if (kept != before) {
    cloud.points.resize(kept);
    cloud.width = static_cast<uint32_t>(kept);
    cloud.height = 1;
    cloud.is_dense = true;
  }
  return before - kept;
}

bool hasNonFinitePoint(const Cloud & cloud)
{
  for (const auto & p : cloud.points) {
    if (!isFinitePoint(p)) {
      return true;
    }
  }
  return false;
}

/// Mean distance to the nearest other point, sampled on at most a few hundred points.
float estimateMeanSpacing(const Cloud & cloud, const pcl::search::KdTree<pcl::PointXYZ> & tree)
{
  const size_t n = cloud.size();
  const size_t step = n <= 399 ? 1 : n / 200;
  float sum = 0.0f;
  size_t count = 0;
  std::vector<int> idx(2);
  std::vector<float> sq(2);
  for (size_t i = 0; i < n; i += step) {
    if (tree.nearestKSearch(cloud.points[i], 2, idx, sq) == 2) {
      sum += std::sqrt(sq[1]);
      ++count;
    }
  }
  return count == 0 ? 0.005f : sum / static_cast<float>(count);
}

}  // namespace

Tarvic::Tarvic(const pcl::PointCloud<pcl::PointXYZ> & cloud, bool remove_outliers_in,
  bool flag_downsample_in, double voxel_size_in, const rclcpp::Logger & logger_in)
: remove_outliers(remove_outliers_in),
  flag_downsample(flag_downsample_in),
  voxel_size(voxel_size_in),
  logger(logger_in)
{
  _buildMesh(cloud);
}

Tarvic::Tarvic(const std::vector<std::string> & pcd_paths, bool remove_outliers_in,
  bool flag_downsample_in, double voxel_size_in, const rclcpp::Logger & logger_in)
: remove_outliers(remove_outliers_in),
  flag_downsample(flag_downsample_in),
  voxel_size(voxel_size_in),
  logger(logger_in)
{
  if (pcd_paths.empty()) {
    return;
  }
  _buildMesh(_readPcdFile(pcd_paths.front()));
  for (size_t k = 1; k < pcd_paths.size(); ++k) {
    // Each file is meshed on its own: the triangulation of two overlapping scans at once would
    // bridge their gaps with long triangles.
    const Cloud cloud = _readPcdFile(pcd_paths[k]);
    Tarvic scan_mesh(cloud, remove_outliers, flag_downsample, voxel_size, logger);
    if (!scan_mesh.hasArea()) {
      continue;
    }
    _appendMesh(std::move(scan_mesh));
  }
}

pcl::PointCloud<pcl::PointXYZ> Tarvic::_readPcdFile(const std::string & path) const
{
  Cloud cloud;
  try {
    cloud = readInputPointCloud(path);
  } catch (const InputRejected & e) {
    RCLCPP_WARN(logger, "%s", e.what());
    throw PointCloudReadFailed("Failed to read PCD: " + path);
  }
  const size_t dropped = dropNonFinitePoints(cloud);
  if (dropped > 0) {
    RCLCPP_DEBUG(logger, "Dropped %zu non-finite points from %s", dropped, path.c_str());
  }
  RCLCPP_DEBUG(logger, "Read PCD: %s (%zu pts)", path.c_str(), cloud.size());
  return cloud;
}

pcl::PointCloud<pcl::PointXYZ> Tarvic::_removeOutlierPoints(
  const pcl::PointCloud<pcl::PointXYZ> & cloud) const
{
  if (!remove_outliers || cloud.empty()) {
    return cloud;
  }
  Cloud::Ptr input(new Cloud(cloud));
  Cloud filtered;
  pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
  sor.setInputCloud(input);
  sor.setMeanK(50);
  sor.setStddevMulThresh(2.0);
  sor.filter(filtered);
  RCLCPP_DEBUG(logger, "Outlier removal: %zu -> %zu", cloud.size(), filtered.size());
  return filtered;
}

namespace
{

/// Milliseconds spent in each stage of one mesh build, for the build's debug line.
struct BuildStageTimes
{
  double outliers = 0.0;
  double voxel = 0.0;
  double normals = 0.0;
  double spacing = 0.0;
  double gp3 = 0.0;
  double faces = 0.0;
  double areas = 0.0;
  double adjacency = 0.0;
  double grid = 0.0;
};

/// The working cloud thinned on a voxel grid: `voxel_size`, or a hundredth of a third of the
/// cloud's diagonal when it is negative.
Cloud::Ptr downsampleCloud(Cloud::Ptr work, double voxel_size, const rclcpp::Logger & logger)
{
  double leaf = voxel_size;
  if (voxel_size < 0.0) {
    pcl::PointXYZ lo;
    pcl::PointXYZ hi;
    pcl::getMinMax3D(*work, lo, hi);
    const double dx = static_cast<double>(hi.x - lo.x);
    const double dy = static_cast<double>(hi.y - lo.y);
    const double dz = static_cast<double>(hi.z - lo.z);
    leaf = std::sqrt(dx * dx + dy * dy + dz * dz) / 3.0 / 100.0;
  }
  const size_t before = work->size();
  Cloud::Ptr down(new Cloud);
  pcl::VoxelGrid<pcl::PointXYZ> grid;
  grid.setInputCloud(work);
  const float leaf_f = static_cast<float>(leaf);
  grid.setLeafSize(leaf_f, leaf_f, leaf_f);
  grid.filter(*down);
  RCLCPP_DEBUG(logger, "Downsample: %zu -> %zu pts (voxel=%.6f)", before, down->size(), leaf);
  return down;
}

/// The working cloud with its estimated normals, and the search trees over both.
struct OrientedCloud
{
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree;
  pcl::PointCloud<pcl::PointNormal>::Ptr with_normals;
  pcl::search::KdTree<pcl::PointNormal>::Ptr normal_tree;
};

OrientedCloud estimateNormals(const Cloud::Ptr & work)
{
  OrientedCloud out;
  out.tree.reset(new pcl::search::KdTree<pcl::PointXYZ>);
  out.tree->setInputCloud(work);
  pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> estimator;
  pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
  estimator.setInputCloud(work);
  estimator.setSearchMethod(out.tree);
  estimator.setKSearch(20);
  estimator.compute(*normals);
  out.with_normals.reset(new pcl::PointCloud<pcl::PointNormal>);
  pcl::concatenateFields(*work, *normals, *out.with_normals);
  out.normal_tree.reset(new pcl::search::KdTree<pcl::PointNormal>);
  out.normal_tree->setInputCloud(out.with_normals);
  return out;
}

std::vector<pcl::Vertices> triangulateGp3(const OrientedCloud & oriented, float spacing)
{
  pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
  gp3.setSearchRadius(static_cast<double>(spacing * 5.0f));
  gp3.setMu(2.5);
  gp3.setMaximumNearestNeighbors(100);
  gp3.setMaximumSurfaceAngle(M_PI / 4);
  gp3.setMinimumAngle(M_PI / 18);
  gp3.setMaximumAngle(2 * M_PI / 3);
  gp3.setNormalConsistency(false);
  gp3.setInputCloud(oriented.with_normals);
  gp3.setSearchMethod(oriented.normal_tree);
  std::vector<pcl::Vertices> polygons;
  gp3.reconstruct(polygons);
  return polygons;
}

/// The mesh's vertices (the working cloud) and its triangles (the triangular polygons).
void copyVerticesAndFaces(
  const Cloud & work, const std::vector<pcl::Vertices> & polygons, Tarvic & mesh)
{
  mesh.vertices.clear();
  mesh.vertices.reserve(work.size());
  for (const auto & p : work.points) {
    mesh.vertices.emplace_back(static_cast<double>(p.x), static_cast<double>(p.y),
      static_cast<double>(p.z));
  }
  mesh.faces.clear();
  mesh.faces.reserve(polygons.size());
  const int64_t n_vertices = static_cast<int64_t>(mesh.vertices.size());
  for (const auto & poly : polygons) {
    if (poly.vertices.size() != 3) {
      continue;
    }
    const int32_t a = static_cast<int32_t>(poly.vertices[0]);
    const int32_t b = static_cast<int32_t>(poly.vertices[1]);
    const int32_t c = static_cast<int32_t>(poly.vertices[2]);
    if (a < 0 || b < 0 || c < 0 || a >= n_vertices || b >= n_vertices || c >= n_vertices) {
      throw std::runtime_error("GP3 produced invalid face indices: [" + std::to_string(a) + ", " +
              std::to_string(b) + ", " + std::to_string(c) + "] with n_vertices=" +
              std::to_string(n_vertices));
    }
    mesh.faces.emplace_back(a, b, c);
  }
}

void computeFaceAreas(Tarvic & mesh)
{
  const auto & vertices = mesh.vertices;
  mesh.face_areas.clear();
  mesh.face_areas.reserve(mesh.faces.size());
  for (const auto & f : mesh.faces) {
    const Eigen::Vector3d & va = vertices[static_cast<size_t>(f[0])];
    mesh.face_areas.push_back(
      0.5 * (vertices[static_cast<size_t>(f[1])] - va).cross(vertices[static_cast<size_t>(f[2])] - va)
      .norm());
  }
}

/// Vertex -> faces lists in compressed form: `offsets` (one per vertex, plus the end) into
/// `vertex_faces`, faces in index order under each vertex.
void buildVertexFaces(
  const Tarvic & mesh, std::vector<uint32_t> & offsets, std::vector<int> & vertex_faces)
{
  const auto & faces = mesh.faces;
  offsets.assign(mesh.vertices.size() + 1, 0);
  for (const auto & f : faces) {
    ++offsets[static_cast<size_t>(f[0]) + 1];
    ++offsets[static_cast<size_t>(f[1]) + 1];
    ++offsets[static_cast<size_t>(f[2]) + 1];
  }
  for (size_t v = 0; v < mesh.vertices.size(); ++v) {
    offsets[v + 1] += offsets[v];
  }
  vertex_faces.assign(offsets.back(), 0);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t i = 0; i < faces.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      vertex_faces[fill[static_cast<size_t>(faces[i][k])]++] = static_cast<int>(i);
    }
  }
}

/// Fresh face attributes: each face's id and the faces sharing a vertex with it.
void buildFaceAdjacency(Tarvic & mesh)
{
  const auto & faces = mesh.faces;
  const size_t n_faces = faces.size();
  mesh.face_attributes.assign(n_faces, FaceAttributes{});
  std::vector<uint32_t> offsets;
  std::vector<int> vertex_faces;
  buildVertexFaces(mesh, offsets, vertex_faces);
  std::vector<int> neighbours;
  for (size_t i = 0; i < n_faces; ++i) {
    FaceAttributes & record = mesh.face_attributes[i];
    record.facet_id = static_cast<int32_t>(i);
    neighbours.clear();
    for (int k = 0; k < 3; ++k) {
      const size_t v = static_cast<size_t>(faces[i][k]);
      for (uint32_t j = offsets[v]; j < offsets[v + 1]; ++j) {
        if (vertex_faces[j] != static_cast<int>(i)) {
          neighbours.push_back(vertex_faces[j]);
        }
      }
    }
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    // Sorted input lets the set append at its end in constant time per element.
    record.adjacency.insert(neighbours.begin(), neighbours.end());
  }
}

/// The triangulation turned into the mesh: vertices and faces, face areas, face adjacency and
/// the face grid.
void storeTriangulation(const Cloud & work, const std::vector<pcl::Vertices> & polygons,
  Tarvic & mesh, BuildStageTimes & times)
{
  const auto faces_start = Clock::now();
  copyVerticesAndFaces(work, polygons, mesh);
  times.faces = elapsedMs(faces_start);

  const auto areas_start = Clock::now();
  computeFaceAreas(mesh);
  times.areas = elapsedMs(areas_start);

  RCLCPP_INFO(mesh.logger, "Mesh built: %zu vertices, %zu faces", mesh.vertices.size(),
    mesh.faces.size());

  const auto adjacency_start = Clock::now();
  buildFaceAdjacency(mesh);
  times.adjacency = elapsedMs(adjacency_start);

  const auto grid_start = Clock::now();
  mesh.space_grid = std::make_unique<SpaceGrid>(mesh.vertices, mesh.faces, 0.025, mesh.logger);
  times.grid = elapsedMs(grid_start);
}

}  // namespace

void Tarvic::_buildMesh(const pcl::PointCloud<pcl::PointXYZ> & cloud)
{
  RCLCPP_DEBUG(logger, "Building triangle mesh (GP3)");
  BuildStageTimes times;
  const auto outliers_start = Clock::now();
  Cloud::Ptr work;
  if (hasNonFinitePoint(cloud)) {
    Cloud finite(cloud);
    dropNonFinitePoints(finite);
    work.reset(new Cloud(_removeOutlierPoints(finite)));
  } else {
    work.reset(new Cloud(_removeOutlierPoints(cloud)));
  }
  times.outliers = elapsedMs(outliers_start);

  const auto voxel_start = Clock::now();
  if (flag_downsample && !work->empty()) {
    work = downsampleCloud(work, voxel_size, logger);
  }
  times.voxel = elapsedMs(voxel_start);

  if (work->size() < 3) {
    RCLCPP_WARN(logger, "Too few points for triangulation: %zu", work->size());
    if_attributed = true;
    return;
  }

  const auto normals_start = Clock::now();
  const OrientedCloud oriented = estimateNormals(work);
  times.normals = elapsedMs(normals_start);

  // The tree of the normal estimation indexes exactly the working cloud, so the spacing
  // estimate reuses it instead of building another one.
  const auto spacing_start = Clock::now();
  const float spacing = estimateMeanSpacing(*work, *oriented.tree);
  times.spacing = elapsedMs(spacing_start);

  const auto gp3_start = Clock::now();
  const std::vector<pcl::Vertices> polygons = triangulateGp3(oriented, spacing);
  times.gp3 = elapsedMs(gp3_start);

  storeTriangulation(*work, polygons, *this, times);
  RCLCPP_DEBUG(logger,
    "Build stage times: outliers=%.3fms voxel=%.3fms normals=%.3fms spacing=%.3fms gp3=%.3fms "
    "faces=%.3fms areas=%.3fms adjacency=%.3fms grid=%.3fms",
    times.outliers, times.voxel, times.normals, times.spacing, times.gp3, times.faces, times.areas,
    times.adjacency, times.grid);

  if_attributed = true;
  RCLCPP_DEBUG(logger, "Triangle mesh build complete");
}

}  // namespace tarvic_ns

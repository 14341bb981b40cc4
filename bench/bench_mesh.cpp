// Surface mesh: build stages, trajectory marking per strategy, mesh directory save and load.
//
// Build benchmarks report per-stage counters (milliseconds per build) taken from the build's own
// DEBUG stage line; BM_BarePclStages runs the same PCL calls on the same cloud without the mesh's
// own steps, as the yardstick for the build's overhead.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>

#include "support/bowl_surface.hpp"
#include "support/log_capture.hpp"
#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

/// Bowl points on a regular grid of about `count` points, with 0.3 mm of sensor noise.
Cloud bowlCloud(size_t count)
{
  // Grid cells per side, one fewer than the points per side: for 50,000 points the root 223.6
  // rounds to 224, giving n = 223 and about 224 x 224 = 50,176 points. The floor of 2 keeps a
  // usable grid when the count is tiny.
  const int n = std::max(2, static_cast<int>(std::lround(std::sqrt(static_cast<double>(count)))) -
    1);
  const auto points = tarvic_test::makeBowlPoints(n);
  // The fixed seed gives the same noise in each run, so timings of different runs compare the same
  // cloud.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.0003f);
  Cloud cloud;
  cloud.reserve(points.size());
  for (const auto & p : points) {
    cloud.push_back(pcl::PointXYZ(static_cast<float>(p.x()) + noise(rng),
      static_cast<float>(p.y()) + noise(rng), static_cast<float>(p.z()) + noise(rng)));
  }
  return cloud;
}

// One cloud per size, shared by BM_MeshBuild and BM_BarePclStages so that both measure the same
// points. The returned reference stays valid when other sizes are added, because std::map does not
// move its elements.
const Cloud & cachedCloud(size_t count)
{
  static std::map<size_t, Cloud> clouds;
  auto it = clouds.find(count);
  if (it == clouds.end()) {
    it = clouds.emplace(count, bowlCloud(count)).first;
  }
  return it->second;
}

// The level must be Debug: BM_MeshBuild reads its stage counters from a DEBUG line, and without
// that line it would report no stages and a share of 0.
rclcpp::Logger benchLogger()
{
  static rclcpp::Logger logger = [] {
      auto l = rclcpp::get_logger("tarvic_bench");
      l.set_level(rclcpp::Logger::Level::Debug);
      return l;
    }();
  return logger;
}

/// Parses "key=1.234ms" fields of the build's stage line.
std::map<std::string, double> parseStages(const std::string & line)
{
  std::map<std::string, double> out;
  size_t pos = 0;
  while ((pos = line.find('=', pos)) != std::string::npos) {
    // The key runs from the last space before '=' up to the '='. In "times: faces=1.5ms grid=2ms"
    // the first round yields "faces" and 1.5, since atof stops at the 'm'; the search then resumes
    // just past that '='. A key that occurs twice keeps its later value.
    size_t start = line.rfind(' ', pos);
    start = start == std::string::npos ? 0 : start + 1;
    out[line.substr(start, pos - start)] = std::atof(line.c_str() + pos + 1);
    ++pos;
  }
  return out;
}

// Times the whole construction of a mesh and splits it by stage: each iteration captures the log,
// picks out the stage line and adds its fields to sums, which are divided by the iteration count
// at the end. Reading the log and destroying the mesh fall within the timed loop too, whereas the
// per-stage counters hold only what the build itself logged.
void BM_MeshBuild(benchmark::State & state)
{
  const Cloud & cloud = cachedCloud(static_cast<size_t>(state.range(0)));
  std::map<std::string, double> sums;
  size_t faces = 0;
  size_t vertices = 0;
  for (auto _ : state) {
    tarvic_test::LogCapture capture;
    tarvic_ns::Tarvic mesh(cloud, true, true, -1.0, benchLogger());
    faces = mesh.faces.size();
    vertices = mesh.vertices.size();
    for (const auto & line : capture.lines()) {
      if (line.message.rfind("Build stage times:", 0) == 0) {
        for (const auto & [k, v] : parseStages(line.message)) {
          sums[k] += v;
        }
      }
    }
    benchmark::DoNotOptimize(mesh);
  }
  double own = 0.0;
  double total = 0.0;
  for (const auto & [k, v] : sums) {
    const double per = v / static_cast<double>(state.iterations());
    state.counters[k + "_ms"] = per;
    total += per;
    // These stages count as the mesh's own steps; the other fields enter only the total. With 10
    // ms in these four and 40 ms over all fields, own_steps_share is 0.25.
    if (k == "faces" || k == "areas" || k == "adjacency" || k == "grid") {
      own += per;
    }
  }
  state.counters["own_steps_share"] = total > 0.0 ? own / total : 0.0;
  state.counters["faces"] = static_cast<double>(faces);
  state.counters["vertices"] = static_cast<double>(vertices);
  state.counters["points"] = static_cast<double>(cloud.size());
}

/// The PCL stages of the build, called directly with the same settings.
void BM_BarePclStages(benchmark::State & state)
{
  const Cloud & input = cachedCloud(static_cast<size_t>(state.range(0)));
  size_t polygons_out = 0;
  for (auto _ : state) {
    Cloud::Ptr work(new Cloud);
    {
      // The filter takes a shared pointer, so the cached cloud is copied and stays untouched for
      // later iterations. The copy is part of the measured time.
      Cloud::Ptr in(new Cloud(input));
      pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
      sor.setInputCloud(in);
      sor.setMeanK(50);
      sor.setStddevMulThresh(2.0);
      sor.filter(*work);
    }
    {
      pcl::PointXYZ lo;
      pcl::PointXYZ hi;
      pcl::getMinMax3D(*work, lo, hi);
      const double d = std::sqrt(std::pow(hi.x - lo.x, 2.0) + std::pow(hi.y - lo.y, 2.0) +
          std::pow(hi.z - lo.z, 2.0));
      // The voxel edge is 1/300 of the bounding box diagonal, so it scales with the cloud: a
      // diagonal of 0.6 m gives 2 mm.
      const float leaf = static_cast<float>(d / 300.0);
      Cloud::Ptr down(new Cloud);
      pcl::VoxelGrid<pcl::PointXYZ> vg;
      vg.setInputCloud(work);
      vg.setLeafSize(leaf, leaf, leaf);
      vg.filter(*down);
      work = down;
    }
    // Built only now, on the thinned cloud, because both the normals and the spacing below query
    // it with points of that cloud.
    pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
    tree->setInputCloud(work);
    pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> ne;
    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    ne.setInputCloud(work);
    ne.setSearchMethod(tree);
    ne.setKSearch(20);
    ne.compute(*normals);
    pcl::PointCloud<pcl::PointNormal>::Ptr pn(new pcl::PointCloud<pcl::PointNormal>);
    // Joins point i with normal i, so the normals must come from this very cloud in unchanged
    // order.
    pcl::concatenateFields(*work, *normals, *pn);
    pcl::search::KdTree<pcl::PointNormal>::Ptr tree2(new pcl::search::KdTree<pcl::PointNormal>);
    tree2->setInputCloud(pn);
    // Spacing as the build measures it.
    const size_t n = work->size();
    // Samples the cloud instead of visiting each point: 1,000 points give a step of 5 and 200
    // samples. Below 200 points the division would give 0 and the loop would never advance, hence
    // the step of 1 for small clouds.
    const size_t step = n <= 399 ? 1 : n / 200;
    float sum = 0.0f;
    size_t count = 0;
    std::vector<int> idx(2);
    std::vector<float> sq(2);
    for (size_t i = 0; i < n; i += step) {
      // Two neighbours are asked for because the query point is itself in the tree and comes first
      // at distance 0; the second is the real nearest one. Distances come back squared, hence the
      // root.
      if (tree->nearestKSearch(work->points[i], 2, idx, sq) == 2) {
        sum += std::sqrt(sq[1]);
        ++count;
      }
    }
    const float spacing = count ? sum / static_cast<float>(count) : 0.005f;
    pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
    // The search radius follows the measured spacing: 2 mm between points gives 10 mm. If no pair
    // was found, the 5 mm fallback gives 25 mm.
    gp3.setSearchRadius(static_cast<double>(spacing * 5.0f));
    gp3.setMu(2.5);
    gp3.setMaximumNearestNeighbors(100);
    gp3.setMaximumSurfaceAngle(M_PI / 4);
    gp3.setMinimumAngle(M_PI / 18);
    gp3.setMaximumAngle(2 * M_PI / 3);
    gp3.setNormalConsistency(false);
    gp3.setInputCloud(pn);
    gp3.setSearchMethod(tree2);
    std::vector<pcl::Vertices> polygons;
    gp3.reconstruct(polygons);
    polygons_out = polygons.size();
    benchmark::DoNotOptimize(polygons);
  }
  state.counters["faces"] = static_cast<double>(polygons_out);
}

BENCHMARK(BM_MeshBuild)->Arg(50000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond)
->Iterations(3);
BENCHMARK(BM_BarePclStages)->Arg(50000)->Arg(200000)->Arg(1000000)
->Unit(benchmark::kMillisecond)->Iterations(3);

/// A 50k-face bowl mesh and 1,000 trajectory points at 5 mm spacing, 10 mm above the surface:
/// ten trajectories along a spiral whose lanes lie about 2.5 cm apart, so that neighbouring lanes
/// of a 4 cm tool overlap as a real cleaning pass does.
struct MarkingSetup
{
  // 158 cells per side with two triangles each make 2 x 158 x 158 = 49,928 faces.
  tarvic_ns::Tarvic mesh = tarvic_test::makeBowlMesh(158);
  std::vector<std::vector<Eigen::Vector3d>> trajs =
    tarvic_test::makeBowlSpiralTrajectories(tarvic_test::BowlShape{}, 10, 100, 0.005, 0.1, 0.98,
      7.5, 0.01);
};

// Built on first use and shared. BM_MarkTrajectories takes only the trajectories and the face
// count from it, while the directory benchmarks mark and save its mesh.
MarkingSetup & markingSetup()
{
  static MarkingSetup setup;
  return setup;
}

/// Marks a freshly built mesh, as the build service does; building the mesh and destroying the
/// marked one are not timed.
void BM_MarkTrajectories(benchmark::State & state)
{
  auto & setup = markingSetup();
  tarvic_ns::BuildStrategyConfig strategy;
  strategy.type = state.range(0) == 0 ? tarvic_ns::BuildStrategyType::capsule :
    tarvic_ns::BuildStrategyType::vertical_column;
  strategy.radius = 0.04;
  strategy.cylinder_radius = 0.04;
  strategy.axis_length = 0.06;
  strategy.enable_swept_segments = true;
  size_t credits = 0;
  double clean_rate = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto mesh = std::make_unique<tarvic_ns::Tarvic>(tarvic_test::makeBowlMesh(158));
    state.ResumeTiming();
    mesh->markMeshWithTrajs(setup.trajs, true, {}, strategy);
    state.PauseTiming();
    // Reset in each iteration, so the counter shows the credits of one marking and not the sum
    // over all iterations.
    credits = 0;
    for (const auto & r : mesh->face_attributes) {
      credits += r.cl_segments.size();
    }
    clean_rate = mesh->getCleanRate();
    mesh.reset();
    state.ResumeTiming();
  }
  state.SetLabel(tarvic_ns::buildStrategyTypeName(strategy.type));
  state.counters["faces"] = static_cast<double>(setup.mesh.faces.size());
  state.counters["clean_rate"] = clean_rate;
  size_t points = 0;
  for (const auto & t : setup.trajs) {
    points += t.size();
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["credits"] = static_cast<double>(credits);
}
BENCHMARK(BM_MarkTrajectories)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Marks the shared mesh before the first save, so the directory holds marking results as well as
// geometry. dir must stay declared before path, whose initializer uses it.
struct DirectorySetup
{
  tarvic_test::TempDir dir;
  std::string path = dir.file("mesh");
  DirectorySetup()
  {
    auto & setup = markingSetup();
    setup.mesh.markMeshWithTrajs(setup.trajs, true, {}, tarvic_ns::BuildStrategyConfig{});
    setup.mesh.save(path);
  }
};

DirectorySetup & directorySetup()
{
  static DirectorySetup setup;
  return setup;
}

void BM_SaveDirectory(benchmark::State & state)
{
  tarvic_test::LogCapture quiet;
  // Fetched before the loop so that the one-time marking and first save are not timed; the timed
  // saves then write to a path already saved to.
  auto & dir = directorySetup();
  auto & setup = markingSetup();
  for (auto _ : state) {
    setup.mesh.save(dir.path);
  }
  state.counters["faces"] = static_cast<double>(setup.mesh.faces.size());
}
BENCHMARK(BM_SaveDirectory)->Unit(benchmark::kMillisecond);

void BM_LoadDirectory(benchmark::State & state)
{
  tarvic_test::LogCapture quiet;
  // Creates the saved directory if no earlier benchmark did, so this one can also run alone.
  auto & dir = directorySetup();
  size_t faces = 0;
  for (auto _ : state) {
    // Held by pointer so that the mesh can be freed while the timer is paused.
    auto mesh = std::make_unique<tarvic_ns::Tarvic>(
      tarvic_ns::Tarvic::load(dir.path, rclcpp::get_logger("tarvic_bench_load")));
    state.PauseTiming();  // freeing the loaded mesh is not part of the load
    faces = mesh->faces.size();
    mesh.reset();
    state.ResumeTiming();
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_LoadDirectory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

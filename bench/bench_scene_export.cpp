// Scene export of a marked bowl mesh of about 50k faces with every layer on (covered and dirty
// surface, trajectory lines and markers, sweep tubes, segment labels, dirt points and boxes), and
// the layered history scene over the same mesh. Counters: file_bytes (size of the written .glb).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/mesh_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/viz/scene_path.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

using tarvic_ns::BuildStrategyConfig;
using tarvic_ns::BuildStrategyType;
using tarvic_ns::Tarvic;

constexpr int kGridN = 158;  // 2 * 158 * 158 = 49928 faces

// Marked mesh with dirt kept for drawing: 8 trajectories of 40 points over the bowl, every
// 9th face polluted, 12 dirt clouds of 200 points and their boxes.
Tarvic makeMarkedMesh(BuildStrategyType type)
{
  Tarvic mesh = tarvic_test::makeBowlMesh(kGridN);
  // The layered export logs every saved scene at INFO; keep the benchmark output readable.
  mesh.logger = rclcpp::get_logger("scene_bench");
  mesh.logger.set_level(rclcpp::Logger::Level::Warn);
  BuildStrategyConfig strategy;
  strategy.type = type;
  strategy.radius = 0.03;
  strategy.cylinder_radius = 0.03;
  const auto trajectories = tarvic_test::makeBowlTrajectorySet(tarvic_test::BowlShape{}, 8, 40, 0.01, 0.01);
  mesh.markMeshWithTrajs(trajectories, true, {}, strategy);
  for (std::size_t f = 0; f < mesh.face_attributes.size(); f += 9) {
    mesh.face_attributes[f].if_poluted = true;
  }
  for (int c = 0; c < 12; ++c) {
    Tarvic::DirtCloud cloud;
    const Eigen::Vector3d & anchor = mesh.vertices[static_cast<std::size_t>(c) * 1777 % mesh.vertices.size()];
    for (int i = 0; i < 200; ++i) {
      cloud.push_back({static_cast<float>(anchor.x() + 0.0001 * (i % 20)),
        static_cast<float>(anchor.y() + 0.0001 * (i / 20)), static_cast<float>(anchor.z())});
    }
    mesh.dirt_bboxes.push_back({cloud.front(), cloud.back()});
    mesh.dirt_bboxes.back()[1][2] += 0.01F;
    mesh.dirt_clouds.push_back(std::move(cloud));
  }
  return mesh;
}

void reportFile(benchmark::State & state, const std::string & written, const Tarvic & mesh)
{
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(written));
  state.counters["faces"] = static_cast<double>(mesh.faces.size());
}

void BM_MeshSceneEveryLayer(benchmark::State & state)
{
  Tarvic mesh = makeMarkedMesh(state.range(0) == 0 ? BuildStrategyType::capsule : BuildStrategyType::vertical_column);
  tarvic_test::TempDir dir;
  const std::string path = dir.file("viz/min_traj");
  for (auto _ : state) {
    mesh.vizSaveScene(true, true, false, true, true, true, true, path, ".glb", {}, false, true, 0.02, 0.04);
  }
  reportFile(state, tarvic_ns::sceneOutputPath(path), mesh);
}
BENCHMARK(BM_MeshSceneEveryLayer)->Arg(0)->Arg(1)->ArgName("vertical_column")->Unit(benchmark::kMillisecond);

// The dirt services' usual scene: the chosen segments highlighted on a black surface.
void BM_MeshSceneSelectedSegments(benchmark::State & state)
{
  Tarvic mesh = makeMarkedMesh(BuildStrategyType::capsule);
  std::set<int> chosen;
  for (int g = 0; g < 320; g += 3) {
    chosen.insert(g);
  }
  tarvic_test::TempDir dir;
  const std::string path = dir.file("viz/chosen");
  for (auto _ : state) {
    mesh.vizSaveScene(true, true, false, true, true, true, true, path, ".glb", chosen, true, true, 0.02, 0.04);
  }
  reportFile(state, tarvic_ns::sceneOutputPath(path), mesh);
}
BENCHMARK(BM_MeshSceneSelectedSegments)->Unit(benchmark::kMillisecond);

void BM_LayeredHistoryScene(benchmark::State & state)
{
  Tarvic mesh = makeMarkedMesh(BuildStrategyType::capsule);
  Tarvic::VizBoxLayer boxes;
  boxes.name = "history_normal_bbox";
  boxes.rgba = {255, 215, 0, 160};
  Tarvic::VizEdgeLayer edges;
  edges.name = "matched_normal_highlight_edges";
  edges.rgba = {255, 128, 0, 255};
  edges.radius = 0.0015F;
  Tarvic::VizPointLayer points;
  points.name = "filtered_dirt_points";
  points.rgba = {0, 0, 255, 255};
  for (const auto & box : mesh.dirt_bboxes) {
    boxes.mins.push_back(box[0]);
    boxes.maxs.push_back(box[1]);
    for (int e = 0; e < 12; ++e) {
      edges.starts.push_back(box[0]);
      edges.ends.push_back(box[1]);
    }
  }
  for (const auto & cloud : mesh.dirt_clouds) {
    points.points.insert(points.points.end(), cloud.begin(), cloud.end());
  }
  tarvic_test::TempDir dir;
  const std::string path = dir.file("audit/history_update_bodyinside_20260101");
  for (auto _ : state) {
    mesh.vizSaveSceneWithLayers({points}, {boxes}, {edges}, path);
  }
  reportFile(state, tarvic_ns::sceneOutputPath(path), mesh);
}
BENCHMARK(BM_LayeredHistoryScene)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

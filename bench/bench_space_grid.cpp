// Face grid on a 50,000-face synthetic bowl: index build, and box queries of 8 cm edge
// centred on surface points (the size of a tool sweep or a grown dirt box).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/bowl_surface.hpp"
#include "tarvic/coverage/space_grid.hpp"

namespace
{

using tarvic_ns::Box3d;
using tarvic_ns::SpaceGrid;
using V = Eigen::Vector3d;

// Returns one surface, made on the first call and then shared, so the index build and the box
// queries work on the same faces.
const tarvic_test::BowlSurface & bowl()
{
  static const tarvic_test::BowlSurface surface = tarvic_test::makeBowlSurfaceWithFaceCount(50000);
  return surface;
}

const SpaceGrid & grid()
{
  static const SpaceGrid g(bowl().vertices, bowl().faces, SpaceGrid::kDefaultGridSize,
    rclcpp::get_logger("bench_space_grid"));
  return g;
}

std::vector<Box3d> queryBoxes(double edge, std::size_t count)
{
  // The fixed seed yields the same boxes in each call with the same edge and count, which keeps
  // runs comparable.
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> vertex(0, bowl().vertices.size() - 1);
  // Half the edge goes to each side of the centre: an edge of 0.08 gives a box from c - 0.04 to c
  // + 0.04 on each axis.
  const V half(edge / 2, edge / 2, edge / 2);
  std::vector<Box3d> boxes;
  for (std::size_t i = 0; i < count; ++i) {
    const V & c = bowl().vertices[vertex(rng)];
    boxes.push_back(Box3d{c - half, c + half});
  }
  return boxes;
}

void BM_BuildIndex(benchmark::State & state)
{
  for (auto _ : state) {
    SpaceGrid g(bowl().vertices, bowl().faces, SpaceGrid::kDefaultGridSize,
      rclcpp::get_logger("bench_space_grid"));
    benchmark::DoNotOptimize(g.grid.size());
  }
  state.counters["faces"] = static_cast<double>(bowl().faces.size());
  // The loop's own index is gone by now, so the cell count comes from the shared grid, built with
  // the same arguments.
  state.counters["cells"] = static_cast<double>(grid().grid.size());
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

void BM_BoxQuery(benchmark::State & state)
{
  const double edge = static_cast<double>(state.range(0)) / 100.0;
  const auto boxes = queryBoxes(edge, 1024);
  const SpaceGrid & g = grid();
  std::size_t i = 0;
  std::size_t faces = 0;
  for (auto _ : state) {
    // The mask works because there are 1024 boxes, a power of two: when i reaches 1024 the index
    // wraps to 0.
    const auto result = g.getGridsForBounds(boxes[i++ & 1023]);
    faces += result.first.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Divides the face total over all iterations by their number, giving a mean rather than the last
  // query's count.
  state.counters["faces_per_query"] =
    static_cast<double>(faces) / static_cast<double>(state.iterations());
}
// Edge in centimetres.
BENCHMARK(BM_BoxQuery)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The node's outlier-filter members on one dirt instance of about 5,000 points (an ellipse on a
// slanted surface about 1 m away, its right edge on a background strip 300 mm behind), with the
// node's default settings but the filter enabled; the literal k-d tree search beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "support/kdtree_cluster_oracle.hpp"
#include "support/outlier_filter_cases.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

const tarvic_test::SurfaceInstance & instance()
{
  static const tarvic_test::SurfaceInstance built = tarvic_test::surfaceInstanceWithBackgroundStrip(90, 72);
  return built;
}

std::shared_ptr<tarvic_ns::TarvicNode> makeNode(const std::string & method)
{
  static bool ros_ready = false;
  if (!ros_ready) {
    rclcpp::init(0, nullptr);
    rcutils_logging_set_default_logger_level(RCUTILS_LOG_SEVERITY_ERROR);
    ros_ready = true;
  }
  auto node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions());
  node->outlier_filter.enabled = true;
  node->outlier_filter.method = method;
  return node;
}

void BM_NodeCloudFilter(benchmark::State & state, const std::string & method)
{
  const auto node = makeNode(method);
  const auto & points = instance().points;
  for (auto _ : state) {
    tarvic_ns::DirtCloudMeta meta;
    benchmark::DoNotOptimize(node->filterDirtCloudLargestCluster(points, meta).data());
  }
  state.counters["points"] = static_cast<double>(points.size());
}

void BM_NodeKdtreeFilter(benchmark::State & state) {BM_NodeCloudFilter(state, "kdtree");}
void BM_NodeVoxelFilter(benchmark::State & state) {BM_NodeCloudFilter(state, "voxel");}

void BM_NodePixelFilter(benchmark::State & state)
{
  const auto node = makeNode("depth_connected");
  const auto context = tarvic_test::contextWithDepth(instance().depth);
  const auto & pixels = instance().pixels;
  for (auto _ : state) {
    tarvic_ns::DirtCloudMeta meta;
    benchmark::DoNotOptimize(node->filterDirtPixelsByDepthConnected(context, pixels, meta).data());
  }
  state.counters["pixels"] = static_cast<double>(pixels.size());
}

// The same clusters through a sorted PCL k-d tree radius search per point.
void BM_LiteralKdtreeSearch(benchmark::State & state)
{
  const auto & points = instance().points;
  for (auto _ : state) {
    int32_t clusters = 0;
    benchmark::DoNotOptimize(tarvic_test::literalKdtreeLargestCluster(points, 0.015, clusters).data());
  }
  state.counters["points"] = static_cast<double>(points.size());
}

BENCHMARK(BM_NodeKdtreeFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeVoxelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePixelFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiteralKdtreeSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

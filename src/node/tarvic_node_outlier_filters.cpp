// The dirt projection's outlier filters with the node's own settings, for running the pipeline's
// filter on recorded instances.
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

std::vector<std::array<int, 2>> TarvicNode::filterDirtPixelsByDepthConnected(
  const orvane_base_utils::ProjectionContext & context, const std::vector<std::array<int, 2>> & pixels,
  DirtCloudMeta & meta) const
{
  return tarvic_ns::filterDirtPixelsByDepthConnected(context, outlier_filter, pixels, meta);
}

std::vector<std::array<float, 3>> TarvicNode::filterDirtCloudLargestCluster(
  const std::vector<std::array<float, 3>> & points, DirtCloudMeta & meta) const
{
  return tarvic_ns::filterDirtCloudLargestCluster(outlier_filter, VoxelCellHash::kGolden64, get_logger(), points, meta);
}

}  // namespace tarvic_ns

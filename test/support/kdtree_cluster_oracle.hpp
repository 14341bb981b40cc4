// The "kdtree" largest-cluster search of the dirt cloud filter in its literal form, as the
// reference the filter's grid search is checked and measured against.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tarvic_test
{

/// Breadth-first flood fill over a PCL k-d tree (KdTreeFLANN, sorted results): for each point in
/// index order that is not yet visited a new cluster starts; each dequeued point searches every
/// point within `tolerance` (no limit on their number) and queues the unvisited ones in the order
/// returned. Returns the indices of the first largest cluster in fill order and sets
/// `cluster_count`. Every point must be finite.
std::vector<int> literalKdtreeLargestCluster(
  const std::vector<std::array<float, 3>> & points, double tolerance, int32_t & cluster_count);

}  // namespace tarvic_test

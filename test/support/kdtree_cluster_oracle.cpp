/*
 * Groups points into clusters by flood fill, where two points belong together if a chain of steps
 * within the tolerance links them, and keeps the largest group. The points are copied into a PCL
 * cloud in their given order, so tree indices equal input indices.
 */
#include "support/kdtree_cluster_oracle.hpp"

#include <deque>

#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace tarvic_test
{

std::vector<int> literalKdtreeLargestCluster(
  const std::vector<std::array<float, 3>> & points, double tolerance, int32_t & cluster_count)
{
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  cloud->reserve(points.size());
  for (const auto & p : points) {
    cloud->push_back(pcl::PointXYZ(p[0], p[1], p[2]));
  }
  cloud->width = static_cast<uint32_t>(cloud->size());
  cloud->height = 1;
  cloud->is_dense = true;

  pcl::KdTreeFLANN<pcl::PointXYZ> tree(true);
  tree.setInputCloud(cloud);
  const std::size_t n = cloud->size();
  std::vector<bool> visited(n, false);
  std::vector<int> best;
  std::vector<int> cluster;
  std::deque<int> queue;
  pcl::Indices neighbours;
  std::vector<float> sqr_distances;
  cluster_count = 0;
  for (std::size_t seed = 0; seed < n; ++seed) {
    if (visited[seed]) {
      continue;
    }
    cluster.clear();
    // Points are marked when queued, not when dequeued, so a point near several others enters the
    // queue once.
    visited[seed] = true;
    queue.push_back(static_cast<int>(seed));
    while (!queue.empty()) {
      const int c = queue.front();
      queue.pop_front();
      cluster.push_back(c);
      tree.radiusSearch(c, tolerance, neighbours, sqr_distances, 0);
      for (const auto nb : neighbours) {
        // The search also returns the query point itself, which is already visited and so is
        // skipped here.
        if (nb < 0 || static_cast<std::size_t>(nb) >= n || visited[nb]) {
          continue;
        }
        visited[nb] = true;
        queue.push_back(nb);
      }
    }
    ++cluster_count;
    // The strict comparison keeps the earlier cluster on a tie: sizes 3, 5 and 5 return the
    // second.
    if (cluster.size() > best.size()) {
      best = cluster;
    }
  }
  return best;
}

}  // namespace tarvic_test

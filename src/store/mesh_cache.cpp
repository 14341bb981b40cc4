/*
 * Logs at info level the path of a mesh that the cache evicts.
 */
#include "tarvic/store/mesh_cache.hpp"

#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

void logMeshCacheEviction(const std::string & logger_name, const std::string & path)
{
  RCLCPP_INFO(rclcpp::get_logger(logger_name), "Cache evicting LRU: %s", path.c_str());
}

}  // namespace tarvic_ns

/*
 * Loads visualisation settings from a YAML file as JSON; when the path does not exist it logs a
 * warning and returns an empty object, leaving defaults to the code that reads it.
 */
#include "tarvic/config/viz_config.hpp"

#include <rclcpp/rclcpp.hpp>

#include "config_file.hpp"

namespace tarvic_ns
{

nlohmann::json loadVizConfig(const std::string & path, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  if (!configPathExists(path)) {
    RCLCPP_WARN(logger, "viz_config not found at %s; using built-in viz defaults", path.c_str());
    return nlohmann::json::object();
  }
  nlohmann::json viz = readYamlSettings(path, logger_name);
  RCLCPP_INFO(logger, "Viz config loaded: %s", path.c_str());
  return viz;
}

}  // namespace tarvic_ns

#include "config_file.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

namespace
{

using nlohmann::json;

/// True when `value` is a non-finite number or an array holding one. Object members that are
/// such values are removed, with a WARN naming the key: ".nan" or ".inf" in a file is never a
/// usable setting.
bool dropNonFiniteSettings(json & value, const std::string & where, const std::string & path,
  const rclcpp::Logger & logger)
{
  if (value.is_number_float()) {
    return !std::isfinite(value.get<double>());
  }
  if (value.is_array()) {
    bool non_finite = false;
    for (json & element : value) {
      non_finite = dropNonFiniteSettings(element, where, path, logger) || non_finite;
    }
    return non_finite;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ) {
      const std::string key = where.empty() ? it.key() : where + "." + it.key();
      if (dropNonFiniteSettings(*it, key, path, logger)) {
        RCLCPP_WARN(logger, "Ignoring non-finite number in %s of %s; using the default", key.c_str(),
          path.c_str());
        it = value.erase(it);
      } else {
        ++it;
      }
    }
  }
  return false;
}

}  // namespace

bool configPathExists(const std::string & path)
{
  if (path.empty()) {
    return false;
  }
  std::error_code error;
  return std::filesystem::exists(path, error);
}

json readYamlSettings(const std::string & path, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  json root = orvane_base_utils::readYamlToJson(path, logger);
  dropNonFiniteSettings(root, std::string(), path, logger);
  return root;
}

}  // namespace tarvic_ns

/*
 * Loads YAML settings and turns numbers that a reader could not use into missing members, so the
 * reader's own default takes over. The cleaning is done either on the whole tree right after
 * loading, or on chosen keys of one block with a test the caller supplies. Integer settings and
 * class ids go through separate conversions: a setting falls back to a default, while a bad class
 * id throws.
 */
#include "config_file.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <system_error>

#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic_common.hpp"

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
      // The recursive call stands first so that it runs for every element. With the operands
      // swapped, one bad number would end the cleaning, and objects later in the array would keep
      // their non-finite members.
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
        // erase() invalidates the iterator and returns the next one, so only the other branch may
        // advance it.
        it = value.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Objects report false because their bad members are already gone: {"a": {"b": .nan}} becomes
  // {"a": {}}, and "a" stays.
  return false;
}

/// True when `value` is a number for which `unusable` is true, or an array or object holding one.
bool holdsUnusableNumber(const json & value, bool (*unusable)(double))
{
  if (value.is_number_float()) {
    return unusable(value.get<double>());
  }
  if (value.is_array() || value.is_object()) {
    for (const json & element : value) {
      if (holdsUnusableNumber(element, unusable)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void dropUnusableNumbers(json & block, std::initializer_list<const char *> keys, bool (*unusable)(double),
  const std::string & where, const std::string & path, const std::string & logger_name)
{
  if (!block.is_object()) {
    return;
  }
  for (const char * key : keys) {
    const auto it = block.find(key);
    if (it != block.end() && holdsUnusableNumber(*it, unusable)) {
      RCLCPP_WARN(rclcpp::get_logger(logger_name), "Ignoring non-finite number in %s.%s of %s; using the default",
        where.c_str(), key, path.c_str());
      // The whole member goes, even when just one number deep inside it is unusable.
      block.erase(it);
    }
  }
}

int32_t intSetting(const json & block, const char * key, int32_t fallback, int32_t lowest, int32_t highest,
  const std::string & where, const std::string & path, const std::string & logger_name)
{
  const auto it = block.find(key);
  if (it == block.end()) {
    return fallback;
  }
  if (const std::optional<int32_t> value = clampedIntSetting(*it, lowest, highest)) {
    return *value;
  }
  RCLCPP_WARN(rclcpp::get_logger(logger_name), "Ignoring non-finite number in %s.%s of %s; using the default",
    where.c_str(), key, path.c_str());
  return fallback;
}

int32_t categoryClassId(const json & element)
{
  if (element.is_string()) {
    return std::stoi(element.get_ref<const std::string &>());
  }
  if (!element.is_number_integer()) {
    throw std::runtime_error("class id is not an integer or string");
  }
  const std::optional<int64_t> id = storedInteger(element, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max(), StoredNumber::integer);
  // The range is checked before the cast, which would turn 4294967297 into class 1.
  if (!id) {
    throw std::out_of_range("class id " + element.dump() + " is beyond the int range");
  }
  return static_cast<int32_t>(*id);
}

bool configPathExists(const std::string & path)
{
  if (path.empty()) {
    return false;
  }
  std::error_code error;
  // The overload with an error code does not throw when the lookup itself fails, for example on a
  // denied directory; it returns false.
  return std::filesystem::exists(path, error);
}

json readYamlSettings(const std::string & path, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  json root = orvane_base_utils::readYamlToJson(path, logger);
  // The empty name marks the root, so nested keys are reported as "a.b" without a leading dot.
  dropNonFiniteSettings(root, std::string(), path, logger);
  return root;
}

}  // namespace tarvic_ns

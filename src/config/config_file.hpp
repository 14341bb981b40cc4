// What the configuration readers share: how a file is found and read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// True when `path` is non-empty and names an existing filesystem entry.
bool configPathExists(const std::string & path);

/// A YAML configuration file with its non-finite numbers dropped (each with a WARN on the
/// logger named `logger_name`), so that every reader falls back to its default. Only for a file
/// whose readers cannot take such a number; the others read the file as readYamlToJson gives it.
nlohmann::json readYamlSettings(const std::string & path, const std::string & logger_name);

/// Removes from the object `block` each member named in `keys` that is, or holds, a number for
/// which `unusable` is true, with the WARN of readYamlSettings naming `where`.`key`: the reader
/// then takes its default.
void dropUnusableNumbers(nlohmann::json & block, std::initializer_list<const char *> keys, bool (*unusable)(double),
  const std::string & where, const std::string & path, const std::string & logger_name);

/// An integer setting of the object `block` as clampedIntSetting reads it; `fallback` when the
/// key is missing, and (with a WARN naming `where`.`key`) when its value is NaN.
int32_t intSetting(const nlohmann::json & block, const char * key, int32_t fallback, int32_t lowest, int32_t highest,
  const std::string & where, const std::string & path, const std::string & logger_name);

/// A class id of the dirt categories file: a JSON integer within int32, or a text read as
/// std::stoi reads it (" 7" is 7, "12abc" is 12). Throws std::runtime_error "class id is not an
/// integer or string" for any other value, std::out_of_range for an integer beyond int32 (it
/// would wrap into another class), and std::stoi's own exception (std::invalid_argument or
/// std::out_of_range, text "stoi") for a text it refuses.
int32_t categoryClassId(const nlohmann::json & element);

}  // namespace tarvic_ns

// What the configuration readers share: how a file is found and read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// True when `path` is non-empty and names an existing filesystem entry.
bool configPathExists(const std::string & path);

/// A YAML configuration file with its non-finite numbers dropped (each with a WARN on the
/// logger named `logger_name`), so that every reader falls back to its default.
nlohmann::json readYamlSettings(const std::string & path, const std::string & logger_name);

}  // namespace tarvic_ns

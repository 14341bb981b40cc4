// Reader of the visualisation configuration file, which registers the scenes each service writes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// The visualisation configuration as read, or an empty object (with a WARN on the logger named
/// `logger_name`) when missing.
nlohmann::json loadVizConfig(const std::string & path, const std::string & logger_name);

}  // namespace tarvic_ns

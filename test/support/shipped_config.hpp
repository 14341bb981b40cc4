// The configuration files the package ships (config/ of the source tree), and the logger the
// reader tests hand to the readers.
#pragma once

#include <cstdlib>
#include <string>

namespace tarvic_test
{

/// Path of the shipped configuration file `name`; TARVIC_SOURCE_DIR names the source tree.
inline std::string shippedConfig(const std::string & name)
{
  const char * root = std::getenv("TARVIC_SOURCE_DIR");
  return std::string(root ? root : ".") + "/config/" + name;
}

/// The readers log on the logger they are given by name; their tests capture this one.
inline const std::string kConfigTestLogger = "tarvic_config_test";

}  // namespace tarvic_test

// The configuration files the package ships (config/ of the source tree).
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

}  // namespace tarvic_test

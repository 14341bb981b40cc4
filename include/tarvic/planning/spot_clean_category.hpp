// One dirt class that spot cleaning handles, as named in the dirt categories file.
#pragma once

#include <cstdint>
#include <string>

namespace tarvic_ns
{

struct SpotCleanCategory
{
  int32_t class_id = 0;
  /// The class id exactly as written as the file's key.
  std::string cls_str;
  std::string name;
};

}  // namespace tarvic_ns

// Reader of "dirty_categories.json": the dirt classes spot cleaning handles, their stain
// severities and the polluted-area levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarvic/planning/pollution_area_level.hpp"
#include "tarvic/planning/spot_clean_category.hpp"

namespace tarvic_ns
{

/// What "dirty_categories.json" decides.
struct DirtCategorySettings
{
  std::map<std::string, SpotCleanCategory> spot_clean_categories;
  std::map<int32_t, int32_t> class_severity;
  bool pollution_levels_enabled = false;
  std::vector<PollutionAreaLevel> pollution_levels;
  /// Class id -> index into `pollution_levels`.
  std::map<int32_t, std::size_t> class_pollution_level;
};

/// "dirty_categories.json" in the directory of the spot configuration file.
std::string dirtCategoriesPathFor(const std::string & spot_config_path);

/// Reads the dirt categories file at `path`. A missing file gives a WARN and leaves `settings`
/// untouched; invalid entries are dropped with a WARN; a class id or key that is neither an
/// integer nor a text that is wholly one ("12abc", 4.0) throws. Messages go to the logger named
/// `logger_name`.
void loadDirtCategories(const std::string & path, DirtCategorySettings & settings, const std::string & logger_name);

}  // namespace tarvic_ns

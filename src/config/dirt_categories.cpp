/*
 * Turns the dirt categories JSON file into lookups by class: a severity for each class id, the
 * pollution level it belongs to, and the categories for spot cleaning by key text. The three
 * blocks are independent, and a missing one leaves its part of the settings as it was. Entries
 * with unusable values are mostly dropped with a WARN, but a key or class id that cannot be
 * converted throws and ends the load, with the blocks read before it already stored. Pollution
 * levels have to be sorted before classes are mapped to them, because the map holds positions in
 * the sorted list.
 */
#include "tarvic/config/dirt_categories.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>

#include "config_file.hpp"
#include "input/request_text.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using nlohmann::json;

/// Runs `read`, the reading of one item of the file; an error of the text conversion (std::stoi's
/// std::invalid_argument or std::out_of_range, whose text is "stoi") or of an integer beyond int32
/// is raised again with the same type, naming the file and `what`.
template<typename Read>
int32_t namedConversion(const std::string & path, const std::string & what, Read && read)
{
  // Just these two exception types are caught. The std::runtime_error that categoryClassId throws
  // for a value of the wrong kind passes through unchanged, without the file name.
  try {
    return read();
  } catch (const std::invalid_argument & e) {
    throw std::invalid_argument(path + ": " + what + " is no integer: " + e.what());
  } catch (const std::out_of_range & e) {
    throw std::out_of_range(path + ": " + what + " is beyond the int range: " + e.what());
  }
}

/// A severity or category key: the key text as std::stoi reads it ("3abc" is 3).
int32_t keyInteger(const std::string & key, const char * block, const std::string & path)
{
  return namedConversion(path, std::string(block) + " key '" + quoteInput(key) + "'",
           [&key]() {return std::stoi(key);});
}

/// A class id element as categoryClassId reads it.
int32_t classIdOf(const json & element, const std::string & path)
{
  // This text is built on every call, before the conversion runs, so dump() must not throw here.
  // The replace handler substitutes invalid UTF-8, which the default handler would answer with an
  // exception.
  return namedConversion(path, "class id " + quoteInput(element.dump(-1, ' ', false, json::error_handler_t::replace)),
           [&element]() {return categoryClassId(element);});
}

// Inverts the file's table, which lists class ids under each severity, into one severity per class
// id. For {"1": [4, 5], "3": [5]} class 4 gets 1 and class 5 gets 3. JSON object keys come in text
// order, "10" before "2", so the result relies on comparing severities and not on the order of
// reading. Severities already in the settings take part in the comparison, since the map is not
// cleared.
void readStainSeverities(const json & block, const std::string & path, DirtCategorySettings & settings,
  const rclcpp::Logger & logger)
{
  for (auto it = block.begin(); it != block.end(); ++it) {
    const int32_t severity = keyInteger(it.key(), "stain_severity_by_category", path);
    if (severity < 1) {
      RCLCPP_WARN(logger, "Ignoring stain severity %d in %s: severity must be >= 1", severity, path.c_str());
      continue;
    }
    if (!it.value().is_array()) {
      RCLCPP_WARN(logger, "Ignoring stain_severity_by_category[%s] in %s: value is not an array",
        it.key().c_str(), path.c_str());
      continue;
    }
    for (const auto & element : it.value()) {
      // Negative ids are kept here, unlike in readLevelClassIds.
      const int32_t class_id = classIdOf(element, path);
      const auto found = settings.class_severity.find(class_id);
      if (found == settings.class_severity.end()) {
        // A repeat with an equal or lower severity falls through both branches and changes
        // nothing, without a WARN.
        settings.class_severity.emplace(class_id, severity);
      } else if (found->second < severity) {
        // The WARN has to precede the assignment, as it prints the old severity that is about to
        // be replaced.
        RCLCPP_WARN(logger, "Class id %d appears in multiple stain severities; using max severity %d instead of %d",
          class_id, severity, found->second);
        found->second = severity;
      }
    }
  }
}

/// The class ids of one level, negative ones dropped with a WARN.
void readLevelClassIds(const json & cls_ids, PollutionAreaLevel & level, const std::string & path,
  const rclcpp::Logger & logger)
{
  for (const auto & element : cls_ids) {
    const int32_t class_id = classIdOf(element, path);
    if (class_id < 0) {
      RCLCPP_WARN(logger, "Ignoring negative class id %d in pollution level '%s'", class_id, level.key.c_str());
      continue;
    }
    level.cls_ids.insert(class_id);
  }
}

/// Entry `i` of "levels" as a level, or nothing (with a WARN) when it is unusable or its key was
/// seen before.
std::optional<PollutionAreaLevel> readPollutionLevel(const json & entry, std::size_t i, const std::string & path,
  std::set<std::string> & seen_keys, const rclcpp::Logger & logger)
{
  if (!entry.is_object()) {
    RCLCPP_WARN(logger, "Ignoring pollution_area_levels.levels[%zu] in %s: entry is not an object", i, path.c_str());
    return std::nullopt;
  }
  PollutionAreaLevel level;
  // Trimming comes before the duplicate check, so " heavy" and "heavy" are the same key. A key
  // that is present but not a text makes value() throw.
  level.key = trimWhitespace(entry.value("key", std::string()));
  // The name falls back to the trimmed key, which therefore has to be read first.
  level.name = entry.value("name", level.key);
  // Converted as the JSON library converts it to int, clamped instead of overflowing.
  level.rank = intSetting(entry, "rank", 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
      "pollution_area_levels.levels[" + std::to_string(i) + "]", path, logger.get_name());
  level.area_threshold_m2 = entry.value("area_threshold_m2", 0.0);
  // Written as a negation so that NaN, for which each comparison is false, also becomes 0 along
  // with negative areas.
  if (!(level.area_threshold_m2 >= 0.0)) {
    level.area_threshold_m2 = 0.0;
  }
  if (level.key.empty()) {
    RCLCPP_WARN(logger, "Ignoring pollution_area_levels.levels[%zu] in %s: key is empty", i, path.c_str());
    return std::nullopt;
  }
  // The key counts as seen from here on, even if this entry is then rejected for its rank or class
  // ids. A later entry with the same key is dropped in that case too.
  if (!seen_keys.insert(level.key).second) {
    RCLCPP_WARN(logger, "Ignoring duplicate pollution level key '%s' in %s", level.key.c_str(), path.c_str());
    return std::nullopt;
  }
  if (level.rank < 1) {
    RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: rank must be > 0", level.key.c_str(), path.c_str());
    return std::nullopt;
  }
  const auto cls_ids = entry.find("cls_ids");
  if (cls_ids == entry.end() || !cls_ids->is_array()) {
    RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: cls_ids must be an array",
      level.key.c_str(), path.c_str());
    return std::nullopt;
  }
  readLevelClassIds(*cls_ids, level, path, logger);
  // Checked after reading, since a list such as [-1, -2] is a valid array that leaves no class
  // ids.
  if (level.cls_ids.empty()) {
    RCLCPP_WARN(logger, "Ignoring pollution level '%s' in %s: cls_ids is empty after validation",
      level.key.c_str(), path.c_str());
    return std::nullopt;
  }
  return level;
}

/// Files every class id under the highest-ranked of the (sorted) levels that list it.
void mapClassesToLevels(DirtCategorySettings & settings, const rclcpp::Logger & logger)
{
  for (std::size_t i = 0; i < settings.pollution_levels.size(); ++i) {
    const PollutionAreaLevel & level = settings.pollution_levels[i];
    for (const int32_t class_id : level.cls_ids) {
      const auto mapped = settings.class_pollution_level.find(class_id);
      if (mapped == settings.class_pollution_level.end()) {
        // The stored value is the level's position in pollution_levels, so sorting, inserting or
        // erasing levels afterwards would make the map point at the wrong ones. With class 7 in
        // the levels at positions 0 (rank 1) and 1 (rank 3), 7 is first filed under 0 and then
        // moved to 1.
        settings.class_pollution_level.emplace(class_id, i);
        continue;
      }
      const PollutionAreaLevel & earlier = settings.pollution_levels[mapped->second];
      // Ranks are compared explicitly, so the highest wins whichever way the list is sorted. On
      // equal ranks the level that comes first in the list keeps the class.
      if (level.rank > earlier.rank) {
        RCLCPP_WARN(logger, "Class id %d appears in pollution levels '%s' and '%s'; using higher rank '%s'",
          class_id, earlier.key.c_str(), level.key.c_str(), level.key.c_str());
        mapped->second = i;
      } else {
        RCLCPP_WARN(logger, "Class id %d appears in pollution levels '%s' and '%s'; keeping higher/equal rank '%s'",
          class_id, earlier.key.c_str(), level.key.c_str(), earlier.key.c_str());
      }
    }
  }
}

void readPollutionLevels(const json & block, const std::string & path, DirtCategorySettings & settings,
  const rclcpp::Logger & logger)
{
  settings.pollution_levels_enabled = block.value("enabled", false);
  // Levels of an earlier load are cleared before the switch is tested, so a block that disables
  // the feature also removes them.
  settings.pollution_levels.clear();
  settings.class_pollution_level.clear();
  if (!settings.pollution_levels_enabled) {
    return;
  }
  const auto levels = block.find("levels");
  if (levels == block.end() || !levels->is_array()) {
    RCLCPP_WARN(logger, "pollution_area_levels.enabled=true but levels is missing or invalid in %s", path.c_str());
  } else {
    // One set serves all entries of the list, so the first entry with a key wins.
    std::set<std::string> seen_keys;
    for (std::size_t i = 0; i < levels->size(); ++i) {
      if (auto level = readPollutionLevel((*levels)[i], i, path, seen_keys, logger)) {
        settings.pollution_levels.push_back(std::move(*level));
      }
    }
    // Mapping stores positions, so it must follow the sort.
    std::sort(settings.pollution_levels.begin(), settings.pollution_levels.end(), pollutionLevelLess);
    mapClassesToLevels(settings, logger);
  }
  RCLCPP_INFO(logger, "Loaded pollution_area_levels: %zu level(s), %zu mapped class id(s) from %s",
    settings.pollution_levels.size(), settings.class_pollution_level.size(), path.c_str());
}

}  // namespace

// The file is looked for beside the spot configuration: "/cfg/spot.yaml" gives
// "/cfg/dirty_categories.json". An empty path gives the bare file name, which is relative to the
// working directory.
std::string dirtCategoriesPathFor(const std::string & spot_config_path)
{
  return (std::filesystem::path(spot_config_path).parent_path() / "dirty_categories.json").string();
}

void loadDirtCategories(const std::string & path, DirtCategorySettings & settings, const std::string & logger_name)
{
  const rclcpp::Logger logger = rclcpp::get_logger(logger_name);
  std::error_code error;
  // A lookup that fails, for example for lack of permission, counts as a missing file instead of
  // throwing. The settings stay untouched then.
  if (!std::filesystem::exists(path, error)) {
    RCLCPP_WARN(logger, "dirty_categories.json not found at %s; yolo filter disabled", path.c_str());
    return;
  }
  const json root = orvane_base_utils::readJson(path, logger);
  if (!root.is_object()) {
    return;
  }
  const auto severities = root.find("stain_severity_by_category");
  if (severities != root.end() && severities->is_object()) {
    readStainSeverities(*severities, path, settings, logger);
  }
  const auto levels = root.find("pollution_area_levels");
  if (levels != root.end() && levels->is_object()) {
    readPollutionLevels(*levels, path, settings, logger);
  }
  const auto categories = root.find("spot_clean_categories");
  if (categories != root.end()) {
    for (auto it = categories->begin(); it != categories->end(); ++it) {
      SpotCleanCategory category;
      // The number is read from the key, while the map below is indexed by the key text itself.
      // "3" and "03" are therefore two entries that share class id 3.
      category.class_id = keyInteger(it.key(), "spot_clean_categories", path);
      category.cls_str = it.key();
      // A name that is not a text throws, and the categories stored before it remain in the
      // settings.
      category.name = it.value().get<std::string>();
      settings.spot_clean_categories[it.key()] = std::move(category);
    }
    RCLCPP_INFO(logger, "Loaded dirty_categories: %zu class(es) from %s",
      settings.spot_clean_categories.size(), path.c_str());
  }
}

}  // namespace tarvic_ns

// The JSON file reader and the dirt categories file ("dirty_categories.json") on top of it.
// readJson never throws; the categories reader throws only std::exceptions.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "fuzz_support.hpp"
#include "tarvic/config/dirt_categories.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::string path = (tarvic_fuzz::scratchDir() / "config" / "dirty_categories.json").string();
  tarvic_fuzz::writeFile(path, input);
  const rclcpp::Logger logger = tarvic_fuzz::logger();

  try {
    (void)orvane_base_utils::readJson(path, logger);
  } catch (const std::exception & e) {
    tarvic_fuzz::finding(std::string("readJson threw: ") + e.what(), input);
  }
  try {
    tarvic_ns::DirtCategorySettings categories;
    tarvic_ns::loadDirtCategories(path, categories, logger.get_name());
  } catch (const std::exception &) {
  }
  return 0;
}

// The YAML readers: the YAML-to-JSON reader itself and the node's spot, stain-history and
// visualisation configuration readers, all on the same file. Documented errors are
// std::exceptions (a parse error, a value of the wrong type); anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "fuzz_support.hpp"
#include "tarvic/config/spot_config.hpp"
#include "tarvic/config/stain_history_config.hpp"
#include "tarvic/config/viz_config.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::string path = (tarvic_fuzz::scratchDir() / "config" / "spot_config.yaml").string();
  tarvic_fuzz::writeFile(path, input);
  const rclcpp::Logger logger = tarvic_fuzz::logger();

  try {
    const nlohmann::json doc = orvane_base_utils::readYamlToJson(path, logger);
    (void)doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception &) {
  }
  tarvic_ns::SpotConfigSettings spot;
  try {
    (void)tarvic_ns::loadSpotConfig(path, spot, logger.get_name());
  } catch (const std::exception &) {
  }
  try {
    tarvic_ns::StainHistoryFileSettings history;
    (void)tarvic_ns::loadStainHistoryConfig(path, spot.mesh_body_part_alias, history, logger.get_name());
  } catch (const std::exception &) {
  }
  try {
    (void)tarvic_ns::loadVizConfig(path, logger.get_name());
  } catch (const std::exception &) {
  }
  return 0;
}

#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/config/spot_config.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  int code = 1;
  {
    // A public reader that warns through rclcpp about the unknown word: the library, its headers
    // and rclcpp all resolve.
    tarvic_ns::DirtYoloOutlierFilterConfig config;
    tarvic_ns::readOutlierFilterConfig(nlohmann::json{{"method", " Sweep "}}, config, "consumer");
    const nlohmann::json reply = {{"method", config.method}};
    // Uses the utility library too, so that its installed copy must be found at run time.
    const bool base64_ok = orvane_base_utils::encodeBase64(std::vector<unsigned char>{'o', 'k'}) == "b2s=";
    if (reply["method"] == "voxel" && base64_ok) {
      std::cout << reply.dump() << std::endl;
      code = 0;
    }
  }
  rclcpp::shutdown();
  return code;
}

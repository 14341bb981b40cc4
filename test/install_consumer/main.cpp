#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/node/service_reply.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  int code = 1;
  {
    auto node = std::make_shared<rclcpp::Node>("consumer");
    auto response = std::make_shared<orvane_protocol::srv::StringJson::Response>();
    tarvic_ns::makeErrorReplier(node->get_logger(), response)("CONSUMER_CHECK", "installed package works");
    const auto reply = nlohmann::json::parse(response->data);
    // Uses the utility library too, so that its installed copy must be found at run time.
    const bool base64_ok = orvane_base_utils::encodeBase64(std::vector<unsigned char>{'o', 'k'}) == "b2s=";
    if (reply["error_code"] == "CONSUMER_CHECK" && base64_ok) {
      std::cout << response->data << std::endl;
      code = 0;
    }
  }
  rclcpp::shutdown();
  return code;
}

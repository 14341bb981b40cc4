// How every service writes its answer, the node's and the offline replay's alike: one compact JSON
// object per reply. Requests enter and error replies leave through this same boundary.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

/// Compact text of a JSON value: no spaces, keys in byte order, raw UTF-8. Invalid UTF-8 is
/// replaced by U+FFFD instead of throwing, so a reply can always be sent.
std::string dumpReply(const nlohmann::json & reply);

/// Builds {"success": false, "error_code": code, "message": message}.
nlohmann::json makeErrorReply(const std::string & code, const std::string & message);

using ErrorReplier = std::function<void(const std::string & code, const std::string & message)>;

/// The error-reply closure of one handler: logs ERROR "[code] message" on `logger` and assigns
/// the error reply to the response, replacing anything set before.
ErrorReplier makeErrorReplier(
  const rclcpp::Logger & logger,
  const std::shared_ptr<orvane_protocol::srv::StringJson::Response> & response);

}  // namespace tarvic_ns

/*
 * Builds and serialises error replies, and ties logging to answering so that the log line and the
 * response carry the same code and message.
 */
#include "input/service_reply.hpp"

namespace tarvic_ns
{

std::string dumpReply(const nlohmann::json & reply)
{
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json makeErrorReply(const std::string & code, const std::string & message)
{
  nlohmann::json reply = nlohmann::json::object();
  reply["success"] = false;
  reply["error_code"] = code;
  reply["message"] = message;
  return reply;
}

ErrorReplier makeErrorReplier(
  const rclcpp::Logger & logger,
  const std::shared_ptr<orvane_protocol::srv::StringJson::Response> & response)
{
  // Both captures are copies, so the closure outlives the caller's references and keeps the
  // response alive.
  return [logger, response](const std::string & code, const std::string & message) {
      RCLCPP_ERROR(logger, "[%s] %s", code.c_str(), message.c_str());
      response->data = dumpReply(makeErrorReply(code, message));
    };
}

}  // namespace tarvic_ns

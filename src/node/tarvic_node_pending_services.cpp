// Services whose handlers are not part of this library yet. Each answers with an error reply,
// so a caller learns at once that the request cannot be served by this build.
#include "tarvic/node/service_reply.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_ns
{

namespace
{

void answerNotImplemented(const rclcpp::Logger & logger, const char * service,
  const std::shared_ptr<orvane_protocol::srv::StringJson::Response> & response)
{
  makeErrorReplier(logger, response)("NOT_IMPLEMENTED", std::string(service) + " is not available in this build");
}

}  // namespace

void TarvicNode::handleSpotDirt(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<StringJson::Request>,
  std::shared_ptr<StringJson::Response> response)
{
  answerNotImplemented(get_logger(), "/tarvic_dirt", response);
}

void TarvicNode::handleSpotDirtYolo(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<StringJson::Request>,
  std::shared_ptr<StringJson::Response> response)
{
  answerNotImplemented(get_logger(), "/tarvic_dirt_yolo", response);
}

void TarvicNode::handleStainHistoryUpdate(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<StringJson::Request>,
  std::shared_ptr<StringJson::Response> response)
{
  answerNotImplemented(get_logger(), "/spot_stain_history_update", response);
}

}  // namespace tarvic_ns

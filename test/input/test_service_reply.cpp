// The reply convention: compact replies with byte-ordered keys, raw UTF-8, and error replies that
// are sent even when the message quotes invalid UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_protocol/srv/string_json.hpp>
#include <rcutils/logging.h>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "input/service_reply.hpp"

namespace
{

using StringJson = orvane_protocol::srv::StringJson;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The keys go in unsorted, so the expected text proves the ordering. Byte order puts 'Z' (0x5A)
// before 'a' (0x61), hence "Zeta" comes first, and "a b" precedes "message".
TEST(ServiceReply, CompactByteOrderedRawUtf8)
{
  nlohmann::json reply;
  reply["success"] = true;
  reply["results"] = nlohmann::json::array({1, 2});
  reply["Zeta"] = 1;
  reply["message"] = "已完成";
  reply["a b"] = nullptr;
  EXPECT_EQ(tarvic_ns::dumpReply(reply),
    "{\"Zeta\":1,\"a b\":null,\"message\":\"已完成\",\"results\":[1,2],\"success\":true}");
}

TEST(ServiceReply, ErrorReplyLogsAndReplacesEarlierText)
{
  // The capture has to exist before the replier runs, or the line it logs would be missed.
  tarvic_test::LogCapture capture;
  auto response = std::make_shared<StringJson::Response>();
  // A half-built success reply is already in place. The error reply must replace the whole text,
  // so neither "partial" nor the earlier success value may survive.
  response->data = "{\"success\":true,\"partial\":1}";
  auto reply = tarvic_ns::makeErrorReplier(rclcpp::get_logger("tarvic_node"), response);
  reply("UUID_INVALID", "uuid 不合法");
  EXPECT_EQ(response->data, "{\"error_code\":\"UUID_INVALID\",\"message\":\"uuid 不合法\",\"success\":false}");
  // This is an ASSERT because the checks below index the first line, which an empty capture does
  // not have.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].severity, RCUTILS_LOG_SEVERITY_ERROR);
  EXPECT_EQ(capture.lines()[0].logger, "tarvic_node");
  EXPECT_EQ(capture.lines()[0].message, "[UUID_INVALID] uuid 不合法");
}

// A handler in the form every service uses: parse, and turn any failure into an error reply.
void parsingHandler(
  const rclcpp::Logger & logger, const std::shared_ptr<StringJson::Request> & request,
  const std::shared_ptr<StringJson::Response> & response)
{
  // The replier is made before the try block so that the catch branch can reach it.
  auto reply_error = tarvic_ns::makeErrorReplier(logger, response);
  try {
    // The parser throws on malformed JSON and also on bytes that are not valid UTF-8, and both end
    // in the catch below.
    const nlohmann::json parsed = nlohmann::json::parse(request->data);
    nlohmann::json ok;
    ok["success"] = true;
    ok["echo"] = parsed;
    response->data = tarvic_ns::dumpReply(ok);
  } catch (const std::exception & e) {
    // The parser's message can quote the offending bytes of the request, so this text may itself
    // be invalid UTF-8 when it reaches the replier.
    reply_error("REQUEST_PARSE_ERROR", std::string("request json parse failed: ") + e.what());
  }
}

TEST(ServiceReply, InvalidUtf8InTheRequestStillGetsAReply)
{
  struct Case
  {
    const char * label;
    std::string request;
  };
  // 0xFF never occurs in valid UTF-8. In the last case 0xE4 announces a three-byte character, but
  // the closing quote arrives after two bytes.
  const Case cases[] = {
    {"raw 0xFF inside a string", std::string("{\"uuid\":\"ab\xFF\xFE\"}")},
    {"raw 0xFF outside a string", std::string("{\"uuid\":\xFF}")},
    {"truncated UTF-8 sequence", std::string("{\"uuid\":\"\xE4\xB8\"}")},
  };
  for (const auto & c : cases) {
    // A new capture for each case keeps the log check at the end from matching a line of an
    // earlier case.
    tarvic_test::LogCapture capture;
    auto request = std::make_shared<StringJson::Request>();
    request->data = c.request;
    auto response = std::make_shared<StringJson::Response>();
    ASSERT_NO_THROW(parsingHandler(rclcpp::get_logger("tarvic_node"), request, response)) << c.label;
    ASSERT_FALSE(response->data.empty()) << c.label;
    const nlohmann::json reply = nlohmann::json::parse(response->data);  // valid UTF-8 again
    EXPECT_EQ(reply["success"], false) << c.label;
    EXPECT_EQ(reply["error_code"], "REQUEST_PARSE_ERROR") << c.label;
    EXPECT_NE(reply["message"].get<std::string>().find("request json parse failed"), std::string::npos);
    EXPECT_TRUE(capture.contains("[REQUEST_PARSE_ERROR]", RCUTILS_LOG_SEVERITY_ERROR)) << c.label;
  }
  // The strict serialiser would have thrown on the same message.
  nlohmann::json strict;
  strict["message"] = std::string("bad \xFF");
  EXPECT_THROW(strict.dump(), nlohmann::json::type_error);
  EXPECT_NE(tarvic_ns::dumpReply(strict).find(kReplacement), std::string::npos);
}

// The service and its client live on one node, so spinning that node both runs the handler and
// receives the reply.
TEST(ServiceReply, InvalidUtf8RequestThroughTheExecutorLeavesTheNodeRunning)
{
  // The inner scope destroys the client, the service and the node, in that order, before rclcpp
  // shuts down. The handler's reference to the node therefore outlives the service.
  rclcpp::init(0, nullptr);
  {
    auto node = std::make_shared<rclcpp::Node>("tarvic_node");
    auto service = node->create_service<StringJson>(
      "/tarvic_dirt",
      [&node](const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<StringJson::Request> req,
      std::shared_ptr<StringJson::Response> res) {parsingHandler(node->get_logger(), req, res);});
    auto client = node->create_client<StringJson>("/tarvic_dirt");
    // The invalid body goes first, so the valid second request shows that the node still answers
    // after the failure.
    for (const std::string & body : {std::string("{\"x\":\"\xFF\"}"), std::string("{\"x\":\"ok\"}")}) {
      auto request = std::make_shared<StringJson::Request>();
      request->data = body;
      auto future = client->async_send_request(request);
      // This must be an ASSERT, because get() on a future that never completed would block for
      // good.
      ASSERT_EQ(rclcpp::spin_until_future_complete(node, future, std::chrono::seconds(60)),
        rclcpp::FutureReturnCode::SUCCESS);
      nlohmann::json reply;
      EXPECT_NO_THROW(reply = nlohmann::json::parse(future.get()->data));
      // If parsing threw, the reply is still null and contains() returns false, so this check
      // fails too instead of crashing.
      EXPECT_TRUE(reply.contains("success"));
    }
  }
  rclcpp::shutdown();
}

}  // namespace

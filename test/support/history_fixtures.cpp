/*
 * Turns plain C++ values into the JSON requests and YAML settings that drive a node's
 * stain-history update, and sends those requests to the handler in process, without a service
 * client. A HistoryNode writes its settings file first and then makes the node with that path as a
 * parameter, so the settings must be final before construction. Its update() wraps a dirt list in
 * a request, passes it through the callHistoryUpdate overloads and checks the parsed reply.
 */
#include "support/history_fixtures.hpp"

#include <gtest/gtest.h>

#include <orvane_base_utils/base64.hpp>

#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace tarvic_test
{

nlohmann::json historyDirt(int class_id, const std::array<double, 3> & center, double half)
{
  // The 3-D box is the centre plus and minus `half` on each axis: centre 1.0 with half 0.01 spans
  // 0.99 to 1.01.
  return {{"class_id", class_id}, {"bbox_2d", {10, 20, 30, 40}},
    {"center_3d", {center[0], center[1], center[2]}},
    {"bbox_3d_min", {center[0] - half, center[1] - half, center[2] - half}},
    {"bbox_3d_max", {center[0] + half, center[1] + half, center[2] + half}}, {"contour_b64", ""}};
}

nlohmann::json historyRequest(const std::string & uuid, const nlohmann::json & filtered_dirt_list)
{
  return {{"uuid", uuid}, {"filtered_dirt_list", filtered_dirt_list}};
}

std::string scanHeavyContour(std::size_t variant)
{
  std::vector<unsigned char> scan_data(557, 0);
  // The variant is split into two 7-bit halves: 300 gives 44 and 2. Both bytes stay below 0x80, so
  // neither can be the 0xFF that starts a JPEG marker.
  scan_data[0] = static_cast<unsigned char>(variant & 0x7F);
  scan_data[1] = static_cast<unsigned char>((variant >> 7) & 0x7F);
  return orvane_base_utils::encodeBase64(progressiveJpeg(4096, 4096, 64, scan_data));
}

std::string historyConfigYaml(const HistorySettings & s)
{
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  // The extra lines are pasted in as they are, so each must bring its own indentation and closing
  // newline.
  return "stain_history:\n"
         "  filter_enabled: " + flag(s.filter_enabled) + "\n" +
         "  match_mode: " + s.match_mode + "\n" +
         "  match_radius_m: 0.05\n"
         "  confirmed_match_count: " + std::to_string(s.confirmed_match_count) + "\n" +
         "  audit:\n"
         "    save_glb: " + flag(s.save_glb) + "\n" +
         "    save_html: " + flag(s.save_html) + "\n" +
         "    autosave_log: " + flag(s.autosave_log) + "\n" +
         "    autosave_log_dir: \"" + s.autosave_log_dir + "\"\n" +
         "    visualization:\n"
         "      viz_save_dir: \"" + s.viz_save_dir + "\"\n" +
         s.extra_visualization +
         "      body_part_assets:\n"
         "        bodyinside: open/bodyinside\n"
         "        bodyupper: open/bodyupper\n"
         "        circleoutside: cover_open/circleoutside\n" +
         s.extra_assets;
}

HistoryNode::HistoryNode(const HistorySettings & settings, bool build)
{
  const std::string config = toilet.tmp().file("stain_history_test.yaml");
  writeTextFile(config, historyConfigYaml(settings));
  node = toilet.makeNode(toilet.map().spot_config.string(), {rclcpp::Parameter("stain_history_config", config)});
  if (build) {
    const nlohmann::json reply = nlohmann::json::parse(callBuild(*node, "{\"uuid\": \"" + toilet.uuid() + "\"}"));
    EXPECT_TRUE(reply.at("success").get<bool>());
  }
}

nlohmann::json HistoryNode::update(const nlohmann::json & filtered_dirt_list, const std::filesystem::path & viz_save_dir)
{
  nlohmann::json body = historyRequest(toilet.uuid(), filtered_dirt_list);
  body["viz_save_dir"] = viz_save_dir.string();
  const nlohmann::json reply = callHistoryUpdate(*node, body);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that returns
  // void.
  EXPECT_TRUE(reply.at("success").get<bool>()) << reply.dump();
  return reply;
}

std::string callHistoryUpdate(tarvic_ns::TarvicNode & node, const std::string & text)
{
  auto req = std::make_shared<orvane_protocol::srv::StringJson::Request>();
  req->data = text;
  auto resp = std::make_shared<orvane_protocol::srv::StringJson::Response>();
  node.handleStainHistoryUpdate(std::make_shared<rmw_request_id_t>(), req, resp);
  return resp->data;
}

nlohmann::json callHistoryUpdate(tarvic_ns::TarvicNode & node, const nlohmann::json & body)
{
  // dump() yields a std::string, which selects the text overload above instead of calling this one
  // again.
  return nlohmann::json::parse(callHistoryUpdate(node, body.dump()));
}

}  // namespace tarvic_test

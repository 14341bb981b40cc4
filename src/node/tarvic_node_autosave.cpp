// The autosave record of a "/tarvic_dirt_yolo" call: published on "/tarvic/autosave" and saved
// beside the depth image, so the call can be studied and replayed later.
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "dirt_yolo_case.hpp"
#include "input/service_reply.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

/// Writes an inline depth image to its file unless something exists there already.
void writeInlineDepthImageOnce(const TarvicNode::DirtYoloRequestParams & params)
{
  if (params.depth_image.empty() || params.depth_path.empty()) {
    return;
  }
  const fs::path path(params.depth_path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && fs::exists(status)) {
    return;
  }
  if (path.has_parent_path()) {
    std::error_code dir_ec;
    fs::create_directories(path.parent_path(), dir_ec);
    if (dir_ec) {
      throw std::runtime_error("failed to create depth image output directory '" + path.parent_path().string() +
        "': " + dir_ec.message());
    }
  }
  const orvane_base_utils::FileWriteResult written =
    orvane_base_utils::writeImageAtomically(path.string(), params.depth_image, orvane_base_utils::FileSync::kCached);
  if (!written) {
    throw std::runtime_error("failed to write depth image png: " + written.error);
  }
}

}  // namespace

nlohmann::json makeAutosaveRecord(const TarvicNode::DirtYoloRequestParams & params, const DirtYoloCase & dirt_case,
  const nlohmann::json & reply)
{
  nlohmann::json input = params.request_json;
  if (input.is_object()) {
    if (!params.depth_path.empty()) {
      input["depth_path"] = params.depth_path;
    }
    input.erase("depth_image_base64");
  }
  nlohmann::json record = nlohmann::json::object();
  record["service"] = "/tarvic_dirt_yolo";
  record["timestamp"] = dirt_case.case_stamp;
  record["service_timestamp"] = dirt_case.service_stamp;
  record["file_name"] = dirt_case.autosave_file.filename().string();
  record["saved_path"] = dirt_case.autosave_file.string();
  record["png_dir"] = dirt_case.depth_dir.string();
  record["color_path"] = dirt_case.color_path.string();
  record["input"] = std::move(input);
  record["output"] = reply;
  return record;
}

void autosaveDirtYoloCase(const TarvicNode::DirtYoloRequestParams & params, const DirtYoloCase & dirt_case,
  const nlohmann::json & reply, const rclcpp::Publisher<std_msgs::msg::String>::SharedPtr & publisher,
  const rclcpp::Logger & logger)
{
  try {
    writeInlineDepthImageOnce(params);
    const nlohmann::json record = makeAutosaveRecord(params, dirt_case, reply);
    if (publisher) {
      std_msgs::msg::String message;
      message.data = dumpReply(record);
      publisher->publish(message);
    }
    // Written as saveJson writes (durably, the conventional text), but a record that cannot be
    // written is a side product lost, not a failed call: a warning naming the file and the reason.
    std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    const orvane_base_utils::FileWriteResult written = orvane_base_utils::writeFileAtomically(
      dirt_case.autosave_file.string(), text, orvane_base_utils::FileSync::kDurable);
    if (!written) {
      RCLCPP_WARN(logger, "AutoSave case write failed: %s", written.error.c_str());
    }
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "AutoSave case write failed: %s", e.what());
  }
}

}  // namespace tarvic_ns

// Calls one service of an in-process tarvic node, for people and scripts without a ROS graph.
//
//   tarvic_call [--camera-info FILE.yaml] [--timeout SECONDS] SERVICE REQUEST [--ros-args ...]
//
// REQUEST is JSON text or @FILE. The node reads the given ROS arguments exactly as the tarvic
// program would (-p name:=value, --params-file FILE). With --camera-info, a CameraInfo read from
// the YAML file (message fields width/height/distortion_model/d/k/r/p, or the calibration form
// image_width/image_height/camera_matrix/...) is published on the node's camera topic first.
// The reply goes to stdout; the exit status is 0 for a reply with "success": true, 1 for an
// error reply, 2 for bad usage and 3 when the service could not be called.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/camera_model.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "tarvic/node/tarvic_node.hpp"

namespace
{

constexpr int kExitErrorReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCallFailed = 3;

void usage()
{
  std::cerr << "usage: tarvic_call [--camera-info FILE.yaml] [--timeout SECONDS] SERVICE REQUEST|@FILE "
               "[--ros-args -p name:=value ... --params-file FILE]\n";
}

// Only a leading '@' selects a file: "@req.json" reads req.json, while "{}" comes back as it
// stands. The text isn't checked here, so malformed JSON goes to the service unchanged.
std::string readRequestText(const std::string & arg)
{
  if (arg.empty() || arg[0] != '@') {
    return arg;
  }
  std::ifstream in(arg.substr(1), std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read request file " + arg.substr(1));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// N is deduced from the destination field, 9 for k and r and 12 for p, so any other element count
// throws before a value is written. Both a plain sequence and a mapping with a "data" sequence are
// accepted.
template<std::size_t N>
void readArray(const nlohmann::json & value, std::array<double, N> & out, const std::string & name)
{
  const nlohmann::json & data = value.is_object() ? value.at("data") : value;
  if (!data.is_array() || data.size() != N) {
    throw std::runtime_error("camera info '" + name + "' must hold " + std::to_string(N) + " numbers");
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = data.at(i).get<double>();
  }
}

sensor_msgs::msg::CameraInfo readCameraInfo(const std::string & path, const rclcpp::Logger & logger)
{
  const nlohmann::json doc = orvane_base_utils::readYamlToJson(path, logger);
  if (!doc.is_object()) {
    throw std::runtime_error("camera info file " + path + " does not hold a mapping");
  }
  sensor_msgs::msg::CameraInfo info;
  // This one key decides every form-dependent key name below. A file holding camera_matrix is read
  // with image_width even if it also has width.
  const bool calibration_form = doc.contains("camera_matrix");
  // A missing size becomes 0 rather than an error.
  info.width = doc.value(calibration_form ? "image_width" : "width", 0U);
  info.height = doc.value(calibration_form ? "image_height" : "height", 0U);
  info.distortion_model = doc.value("distortion_model", std::string("plumb_bob"));
  if (doc.contains("header") && doc.at("header").is_object()) {
    info.header.frame_id = doc.at("header").value("frame_id", std::string());
  }
  // The intrinsic matrix is the one required entry: at() throws when its key is absent, whereas
  // the matrices below have fallbacks.
  readArray(doc.at(calibration_form ? "camera_matrix" : "k"), info.k, "k");
  const char * d_key = calibration_form ? "distortion_coefficients" : "d";
  if (doc.contains(d_key)) {
    // The number of coefficients depends on the distortion model, so this takes a list of any
    // length instead of going through readArray. Without the key, d stays empty.
    const nlohmann::json & d = doc.at(d_key).is_object() ? doc.at(d_key).at("data") : doc.at(d_key);
    info.d = d.get<std::vector<double>>();
  }
  const char * r_key = calibration_form ? "rectification_matrix" : "r";
  if (doc.contains(r_key)) {
    readArray(doc.at(r_key), info.r, "r");
  } else {
    // Identity, meaning no rectifying rotation.
    info.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  }
  const char * p_key = calibration_form ? "projection_matrix" : "p";
  if (doc.contains(p_key)) {
    readArray(doc.at(p_key), info.p, "p");
  } else {
    // Builds the 3x4 row-major P from the 3x3 K by appending a zero column. A K row of 600, 0, 320
    // becomes 600, 0, 320, 0.
    info.p = {info.k[0], info.k[1], info.k[2], 0, info.k[3], info.k[4], info.k[5], 0, info.k[6], info.k[7], info.k[8], 0};
  }
  return info;
}

}  // namespace

int main(int argc, char ** argv)
{
  std::vector<std::string> args;
  try {
    // The returned list still has the program name at index 0, which is why the loop below starts
    // at 1.
    args = rclcpp::init_and_remove_ros_arguments(argc, argv);
  } catch (const std::exception & e) {
    std::cerr << "tarvic_call: " << e.what() << "\n";
    return kExitUsage;
  }

  int status = kExitCallFailed;
  try {
    std::string camera_info_file;
    double timeout_s = 0.0;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string & arg = args[i];
      // An option given as the last argument has no value to take, so it falls through to the
      // positional list and counts towards the two expected there.
      if (arg == "--camera-info" && i + 1 < args.size()) {
        camera_info_file = args[++i];
      } else if (arg == "--timeout" && i + 1 < args.size()) {
        timeout_s = std::stod(args[++i]);
      } else if (arg == "-h" || arg == "--help") {
        usage();
        rclcpp::shutdown();
        return 0;
      } else {
        positional.push_back(arg);
      }
    }
    if (positional.size() != 2) {
      usage();
      rclcpp::shutdown();
      return kExitUsage;
    }
    std::string service = positional[0];
    // The leading slash makes the name absolute: "detect" becomes "/detect", and no node namespace
    // is put in front of it.
    if (service.empty() || service[0] != '/') {
      service.insert(service.begin(), '/');
    }
    const std::string request_text = readRequestText(positional[1]);

    auto node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions());
    // Ignoring the global arguments keeps a remap such as __node:=name, meant for the tarvic node,
    // from renaming this helper too.
    auto caller = std::make_shared<rclcpp::Node>("tarvic_call", rclcpp::NodeOptions().use_global_arguments(false));
    // Both nodes share this executor, so one thread runs the service side and receives the reply.
    // Neither makes progress unless something below spins it.
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    executor.add_node(caller);

    if (!camera_info_file.empty()) {
      const sensor_msgs::msg::CameraInfo info = readCameraInfo(camera_info_file, caller->get_logger());
      auto publisher = caller->create_publisher<sensor_msgs::msg::CameraInfo>(node->camera_info_topic,
        rclcpp::SensorDataQoS());
      orvane_base_utils::CameraModel model;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Publishing repeats because a message sent before the subscription is matched can be lost
      // with this best-effort QoS. Spinning in between lets the node's callbacks run; the loop
      // ends once a model is available or two seconds have passed.
      while (!node->getCameraModel(model) && std::chrono::steady_clock::now() < deadline) {
        publisher->publish(info);
        executor.spin_some(std::chrono::milliseconds(50));
      }
      if (!node->getCameraModel(model)) {
        std::cerr << "tarvic_call: the node did not take the CameraInfo of " << camera_info_file << "\n";
        rclcpp::shutdown();
        return kExitCallFailed;
      }
    }

    auto client = caller->create_client<orvane_protocol::srv::StringJson>(service);
    if (!client->wait_for_service(std::chrono::seconds(1))) {
      std::cerr << "tarvic_call: service not available: " << service << "\n";
      rclcpp::shutdown();
      return kExitCallFailed;
    }
    auto request = std::make_shared<orvane_protocol::srv::StringJson::Request>();
    request->data = request_text;
    auto future = client->async_send_request(request).share();
    // Zero or a negative value waits without limit, which rclcpp expresses as -1 ns; 2.5 becomes
    // 2,500,000,000 ns.
    const auto timeout = timeout_s > 0.0 ?
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s)) :
      std::chrono::nanoseconds(-1);
    // The time limit is checked between callbacks, so it can't cut short one that is already
    // running on this thread.
    const rclcpp::FutureReturnCode outcome = executor.spin_until_future_complete(future, timeout);
    if (outcome != rclcpp::FutureReturnCode::SUCCESS) {
      // After Ctrl-C the executor stops before it takes the reply; the node logged it as it answered.
      std::cerr << "tarvic_call: " <<
        (outcome == rclcpp::FutureReturnCode::INTERRUPTED ? "interrupted by shutdown before the reply from " :
        "no reply from ") << service << "\n";
      rclcpp::shutdown();
      return kExitCallFailed;
    }
    const std::string reply_text = future.get()->data;
    // Printed before parsing, so even a reply that isn't JSON reaches stdout unchanged.
    std::cout << reply_text << std::endl;

    // With exceptions turned off, unparsable text gives a discarded value. That isn't an object,
    // so it ends as an error reply instead of in the catch below.
    const nlohmann::json reply = nlohmann::json::parse(reply_text, nullptr, false);
    // The order matters, as each test guards the next access. Only a boolean true counts:
    // "success": "true" or 1 gives exit status 1.
    const bool success = reply.is_object() && reply.contains("success") && reply.at("success").is_boolean() &&
      reply.at("success").get<bool>();
    status = success ? 0 : kExitErrorReply;
  } catch (const std::exception & e) {
    std::cerr << "tarvic_call: " << e.what() << "\n";
    status = kExitCallFailed;
  }
  // The nodes and the executor are local to the try block, so on this path they are destroyed
  // before the context shuts down.
  rclcpp::shutdown();
  return status;
}

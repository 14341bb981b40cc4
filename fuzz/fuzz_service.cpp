// One service of the node, named by TARVIC_FUZZ_SERVICE at compile time: the input is the
// request's text. The node is created once, on the sample toilet (built once by "/tarvic_build")
// with a camera model cached, and every request goes through a client and the executor to the
// real handler. The reply to any request must be a JSON object with a boolean "success".
//
// The harness keeps the node inside its scratch directory: a request whose JSON holds a string
// that climbs with ".." or is an absolute path outside "/proc/self/cwd/" is not sent (relative
// paths resolve in the scratch directory, the working directory of the run; "/proc/self/cwd/"
// names it absolutely for requests that need an absolute path, such as the replay's task_dir).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>

#include "fuzz_support.hpp"
#include "sample_map.hpp"
#include "sample_replay_task.hpp"
#include "tarvic/node/tarvic_node.hpp"

#ifndef TARVIC_FUZZ_SERVICE
#error "TARVIC_FUZZ_SERVICE names the service under test"
#endif

namespace
{

using StringJson = orvane_protocol::srv::StringJson;

struct Harness
{
  std::shared_ptr<tarvic_ns::TarvicNode> node;
  std::shared_ptr<rclcpp::Node> caller;
  std::shared_ptr<rclcpp::Client<StringJson>> client;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
};

Harness * g_harness = nullptr;

/// The scratch directory (the working directory) as an absolute path the seeds can spell.
const std::string kScratchByProc = "/proc/self/cwd/";

std::string stainHistoryConfigYaml(const std::filesystem::path & root)
{
  const std::string camera = "{width: " + std::to_string(tarvic_sample::kReplayImageWidth) +
    ", height: " + std::to_string(tarvic_sample::kReplayImageHeight) + ", fx: " +
    std::to_string(tarvic_sample::kReplayFocalPx) + ", fy: " + std::to_string(tarvic_sample::kReplayFocalPx) +
    ", cx: " + std::to_string(tarvic_sample::kReplayImageWidth / 2.0) +
    ", cy: " + std::to_string(tarvic_sample::kReplayImageHeight / 2.0) + "}";
  return "stain_history:\n"
         "  filter_enabled: true\n"
         "  storage:\n"
         "    history_dir: " + (root / "history").string() + "\n"
         "  audit:\n"
         "    save_glb: true\n"
         "    save_html: true\n"
         "    autosave_log: true\n"
         "    autosave_log_dir: " + (root / "audit").string() + "\n"
         "    save_filtered_dirt_image: true\n"
         "    visualization:\n"
         "      viz_save_dir: " + (root / "viz").string() + "\n"
         "  offline_replay:\n"
         "    manual_service_enabled: true\n"
         "    scan_root: " + (root / "scan").string() + "\n"
         "    save_old_stain_image: true\n"
         "    old_stain_image_min_count: 1\n"
         "    camera_intrinsics: " + camera + "\n";
}

/// Recorded tasks of the sample toilet for the replay service, below root/scan/<uuid>/bodyupper/:
/// "20250301_093000" with a stain that comes back in the second loop (drawn there) and a record
/// of another body part; "20250301_100000" with a record that cannot be replayed beside a good one.
/// Three recorded frames at most, so that an accepted request stays far below the hang limit.
void writeReplayTasks(const std::filesystem::path & root, const std::string & uuid)
{
  const std::filesystem::path body_part_dir = root / "scan" / uuid / "bodyupper";
  const tarvic_sample::ReplayStain stain{{530, 230, 550, 250}, 3};
  tarvic_sample::ReplayCase first{"1740792600000", {stain}};
  tarvic_sample::ReplayCase again{"1740792900000", {stain}};
  again.bare_request = true;
  tarvic_sample::ReplayCase inside{"1740792915000", {stain}};
  inside.body_part = "bodyinside";
  for (tarvic_sample::ReplayCase * replay_case : {&first, &again, &inside}) {
    replay_case->uuid = uuid;
  }
  const std::filesystem::path good = body_part_dir / "20250301_093000";
  tarvic_sample::writeReplayCase(good / "0", first);
  tarvic_sample::writeReplayCase(good / "1", again);
  tarvic_sample::writeReplayCase(good / "1", inside);
  const std::filesystem::path mixed = body_part_dir / "20250301_100000";
  tarvic_sample::writeReplayCase(mixed / "0", first);
  tarvic_fuzz::writeFile(mixed / "0" / "autosave_spot_1740796200000.json",
    "{\"input\": {\"toilet_state\": \"open\", \"yolo_result\": \"{}\"}}");
}

/// The CameraInfo of the sample's recorded camera frame (rectified, no distortion).
sensor_msgs::msg::CameraInfo sampleCameraInfo()
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  sensor_msgs::msg::CameraInfo info;
  info.width = camera.width;
  info.height = camera.height;
  info.distortion_model = "plumb_bob";
  info.d = {0.0, 0.0, 0.0, 0.0, 0.0};
  info.k = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
  info.r = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  info.p = {camera.fx, 0.0, camera.cx, 0.0, 0.0, camera.fy, camera.cy, 0.0, 0.0, 0.0, 1.0, 0.0};
  return info;
}

std::string call(const std::string & service, const std::string & text)
{
  auto request = std::make_shared<StringJson::Request>();
  request->data = text;
  auto client = service == TARVIC_FUZZ_SERVICE ? g_harness->client :
    g_harness->caller->create_client<StringJson>(service);
  auto future = client->async_send_request(request).share();
  if (g_harness->executor->spin_until_future_complete(future) != rclcpp::FutureReturnCode::SUCCESS) {
    tarvic_fuzz::finding(service + " gave no reply", text);
  }
  return future.get()->data;
}

/// True when a string of the request (at any depth) could lead the node out of the scratch directory.
bool leavesScratchDir(const nlohmann::json & value)
{
  if (value.is_string()) {
    const std::string & text = value.get_ref<const std::string &>();
    return (!text.empty() && text.front() == '/' && text.rfind(kScratchByProc, 0) != 0) ||
      text.find("..") != std::string::npos;
  }
  if (value.is_structured()) {
    for (const auto & item : value.items()) {
      if (leavesScratchDir(item.value()) || (value.is_object() && leavesScratchDir(nlohmann::json(item.key())))) {
        return true;
      }
    }
  }
  return false;
}

void setUp()
{
  const std::filesystem::path root = tarvic_fuzz::scratchDir();
  std::filesystem::current_path(root);
  tarvic_sample::SampleMapOptions options;
  // Small enough that a whole build of the toilet stays well within the time allowed per input.
  options.points_per_body_part = 500;
  options.trajs_per_body_part = 1;
  const tarvic_sample::SampleMap sample = tarvic_sample::writeSampleMap(root / "sample", options);
  // Everything the node may write goes under the scratch directory.
  std::FILE * spot = std::fopen(sample.spot_config.c_str(), "a");
  std::fprintf(spot, "\nautosave_root_dir: %s\n", (root / "autosave").c_str());
  std::fclose(spot);
  tarvic_fuzz::writeFile(sample.config_dir / "stain_history_config.yaml", stainHistoryConfigYaml(root));
  writeReplayTasks(root, sample.uuid);
  // A depth frame the requests of the seeds name by a relative path.
  cv::imwrite((root / "depth.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(400)));

  rclcpp::init(0, nullptr);
  tarvic_fuzz::silenceLogs();
  g_harness = new Harness;
  g_harness->node = std::make_shared<tarvic_ns::TarvicNode>(rclcpp::NodeOptions().parameter_overrides({
    rclcpp::Parameter("spot_config", sample.spot_config.string()),
    rclcpp::Parameter("map_dir", sample.map_dir.string()),
    rclcpp::Parameter("viz_config", sample.viz_config.string())}));
  g_harness->node->handleCameraInfo(std::make_shared<sensor_msgs::msg::CameraInfo>(sampleCameraInfo()));
  g_harness->caller = std::make_shared<rclcpp::Node>("tarvic_fuzz", rclcpp::NodeOptions().use_global_arguments(false));
  g_harness->executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
  g_harness->executor->add_node(g_harness->node);
  g_harness->executor->add_node(g_harness->caller);
  g_harness->client = g_harness->caller->create_client<StringJson>(TARVIC_FUZZ_SERVICE);
  if (!g_harness->client->wait_for_service(std::chrono::seconds(5))) {
    std::fprintf(stderr, "fuzz harness: the node offers no service %s\n", TARVIC_FUZZ_SERVICE);
    std::exit(1);
  }
  // The meshes every other service looks up.
  const std::string built = call("/tarvic_build", "{\"uuid\": \"" + sample.uuid + "\"}");
  if (nlohmann::json::parse(built, nullptr, false).value("success", false) != true) {
    std::fprintf(stderr, "fuzz harness: building the sample toilet failed: %s\n", built.c_str());
    std::exit(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  // Read leniently (comments allowed) so that no reader of the request sees more than this check.
  const nlohmann::json parsed = nlohmann::json::parse(input, nullptr, false, true);
  if (!parsed.is_discarded() && leavesScratchDir(parsed)) {
    return 0;
  }
  const std::string reply_text = call(TARVIC_FUZZ_SERVICE, input);
  const nlohmann::json reply = nlohmann::json::parse(reply_text, nullptr, false);
  if (!reply.is_object() || !reply.contains("success") || !reply.at("success").is_boolean()) {
    tarvic_fuzz::finding(std::string(TARVIC_FUZZ_SERVICE) + " answered without a boolean \"success\": " +
      reply_text.substr(0, 400), input);
  }
  return 0;
}

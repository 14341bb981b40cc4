/*
 * Fabricates a recorded cleaning task on disk: a series of synthetic depth and colour frames, with
 * a JSON file for each describing the detection request made on it. The task writer lists the
 * cases loop by loop, and each case becomes two PNGs and one JSON file sharing a stamp. Detections
 * and colour smears come from the same stain boxes, so picture and request agree. The depth image
 * and the camera transform share one height constant, which puts the whole view on a flat plane.
 */
#include "sample_replay_task.hpp"

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>

namespace tarvic_sample
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

void writeImage(const fs::path & path, const cv::Mat & image)
{
  fs::create_directories(path.parent_path());
  if (!cv::imwrite(path.string(), image)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// The mask is sized to the box, not the frame, and is fully set, although the painted smear is
// only an ellipse inside that box. Both sizes must be positive, since an empty image cannot be
// encoded.
std::string maskBase64(int width, int height)
{
  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(height, width, CV_8UC1, cv::Scalar(255)), png);
  return orvane_base_utils::encodeBase64(png);
}

/// A light grey surface with a brown smear in every stain's box.
cv::Mat colorFrame(const std::vector<ReplayStain> & stains)
{
  cv::Mat image(kReplayImageHeight, kReplayImageWidth, CV_8UC3, cv::Scalar(214, 218, 220));
  for (const ReplayStain & stain : stains) {
    const cv::Point centre((stain.box[0] + stain.box[2]) / 2, (stain.box[1] + stain.box[3]) / 2);
    // Half-axes in pixels: the box 530..550 gives centre 540 and half-axis 10. The minimum of 1
    // keeps a very thin box visible.
    const cv::Size axes(std::max(1, (stain.box[2] - stain.box[0]) / 2), std::max(1, (stain.box[3] - stain.box[1]) / 2));
    cv::ellipse(image, centre, axes, 0.0, 0.0, 360.0, cv::Scalar(40, 75, 120), cv::FILLED, cv::LINE_AA);
  }
  return image;
}

}  // namespace

// The lists are parallel: entry i of each describes stain i, so they must grow together. A box
// {530, 230, 550, 250} yields a 20 by 20 mask and area 400.
std::string replayYoloResultText(const std::vector<ReplayStain> & stains)
{
  json result = {{"success", true}, {"message", "ok"}, {"bbox_xyxy_list", json::array()}, {"conf_list", json::array()},
    {"cls_list", json::array()}, {"area_list", json::array()}, {"instance_masks", json::array()}};
  for (std::size_t i = 0; i < stains.size(); ++i) {
    const auto & b = stains[i].box;
    const int width = b[2] - b[0];
    const int height = b[3] - b[1];
    result["bbox_xyxy_list"].push_back({b[0], b[1], b[2], b[3]});
    result["conf_list"].push_back(0.9);
    result["cls_list"].push_back(stains[i].class_id);
    result["area_list"].push_back(width * height);
    result["instance_masks"].push_back({{"input_index", i}, {"width", width}, {"height", height},
      {"mask_base64", maskBase64(width, height)}});
  }
  return result.dump();
}

// Maps a camera point (x, y, z) to (x, -y, height - z), so a pixel whose depth equals the camera
// height lands at z = 0.
json replayCameraToBase()
{
  // Half a turn about x: the camera's z axis points down onto the rim plane.
  return {{"translation", {0.0, 0.0, kReplayCameraHeightM}}, {"rotation", {0.0, 1.0, 0.0, 0.0}}, {"format", "wxyz"}};
}

json identityTransform()
{
  return {{"translation", {0.0, 0.0, 0.0}}, {"rotation", {1.0, 0.0, 0.0, 0.0}}, {"format", "wxyz"}};
}

json replayRequestJson(const ReplayCase & replay_case, const fs::path & depth_path)
{
  // One entry per stain, repeats included: two stains of class 3 give [3, 3].
  std::vector<int> classes;
  for (const ReplayStain & stain : replay_case.stains) {
    classes.push_back(stain.class_id);
  }
  return {{"uuid", replay_case.uuid}, {"toilet_state", replay_case.toilet_state},
    {"body_part", replay_case.body_part}, {"depth_path", depth_path.string()},
    {"yolo_result", replayYoloResultText(replay_case.stains)}, {"trans_camera_to_base", replayCameraToBase()},
    {"trans_base_to_map", identityTransform()}, {"cls_to_clean", classes}};
}

// Stamps must differ within a loop directory, because all file names derive from them and a repeat
// would overwrite the earlier frame.
fs::path writeReplayCase(const fs::path & loop_dir, const ReplayCase & replay_case)
{
  const fs::path depth_path = loop_dir / (replay_case.stamp + "_depth.png");
  const fs::path color_path = loop_dir / (replay_case.stamp + "_color.png");
  // Whole millimetres, with any fraction cut off; the 16-bit pixel limits the height to 65.535 m.
  const auto depth_mm = static_cast<uint16_t>(kReplayCameraHeightM * 1000.0);
  writeImage(depth_path, cv::Mat(kReplayImageHeight, kReplayImageWidth, CV_16UC1, cv::Scalar(depth_mm)));
  writeImage(color_path, colorFrame(replay_case.stains));

  json input = replayRequestJson(replay_case, depth_path);
  if (replay_case.bare_request) {
    // A bare request has no surrounding record to hold the colour path, so it goes into the
    // request itself.
    input["color_path"] = color_path.string();
    const fs::path path = loop_dir / ("request_tarvic_dirt_yolo_" + replay_case.stamp + ".json");
    writeText(path, input.dump(2));
    return path;
  }
  const std::string file_name = "autosave_spot_" + replay_case.stamp + ".json";
  const fs::path path = loop_dir / file_name;
  const json record = {{"service", "/tarvic_dirt_yolo"}, {"timestamp", replay_case.stamp},
    {"service_timestamp", replay_case.stamp}, {"file_name", file_name}, {"saved_path", path.string()},
    {"png_dir", loop_dir.string()}, {"color_path", color_path.string()}, {"input", input},
    {"output", {{"success", true}, {"message", "ok"}}}};
  writeText(path, record.dump(2));
  return path;
}

SampleReplayTask writeSampleReplayTask(const SampleMap & map)
{
  SampleReplayTask task;
  task.scan_root = map.scan_root;
  task.task_dir = task.scan_root / map.uuid / "bodyupper" / "20250301_093000";

  // Stain A sits on the rim top and comes back in every loop; B is cleaned after loop 0.
  const ReplayStain stain_a{{530, 230, 550, 250}, 3};
  const ReplayStain stain_b{{100, 300, 130, 330}, 3};
  // Takes the case by value so the map's uuid can be filled in; records keep the order of these
  // calls.
  const auto add = [&task, &map](const std::string & loop, ReplayCase replay_case) {
      replay_case.uuid = map.uuid;
      task.records.push_back(writeReplayCase(task.task_dir / loop, replay_case));
    };
  add("0", {"1740792600000", {stain_a, stain_b}});
  add("0", {"1740792612000", {stain_a}});
  add("1", {"1740792900000", {stain_a}});
  add("1", {"1740792912000", {stain_a}});
  // Shares the task directory with the other cases, so only the request's body_part sets it apart.
  ReplayCase inside{"1740792915000", {stain_b}};
  inside.body_part = "bodyinside";
  add("1", inside);
  // Counted by hand: another case with a foreign body part needs its own increment.
  ++task.other_body_part;
  add("2", {"1740793200000", {stain_a}});
  ReplayCase bare{"1740793212000", {stain_a}};
  bare.bare_request = true;
  add("2", bare);
  return task;
}

}  // namespace tarvic_sample

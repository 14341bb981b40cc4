// Requests as a hostile caller on the robot's graph would send them, against every service on the
// built sample toilet: NUL bytes inside paths and after the text, nesting far beyond any real
// document, fields longer than a path may be, images whose decoding would cost seconds, a few
// kilobytes of masks that would become millions of points, integers that are not, megabyte tokens
// the parsers would quote. Each must get the service's error in a small reply and short log lines,
// and leave every file on disk (map, history, audit records, the camera frame and a victim file
// beside it) byte-identical, but for the case record a failed projection writes beside the frame.
// What the readers read, such as a colour frame with stray bytes between its segments, is answered
// and drawn on, not refused.
// A FIFO or a link that a hostile neighbour leaves at the name of a file a service writes is
// replaced, never waited on or written through; a directory there, or a folder the node cannot
// write, costs the side product, which the reply then does not name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

#include "input/input_limits.hpp"
#include "sample_map.hpp"
#include "sample_replay_task.hpp"
#include "support/camera_fixtures.hpp"
#include "support/file_snapshot.hpp"
#include "support/jpeg_files.hpp"
#include "support/large_images.hpp"
#include "support/pcd_files.hpp"
#include "support/history_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/replay_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "support/store_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_directory.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::TarvicNode;
using tarvic_test::FileSnapshot;
using tarvic_test::LogCapture;
using tarvic_test::snapshotFiles;
using tarvic_test::TempDir;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// A refusal quotes at most a few hundred bytes of any field; this leaves room for the fixed text.
constexpr std::size_t kMaxRefusalBytes = 2048;
/// Longer than a path may be, shorter than the request text limit: refused naming the field.
constexpr std::size_t kLongField = std::size_t{8} << 20;
/// Longer than the request text limit: refused before it is parsed.
constexpr std::size_t kHugeField = std::size_t{50} << 20;

std::string withNul(const std::string & path) { return path + std::string("\0/x", 3); }

/// `request` with `key` set to `value` (a dotted key reaches into nested objects and arrays).
json withMember(json request, const std::string & key, const json & value)
{
  request[json::json_pointer("/" + key)] = value;
  return request;
}

/// The text of `request` with member `key` holding `literal` as written (text no JSON value
/// would dump to, such as a number beyond any double).
std::string withLiteralMember(const json & request, const std::string & key, const std::string & literal)
{
  std::string text = withMember(request, key, "@LITERAL@").dump();
  const std::string placeholder = "\"@LITERAL@\"";
  return text.replace(text.find(placeholder), placeholder.size(), literal);
}

/// The text of `request` with member `key` holding arrays nested `depth` deep.
std::string withDeepMember(const json & request, const std::string & key, std::size_t depth)
{
  return withLiteralMember(request, key, std::string(depth, '[') + std::string(depth, ']'));
}

std::string withNulTail(const json & request) { return request.dump() + std::string("\0garbage", 8); }

std::string scanBombBase64() { return orvane_base_utils::encodeBase64(tarvic_test::jpegScanBomb()); }

std::vector<unsigned char> eightBitPng(int width = 64, int height = 48)
{
  std::vector<unsigned char> bytes;
  cv::imencode(".png", cv::Mat(height, width, CV_8UC1, cv::Scalar(60)), bytes);
  return bytes;
}

/// The built sample toilet, one node on it with the sample's stain history (scenes, pages and
/// audit records on) and its camera model, and a camera frame directory with a victim file.
struct Sample
{
  tarvic_test::SampleToilet toilet;
  std::shared_ptr<TarvicNode> node;
  TempDir frame_dir;
  fs::path depth;
  fs::path color;
  fs::path victim;
  /// Images a hostile caller names, outside the snapshot: a call that fails while projecting
  /// saves its audit record beside the depth frame it was given.
  TempDir hostile_dir;

  Sample()
  {
    const tarvic_sample::SampleMap & map = toilet.map();
    node = toilet.makeNode(map.spot_config.string(),
      {rclcpp::Parameter("stain_history_config", map.stain_history_config.string())});
    const json built = json::parse(tarvic_test::callBuild(*node, json{{"uuid", toilet.uuid()}}.dump()));
    EXPECT_EQ(built.at("success"), true) << built.dump();
    tarvic_test::publishCameraInfo(node, tarvic_test::sampleCameraInfo(tarvic_sample::sampleCamera().fx));
    depth = frame_dir.path() / map.camera_frame.depth_png.filename();
    color = frame_dir.path() / map.camera_frame.color_png.filename();
    fs::copy_file(map.camera_frame.depth_png, depth);
    fs::copy_file(map.camera_frame.color_png, color);
    victim = frame_dir.path() / "victim" / "important.txt";
    fs::create_directories(victim.parent_path());
    tarvic_test::writeTextFile(victim.string(), "keep me\n");
  }

  json yoloRequest() const
  {
    json request = json::parse(tarvic_sample::sampleDirtYoloRequestJson(toilet.uuid(), toilet.map().camera_frame));
    request["depth_path"] = depth.string();
    request["color_path"] = color.string();
    return request;
  }
  json dirtRequest() const
  {
    return json::parse(tarvic_sample::sampleDirtRequestJson(toilet.uuid(), frame_dir.path() / "viz", 1, 20));
  }
  json projectRequest() const
  {
    json request = json::parse(tarvic_test::readTextFile(toilet.map().camera_frame.project_image_points_request));
    request["depth_path"] = depth.string();
    return request;
  }
  json historyRequest() const
  {
    return tarvic_test::historyRequest(toilet.uuid(),
      {{"bodyinside", {{"1", json::array({tarvic_test::historyDirt(1, {0.05, 0.0, -0.12})})}}}});
  }
  json buildRequest() const { return {{"uuid", toilet.uuid()}}; }
  /// The history request with `count` dirts close together, each with its own scan-heavy contour.
  json historyRequestWithScanHeavyContours(std::size_t count) const
  {
    json dirts = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      json d = tarvic_test::historyDirt(1, {0.05 + 0.0001 * static_cast<double>(i), 0.0, -0.12});
      d["contour_b64"] = tarvic_test::scanHeavyContour(i);
      dirts.push_back(std::move(d));
    }
    return tarvic_test::historyRequest(toilet.uuid(), {{"bodyinside", {{"1", dirts}}}});
  }

  /// The path of a file `name` holding `bytes` among the hostile images.
  std::string hostileImage(const std::string & name, const std::vector<unsigned char> & bytes) const
  {
    const std::string path = hostile_dir.file(name);
    tarvic_test::writeBytes(path, bytes);
    return path;
  }

  /// yoloRequest() on a copy of the camera frame in `dir` (made if missing), for a call that is
  /// answered: its side products land there, beside the copy.
  json yoloRequestIn(const fs::path & dir) const
  {
    fs::create_directories(dir);
    json request = yoloRequest();
    for (const fs::path & frame : {depth, color}) {
      fs::copy_file(frame, dir / frame.filename(), fs::copy_options::overwrite_existing);
    }
    request["depth_path"] = (dir / depth.filename()).string();
    request["color_path"] = (dir / color.filename()).string();
    return request;
  }

  /// yoloRequestIn() a directory among the hostile images whose colour frame is a JPEG with stray
  /// bytes between its segments.
  json strayBytesColorRequest() const
  {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", cv::imread(color.string()), jpeg);
    json request = yoloRequestIn(hostile_dir.path() / "stray_bytes");
    request["color_path"] = hostileImage("stray_bytes/" + color.stem().string() + ".jpg",
      tarvic_test::withStrayBytesBetweenSegments(jpeg, {0x00, 0x42, 0x13}));
    return request;
  }

  FileSnapshot snapshot() const
  {
    FileSnapshot files = snapshotFiles(toilet.tmp().path());
    for (const auto & [name, content] : snapshotFiles(frame_dir.path())) {
      files["frame/" + name] = content;
    }
    return files;
  }
};

/// `request` with a YOLO result of `count` detections of the first class it cleans, each with an
/// instance mask covering the whole camera frame: some 80 kB of text for 60 masks, millions of
/// points once projected.
json withWholeFrameMasks(json request, std::size_t count)
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  const int cls = request.at("cls_to_clean").at(0).get<int>();
  tarvic_test::YoloResultBuilder builder;
  for (std::size_t i = 0; i < count; ++i) {
    builder.addFilled({0, 0, static_cast<int>(camera.width), static_cast<int>(camera.height)}, 0.9, cls);
  }
  request["yolo_result"] = builder.text();
  return request;
}

/// `yolo_result` whose first instance mask is `png` (a 25 x 25 mask), declared at that size.
json withFirstInstanceMaskPng(json yolo_result, const std::vector<unsigned char> & png)
{
  for (json & mask : yolo_result["instance_masks"]) {
    if (mask["input_index"] == 0) {
      mask["mask_base64"] = orvane_base_utils::encodeBase64(png);
      mask["width"] = 25;
      mask["height"] = 25;
    }
  }
  return yolo_result;
}

/// A 25 x 25 instance mask of one stain.
cv::Mat smallStainMask()
{
  cv::Mat mask = cv::Mat::zeros(25, 25, CV_8UC1);
  cv::circle(mask, {12, 12}, 10, cv::Scalar(255), cv::FILLED);
  return mask;
}

/// `image` as a PNG carrying 998 zTXt chunks that each inflate to 8 MB (a 7.8 MB file): a decoder
/// inflates all of them, for some 40 s.
std::vector<unsigned char> pngWith998ZtxtChunks(const cv::Mat & image)
{
  return tarvic_test::pngWithCompressedChunks(image, tarvic_test::CompressedPngChunk::kZtxt, 998,
    std::size_t{8} << 20);
}

// --- images whose decoding costs seconds -------------------------------------------------------

constexpr int kMaxSide = orvane_base_utils::kMaxImageSide;

/// A colour frame of the largest size in kMaxJpegScans scans, arithmetic-coded: one decoding takes
/// seconds, and the pictures of a call used to decode it once each.
const std::vector<unsigned char> & arithmeticFrame()
{
  static const std::vector<unsigned char> bytes = tarvic_test::encodeJpeg(
    tarvic_test::smoothPicture(kMaxSide, kMaxSide), tarvic_test::JpegCoding{orvane_base_utils::kMaxJpegScans, true});
  return bytes;
}

using tarvic_test::largeRgbaMask;
using tarvic_test::lightFrame;
using tarvic_test::withClassMasks;

using Handler = void (TarvicNode::*)(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<TarvicNode::StringJson::Request>,
  std::shared_ptr<TarvicNode::StringJson::Response>);

struct Case
{
  const char * name;
  Handler handler;
  std::function<std::string(const Sample &)> text;
  /// The error code and a text the message must hold (the field or the limit it names).
  const char * code;
  std::string names;
  /// The call gets as far as the projection, whose failure is recorded beside the frame (the
  /// case's autosave record); no other file changes.
  bool records_case = false;
  /// The call is answered within its bounds rather than refused: it succeeds, `names` (unless
  /// empty) is a line it logs and `code` is not used. Its side products land beside its own copy
  /// of the frame, outside the snapshot.
  bool answered = false;
  /// For an answered call: the endings of the pictures it draws beside the colour frame.
  std::vector<std::string> draws = {};
};

std::ostream & operator<<(std::ostream & out, const Case & c) { return out << c.name; }

const Handler kYolo = &TarvicNode::handleSpotDirtYolo;
const Handler kDirt = &TarvicNode::handleSpotDirt;
const Handler kProject = &TarvicNode::handleProjectImagePoints;
const Handler kHistory = &TarvicNode::handleStainHistoryUpdate;
const Handler kBuild = &TarvicNode::handleSpotBuild;
const char * const kParse = "REQUEST_PARSE_ERROR";
const char * const kProjectError = "PROJECT_IMAGE_POINTS_ERROR";
const char * const kDepthType = "DEPTH_IMAGE_TYPE_ERROR";
const std::string kJpegDepth = "is a JPEG image, not a 16-bit single-channel image";
const std::string kScanBomb = "holds 5000 scans, more than kMaxJpegScans (64)";
const std::string kNul = "contains a NUL byte";
const std::string kLong = "is longer than 4095 bytes";
const std::string kNulTail = "NUL byte at offset";
const std::string kDeep = "nesting deeper than 128 levels";
const std::string kTextLimit = "bytes exceeds the limit of 16777216 bytes";
const std::string kNotInteger = "must be an integer within the int range";
const std::string kNotStoi = "must begin with an integer within the int range (stoi)";
const std::string kUnknownFormat = "transform: unknown rotation format \"aaaa";
const std::string kDecodeBudget =
  "more than kMaxRequestDecodeCost (" + std::to_string(tarvic_ns::input_limits::kMaxRequestDecodeCost) + ")";

/// The history request's one dirt.
const std::string kHistoryDirt = "filtered_dirt_list/bodyinside/1/0";

std::string base64Of(const std::vector<unsigned char> & bytes) { return orvane_base_utils::encodeBase64(bytes); }

/// The history request's one dirt with `contour`, for a history of its own ("hostile_" + `name`),
/// so that the update it makes leaves every file there before as it was.
std::string withHistoryContour(const Sample & s, const std::string & name, const std::string & contour)
{
  return withMember(withMember(s.historyRequest(), "uuid", "hostile_" + name), kHistoryDirt + "/contour_b64",
    contour).dump();
}

const std::string kHistoryDone = "Stain history update service exit: completed";

std::vector<Case> serviceCases()
{
  using S = const Sample &;
  const std::string long_field(kLongField, 'a');
  const std::string huge_field(kHugeField, 'a');
  return {
    {"yolo_depth_path_nul", kYolo, [](S s) { return withMember(s.yoloRequest(), "depth_path",
      withNul(s.depth.string())).dump(); }, kParse, "depth_path " + kNul},
    {"yolo_color_path_nul_at_victim", kYolo, [](S s) { return withMember(s.yoloRequest(), "color_path",
      withNul(s.victim.string())).dump(); }, kParse, "color_path " + kNul},
    {"yolo_color_path_nul", kYolo, [](S s) { return withMember(s.yoloRequest(), "color_path",
      withNul(s.color.string())).dump(); }, kParse, "color_path " + kNul},
    {"yolo_viz_save_dir_nul", kYolo, [](S s) { return withMember(s.yoloRequest(), "viz_save_dir",
      withNul(s.victim.string())).dump(); }, kParse, "viz_save_dir " + kNul},
    {"yolo_map_dir_nul", kYolo, [](S s) { return withMember(s.yoloRequest(), "map_dir",
      withNul(s.toilet.map().map_dir.string())).dump(); }, kParse, "map_dir " + kNul},
    {"yolo_body_part_nul", kYolo, [](S s) { return withMember(s.yoloRequest(), "body_part",
      withNul("bodyinside")).dump(); }, kParse, "body_part " + kNul},
    {"yolo_nul_tail", kYolo, [](S s) { return withNulTail(s.yoloRequest()); }, kParse, kNulTail},
    {"yolo_deep_yolo_result", kYolo, [](S s) { return withDeepMember(s.yoloRequest(), "yolo_result", 300000); },
      kParse, kDeep},
    {"yolo_long_toilet_state", kYolo, [long_field](S s) { return withMember(s.yoloRequest(), "toilet_state",
      long_field).dump(); }, kParse, "toilet_state " + kLong},
    {"yolo_many_whole_frame_masks", kYolo, [](S s) { return withWholeFrameMasks(s.yoloRequest(), 60).dump(); },
      kParse, "more than kMaxYoloDirtPixels"},
    {"yolo_huge_depth_path", kYolo, [huge_field](S s) { return withMember(s.yoloRequest(), "depth_path",
      huge_field).dump(); }, kParse, kTextLimit},
    // Judged from the header: a JPEG is never a depth frame, and a colour frame of thousands of
    // scans is refused before the plan, not decoded for seconds to be drawn on after it.
    {"yolo_inline_depth_scan_bomb", kYolo, [](S s) { return withMember(s.yoloRequest(), "depth_image_base64",
      scanBombBase64()).dump(); }, kDepthType, "深度图类型错误: inline depth image " + kJpegDepth},
    {"yolo_depth_file_scan_bomb", kYolo, [](S s) { return withMember(s.yoloRequest(), "depth_path",
      s.hostileImage("1740000000001_depth.png", tarvic_test::jpegScanBomb())).dump(); }, kDepthType,
      "_depth.png " + kJpegDepth},
    {"yolo_depth_file_8bit_png", kYolo, [](S s) { return withMember(s.yoloRequest(), "depth_path",
      s.hostileImage("1740000000002_depth.png", eightBitPng())).dump(); }, kDepthType,
      "_depth.png is a PNG of bit depth 8 and colour type 0, not a 16-bit single-channel image"},
    // The colour frame only feeds pictures: one the boundary refuses is left out of them, and the
    // plan is answered.
    {"yolo_color_scan_bomb", kYolo, [](S s) { json request = s.yoloRequestIn(s.hostile_dir.path() / "scan_bomb");
      request["color_path"] = s.hostileImage("scan_bomb/1740000000003_color.png", tarvic_test::jpegScanBomb());
      return request.dump(); }, nullptr, kScanBomb, false, true},
    // Texts are read as std::stoi reads them ("12abc" is 12): one without a leading number fails.
    {"yolo_class_with_leading_text", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({"abc12"})).dump(); }, kParse, "cls_to_clean[0] " + kNotStoi + ", not \"abc12\""},
    {"yolo_class_sign_only_text", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({1, 1.5, "-"})).dump(); }, kParse, "cls_to_clean[2] " + kNotStoi},
    {"yolo_class_exponent_only_text", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({"e3"})).dump(); }, kParse, "cls_to_clean[0] " + kNotStoi},
    {"yolo_class_empty_text", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({""})).dump(); }, kParse, "cls_to_clean[0] " + kNotStoi},
    {"yolo_class_huge_text", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({std::string(30, '9')})).dump(); }, kParse, "cls_to_clean[0] " + kNotStoi},
    {"yolo_class_overflowing_number", kYolo, [long_field](S s) { return withLiteralMember(s.yoloRequest(),
      "cls_to_clean", "[" + std::string(long_field.size(), '9') + "]"); }, kParse, "number overflow parsing"},
    {"yolo_class_blank_text_after_skipped_items", kYolo, [](S s) { return withMember(s.yoloRequest(),
      "cls_to_clean", json::parse("[[3], 2.0, true, null, \"  \"]")).dump(); }, kParse, "cls_to_clean[4] " + kNotStoi},
    // One past int either way must not wrap into a class (2147483648 is held unsigned).
    {"yolo_class_one_past_int", kYolo, [](S s) { return withLiteralMember(s.yoloRequest(), "cls_to_clean",
      "[3, 2147483648]"); }, kParse, "cls_to_clean[1] " + kNotInteger + ", not 2147483648"},
    {"yolo_class_one_below_int", kYolo, [](S s) { return withLiteralMember(s.yoloRequest(), "cls_to_clean",
      "[-2147483649]"); }, kParse, "cls_to_clean[0] " + kNotInteger + ", not -2147483649"},
    {"yolo_class_text_beyond_int", kYolo, [](S s) { return withLiteralMember(s.yoloRequest(),
      "cls_to_clean", "[2147483648.0, \"2147483648\"]"); }, kParse, "cls_to_clean[1] " + kNotStoi},
    {"yolo_class_whole_text_beyond_int", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({"2147483648.0"})).dump(); }, kParse, "cls_to_clean[0] " + kNotStoi},
    {"yolo_class_text_below_int", kYolo, [](S s) { return withMember(s.yoloRequest(), "cls_to_clean",
      json::array({1.0, "-2147483649"})).dump(); }, kParse, "cls_to_clean[1] " + kNotStoi + ", not \"-2147483649\""},
    {"yolo_long_transform_format", kYolo, [long_field](S s) { return withMember(s.yoloRequest(),
      "trans_camera_to_base/format", long_field).dump(); }, "TRANSFORM_PARSE_ERROR", kUnknownFormat, true},
    {"yolo_long_token_in_yolo_result_text", kYolo, [long_field](S s) { return withMember(s.yoloRequest(),
      "yolo_result", "{\"message\": \"" + long_field).dump(); }, "YOLO_PARSE_ERROR", "missing closing quote",
      true},
    // Stray bytes between the colour frame's segments, which the decoder passes with a warning,
    // neither fail the call nor keep the frame from being drawn on.
    {"yolo_color_jpeg_with_stray_bytes", kYolo, [](S s) { return s.strayBytesColorRequest().dump(); }, nullptr,
      "", false, true, {"_yolo_detect.png", "_spot_result.png", "_unmatched_stain.png"}},
    // What the plan needs is added up from the headers before anything is decoded, and the
    // pictures apart from it: a colour frame the pictures would decode for seconds, class masks
    // that decode to 128 MiB each, a light frame of many scans, are left out of the pictures with
    // a WARN naming the picture budget, and the plan is answered.
    {"yolo_color_arithmetic_64_scans", kYolo, [](S s) { json request =
      s.yoloRequestIn(s.hostile_dir.path() / "arithmetic"); request["color_path"] =
      s.hostileImage("arithmetic/1740000000005_color.png", arithmeticFrame()); return request.dump(); }, nullptr,
      "more than kMaxPictureDecodeCost", false, true},
    {"yolo_color_arithmetic_64_scans_with_16_large_class_masks", kYolo, [](S s) { json request =
      s.yoloRequestIn(s.hostile_dir.path() / "arithmetic_masks"); request["color_path"] =
      s.hostileImage("arithmetic_masks/1740000000006_color.png", arithmeticFrame());
      return withClassMasks(request, 16, largeRgbaMask()).dump(); }, nullptr, "more than kMaxPictureDecodeCost",
      false, true},
    {"yolo_light_color_64_scans_with_16_large_class_masks", kYolo, [](S s) { json request =
      s.yoloRequestIn(s.hostile_dir.path() / "light_masks"); request["color_path"] =
      s.hostileImage("light_masks/1740000000007_color.png", lightFrame());
      return withClassMasks(request, 16, largeRgbaMask()).dump(); }, nullptr, "more than kMaxPictureDecodeCost",
      false, true},
    // A class mask of another size than its colour frame is brought to the frame's size, larger
    // ones included, while they fit the picture budget; the others are left out.
    {"yolo_16_large_class_masks", kYolo, [](S s) { return withClassMasks(
      s.yoloRequestIn(s.hostile_dir.path() / "large_masks"), 16, largeRgbaMask()).dump(); }, nullptr,
      "\" left out of the pictures: 4096x4096 pixels cost ", false, true, {"_yolo_detect.png", "_spot_result.png"}},
    {"yolo_class_mask_larger_than_the_frame", kYolo, [](S s) { return withClassMasks(
      s.yoloRequestIn(s.hostile_dir.path() / "larger_mask"), 1, base64Of(eightBitPng(641, 480))).dump(); }, nullptr,
      "", false, true, {"_yolo_detect.png", "_spot_result.png"}},
    // An instance mask has its box's size, and a box lies in the frame: a larger one is refused
    // like a mask that is no image, before it is decoded.
    {"yolo_instance_mask_larger_than_the_frame", kYolo, [](S s) {
      json request = s.yoloRequest();
      request["yolo_result"] = tarvic_test::withWidenedFirstInstanceMask(request["yolo_result"], kMaxSide);
      return request.dump(); }, "YOLO_PARSE_ERROR",
      "instance_masks[0]: mask is 4096x4096, larger than the frame 640x480", true},

    // Images whose header is cheap and whose decoding is not: the walk of a PNG's chunks prices
    // what its compressed text inflates to, and refuses a data stream that goes on after the rows.
    {"yolo_instance_mask_with_300_compressed_itxt_chunks", kYolo, [](S s) {
      json request = s.yoloRequest();
      request["yolo_result"] = withFirstInstanceMaskPng(request["yolo_result"], tarvic_test::pngWithCompressedChunks(
        smallStainMask(), tarvic_test::CompressedPngChunk::kItxt, 300, std::size_t{1} << 20));
      return request.dump(); }, kParse, kDecodeBudget},
    // A depth frame's text chunks are never inflated (its reader passes over them): answered.
    {"yolo_depth_file_with_998_ztxt_chunks", kYolo, [](S s) {
      json request = s.yoloRequestIn(s.hostile_dir.path() / "ztxt_depth");
      request["depth_path"] = s.hostileImage("ztxt_depth/1740000000011_depth.png",
        pngWith998ZtxtChunks(cv::imread(s.depth.string(), cv::IMREAD_UNCHANGED)));
      return request.dump(); }, nullptr, "", false, true},
    {"yolo_colour_file_with_998_ztxt_chunks", kYolo, [](S s) {
      json request = s.yoloRequestIn(s.hostile_dir.path() / "ztxt_colour");
      request["color_path"] = s.hostileImage("ztxt_colour/1740000000012_color.png",
        pngWith998ZtxtChunks(cv::imread(s.color.string())));
      return request.dump(); }, nullptr, "more than kMaxPictureDecodeCost", false, true},
    {"yolo_instance_mask_with_data_after_its_rows", kYolo, [](S s) {
      json request = s.yoloRequest();
      request["yolo_result"] = withFirstInstanceMaskPng(request["yolo_result"],
        tarvic_test::pngWithDataAfterRows(smallStainMask(), uint64_t{256} << 20));
      return request.dump(); }, "YOLO_PARSE_ERROR", "is a PNG whose image data holds more than its rows", true},

    {"dirt_viz_save_path_nul", kDirt, [](S s) { return withMember(s.dirtRequest(), "viz_save_path",
      withNul(s.victim.string())).dump(); }, kParse, "viz_save_path " + kNul},
    {"dirt_map_dir_nul", kDirt, [](S s) { return withMember(s.dirtRequest(), "map_dir",
      withNul(s.toilet.map().map_dir.string())).dump(); }, kParse, "map_dir " + kNul},
    {"dirt_nul_tail", kDirt, [](S s) { return withNulTail(s.dirtRequest()); }, kParse, kNulTail},
    {"dirt_deep_dirts", kDirt, [](S s) { return withDeepMember(s.dirtRequest(), "dirts", 300000); }, kParse, kDeep},
    {"dirt_long_map_dir", kDirt, [long_field](S s) { return withMember(s.dirtRequest(), "map_dir",
      long_field).dump(); }, kParse, "map_dir " + kLong},
    {"dirt_huge_toilet_state", kDirt, [huge_field](S s) { return withMember(s.dirtRequest(), "toilet_state",
      huge_field).dump(); }, kParse, kTextLimit},

    {"project_depth_path_nul", kProject, [](S s) { return withMember(s.projectRequest(), "depth_path",
      withNul(s.depth.string())).dump(); }, kProjectError, "depth_path " + kNul},
    {"project_nul_tail", kProject, [](S s) { return withNulTail(s.projectRequest()); }, kProjectError, kNulTail},
    {"project_deep_points", kProject, [](S s) { return withDeepMember(s.projectRequest(), "points", 300000); },
      kProjectError, kDeep},
    {"project_long_depth_path", kProject, [long_field](S s) { return withMember(s.projectRequest(), "depth_path",
      long_field).dump(); }, kProjectError, "depth_path " + kLong},
    {"project_depth_file_scan_bomb", kProject, [](S s) { return withMember(s.projectRequest(), "depth_path",
      s.hostileImage("1740000000004_depth.png", tarvic_test::jpegScanBomb())).dump(); }, kProjectError,
      "_depth.png " + kJpegDepth},
    // The depth frame is charged to the request's decoding budget before it is decoded; its text
    // chunks are never inflated (its reader passes over them), so they cost only their bytes.
    {"project_depth_file_with_998_ztxt_chunks", kProject, [](S s) { return withMember(s.projectRequest(),
      "depth_path", s.hostileImage("1740000000013_depth.png", pngWith998ZtxtChunks(cv::imread(s.depth.string(),
      cv::IMREAD_UNCHANGED)))).dump(); }, nullptr, "", false, true},
    {"project_long_transform_format", kProject, [long_field](S s) { return withMember(s.projectRequest(),
      "transform_c_to_b/format", long_field).dump(); }, kProjectError, kUnknownFormat},

    {"history_viz_save_dir_nul", kHistory, [](S s) { return withMember(s.historyRequest(), "viz_save_dir",
      withNul(s.victim.string())).dump(); }, kParse, "viz_save_dir " + kNul},
    {"history_body_part_nul", kHistory, [](S s) {
      json request = s.historyRequest();
      request["filtered_dirt_list"][withNul("bodyinside")] = request["filtered_dirt_list"]["bodyinside"];
      return request.dump(); }, kParse, "body_part " + kNul},
    {"history_nul_tail", kHistory, [](S s) { return withNulTail(s.historyRequest()); }, kParse, kNulTail},
    {"history_deep_roi_mask", kHistory, [](S s) { return withDeepMember(s.historyRequest(),
      "filtered_dirt_list/bodyinside/1/0/roi_mask_base64", 300000); }, kParse, kDeep},
    // Any contour text is taken: the history stores it as it came, and one it cannot judge or
    // decode simply does not match by outline (its header is refused before anything is decoded,
    // and what is decoded is held by the update's decode ledger). Each on a history of its own.
    {"history_contour_not_an_image", kHistory, [](S s) { return withHistoryContour(s, "gif",
      base64Of({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0})); }, nullptr, kHistoryDone, false, true},
    {"history_contour_not_base64", kHistory, [](S s) { return withHistoryContour(s, "not_base64", "@@@@"); },
      nullptr, kHistoryDone, false, true},
    {"history_contour_announcing_huge_png", kHistory, [](S s) { return withHistoryContour(s, "huge_png",
      base64Of(tarvic_test::pngAnnouncing(cv::Mat::zeros(8, 8, CV_8UC1), 20000, 20000))); }, nullptr, kHistoryDone,
      false, true},
    {"history_contour_jpeg_scan_bomb", kHistory, [](S s) { return withHistoryContour(s, "scan_bomb",
      base64Of(tarvic_test::jpegScanBomb())); }, nullptr, kHistoryDone, false, true},
    {"history_contour_jpeg_of_4000_scans", kHistory, [](S s) { return withHistoryContour(s, "4000_scans",
      base64Of(tarvic_test::progressiveJpeg(4096, 4096, 4000))); }, nullptr, kHistoryDone, false, true},
    {"history_contour_with_compressed_text_chunks", kHistory, [](S s) { return withHistoryContour(s, "ztxt",
      base64Of(tarvic_test::pngWithCompressedChunks(cv::Mat::zeros(64, 64, CV_8UC1),
      tarvic_test::CompressedPngChunk::kZtxt, 6, std::size_t{7} << 20))); }, nullptr, kHistoryDone, false, true},
    {"history_300_scan_heavy_contours", kHistory, [](S s) {
      return withMember(s.historyRequestWithScanHeavyContours(300), "uuid", "hostile_scan_heavy").dump(); },
      nullptr, kHistoryDone, false, true},
    {"history_long_viz_save_dir", kHistory, [long_field](S s) { return withMember(s.historyRequest(),
      "viz_save_dir", long_field).dump(); }, kParse, "viz_save_dir " + kLong},

    {"build_save_dir_nul", kBuild, [](S s) { return withMember(s.buildRequest(), "save_dir",
      withNul(s.victim.string())).dump(); }, kParse, "save_dir " + kNul},
    {"build_nul_tail", kBuild, [](S s) { return withNulTail(s.buildRequest()); }, kParse, kNulTail},
    {"build_deep_member", kBuild, [](S s) { return withDeepMember(s.buildRequest(), "extra", 300000); },
      kParse, kDeep},
    {"build_long_save_dir", kBuild, [long_field](S s) { return withMember(s.buildRequest(), "save_dir",
      long_field).dump(); }, kParse, "save_dir " + kLong},
    {"build_huge_save_dir", kBuild, [huge_field](S s) { return withMember(s.buildRequest(), "save_dir",
      huge_field).dump(); }, kParse, kTextLimit},
  };
}

class HostileRequest : public ::testing::TestWithParam<Case>
{
protected:
  static void SetUpTestSuite() { sample_ = std::make_unique<Sample>(); }
  static void TearDownTestSuite() { sample_.reset(); }
  static std::unique_ptr<Sample> sample_;
};

std::unique_ptr<Sample> HostileRequest::sample_;

TEST_P(HostileRequest, GetsTheServiceAnswerAndLeavesEveryFileAsItWas)
{
  const Case & c = GetParam();
  const Sample & s = *sample_;
  const std::string text = c.text(s);
  const FileSnapshot before = s.snapshot();
  const FileSnapshot hostile_before = snapshotFiles(s.hostile_dir.path());
  auto request = std::make_shared<TarvicNode::StringJson::Request>();
  request->data = text;
  auto response = std::make_shared<TarvicNode::StringJson::Response>();
  LogCapture logs;
  ((*s.node).*c.handler)(std::make_shared<rmw_request_id_t>(), request, response);

  const json reply = json::parse(response->data);
  // Every file of `earlier` is in `later`, unchanged.
  const auto kept = [](const FileSnapshot & earlier, const FileSnapshot & later) {
      for (const auto & [name, content] : earlier) {
        const auto found = later.find(name);
        EXPECT_TRUE(found != later.end() && found->second == content) << name << " changed";
      }
    };
  if (c.answered) {
    EXPECT_EQ(reply.at("success"), true) << reply.dump().substr(0, 2000);
    if (!c.names.empty()) {
      EXPECT_TRUE(logs.contains(c.names)) << c.names;
    }
    for (const std::string & ending : c.draws) {
      const fs::path color(json::parse(text).at("color_path").get<std::string>());
      const cv::Mat frame = cv::imread(color.string());
      std::vector<fs::path> drawn;
      for (const auto & entry : fs::directory_iterator(color.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
          drawn.push_back(entry.path());
        }
      }
      EXPECT_FALSE(drawn.empty()) << "no picture ending in " << ending;
      for (const fs::path & picture : drawn) {
        EXPECT_EQ(cv::imread(picture.string()).size(), frame.size()) << picture;
      }
    }
  } else {
    EXPECT_LE(response->data.size(), kMaxRefusalBytes);
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(reply.at("error_code"), c.code);
    EXPECT_NE(reply.at("message").get<std::string>().find(c.names), std::string::npos) << reply.dump();
  }
  for (const auto & line : logs.lines()) {
    EXPECT_LE(line.message.size(), kMaxRefusalBytes);
  }
  // The hostile images themselves, and the frame copies of answered calls, stay as they were.
  kept(hostile_before, snapshotFiles(s.hostile_dir.path()));
  FileSnapshot after = s.snapshot();
  if (c.records_case) {
    // The failure is recorded beside the frame, as every failed projection is; then removed, so
    // that the next case starts from the same files.
    const auto record = std::find_if(after.begin(), after.end(), [&before](const auto & file) {
        return file.first.rfind("frame/autosave_", 0) == 0 && before.count(file.first) == 0;
      });
    ASSERT_NE(record, after.end()) << "no case record";
    fs::remove(s.frame_dir.path() / record->first.substr(std::string("frame/").size()));
    after.erase(record);
  }
  if (c.answered) {
    // An answered call may add files (the history's lock file); none that was there changes.
    kept(before, after);
    return;
  }
  EXPECT_TRUE(after == before) << "files changed";
}

INSTANTIATE_TEST_SUITE_P(Services, HostileRequest, ::testing::ValuesIn(serviceCases()),
  [](const ::testing::TestParamInfo<Case> & info) { return std::string(info.param.name); });

/// "/tarvic_dirt_yolo" on a copy of the camera frame whose side products' names (the filtered dirt
/// list, the review images, the autosave record, the scenes) are taken in advance by a FIFO, a
/// link or a directory, or whose folder the node cannot write.
struct OccupiedCase
{
  const char * name;
  /// The side products whose file name holds this text are occupied (all when empty).
  std::string names;
  tarvic_test::Occupant occupant;
  /// Nothing can be created in the frame's folder (its side products' names are left free).
  bool read_only_folder = false;
};

/// Every scene a "/tarvic_dirt_yolo" reply names, at its top and in its per-target entries.
std::set<std::string> namedScenes(const json & reply)
{
  std::set<std::string> named;
  const auto take = [&named](const json & holder) {
      const auto paths = holder.find("viz_result_paths");
      if (paths != holder.end() && paths->is_array()) {
        for (const json & path : *paths) {
          named.insert(path.get<std::string>());
        }
      }
    };
  take(reply);
  for (const auto & [name, entry] : reply.at("multipart_result").items()) {
    take(entry);
  }
  return named;
}

/// True when a WARN line of `logs` holds both texts.
bool warned(const LogCapture & logs, const std::string & what, const std::string & path)
{
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const tarvic_test::LogLine & line) {
      return line.severity == RCUTILS_LOG_SEVERITY_WARN && line.message.find(what) != std::string::npos &&
             line.message.find(path) != std::string::npos;
    });
}

std::ostream & operator<<(std::ostream & out, const OccupiedCase & c) { return out << c.name; }

class OccupiedSideProductName : public ::testing::TestWithParam<OccupiedCase>
{
protected:
  static void SetUpTestSuite()
  {
    sample_ = std::make_unique<Sample>();
    // A call on a free copy of the frame names every file a call writes beside it.
    TempDir probe;
    const json reply = call(probe.path());
    EXPECT_EQ(reply.at("success"), true) << reply.dump();
    for (const auto & entry : fs::directory_iterator(probe.path())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name != sample_->depth.filename() && name != sample_->color.filename()) {
        side_products_.insert(name);
      }
    }
  }
  static void TearDownTestSuite()
  {
    sample_.reset();
    side_products_.clear();
  }

  static json invoke(const json & request)
  {
    auto service_request = std::make_shared<TarvicNode::StringJson::Request>();
    service_request->data = request.dump();
    auto response = std::make_shared<TarvicNode::StringJson::Response>();
    sample_->node->handleSpotDirtYolo(std::make_shared<rmw_request_id_t>(), service_request, response);
    return json::parse(response->data);
  }

  /// Calls the service on a copy of the frame in `dir`.
  static json call(const fs::path & dir) { return invoke(sample_->yoloRequestIn(dir)); }

  static std::unique_ptr<Sample> sample_;
  static std::set<std::string> side_products_;
};

std::unique_ptr<Sample> OccupiedSideProductName::sample_;
std::set<std::string> OccupiedSideProductName::side_products_;

// A FIFO or a link is replaced, never waited on or written through. A directory at the name, or a
// folder nothing can be created in, costs the side product: the reply names none of the lost
// files (only files the call wrote) and a WARN names each lost scene. Nothing is an ERROR.
TEST_P(OccupiedSideProductName, IsReplacedOrLeftOutOfTheReplyButNeverWaitedOnOrWrittenThrough)
{
  const OccupiedCase & c = GetParam();
  TempDir frame;
  const fs::path victim = frame.path() / "victim" / "important.txt";
  tarvic_test::writeVictim(victim);
  const json request = sample_->yoloRequestIn(frame.path());
  std::vector<fs::path> occupied;
  std::vector<fs::path> lost_scenes;
  for (const std::string & name : side_products_) {
    if (c.read_only_folder || name.find(c.names) == std::string::npos) {
      if (c.read_only_folder && fs::path(name).extension() == ".glb") {
        lost_scenes.push_back(frame.path() / name);
      }
      continue;
    }
    occupied.push_back(frame.path() / name);
    tarvic_test::occupy(occupied.back(), c.occupant, victim);
    if (c.occupant == tarvic_test::Occupant::kDirectory && fs::path(name).extension() == ".glb") {
      lost_scenes.push_back(occupied.back());
    }
  }
  ASSERT_FALSE(occupied.empty() && lost_scenes.empty()) << "no side product named like " << c.names;
  std::optional<tarvic_test::UnwritableDirectory> read_only;
  if (c.read_only_folder) {
    read_only.emplace(frame.path());
    if (!read_only->held()) {
      GTEST_SKIP() << "no way to make " << frame.path() << " unwritable here";
    }
  }

  LogCapture logs;
  json reply;
  EXPECT_TRUE(tarvic_test::returnsByItself([&] { reply = invoke(request); }, frame.path()))
    << "the call waited on a FIFO";
  read_only.reset();
  EXPECT_EQ(reply.at("success"), true) << reply.dump();
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
  for (const std::string & path : namedScenes(reply)) {
    EXPECT_TRUE(tarvic_test::isPlainFile(path)) << "the reply names " << path;
  }
  for (const fs::path & path : occupied) {
    if (c.occupant == tarvic_test::Occupant::kDirectory) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << path;
    } else {
      EXPECT_TRUE(tarvic_test::isPlainFile(path)) << path;
    }
  }
  for (const fs::path & path : lost_scenes) {
    EXPECT_EQ(namedScenes(reply).count(path.string()), 0U) << "the reply names the lost scene " << path;
    EXPECT_TRUE(warned(logs, "GLB export failed: ", path.string())) << path;
  }
  // A review file that cannot be written is named in the service's own words.
  const auto ends_with = [](const std::string & name, const std::string & ending) {
      return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
    };
  for (const fs::path & path : occupied) {
    if (c.occupant != tarvic_test::Occupant::kDirectory) {
      continue;
    }
    const std::string name = path.string();
    if (ends_with(name, "_filtered_dirt_list.json")) {
      EXPECT_TRUE(warned(logs, "filtered_dirt_list: failed to open " + name + " for writing", name)) << name;
    } else if (ends_with(name, "_unmatched_stain.png")) {
      EXPECT_TRUE(warned(logs, "unmatched-stain image write failed: " + name, name)) << name;
    } else if (ends_with(name, "_matched_stain.png")) {
      EXPECT_TRUE(warned(logs, "old-stain image write failed: " + name, name)) << name;
    } else if (ends_with(name, "_nms_kept.png") || ends_with(name, "_nms_suppressed.png")) {
      EXPECT_TRUE(warned(logs, "failed to save NMS visualization: " + name, name)) << name;
    }
  }
  EXPECT_EQ(logs.count("", RCUTILS_LOG_SEVERITY_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(DirtYolo, OccupiedSideProductName, ::testing::Values(
  OccupiedCase{"fifo_filtered_dirt_list", "_filtered_dirt_list.json", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_yolo_detect_image", "_yolo_detect.png", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_spot_result_image", "_spot_result.png", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_stain_image", "_stain.png", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_autosave_record", "autosave_", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_scenes", ".glb", tarvic_test::Occupant::kFifo},
  OccupiedCase{"fifo_everywhere", "", tarvic_test::Occupant::kFifo},
  OccupiedCase{"link_filtered_dirt_list", "_filtered_dirt_list.json", tarvic_test::Occupant::kLinkToVictim},
  OccupiedCase{"link_spot_result_image", "_spot_result.png", tarvic_test::Occupant::kLinkToVictim},
  OccupiedCase{"link_autosave_record", "autosave_", tarvic_test::Occupant::kLinkToVictim},
  OccupiedCase{"link_scenes", ".glb", tarvic_test::Occupant::kLinkToVictim},
  OccupiedCase{"dangling_links_everywhere", "", tarvic_test::Occupant::kDanglingLink},
  OccupiedCase{"directory_at_scene_name", ".glb", tarvic_test::Occupant::kDirectory},
  OccupiedCase{"directories_everywhere", "", tarvic_test::Occupant::kDirectory},
  OccupiedCase{"read_only_frame_folder", "", tarvic_test::Occupant::kDirectory, true}),
  [](const ::testing::TestParamInfo<OccupiedCase> & info) { return std::string(info.param.name); });

/// "/stain_history_offline_replay_task": hostile request texts, and recorded files that must each
/// be counted failed with nothing stored.
class HostileReplay : public ::testing::Test
{
protected:
  void SetUp() override
  {
    worker = workspace.makeWorker();
    ASSERT_TRUE(worker->ready);
    victim = workspace.root() / "victim" / "important.txt";
    fs::create_directories(victim.parent_path());
    tarvic_test::writeTextFile(victim.string(), "keep me\n");
  }

  fs::path task() const { return workspace.taskDir(); }

  tarvic_test::ReplayWorkspace workspace;
  std::unique_ptr<tarvic_ns::StainHistoryTaskReplay> worker;
  fs::path victim;
};

TEST_F(HostileReplay, RequestTextsGetTheParseErrorAndTouchNothing)
{
  tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {{{530, 230, 550, 250}, 3}}});
  struct Row { std::string name; std::string text; std::string names; };
  const json good = {{"task_dir", task().string()}};
  const std::vector<Row> rows = {
    {"task_dir_nul", json{{"task_dir", withNul(task().string())}}.dump(), "task_dir " + kNul},
    {"nul_tail", withNulTail(good), kNulTail},
    {"deep", withDeepMember(good, "force_reprocess", 300000), kDeep},
    {"long_task_dir", json{{"task_dir", "/" + std::string(kLongField, 'a')}}.dump(), "task_dir " + kLong},
    {"huge_task_dir", json{{"task_dir", "/" + std::string(kHugeField, 'a')}}.dump(), kTextLimit},
  };
  for (const Row & row : rows) {
    const FileSnapshot before = snapshotFiles(workspace.root());
    auto request = std::make_shared<tarvic_ns::StainHistoryTaskReplay::StringJson::Request>();
    request->data = row.text;
    auto response = std::make_shared<tarvic_ns::StainHistoryTaskReplay::StringJson::Response>();
    LogCapture logs;
    worker->handleManualReplayTask(std::make_shared<rmw_request_id_t>(), request, response);
    EXPECT_LE(response->data.size(), kMaxRefusalBytes) << row.name;
    const json reply = json::parse(response->data);
    EXPECT_EQ(reply.at("success"), false) << row.name;
    EXPECT_EQ(reply.at("error_code"), "REQUEST_PARSE_ERROR") << row.name;
    EXPECT_NE(reply.at("message").get<std::string>().find(row.names), std::string::npos) << row.name << reply.dump();
    for (const auto & line : logs.lines()) {
      EXPECT_LE(line.message.size(), kMaxRefusalBytes) << row.name;
    }
    EXPECT_TRUE(snapshotFiles(workspace.root()) == before) << row.name;
  }
}

TEST_F(HostileReplay, EntriesWhoseTypeCannotBeReadFailTheRunAndDanglingLinksArePassedOver)
{
  struct Row { std::string name; std::function<fs::path(const fs::path & task)> make; bool fails; };
  const std::vector<Row> rows = {
    {"symlink_loop_in_a_loop_directory", [](const fs::path & task) {
        const fs::path entry = task / "0" / "autosave_spot_loop.json";
        fs::create_symlink(entry, entry);
        return entry;
      }, true},
    {"symlink_loop_named_as_a_loop", [](const fs::path & task) {
        const fs::path entry = task / "1";
        fs::create_directory_symlink(entry, entry);
        return entry;
      }, true},
    {"dangling_link_in_a_loop_directory", [](const fs::path & task) {
        const fs::path entry = task / "0" / "autosave_spot_gone.json";
        fs::create_symlink(task / "0" / "gone.json", entry);
        return entry;
      }, false},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path task = workspace.taskDir("sample_toilet", "bodyupper", row.name);
    const fs::path record = tarvic_sample::writeReplayCase(task / "0", {"1740000000000", {{{530, 230, 550, 250}, 3}}});
    const fs::path entry = row.make(task);
    const json reply = tarvic_test::callReplay(*worker, json{{"task_dir", task.string()}}.dump());
    if (row.fails) {
      EXPECT_EQ(reply.value("error_code", ""), "PROCESSING_ERROR") << reply.dump();
      EXPECT_NE(reply.value("message", "").find(entry.string()), std::string::npos) << reply.dump();
      EXPECT_EQ(reply.count("loops"), 0U) << reply.dump();
      continue;
    }
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    EXPECT_EQ(reply.value("scanned", 0), 1);
    EXPECT_EQ(reply.value("processed", 0), 1);
    EXPECT_EQ(reply.value("skipped", -1), 0);
    ASSERT_EQ(reply.value("loops", json::array()).size(), 1U) << reply.dump();
    EXPECT_EQ(reply.at("loops").at(0).at("source_file"), record.string());
  }
}

TEST_F(HostileReplay, RecordedFilesWithHostileContentFailAndStoreNothing)
{
  struct Row { std::string name; std::function<std::string(const json &)> text; std::string error; };
  const std::vector<Row> rows = {
    {"deep_yolo_result", [](const json & r) { return withDeepMember(r, "input/yolo_result", 300000); }, kDeep},
    {"deep_transform", [](const json & r) { return withDeepMember(r, "input/trans_camera_to_base", 300000); },
      kDeep},
    {"nul_tail", [](const json & r) { return withNulTail(r); }, "NUL byte"},
    {"depth_path_nul", [](const json & r) { return withMember(r, "input/depth_path",
      withNul(r.at("input").at("depth_path").get<std::string>())).dump(); }, "depth_path " + kNul},
    {"color_path_nul_at_victim", [this](const json & r) { return withMember(r, "color_path",
      withNul(victim.string())).dump(); }, "color_path " + kNul},
    {"request_color_path_nul", [this](const json & r) { return withMember(r, "input/color_path",
      withNul(victim.string())).dump(); }, "color_path " + kNul},
    {"inline_depth_scan_bomb", [](const json & r) { return withMember(r, "input/depth_image_base64",
      scanBombBase64()).dump(); }, "深度图类型错误: inline depth image " + kJpegDepth},
    {"depth_file_scan_bomb", [](const json & r) {
      tarvic_test::writeBytes(r.at("input").at("depth_path").get<std::string>(), tarvic_test::jpegScanBomb());
      return r.dump(); }, "_depth.png " + kJpegDepth},
    {"depth_file_8bit_png", [](const json & r) {
      tarvic_test::writeBytes(r.at("input").at("depth_path").get<std::string>(), eightBitPng());
      return r.dump(); }, "_depth.png is a PNG of bit depth 8 and colour type 0"},
    {"classes_beyond_limit", [](const json & r) { return withMember(r, "input/cls_to_clean",
      std::vector<int>(1001, 3)).dump(); }, "cls_to_clean holds 1001, more than kMaxClassesToClean (1000)"},
    {"long_transform_format", [](const json & r) { return withMember(r, "input/trans_camera_to_base/format",
      std::string(kLongField, 'a')).dump(); }, kUnknownFormat},
    // 130 frame-sized instance masks decode within the budget (0.9 s with the frames); finding
    // their outlines (6 ns a pixel) passes it, as it does on the live service.
    {"instance_mask_outlines_over_the_decoding_budget", [](const json & r) {
      json yolo = json::parse(r.at("input").at("yolo_result").get<std::string>());
      const json mask = {{"input_index", 0}, {"width", 640}, {"height", 480},
        {"mask_base64", tarvic_test::encodeMaskPng(cv::Mat::zeros(480, 640, CV_8UC1))}};
      yolo["instance_masks"] = json(std::vector<json>(130, mask));
      return withMember(r, "input/yolo_result", yolo.dump()).dump(); }, kDecodeBudget},
  };
  std::vector<fs::path> records;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string stamp = std::to_string(1740000000000 + 1000 * i);
    const fs::path record = tarvic_sample::writeReplayCase(task() / "0", {stamp, {{{530, 230, 550, 250}, 3}}});
    const json recorded = json::parse(tarvic_test::readTextFile(record.string()));
    tarvic_test::writeTextFile(record.string(), rows[i].text(recorded));
    records.push_back(record);
  }
  const FileSnapshot before = snapshotFiles(workspace.root());
  LogCapture logs;
  const json reply = tarvic_test::callReplay(*worker, json{{"task_dir", task().string()}}.dump());
  for (const auto & line : logs.lines()) {
    EXPECT_LE(line.message.size(), kMaxRefusalBytes) << line.message.substr(0, 400);
  }
  EXPECT_EQ(reply.at("failed"), rows.size()) << reply.dump().substr(0, 4000);
  EXPECT_EQ(reply.at("processed"), 0);
  ASSERT_EQ(reply.at("loops").size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json & entry = reply.at("loops").at(i);
    EXPECT_EQ(entry.at("source_file"), records[i].string()) << rows[i].name;
    const std::string error = entry.at("error").get<std::string>();
    EXPECT_NE(error.find(rows[i].error), std::string::npos) << rows[i].name << " " << error.substr(0, 400);
    EXPECT_LE(error.size(), kMaxRefusalBytes) << rows[i].name;
  }
  EXPECT_TRUE(snapshotFiles(workspace.root()) == before) << "files changed";
}

// A recorded depth frame's compressed text chunks are passed over unread by the depth reader: the
// file replays, its frame decoded to the recorded pixels.
TEST_F(HostileReplay, DepthFrameWithCompressedTextChunksReplays)
{
  const fs::path record = tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {{{530, 230, 550, 250}, 3}}});
  const json recorded = json::parse(tarvic_test::readTextFile(record.string()));
  const std::string depth = recorded.at("input").at("depth_path").get<std::string>();
  tarvic_test::writeBytes(depth, pngWith998ZtxtChunks(cv::imread(depth, cv::IMREAD_UNCHANGED)));
  const json reply = tarvic_test::callReplay(*worker, json{{"task_dir", task().string()}}.dump());
  EXPECT_EQ(reply.value("processed", 0), 1) << reply.dump().substr(0, 4000);
  EXPECT_EQ(reply.value("failed", -1), 0);
}

// The old-stain picture of a recorded file is drawn on its colour frame: one that would take
// seconds to decode and draw is left out of the picture budget with a WARN, and the file replays.
TEST_F(HostileReplay, ColourFrameOverThePictureBudgetLeavesOnlyThePictureOut)
{
  const fs::path record = tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {{{530, 230, 550, 250}, 3}}});
  const fs::path frame = workspace.root() / "frames" / "1740000099999_color.png";
  fs::create_directories(frame.parent_path());
  tarvic_test::writeBytes(frame.string(), arithmeticFrame());
  const json recorded = json::parse(tarvic_test::readTextFile(record.string()));
  tarvic_test::writeTextFile(record.string(), withMember(recorded, "color_path", frame.string()).dump());
  LogCapture logs;
  const json reply = tarvic_test::callReplay(*worker, json{{"task_dir", task().string()}}.dump());
  EXPECT_EQ(reply.value("processed", 0), 1) << reply.dump().substr(0, 4000);
  EXPECT_EQ(reply.value("failed", -1), 0);
  EXPECT_EQ(logs.count("offline old-stain image left out for ", RCUTILS_LOG_SEVERITY_WARN), 1);
  EXPECT_TRUE(logs.contains(": colour frame " + frame.string() + " (4096x4096) costs "));
  EXPECT_TRUE(logs.contains("more than kMaxPictureDecodeCost"));
}

// Recordings made before the service refused ill-formed "cls_to_clean" items still replay: each
// item that names no class is skipped with a WARN whose quote of it stays small.
TEST_F(HostileReplay, RecordedClassItemsThatNameNoClassAreSkippedAndTheFileReplayed)
{
  const std::string huge_text = json(std::string(kLongField, 'x')).dump();
  const std::string huge_number = std::string(30, '9');
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const fs::path record = tarvic_sample::writeReplayCase(task() / "0", {"1740000000000", {{{530, 230, 550, 250}, 3}}});
  const json recorded = json::parse(tarvic_test::readTextFile(record.string()));
  tarvic_test::writeTextFile(record.string(), withLiteralMember(recorded, "input/cls_to_clean",
    "[3, " + huge_text + ", " + huge_number + ", 1.5, \"\", " + deep + ", \"2147483648\", 4294967299]"));
  LogCapture logs;
  const json reply = tarvic_test::callReplay(*worker, json{{"task_dir", task().string()}}.dump());
  EXPECT_EQ(reply.value("processed", 0), 1) << reply.dump().substr(0, 4000);
  EXPECT_EQ(reply.value("failed", -1), 0);
  for (const auto & line : logs.lines()) {
    EXPECT_LE(line.message.size(), kMaxRefusalBytes) << line.message.substr(0, 400);
  }
  for (int i = 1; i <= 7; ++i) {
    const std::string skipped = "offline replay skips cls_to_clean[" + std::to_string(i) + "] of ";
    EXPECT_EQ(logs.count(skipped, RCUTILS_LOG_SEVERITY_WARN), 1) << i;
  }
}

/// A hostile point-cloud file, put in place of the bowl's cloud.
struct CloudCase
{
  std::string name;
  std::function<void(const fs::path &)> place;
  /// A text the refusal holds.
  std::string reason;
};

std::ostream & operator<<(std::ostream & out, const CloudCase & c) { return out << c.name; }

std::vector<CloudCase> cloudCases()
{
  std::vector<CloudCase> cases;
  for (const tarvic_test::PcdBomb & bomb : tarvic_test::pcdHeaderBombs()) {
    cases.push_back({bomb.name, [content = bomb.content](const fs::path & path) {
        tarvic_test::writeTextFile(path.string(), content);
      }, bomb.reason});
  }
  cases.push_back({"fifo", [](const fs::path & path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
    "is not a regular file"});
  // Sparse: the size is all there is to it.
  cases.push_back({"over_the_size_cap", [](const fs::path & path) {
      tarvic_test::writeTextFile(path.string(), tarvic_test::xyzPcdHeader(1, 1, 1, "ascii") + "0 0 0\n");
      fs::resize_file(path, tarvic_ns::input_limits::kMaxPointCloudFileBytes + 1);
    }, "has 134217729 bytes, more than 134217728"});
  return cases;
}

/// The built sample toilet whose bowl cloud is hostile and whose bowl meshes are gone, so that a
/// dirt query on the bowl rebuilds them; the build is asked on a layout of the bowl alone.
class HostilePointCloud : public ::testing::TestWithParam<CloudCase>
{
protected:
  static void SetUpTestSuite()
  {
    toilet_ = std::make_unique<tarvic_test::SampleToilet>();
    const auto node = toilet_->makeNode(toilet_->map().spot_config.string());
    const json built = json::parse(tarvic_test::callBuild(*node, json{{"uuid", toilet_->uuid()}}.dump()));
    ASSERT_EQ(built.at("success"), true) << built.dump();
    bowl_layout_ = toilet_->writeSpotConfig("bowl_only.yaml",
      "PnT_register:\n  open:\n    bodyinside:\n      tool_id: 3\n      pcd: [task_bodyinside.pcd, task_waterarea.pcd]\n");
  }
  static void TearDownTestSuite() { toilet_.reset(); }

  void SetUp() override
  {
    cloud_ = toilet_->pcdPath("open", "task_bodyinside.pcd");
    original_ = tarvic_test::readTextFile(cloud_.string());
    fs::rename(bowlMeshes(), setAside());
    fs::remove(cloud_);
    GetParam().place(cloud_);
  }
  void TearDown() override
  {
    fs::remove(cloud_);
    tarvic_test::writeTextFile(cloud_.string(), original_);
    fs::rename(setAside(), bowlMeshes());
  }

  static fs::path bowlMeshes() { return toilet_->meshesDir() / "open" / "bodyinside"; }
  static fs::path setAside() { return toilet_->tmp().path() / "bowl_meshes"; }

  /// The reply of `handler` to `request` on a fresh node of the bowl's layout.
  static json call(Handler handler, const std::string & request)
  {
    const auto node = toilet_->makeNode(bowl_layout_);
    auto req = std::make_shared<TarvicNode::StringJson::Request>();
    req->data = request;
    auto response = std::make_shared<TarvicNode::StringJson::Response>();
    ((*node).*handler)(std::make_shared<rmw_request_id_t>(), req, response);
    return json::parse(response->data);
  }

  static std::unique_ptr<tarvic_test::SampleToilet> toilet_;
  static std::string bowl_layout_;
  fs::path cloud_;
  std::string original_;
};

std::unique_ptr<tarvic_test::SampleToilet> HostilePointCloud::toilet_;
std::string HostilePointCloud::bowl_layout_;

TEST_P(HostilePointCloud, FailsTheBuildAndTheDirtQueryNamingTheFileAndLeavesEveryFileAsItWas)
{
  const CloudCase & c = GetParam();
  const FileSnapshot before = snapshotFiles(toilet_->tmp().path());
  // The reply says which file could not be read; the log says why.
  const std::string failed = "Failed to read PCD: " + cloud_.string();

  LogCapture build_logs;
  const json built = call(kBuild, json{{"uuid", toilet_->uuid()}}.dump());
  EXPECT_EQ(built.at("error_code"), "BUILD_FAILED") << built.dump();
  const std::string build_message = built.at("message").get<std::string>();
  EXPECT_NE(build_message.find("no mesh was built: open/bodyinside: " + failed), std::string::npos) << build_message;
  EXPECT_TRUE(build_logs.contains(cloud_.string(), RCUTILS_LOG_SEVERITY_WARN) && build_logs.contains(c.reason, RCUTILS_LOG_SEVERITY_WARN)) << c.reason;
  EXPECT_TRUE(snapshotFiles(toilet_->tmp().path()) == before) << "the build changed files";

  LogCapture dirt_logs;
  const json dirt = call(kDirt, tarvic_sample::sampleDirtRequestJson(toilet_->uuid(), toilet_->tmp().path() / "viz", 1, 20));
  EXPECT_EQ(dirt.at("error_code"), "PROCESS_DIRT_FAILED") << dirt.dump();
  const std::string dirt_message = dirt.at("message").get<std::string>();
  EXPECT_EQ(dirt_message, "processDirt failed: " + failed) << dirt_message;
  EXPECT_TRUE(dirt_logs.contains(cloud_.string(), RCUTILS_LOG_SEVERITY_WARN) && dirt_logs.contains(c.reason, RCUTILS_LOG_SEVERITY_WARN)) << c.reason;
  EXPECT_TRUE(snapshotFiles(toilet_->tmp().path()) == before) << "the dirt query changed files";
}

INSTANTIATE_TEST_SUITE_P(Clouds, HostilePointCloud, ::testing::ValuesIn(cloudCases()),
  [](const ::testing::TestParamInfo<CloudCase> & info) { return info.param.name; });

}  // namespace

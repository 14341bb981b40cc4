// Annotation files of "/tarvic_dirt_yolo" in the depth directory.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <rclcpp/rclcpp.hpp>

#include "node/dirt_yolo_case.hpp"
#include "node/stain_image_selection.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::TarvicNode;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using Detection = orvane_base_utils::yolo_mask_parser::YoloDetection;

// The severities given to LogCapture::count, so that a message logged at another level than
// expected fails the check.
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
// Blue, green, red, the channel order in which OpenCV loads colour images. Pixels that nothing was
// drawn on are compared with it, so it has to equal the fill of makeColorImage.
const cv::Vec3b kBackground(40, 80, 120);

// GoogleTest takes ownership of the environment. The pointer exists so that its initialiser
// registers the environment before main runs the tests.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// GoogleTest builds a new fixture for each test, so directory, node, case and projection start
// afresh and a test may change them freely.
class AnnotationImages : public ::testing::Test
{
protected:
  void SetUp() override
  {
    node_ = std::make_shared<TarvicNode>(rclcpp::NodeOptions());
    // The stamp opens every output name; file() repeats it as the literal "T", so the two must
    // change together.
    dirt_case_.case_stamp = "T";
    dirt_case_.depth_dir = dir_.path();
    dirt_case_.color_path = dir_.path() / "1_color.png";
    // The frame is 300 pixels wide and 200 high; the boxes, mask bands and sampled pixels below
    // rely on that size.
    tarvic_test::writePng(dirt_case_.color_path.string(), tarvic_test::makeColorImage(300, 200));
  }

  // Resolves against dir_, not dirt_case_.depth_dir. A test that redirects depth_dir to another
  // directory has to build its paths itself.
  fs::path file(const std::string & suffix) const { return dir_.path() / ("T" + suffix); }
  // cv::imread returns an empty matrix for a file that is absent or no image, so a check on
  // empty() also proves that the picture was written. IMREAD_COLOR yields the three 8-bit channels
  // that at<cv::Vec3b> needs.
  cv::Mat image(const std::string & suffix) const { return cv::imread(file(suffix).string(), cv::IMREAD_COLOR); }

  // The box is left, top, right, bottom in pixels. The class is stored both as number and as text,
  // from one argument so that they agree.
  static DirtCloudMeta record(const std::array<float, 4> & box, int cls)
  {
    DirtCloudMeta meta;
    meta.class_id = cls;
    meta.cls_str = std::to_string(cls);
    meta.bbox_2d = box;
    return meta;
  }

  static Detection detection(std::size_t index, const std::array<float, 4> & box, int cls, float score)
  {
    Detection d;
    d.index = index;
    d.bbox = box;
    d.class_id = cls;
    d.score = score;
    return d;
  }

  TempDir dir_;
  std::shared_ptr<TarvicNode> node_;
  tarvic_ns::DirtYoloCase dirt_case_;
  TarvicNode::ProjectedDirtData projection_;
};

TEST_F(AnnotationImages, SuppressedAndKeptDetectionsWhenSuppressionRemovedSome)
{
  node_->bbox_nms_enabled = true;
  // The lists are filled by hand, so no suppression runs here. The second box is the first one
  // moved by two pixels, which leaves right edges at x = 60 and x = 62 to tell the two pictures
  // apart.
  projection_.detections_before_nms = {detection(0, {10, 10, 60, 60}, 12, 0.9F),
    detection(1, {12, 12, 62, 62}, 12, 0.8F), detection(2, {200, 100, 250, 150}, 3, 0.5F)};
  // Three detections before and two after leave one suppressed box, hence the counts 1 and 2 in
  // the messages.
  projection_.detections_after_nms = {projection_.detections_before_nms[0], projection_.detections_before_nms[2]};
  LogCapture logs;
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object());
  EXPECT_EQ(logs.count("NMS visualization saved: " + file("_nms_suppressed.png").string() + " (1 boxes)", kInfo), 1);
  EXPECT_EQ(logs.count("NMS visualization saved: " + file("_nms_kept.png").string() + " (2 boxes)", kInfo), 1);
  const cv::Mat suppressed = image("_nms_suppressed.png");
  // at() takes row before column: this is y = 40, x = 62, on the right edge of the suppressed box.
  EXPECT_EQ(suppressed.at<cv::Vec3b>(40, 62), cv::Vec3b(0, 255, 0));
  // x = 60 is the right edge of the kept box, which must not show up in the picture of suppressed
  // ones.
  EXPECT_EQ(suppressed.at<cv::Vec3b>(40, 60), kBackground);
  EXPECT_EQ(image("_nms_kept.png").at<cv::Vec3b>(40, 60), cv::Vec3b(0, 255, 0));

  // Equal lengths: nothing was suppressed, no NMS file.
  TempDir other;
  // Just the output moves; color_path still names the frame in dir_, so the detection picture can
  // be drawn.
  dirt_case_.depth_dir = other.path();
  projection_.detections_after_nms = projection_.detections_before_nms;
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object());
  EXPECT_FALSE(fs::exists(other.path() / "T_nms_kept.png"));
  EXPECT_TRUE(fs::exists(other.path() / "T_yolo_detect.png"));
}

// A review file that cannot be written (a directory holds its name) is a WARN in the service's
// own words, the path and then the reason, and the other files are still written.
TEST_F(AnnotationImages, FilesThatCannotBeWrittenAreNamedInTheServicesWords)
{
  node_->bbox_nms_enabled = true;
  projection_.detections_before_nms = {detection(0, {10, 10, 60, 60}, 12, 0.9F),
    detection(1, {12, 12, 62, 62}, 12, 0.8F)};
  projection_.detections_after_nms = {projection_.detections_before_nms[0]};
  // One picture and the JSON list are blocked, which covers both kinds of output file.
  for (const char * suffix : {"_nms_kept.png", "_filtered_dirt_list.json"}) {
    fs::create_directories(file(suffix));
  }
  LogCapture logs;
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json{{"filtered_dirt_list", json::object()}});
  // The text stops at the opening bracket because the reason behind it is not pinned down.
  EXPECT_EQ(logs.count("failed to save NMS visualization: " + file("_nms_kept.png").string() + " (", kWarn), 1);
  EXPECT_EQ(logs.count("filtered_dirt_list: failed to open " + file("_filtered_dirt_list.json").string() +
    " for writing", kWarn), 1);
  EXPECT_FALSE(image("_nms_suppressed.png").empty());
  EXPECT_FALSE(image("_yolo_detect.png").empty());
}

TEST_F(AnnotationImages, ClassMaskPaletteWrapsAfterEightEntries)
{
  // Ten classes, each masking its own 30-pixel column band; entry 3 cannot be decoded.
  for (int i = 0; i < 10; ++i) {
    cv::Mat mask = cv::Mat::zeros(200, 300, CV_8UC1);
    mask.colRange(i * 30, i * 30 + 30).setTo(255);
    // A one-digit suffix keeps the names in the same order whether sorted as text or as numbers.
    projection_.yolo_extra["c" + std::to_string(i)] = i == 3 ? "AAAA" : tarvic_test::encodeMaskPng(mask);
  }
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object());
  const cv::Mat view = image("_yolo_detect.png");
  // Samples the middle of a band near the lower edge; band 3, for example, is read at x = 105, y =
  // 190.
  const auto band = [&view](int i) { return view.at<cv::Vec3b>(190, i * 30 + 15); };
  // Entry 8 gets colour 8 % 8 = 0. As entry 3 fails to decode, this also shows that a failed mask
  // still uses up its place in the palette.
  EXPECT_EQ(band(0), band(8));
  EXPECT_NE(band(0), band(1));
  // Blue is 0.35 * 255 + 0.65 * 40 = 115.25, stored as 115; green is 0.65 * 80 = 52 and red 0.65 *
  // 120 = 78.
  EXPECT_EQ(band(0), cv::Vec3b(115, 52, 78));  // 0.35 blue + 0.65 background
  // The mask that cannot be decoded tints nothing and does not stop the ones after it.
  EXPECT_EQ(band(3), kBackground);
  EXPECT_EQ(band(9), band(1));
}

TEST_F(AnnotationImages, ResultViewColoursByPollutionLevel)
{
  tarvic_ns::PollutionAreaLevel light{"light", "Light", 1, {1}, 0.1};
  tarvic_ns::PollutionAreaLevel medium{"", "Medium", 2, {2}, 0.1};
  tarvic_ns::PollutionAreaLevel heavy{"heavy", "Heavy", 5, {3}, 0.1};
  node_->pollution_levels = {light, medium, heavy};
  // Maps a class to an index in pollution_levels. Class 4 points to index 9, past the three
  // levels, and class 5 has no entry; both are expected in grey.
  node_->class_pollution_level = {{1, 0}, {2, 1}, {3, 2}, {4, 9}};
  // Four boxes stand side by side, one per class. The last has left and right at 250, so it has no
  // width and must leave no mark although its class has a level.
  projection_.metas = {record({20, 40, 60, 80}, 1), record({80, 40, 120, 80}, 2), record({140, 40, 180, 80}, 3),
    record({200, 40, 240, 80}, 4), record({250, 40, 250, 80}, 1)};
  // Far beyond every edge: clamped before conversion, clipped by the drawing.
  projection_.metas.push_back(record({-1e30F, 190.0F, 1e30F, 1e30F}, 5));
  const json reply = {{"filtered_dirt_list", {{"bodyinside", {{"1", json::array({1})}}}}}};
  LogCapture logs;
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, reply);
  const cv::Mat view = image("_spot_result.png");
  // Each sample lies on a box's left edge, halfway down. In blue, green, red order the colours are
  // yellow, orange and red for the three levels.
  EXPECT_EQ(view.at<cv::Vec3b>(60, 20), cv::Vec3b(0, 255, 255));
  EXPECT_EQ(view.at<cv::Vec3b>(60, 80), cv::Vec3b(0, 165, 255));
  EXPECT_EQ(view.at<cv::Vec3b>(60, 140), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(view.at<cv::Vec3b>(60, 200), cv::Vec3b(128, 128, 128));
  EXPECT_EQ(view.at<cv::Vec3b>(60, 250), kBackground);
  EXPECT_EQ(view.at<cv::Vec3b>(190, 150), cv::Vec3b(128, 128, 128));
  // The detection picture draws the same box in green whatever its level. The detection lists are
  // empty here, so its boxes come from the metas.
  EXPECT_EQ(image("_yolo_detect.png").at<cv::Vec3b>(60, 20), cv::Vec3b(0, 255, 0));
  // The file holds the value under the key, not the whole reply.
  EXPECT_EQ(json::parse(tarvic_test::readTextFile(file("_filtered_dirt_list.json").string())),
    reply.at("filtered_dirt_list"));
  EXPECT_EQ(logs.count("spot_result viz saved: " + file("_spot_result.png").string(), kInfo), 1);
  EXPECT_EQ(logs.count("filtered_dirt_list saved: " + file("_filtered_dirt_list.json").string(), kInfo), 1);
}

TEST_F(AnnotationImages, MissingColourImageOrListWritesWhatItCan)
{
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object());
  // A reply without the list still gives a file, holding the JSON text null.
  EXPECT_EQ(tarvic_test::readTextFile(file("_filtered_dirt_list.json").string()), "null");

  TempDir other;
  dirt_case_.depth_dir = other.path();
  dirt_case_.color_path.clear();
  LogCapture logs;
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object());
  EXPECT_EQ(logs.count("viz annotation: no *_color.png found in " + other.path().string(), kWarn), 1);
  // Without a colour image the call stops at the warning: not even the list is written, although
  // it needs no picture.
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(AnnotationImages, EveryPictureOfACallDrawsOnOneDecodingOfTheFrameAndOfEachClassMask)
{
  // Two body parts with an old and an unmatched stain each (four stain images), then the
  // annotations (the detections with every class mask, the result): six pictures of one call.
  const auto stain = [](const std::array<float, 4> & box, int cls, bool old_stain) {
      // record() is static, so the lambda needs no capture of the fixture.
      DirtCloudMeta meta = record(box, cls);
      meta.is_old_stain = old_stain;
      meta.has_center_3d = true;
      return meta;
    };
  projection_.metas = {stain({10, 10, 40, 40}, 3, true), stain({60, 10, 90, 40}, 5, false)};
  // No stain has class 7, but the detection picture draws its mask too, so it counts as a
  // decoding. The second mask is smaller than the frame.
  projection_.yolo_extra = {{"3", tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(300, 200))},
    {"5", tarvic_test::encodeMaskPng(tarvic_test::makeEllipseMask(150, 100))},
    {"7", tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(300, 200))}};
  // The counter keeps running across calls, so the test compares the difference and not the total.
  const std::size_t decodes = tarvic_ns::inputImageDecodeCount();
  // This one object is handed to both writers below; sharing it is what lets them reuse decoded
  // pictures. The class masks are set before the first of them draws.
  tarvic_ns::DirtYoloCaseImages images(dirt_case_.color_path);
  images.useClassMasks(projection_.yolo_extra);
  tarvic_ns::StainImageSelection selection;
  selection.select("bodyinside", projection_.metas, {});
  selection.select("rim", {stain({100, 50, 150, 90}, 5, true), stain({200, 50, 250, 90}, 3, false)}, {});
  // Uses the stamp of dirt_case_, so that image() finds the stain pictures as well.
  selection.writeImages(images, "T", node_->get_logger());
  tarvic_ns::writeDirtYoloAnnotations(*node_, dirt_case_, projection_, json::object(), images);

  for (const char * suffix : {"_bodyinside_matched_stain.png", "_bodyinside_unmatched_stain.png",
      "_rim_matched_stain.png", "_rim_unmatched_stain.png", "_yolo_detect.png", "_spot_result.png"})
  {
    EXPECT_FALSE(image(suffix).empty()) << suffix;
  }
  // The frame and the three class masks, once each.
  EXPECT_EQ(tarvic_ns::inputImageDecodeCount() - decodes, 4U);
}

}  // namespace

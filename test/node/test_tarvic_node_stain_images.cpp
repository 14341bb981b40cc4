// Stain review images: which records go into which image, the drawing and the stale-image removal.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rclcpp/rclcpp.hpp>

#include "node/stain_image_selection.hpp"
#include "support/log_capture.hpp"
#include "support/jpeg_files.hpp"
#include "support/occupied_names.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

namespace fs = std::filesystem;
using tarvic_ns::DirtCloudMeta;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
// OpenCV orders a pixel as blue, green, red, so this is blue 40, green 80, red 120. The pixel
// checks expect it wherever nothing was drawn.
const cv::Vec3b kBackground(40, 80, 120);
// Full red. Blending it with a red tint gives 0.4 * 255 + 0.6 * 255 = 255 again, so a box edge
// keeps this exact value even under a class mask.
const cv::Vec3b kOldColor(0, 0, 255);
const cv::Vec3b kUnmatchedColor(255, 128, 0);

rclcpp::Logger logger()
{
  return rclcpp::get_logger("stain_image_test");
}

// With its defaults this is a stain that counts as unmatched: not old, and with a 3-D centre. cls
// has to start with a number, because std::stoi throws otherwise.
DirtCloudMeta record(const std::array<float, 4> & box, const std::string & cls = "3", bool old_stain = false,
  bool center = true, const std::string & reason = "")
{
  DirtCloudMeta meta;
  meta.cls_str = cls;
  meta.class_id = std::stoi(cls);
  meta.bbox_2d = box;
  meta.is_old_stain = old_stain;
  meta.has_center_3d = center;
  meta.no_match_reason = reason;
  return meta;
}

/// A 200 x 120 colour image of one colour in `dir`.
fs::path writeColorImage(const TempDir & dir)
{
  const fs::path path = dir.path() / "1700000000123_color.png";
  tarvic_test::writePng(path.string(), tarvic_test::makeColorImage(200, 120));
  return path;
}

// Runs one set of records through several keys. The class names 1 to 4 identify the records in the
// results, so a wrong choice shows up as a wrong class.
TEST(StainImageSelection, SortsTheFirstTargetOfEachKey)
{
  tarvic_ns::StainImageSelection selection;
  // Class 1 is an old stain, class 2 a plain unmatched one, class 3 lacks the 3-D centre and class
  // 4 carries the reason "far_away".
  const std::vector<DirtCloudMeta> metas = {record({0, 0, 5, 5}, "1", true), record({0, 0, 5, 5}, "2"),
    record({0, 0, 5, 5}, "3", false, false), record({0, 0, 5, 5}, "4", false, true, "far_away")};
  selection.select("bodyinside", metas, {});
  // A second target for a key already selected must change nothing. If it replaced or extended the
  // first, class 9 would appear among the old stains of bodyinside.
  selection.select("bodyinside", {record({0, 0, 5, 5}, "9", true)}, {});
  // The filter text "far" is not equal to the reason "far_away" but still selects it, so a filter
  // matches part of a reason. Class 2 has no such reason and drops out.
  selection.select("rim", metas, {"far"});
  selection.select("lid", metas, {"near", ""});

  EXPECT_EQ(selection.keys(), (std::set<std::string>{"bodyinside", "lid", "rim"}));
  ASSERT_EQ(selection.oldStains().at("bodyinside").size(), 1U);
  EXPECT_EQ(selection.oldStains().at("bodyinside")[0].cls_str, "1");
  // Keeps the stored order, so the comparisons below also check that records stay in input order.
  // at() throws for a key that was never selected instead of adding an empty list.
  const auto classes = [&selection](const std::string & key) {
      std::vector<std::string> out;
      for (const auto & meta : selection.unmatched().at(key)) {
        out.push_back(meta.cls_str);
      }
      return out;
    };
  // An empty filter lets both unmatched records through. Class 1 went to the old stains, and class
  // 3 is in neither list because it has no centre.
  EXPECT_EQ(classes("bodyinside"), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(classes("rim"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(classes("lid"), (std::vector<std::string>{"2", "4"}));
}

TEST(StainImagePath, NamesByStampTokenAndKind)
{
  // The directory comes from the colour image and its file name is dropped. The slash and the
  // space in the key both become underscores, so a key cannot add a directory level.
  EXPECT_EQ(tarvic_ns::stainImagePath("/c/x_color.png", "T1", "rim/a b", "matched"),
    fs::path("/c/T1_rim_a_b_matched_stain.png"));
  EXPECT_EQ(tarvic_ns::stainImagePath("/c/x_color.png", "T1", "", "unmatched"),
    fs::path("/c/T1_spot_unmatched_stain.png"));
  EXPECT_TRUE(tarvic_ns::stainImagePath("", "T1", "rim", "matched").empty());
}

// Checks single pixels of the written file. The tinted value comes from 0.6 * 40 = 24, 0.6 * 80 =
// 48 and 0.6 * 120 + 0.4 * 255 = 174.
TEST(OldStainImage, DrawsClampedBoxesWithLabelsAndTint)
{
  TempDir dir;
  const fs::path color = writeColorImage(dir);
  // Nothing here creates the directory "out", and cv::imwrite does not create one either, so the
  // save has to make it.
  const fs::path output = dir.path() / "out" / "old.png";
  cv::Mat class_mask(60, 100, CV_8UC1, cv::Scalar(255));  // half the image's size: resized nearest
  std::map<std::string, std::string> masks = {{"3", tarvic_test::encodeMaskPng(class_mask)}};
  // The left side is clamped from -30.5 to column 0, and the right side 50.9 is cut to column 50
  // rather than rounded to 51.
  DirtCloudMeta old_stain = record({-30.5F, 0.0F, 50.9F, 40.0F}, "3", true);
  old_stain.stain_id = "s1";
  // Far beyond the image: clamped to the last column and row before any integer conversion.
  DirtCloudMeta huge = record({150.0F, 100.0F, 1e30F, 1e30F}, "7", true);
  // The middle record is not an old stain, so the log line reports two boxes for three records.
  const std::vector<DirtCloudMeta> metas = {old_stain, record({10, 10, 20, 20}), huge};

  LogCapture logs;
  ASSERT_TRUE(tarvic_ns::saveOldStainImage(color, output, metas, masks, logger()));
  EXPECT_EQ(logs.count("old-stain image saved: source=" + color.string() + " output=" + output.string() +
    " boxes=2", kInfo), 1);
  const cv::Mat image = cv::imread(output.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(image.size(), cv::Size(200, 120));
  // Box edges of the first record lie on columns 0 and 50; the tint leaves red pixels red.
  EXPECT_EQ(image.at<cv::Vec3b>(30, 0), kOldColor);
  EXPECT_EQ(image.at<cv::Vec3b>(30, 50), kOldColor);
  // Inside the box the class mask tints the background: 0.4 red + 0.6 background.
  EXPECT_EQ(image.at<cv::Vec3b>(35, 25), cv::Vec3b(24, 48, 174));
  // The mask covers the whole image, column 55 included, so the background here shows that the
  // tint also stops at the box edge.
  EXPECT_EQ(image.at<cv::Vec3b>(35, 55), kBackground);
  // The unmasked class 7 box: untinted red edge on the last column, background left of it.
  EXPECT_EQ(image.at<cv::Vec3b>(110, 199), kOldColor);
  EXPECT_EQ(image.at<cv::Vec3b>(110, 140), kBackground);
  // The box at the top edge has its label baseline on row 18, so its text stands above row 18.
  int label_pixels = 0;
  // Starts at row 5 and column 5 to stay clear of the box edges on row 0 and column 0.
  for (int row = 5; row < 18; ++row) {
    for (int col = 5; col < 45; ++col) {
      // Channel 2 is red. The tinted background reaches 174 there, so a limit of 200 counts the
      // strokes of the label and not the tint.
      label_pixels += image.at<cv::Vec3b>(row, col)[2] > 200 ? 1 : 0;
    }
  }
  EXPECT_GT(label_pixels, 10);
  // Outside every box and mask the image is unchanged.
  EXPECT_EQ(image.at<cv::Vec3b>(100, 100), kBackground);
}

// Without a drawable box the save returns false and leaves no file behind. A source image that
// cannot be used also gives false, but with a warning that names the cause.
TEST(OldStainImage, NothingToDrawWritesNothing)
{
  TempDir dir;
  const fs::path color = writeColorImage(dir);
  const fs::path output = dir.path() / "old.png";
  LogCapture logs;
  EXPECT_FALSE(tarvic_ns::saveOldStainImage(color, output, {record({0, 0, 9, 9})}, {}, logger()));
  // This box ends at column -10. It has to be skipped: clamping both sides would leave a false
  // line on column 0.
  EXPECT_FALSE(tarvic_ns::saveOldStainImage(color, output, {record({-50, 0, -10, 20}, "3", true)}, {}, logger()));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(logs.count("", kWarn), 0);

  EXPECT_FALSE(tarvic_ns::saveOldStainImage("", output, {record({0, 0, 9, 9}, "3", true)}, {}, logger()));
  EXPECT_EQ(logs.count("old-stain image skipped: RGB image path is empty", kWarn), 1);
  // The record itself could be drawn, so the missing source file is the one cause of this failure.
  EXPECT_FALSE(tarvic_ns::saveUnmatchedStainImage(dir.path() / "none.png", output, {record({0, 0, 9, 9})}, {},
    logger()));
  EXPECT_EQ(logs.count("unmatched-stain image skipped: failed to read RGB image " +
    (dir.path() / "none.png").string(), kWarn), 1);
}

class OccupiedStainImageName : public ::testing::TestWithParam<tarvic_test::Occupant> {};

// The output name is taken before the save. Writing through the occupant could change the victim
// file, and opening it could block, so the save must put a new plain file in its place.
TEST_P(OccupiedStainImageName, IsReplacedNotWaitedOnOrWrittenThrough)
{
  TempDir dir;
  const fs::path color = writeColorImage(dir);
  const fs::path victim = dir.path() / "victim.txt";
  tarvic_test::writeVictim(victim);
  const fs::path output = dir.path() / "1700000000123_bodyinside_unmatched_stain.png";
  tarvic_test::occupy(output, GetParam(), victim);
  // Set inside the guarded call. Starting from false, it cannot report a success when the save did
  // not get to its end.
  bool saved = false;
  EXPECT_TRUE(tarvic_test::returnsByItself([&] {
      saved = tarvic_ns::saveUnmatchedStainImage(color, output, {record({20, 20, 60, 60})}, {}, logger());
    }, dir.path()));
  EXPECT_TRUE(saved);
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
  // The read below is not guarded by returnsByItself, so it may run only once the output is known
  // to be a plain file.
  ASSERT_TRUE(tarvic_test::isPlainFile(output));
  EXPECT_FALSE(cv::imread(output.string()).empty());
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedStainImageName, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

// A class mask that cannot be used costs the tint, not the image: both boxes are still drawn and
// the save succeeds.
TEST(UnmatchedStainImage, OversizedOrBrokenClassMaskDrawsWithoutTint)
{
  TempDir dir;
  const fs::path color = writeColorImage(dir);
  const fs::path output = dir.path() / "unmatched.png";
  // The class 3 mask has 4097 rows and 8 columns, since cv::Mat takes the rows first.
  std::map<std::string, std::string> masks = {{"3", tarvic_test::encodeMaskPng(cv::Mat(4097, 8, CV_8UC1,
    cv::Scalar(255)))}, {"4", "bm90IGFuIGltYWdl"}};
  ASSERT_TRUE(tarvic_ns::saveUnmatchedStainImage(color, output, {record({20, 20, 60, 60}, "3"),
    record({100, 20, 140, 60}, "4")}, masks, logger()));
  const cv::Mat image = cv::imread(output.string(), cv::IMREAD_COLOR);
  // Column 20 is the left edge of the class 3 box. Columns 40 and 120 are the middles of the two
  // boxes, where a tint would show.
  EXPECT_EQ(image.at<cv::Vec3b>(40, 20), kUnmatchedColor);
  EXPECT_EQ(image.at<cv::Vec3b>(40, 40), kBackground);
  EXPECT_EQ(image.at<cv::Vec3b>(40, 120), kBackground);
}

struct ClassMaskCase
{
  const char * name;
  /// The colour frame's encoded bytes.
  std::vector<unsigned char> frame;
  // Width first, then height, the reverse of cv::Mat's rows and columns.
  cv::Size mask;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream & operator<<(std::ostream & out, const ClassMaskCase & c) { return out << c.name; }

class ClassMaskOfTheFrame : public ::testing::TestWithParam<ClassMaskCase> {};

// A class mask is brought to the colour frame as the decoder gives it, turned by its EXIF
// orientation (a 64x32 JPEG of orientation 6 decodes to 32x64), whatever its own size: none is
// left out or drawn at the wrong place for a size the header announced differently.
TEST_P(ClassMaskOfTheFrame, IsDrawnAtTheFrameAsDecoded)
{
  const ClassMaskCase & c = GetParam();
  cv::Mat mask = cv::Mat::zeros(c.mask, CV_8UC1);
  // Fills the left half of the top quarter, for example 16 x 16 pixels of a 32 x 64 mask. The
  // shape differs along both axes, so a turned, flipped or swapped mask cannot equal the expected
  // one.
  mask(cv::Rect(0, 0, c.mask.width / 2, c.mask.height / 4)).setTo(255);
  const std::map<std::string, std::string> masks = {{"3", tarvic_test::encodeMaskPng(mask)}};
  tarvic_ns::DirtYoloCaseImages images("frame", tarvic_ns::LazyImage(c.frame, cv::IMREAD_COLOR));
  images.useClassMasks(masks);
  const cv::Mat frame = images.colorFrame().clone();
  ASSERT_FALSE(frame.empty());
  // cv::imdecode with IMREAD_COLOR applies the EXIF orientation, so its result is the reference
  // for the frame size.
  EXPECT_EQ(frame.size(), cv::imdecode(c.frame, cv::IMREAD_COLOR).size());
  const cv::Mat & drawn = images.classMask("3");
  // Has to stop the test on a mismatch, because comparing matrices of different sizes below would
  // throw.
  ASSERT_EQ(drawn.size(), frame.size());
  cv::Mat expected;
  // Nearest-neighbour scaling keeps the values at 0 and 255. Another interpolation would blend the
  // borders and break the exact comparison.
  cv::resize(mask, expected, frame.size(), 0.0, 0.0, cv::INTER_NEAREST);
  EXPECT_EQ(cv::countNonZero(drawn != expected), 0);
}

// The tests compare the size of this frame and not its pixels, so the loss of JPEG encoding does
// not matter.
std::vector<unsigned char> encodedFrame(const char * extension, int width, int height)
{
  std::vector<unsigned char> bytes;
  cv::imencode(extension, cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 80, 120)), bytes);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, ClassMaskOfTheFrame, ::testing::Values(
  ClassMaskCase{"turned_jpeg_with_a_mask_of_its_decoded_size",
    tarvic_test::withExifOrientation(encodedFrame(".jpg", 64, 32), 6), {32, 64}},
  ClassMaskCase{"turned_jpeg_with_a_mask_of_its_header_size",
    tarvic_test::withExifOrientation(encodedFrame(".jpg", 64, 32), 6), {64, 32}},
  ClassMaskCase{"mask_of_the_frame_width_and_twice_its_height", encodedFrame(".png", 64, 32), {64, 64}},
  ClassMaskCase{"mask_larger_than_the_frame", encodedFrame(".png", 64, 32), {640, 320}},
  ClassMaskCase{"mask_smaller_than_the_frame", encodedFrame(".png", 64, 32), {16, 8}}),
  [](const ::testing::TestParamInfo<ClassMaskCase> & info) { return std::string(info.param.name); });

// Stale files exist under all names before the run. Afterwards a name holds a new image or is
// gone, so an earlier result cannot be taken for the current one.
TEST(StainImageSelection, WritesPerKeyAndRemovesStaleImages)
{
  TempDir dir;
  const fs::path color = writeColorImage(dir);
  const auto path = [&](const std::string & key, const std::string & kind) {
      return tarvic_ns::stainImagePath(color, "T", key, kind);
    };
  // The text "stale" is no image, so a later successful imread proves that the file was written
  // anew.
  for (const auto & key : {"bodyinside", "rim"}) {
    tarvic_test::writeTextFile(path(key, "matched").string(), "stale");
    tarvic_test::writeTextFile(path(key, "unmatched").string(), "stale");
  }
  tarvic_test::writeTextFile((dir.path() / "T_matched_stain.png").string(), "stale");
  tarvic_test::writeTextFile((dir.path() / "T_unmatched_stain.png").string(), "stale");

  tarvic_ns::StainImageSelection selection;
  // One old stain and one unmatched stain, so this key gets an image of both kinds.
  selection.select("bodyinside", {record({10, 10, 30, 30}, "3", true), record({40, 10, 60, 30})}, {});
  // Its only old stain lies left of the image: skipped, so the stale image is just removed.
  selection.select("rim", {record({-40, 10, -5, 30}, "3", true)}, {});
  // The case-level names contain no key, so they are cleared by a call of their own, apart from
  // the images written per key.
  tarvic_ns::removeCaseLevelStainImages(color, "T", logger());
  tarvic_ns::DirtYoloCaseImages images(color);
  selection.writeImages(images, "T", logger());

  EXPECT_FALSE(fs::exists(dir.path() / "T_matched_stain.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "T_unmatched_stain.png"));
  EXPECT_FALSE(cv::imread(path("bodyinside", "matched").string()).empty());
  EXPECT_FALSE(cv::imread(path("bodyinside", "unmatched").string()).empty());
  EXPECT_FALSE(fs::exists(path("rim", "matched")));
  // No unmatched record was selected for rim, so here the old file has to go although there was
  // nothing to draw.
  EXPECT_FALSE(fs::exists(path("rim", "unmatched")));
}

}  // namespace

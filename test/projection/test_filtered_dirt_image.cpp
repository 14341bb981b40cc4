/*
 * Checks how recognised dirt boxes are drawn onto a colour image, and how a dirt list is turned
 * into a YOLO-style JSON result. The image tests share a fixture that puts a plain gray picture in
 * a temporary directory; each test then calls saveFilteredDirtImage and judges it by its return
 * value, the captured log lines and single pixels of the file read back. Items and their
 * DirtCloudMeta records are parallel lists, matched by index. The conversion tests need no files:
 * they start from one valid item, change a field and compare the JSON or the exact exception text.
 */
#include "tarvic/projection/filtered_dirt_image.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/projection_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;

// Colours are in OpenCV's blue, green, red order.
const cv::Vec3b kGray(100, 100, 100);
// Per channel: 0.4 * 0 + 60 = 60, 0.4 * 165 + 60 = 126, 0.4 * 255 + 60 = 162.
const cv::Vec3b kTinted(60, 126, 162);    // 0.4 * orange + 0.6 * gray
const cv::Vec3b kOrange(0, 165, 255);

rclcpp::Logger testLogger()
{
  return rclcpp::get_logger("test_filtered_dirt_image");
}

// Fills just the fields these tests vary; a drawable record needs a usable box, a non-empty stain
// id and a count above zero.
DirtCloudMeta metaWith(std::array<float, 4> bbox, const std::string & stain_id, int count)
{
  DirtCloudMeta meta;
  meta.bbox_2d = bbox;
  meta.stain_id = stain_id;
  meta.lifetime_match_count = count;
  return meta;
}

class FilteredDirtImage : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // cv::Mat takes rows before columns, so the picture is 100 wide and 80 high. PNG is lossless,
    // which lets the tests compare exact pixel values.
    color_path_ = dir_.path() / "1700000000100_color.png";
    cv::imwrite(color_path_.string(), cv::Mat(80, 100, CV_8UC3, cv::Scalar(100, 100, 100)));
  }

  // IMREAD_COLOR forces three 8-bit channels, as at<cv::Vec3b> requires. If the file can't be read
  // the result is an empty Mat, so check its size before touching pixels.
  cv::Mat readOutput() const { return cv::imread(output_.string(), cv::IMREAD_COLOR); }

  // Must stay declared before output_, whose initialiser calls dir_.path(); members are
  // initialised in declaration order.
  tarvic_test::TempDir dir_;
  fs::path color_path_;
  // The "out" directory is not created by SetUp, so a successful save also shows that missing
  // parent directories are made.
  fs::path output_ = dir_.path() / "out" / "filtered.png";
};

TEST_F(FilteredDirtImage, RefusesBadInputsWithoutWriting)
{
  // A matching item and record, so that in the path cases the path alone is the reason for
  // refusal.
  const json one = json::array({json::object()});
  const std::vector<DirtCloudMeta> one_meta{metaWith({1, 1, 5, 5}, "s", 1)};
  struct Case
  {
    const char * name;
    fs::path color;
    fs::path output;
    json items;
    std::vector<DirtCloudMeta> metas;
    std::string warning;
  };
  const std::string no_color =
    "filtered-dirt image skipped: color_path is empty — pass color_path in the "
    "/spot_stain_history_update request to enable this image";
  // An object in place of the array counts as list=0, although its JSON size is 1 and would match
  // the one record. Two empty lists have equal sizes but are still refused, with the same mismatch
  // text.
  const std::vector<Case> cases{
    {"empty_colour_path", fs::path(), output_, one, one_meta, no_color},
    {"empty_output_path", color_path_, fs::path(), one, one_meta, no_color},
    {"two_items_three_records", color_path_, output_, json::array({json::object(), json::object()}),
      {one_meta[0], one_meta[0], one_meta[0]},
      "filtered-dirt image skipped: list/meta size mismatch list=2 metas=3"},
    {"items_not_an_array", color_path_, output_, json::object({{"bodyinside", json::array()}}), one_meta,
      "filtered-dirt image skipped: list/meta size mismatch list=0 metas=1"},
    {"nothing_to_draw", color_path_, output_, json::array(), {},
      "filtered-dirt image skipped: list/meta size mismatch list=0 metas=0"},
    {"unreadable_colour", dir_.path() / "missing.png", output_, one, one_meta,
      "filtered-dirt image skipped: failed to read RGB image " + (dir_.path() / "missing.png").string()},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each case counts its own log lines.
    tarvic_test::LogCapture capture;
    EXPECT_FALSE(tarvic_ns::saveFilteredDirtImage(c.color, c.output, c.items, c.metas, testLogger()));
    EXPECT_EQ(capture.count(c.warning, RCUTILS_LOG_SEVERITY_WARN), 1);
    // Together with the count above, this proves that the expected warning is the sole line
    // logged: the first failed check ends the call.
    EXPECT_EQ(capture.lines().size(), 1U);
    EXPECT_FALSE(fs::exists(output_));
  }
}

// Seven items run through one call, so a skipped record must neither stop the later ones nor shift
// their indexes. Pixels are read as at(row, column), that is y before x.
TEST_F(FilteredDirtImage, DrawsRecognisedStainsWithTintBoxAndLabel)
{
  // Box mask of another size: stretched over the whole box.
  const json roi_item = {{"roi_mask_base64", tarvic_test::encodeMaskPng(cv::Mat(5, 5, CV_8UC1, cv::Scalar(255)))},
    {"mask_base64", "ignored"}};
  // Whole-image mask reaching beyond its box: only the part inside the box counts.
  cv::Mat full(80, 100, CV_8UC1, cv::Scalar(0));
  // Covers columns 40 to 79 and rows 35 to 69, while box 4 spans columns 50 to 70 and rows 45 to
  // 65.
  full(cv::Rect(40, 35, 40, 35)).setTo(cv::Scalar(255));
  const json full_item = {{"mask_base64", tarvic_test::encodeMaskPng(full)}};
  // Items 0 to 3 reuse a good mask, so the skips at 1, 2 and 3 are caused by their records. Item 6
  // is a string, but its record has the NaN box and the warning is about that.
  const json items = json::array({roi_item, roi_item, roi_item, roi_item, full_item, json::object(),
    "not an object"});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Fractional corners must become whole pixels: the right edge of box 0 at 29.0 is expected on
  // column 29.
  const std::vector<DirtCloudMeta> metas{
    metaWith({10.7F, 10.0F, 29.0F, 29.9F}, "s0", 7),
    metaWith({10, 40, 30, 60}, "", 3),          // no stain id
    metaWith({10, 40, 30, 60}, "s2", 0),        // no match count
    metaWith({-20, 10, -5, 30}, "s3", 2),       // left of the image: x1 = x2 = 0
    metaWith({50, 45, 70, 65}, "s4", 1),
    metaWith({80, 40, 150, 60}, "s5", 3),       // beyond the right edge, no mask
    metaWith({nan, 10, 20, 20}, "s6", 1),       // not a box at all
  };
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(tarvic_ns::saveFilteredDirtImage(color_path_, output_, items, metas, testLogger()));
  // A missing stain id and a zero match count give the same text and differ by index alone. Item 5
  // gets a warning too but is still drawn.
  for (const std::string & warning : {
      std::string("filtered-dirt image item skipped: missing history result index=1"),
      std::string("filtered-dirt image item skipped: missing history result index=2"),
      std::string("filtered-dirt image item skipped: invalid bbox index=3"),
      std::string("filtered-dirt mask unavailable; drawing bbox only index=5"),
      std::string("filtered-dirt image item skipped: invalid bbox index=6")})
  {
    EXPECT_EQ(capture.count(warning, RCUTILS_LOG_SEVERITY_WARN), 1) << warning;
  }
  // The three boxes are 0, 4 and 5; a box without a mask counts as drawn.
  EXPECT_TRUE(capture.contains("filtered-dirt image saved: source=" + color_path_.string() +
    " output=" + output_.string() + " boxes=3", RCUTILS_LOG_SEVERITY_INFO));

  const cv::Mat out = readOutput();
  // Stops the test here if the file is unreadable or has the wrong size, because at() on
  // coordinates outside the image is undefined.
  ASSERT_EQ(out.size(), cv::Size(100, 80));
  EXPECT_EQ(out.at<cv::Vec3b>(25, 20), kTinted);     // inside box 0, stretched mask
  EXPECT_EQ(out.at<cv::Vec3b>(25, 29), kOrange);     // box edge (x2 inclusive), blended with itself
  EXPECT_EQ(out.at<cv::Vec3b>(55, 60), kTinted);     // whole-image mask inside box 4
  // Row 68, column 45 is set in the mask but lies left of and below box 4, so a tint here would
  // mean the mask was not cut to the box.
  EXPECT_EQ(out.at<cv::Vec3b>(68, 45), kGray);       // same mask, outside the box
  EXPECT_EQ(out.at<cv::Vec3b>(50, 90), kGray);       // box 5 has no mask: no tint
  // The box asks for x2 = 150; clamped to the 100-pixel width, its right edge lands on column 99.
  EXPECT_EQ(out.at<cv::Vec3b>(50, 99), kOrange);     // box 5 cut at the last column
  EXPECT_EQ(out.at<cv::Vec3b>(70, 20), kGray);       // skipped records draw nothing
  // The label of a box near the top sits on row 20 at the latest, to the right of x1.
  int label_pixels = 0;
  // Starting at column 32 leaves out the edge of box 0 at column 29, and the other drawn boxes
  // start at row 40 or lower, so what differs from gray here is label text.
  for (int y = 5; y <= 21; ++y) {
    for (int x = 32; x < 100; ++x) {
      label_pixels += out.at<cv::Vec3b>(y, x) != kGray ? 1 : 0;
    }
  }
  // A loose lower bound, which avoids tying the test to the exact shape of the font.
  EXPECT_GT(label_pixels, 20);
}

TEST_F(FilteredDirtImage, MaskTextIgnoresCharactersOutsideTheAlphabet)
{
  // A 20 by 20 mask for a box from 40 to 59, which is 20 pixels when both ends count.
  std::string b64 = tarvic_test::encodeMaskPng(cv::Mat(20, 20, CV_8UC1, cv::Scalar(255)));
  std::string noisy;
  for (std::size_t i = 0; i < b64.size(); ++i) {
    noisy += b64[i];
    // Noise follows positions 3, 10, 17 and so on: "-_" after the odd ones, a newline after the
    // even ones. The characters - and _ belong to the URL-safe Base64 variant, so decoding them as
    // data would corrupt the mask.
    if (i % 7 == 3) {
      noisy += (i % 2 == 0) ? "\n" : "-_";
    }
  }
  const json items = json::array({json{{"roi_mask_base64", noisy}}});
  tarvic_test::LogCapture capture;
  ASSERT_TRUE(tarvic_ns::saveFilteredDirtImage(color_path_, output_, items,
    {metaWith({40, 40, 59, 59}, "abc", 2)}, testLogger()));
  EXPECT_FALSE(capture.contains("mask unavailable"));
  // Needs the decoded mask: a box drawn without one would leave this inner pixel gray.
  EXPECT_EQ(readOutput().at<cv::Vec3b>(50, 50), kTinted);
}

TEST_F(FilteredDirtImage, NoMaskAnywhereStillWritesBoxesWithoutTint)
{
  // One mask is a number instead of a string, the other has no character of the Base64 alphabet.
  // Neither may fail the call, since a box can be drawn without its mask.
  const json items = json::array({json{{"roi_mask_base64", 5}}, json{{"mask_base64", "!!!!"}}});
  ASSERT_TRUE(tarvic_ns::saveFilteredDirtImage(color_path_, output_, items,
    {metaWith({10, 30, 40, 60}, "a", 1), metaWith({50, 30, 90, 60}, "b", 2)}, testLogger()));
  const cv::Mat out = readOutput();
  // This and the next pixel lie well inside the two boxes, away from the edge lines.
  EXPECT_EQ(out.at<cv::Vec3b>(45, 25), kGray);
  EXPECT_EQ(out.at<cv::Vec3b>(45, 70), kGray);
  EXPECT_EQ(out.at<cv::Vec3b>(45, 10), kOrange);
}

TEST_F(FilteredDirtImage, EverythingSkippedWritesNothing)
{
  const json items = json::array({json::object(), json::object()});
  tarvic_test::LogCapture capture;
  // The first record has no stain id and the second box has zero width (x1 = x2 = 5). With no box
  // left to draw, the call returns false instead of saving a bare copy of the picture.
  EXPECT_FALSE(tarvic_ns::saveFilteredDirtImage(color_path_, output_, items,
    {metaWith({10, 10, 20, 20}, "", 1), metaWith({5, 5, 5, 9}, "x", 1)}, testLogger()));
  EXPECT_FALSE(fs::exists(output_));
  // One warning per skipped item, and no further summary line.
  EXPECT_EQ(capture.lines().size(), 2U);
}

TEST_F(FilteredDirtImage, WriteFailures)
{
  const json items = json::array({json::object()});
  const std::vector<DirtCloudMeta> metas{metaWith({10, 10, 20, 20}, "a", 1)};
  // The output's parent cannot be created below a regular file.
  tarvic_test::writeTextFile(dir_.file("blocker"), "x");
  const fs::path blocked = dir_.path() / "blocker" / "sub" / "out.png";
  tarvic_test::LogCapture capture;
  EXPECT_FALSE(tarvic_ns::saveFilteredDirtImage(color_path_, blocked, items, metas, testLogger()));
  // The match stops at the opening bracket because the reason after it comes from the system and
  // may vary.
  EXPECT_TRUE(capture.contains("filtered-dirt image write failed: " + blocked.string() + " (",
    RCUTILS_LOG_SEVERITY_WARN));

  // An extension without an image writer is the image library's error, not ours.
  EXPECT_THROW(tarvic_ns::saveFilteredDirtImage(color_path_, dir_.path() / "out.unknownext", items,
    metas, testLogger()), cv::Exception);
}

// Reuses the gray picture and paths of the base fixture and adds the kind of occupant as the test
// parameter.
class OccupiedFilteredDirtImageName : public FilteredDirtImage,
  public ::testing::WithParamInterface<tarvic_test::Occupant> {};

// Something already sits at the output name before the save. The save must return by itself, leave
// a regular file with a readable image there, and not alter the victim file.
TEST_P(OccupiedFilteredDirtImageName, IsReplacedNotWaitedOnOrWrittenThrough)
{
  const fs::path victim = dir_.path() / "victim.txt";
  tarvic_test::writeVictim(victim);
  // The save would create this directory itself, but the name has to be occupied beforehand.
  fs::create_directories(output_.parent_path());
  tarvic_test::occupy(output_, GetParam(), victim);
  // Set through the lambda's reference capture; it stays false if the call throws or never
  // finishes.
  bool saved = false;
  EXPECT_TRUE(tarvic_test::returnsByItself([&] {
      saved = tarvic_ns::saveFilteredDirtImage(color_path_, output_, json::array({json::object()}),
        {metaWith({10, 10, 20, 20}, "a", 1)}, testLogger());
    }, dir_.path()));
  EXPECT_TRUE(saved);
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
  // An assertion rather than an expectation, so that the image is read back just when a regular
  // file is there.
  ASSERT_TRUE(tarvic_test::isPlainFile(output_));
  EXPECT_FALSE(readOutput().empty());
}

// A TEST_P body runs for the values given here, so each occupant shows up as a separately named
// test.
INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedFilteredDirtImageName, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

// ---------------------------------------------------------------------------------------------
// Dirt list -> YOLO result
// ---------------------------------------------------------------------------------------------

json goodItem()
{
  // The sides measure 20.2 and 19.8, yet 20 by 20 is the accepted mask size, so the comparison
  // works on whole pixels: 30 - 10 and 40 - 20.
  return {{"class_id", 3}, {"bbox_2d", {10.7, 20.2, 30.9, 40.0}}, {"roi_mask_base64", "iVBORw0K"},
    {"roi_width", 20}, {"roi_height", 20}};
}

TEST(FilteredDirtListToYolo, ConvertsItemsInOrder)
{
  json second = goodItem();
  // Digit strings are accepted and leading zeros dropped, so "007" becomes 7.
  second["class_id"] = "007";
  second["bbox_2d"] = {0, 0, 4, 2};
  second["roi_width"] = 4;
  second["roi_height"] = 2;
  second["extra"] = "ignored";
  const json result = tarvic_ns::filteredDirtListToYolo(json::array({goodItem(), second}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "stain history update");
  // The corners must keep double precision: 10.7 narrowed to float and back would no longer equal
  // the parsed 10.7.
  EXPECT_EQ(result["bbox_xyxy_list"], json::parse("[[10.7, 20.2, 30.9, 40.0], [0, 0, 4, 2]]"));
  EXPECT_EQ(result["cls_list"], json::parse("[3, 7]"));
  // Area is mask width times height: 20 * 20 = 400 and 4 * 2 = 8.
  EXPECT_EQ(result["area_list"], json::parse("[400, 8]"));
  ASSERT_EQ(result["conf_list"].size(), 2U);
  // The type is checked separately because JSON comparison treats the integer 1 and 1.0 as equal.
  EXPECT_TRUE(result["conf_list"][0].is_number_float());
  EXPECT_EQ(result["conf_list"][0].get<double>(), 1.0);
  // input_index is the item's position in the input list, and the mask text is passed on
  // unchanged.
  EXPECT_EQ(result["instance_masks"][1],
    json::parse(R"({"height": 2, "input_index": 1, "mask_base64": "iVBORw0K", "width": 4})"));
  // Seven keys in total, so the item's "extra" field adds nothing at the top level.
  EXPECT_EQ(result.size(), 7U);

  // An empty list is a success, and its lists must be empty arrays rather than null.
  const json empty = tarvic_ns::filteredDirtListToYolo(json::array());
  EXPECT_EQ(empty["success"], true);
  for (const char * key : {"bbox_xyxy_list", "conf_list", "cls_list", "area_list", "instance_masks"}) {
    EXPECT_EQ(empty[key], json::array()) << key;
  }
}

TEST(FilteredDirtListToYolo, ErrorTable)
{
  // The tails follow the item index in the message. Missing fields and wrong JSON types share this
  // first one; the others report values of the right shape that can't be used.
  const std::string requires_tail =
    "] requires class_id, bbox_2d[4], roi_mask_base64, roi_width and roi_height";
  const std::string finite_tail = "].bbox_2d must contain finite coordinates";
  const std::string class_tail = "].class_id must be a non-negative integer";
  const std::string range_tail = "].class_id exceeds the supported integer range";
  const std::string mask_tail = "] has invalid ROI mask fields";
  const std::string dims_tail = "] ROI mask dimensions do not match bbox_2d";
  struct Case
  {
    const char * name;
    // Edits a fresh copy of the good item, so cases can't affect one another.
    std::function<void(json &)> change;
    std::string tail;
  };
  // Some values sit just past a limit. 1e39 is finite as a double but above the float maximum of
  // about 3.4e38. 2147483648 is one more than the largest 32-bit int, while the twenty-digit
  // string does not even fit 64 bits and gets the other class message. 4294967316 is 2^32 + 20,
  // which would pass as 20 if cut to 32 bits. A width of 20.0 fails because its JSON type is not
  // integer. Corners of 3.0e9 fit a float but not an int, and must end as a size mismatch.
  const std::vector<Case> cases{
    {"not_an_object", [](json & j) {j = json::array({1, 2});}, requires_tail},
    {"missing_bbox", [](json & j) {j.erase("bbox_2d");}, requires_tail},
    {"bbox_of_three", [](json & j) {j["bbox_2d"] = {1, 2, 3};}, requires_tail},
    {"bbox_not_array", [](json & j) {j["bbox_2d"] = "10,20,30,40";}, requires_tail},
    {"missing_class", [](json & j) {j.erase("class_id");}, requires_tail},
    {"mask_not_string", [](json & j) {j["roi_mask_base64"] = 5;}, requires_tail},
    {"width_float", [](json & j) {j["roi_width"] = 20.0;}, requires_tail},
    {"height_missing", [](json & j) {j.erase("roi_height");}, requires_tail},
    {"bbox_string_element", [](json & j) {j["bbox_2d"][1] = "20";}, finite_tail},
    {"bbox_null_element", [](json & j) {j["bbox_2d"][1] = nullptr;}, finite_tail},
    {"bbox_beyond_float", [](json & j) {j["bbox_2d"][2] = 1e39;}, finite_tail},
    {"class_negative", [](json & j) {j["class_id"] = -1;}, class_tail},
    {"class_float", [](json & j) {j["class_id"] = 7.0;}, class_tail},
    {"class_empty_string", [](json & j) {j["class_id"] = "";}, class_tail},
    {"class_blank", [](json & j) {j["class_id"] = " 7";}, class_tail},
    {"class_sign", [](json & j) {j["class_id"] = "+7";}, class_tail},
    {"class_letter", [](json & j) {j["class_id"] = "7a";}, class_tail},
    {"class_bool", [](json & j) {j["class_id"] = true;}, class_tail},
    {"class_null", [](json & j) {j["class_id"] = nullptr;}, class_tail},
    {"class_string_beyond_64_bits", [](json & j) {j["class_id"] = "99999999999999999999";}, class_tail},
    {"class_2_pow_31", [](json & j) {j["class_id"] = 2147483648LL;}, range_tail},
    {"class_string_2_pow_31", [](json & j) {j["class_id"] = "2147483648";}, range_tail},
    {"mask_empty", [](json & j) {j["roi_mask_base64"] = "";}, mask_tail},
    {"width_zero", [](json & j) {j["roi_width"] = 0;}, mask_tail},
    {"height_negative", [](json & j) {j["roi_height"] = -20;}, mask_tail},
    {"width_beyond_int", [](json & j) {j["roi_width"] = 4294967316LL;}, mask_tail},
    {"width_plus_one", [](json & j) {j["roi_width"] = 21;}, dims_tail},
    {"reversed_box", [](json & j) {j["bbox_2d"] = {30.9, 40.0, 10.7, 20.2};}, dims_tail},
    {"box_beyond_int", [](json & j) {j["bbox_2d"] = {-3.0e9, 20.2, 3.0e9, 40.0};}, dims_tail},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    json bad = goodItem();
    c.change(bad);
    try {
      // The bad item stands between two good ones, so the message has to name index 1 and one bad
      // item rejects the whole list.
      tarvic_ns::filteredDirtListToYolo(json::array({goodItem(), bad, goodItem()}));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
      EXPECT_EQ(std::string(e.what()), "filtered_dirt_list[1" + c.tail);
    }
  }
  // The body-part keyed object of the services is not a list.
  try {
    // An object must be refused outright, not iterated as if its values were items.
    tarvic_ns::filteredDirtListToYolo(json::object({{"bodyinside", {{"3", json::array()}}}}));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "filtered_dirt_list must be an array");
  }
  // Class ids at the edge of the range and as digit strings pass.
  json edge = goodItem();
  // 2^31 - 1 is the largest accepted id, one below the value refused in the table.
  edge["class_id"] = "2147483647";
  EXPECT_EQ(tarvic_ns::filteredDirtListToYolo(json::array({edge}))["cls_list"][0], 2147483647);
}

}  // namespace

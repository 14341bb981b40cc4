/*
 * Checks the path from a YOLO result in JSON text to the image pixels of its instances. Text, made
 * by a builder or written by hand, goes through parseYoloResult, which either throws or yields a
 * ParsedYolo; that value can then be narrowed by class or by overlap suppression before
 * buildInstancePixelSets turns masks into image coordinates. The index given to a detection at
 * parse time ties the stages together, since later stages drop entries without renumbering the
 * rest. Several tests fill a ParsedYolo by hand instead, to reach states that the parser rejects
 * or does not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "support/yolo_fixtures.hpp"

namespace
{

using nlohmann::json;
using namespace orvane_base_utils::yolo_mask_parser;

// Built during static initialisation, so it depends on get_logger working without rclcpp::init,
// which no test here calls.
const rclcpp::Logger kLogger = rclcpp::get_logger("test_yolo");

// Keeps the order of the detections, so comparing its result with a list checks both which entries
// survived and in what order.
std::vector<std::size_t> indexesOf(const ParsedYolo & parsed)
{
  std::vector<std::size_t> out;
  for (const auto & det : parsed.detections) {
    out.push_back(det.index);
  }
  return out;
}

TEST(ParseYoloResult, ReadsDetectionsMasksAndClassMasks)
{
  cv::Mat mask = tarvic_test::makeFullMask(4, 3);
  // Clears one of the 4 x 3 = 12 pixels. The count of 11 below then proves that the PNG content
  // was decoded, not merely its size.
  mask.at<uint8_t>(0, 0) = 0;
  const std::string text = tarvic_test::YoloResultBuilder()
    .add({10.0, 20.0, 14.0, 23.0}, 0.9, 3, mask)
    .add({1.5, 2.5, 8.0, 9.0}, 0.4, 7)
    .classMask("3", tarvic_test::makeFullMask(32, 24))
    .text();
  const ParsedYolo parsed = parseYoloResult(text, kLogger);
  EXPECT_TRUE(parsed.success);
  EXPECT_EQ(parsed.message, "ok");
  ASSERT_EQ(parsed.detections.size(), 2U);
  const YoloDetection & first = parsed.detections[0];
  EXPECT_EQ(first.index, 0U);
  EXPECT_EQ(first.class_id, 3);
  EXPECT_FLOAT_EQ(first.score, 0.9F);
  EXPECT_EQ(first.bbox, (std::array<float, 4>{10.0F, 20.0F, 14.0F, 23.0F}));
  // The box gives (14 - 10) * (23 - 20) = 12; the cleared mask pixel does not lower the area to
  // 11.
  EXPECT_FLOAT_EQ(first.area, 12.0F);
  EXPECT_EQ(first.mask_width, 4);
  EXPECT_EQ(first.mask_height, 3);
  ASSERT_FALSE(first.mask.empty());
  EXPECT_EQ(cv::countNonZero(first.mask), 11);
  EXPECT_FALSE(first.mask_base64.empty());
  const YoloDetection & second = parsed.detections[1];
  EXPECT_EQ(second.index, 1U);
  EXPECT_EQ(second.class_id, 7);
  // A detection may come without a mask. Both the matrix and the text are then empty, and that is
  // how later stages recognise it.
  EXPECT_TRUE(second.mask.empty());
  EXPECT_TRUE(second.mask_base64.empty());
  // Class masks stay in a map keyed by the class number as text; they are not attached to single
  // detections.
  ASSERT_EQ(parsed.mask_b64_by_class.count("3"), 1U);
}

TEST(ParseYoloResult, EmptyResultAndMissingListsGiveNoDetection)
{
  // Absent lists count as empty ones as long as no other list contradicts them; the cls_missing
  // case below shows the opposite, where boxes exist without classes.
  EXPECT_TRUE(parseYoloResult("{\"success\": true}", kLogger).detections.empty());
  // A well-formed result that reports failure is returned, not thrown. Callers must therefore look
  // at success as well as catch exceptions.
  const ParsedYolo failed = parseYoloResult(
    "{\"success\": false, \"message\": \"model busy\", \"bbox_xyxy_list\": []}", kLogger);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "model busy");
  EXPECT_TRUE(failed.detections.empty());
}

TEST(ParseYoloResult, AreaDefaultsToBoxAndIntegralFloatClassIsAccepted)
{
  // Neither success nor area_list is given. The area falls back to 5 * 4 = 20, and class 2.0
  // becomes 2 because it has no fractional part; 1.5 is refused in the error cases below.
  const ParsedYolo parsed = parseYoloResult(
    "{\"bbox_xyxy_list\": [[0, 0, 5, 4]], \"conf_list\": [0.5], \"cls_list\": [2.0]}", kLogger);
  ASSERT_EQ(parsed.detections.size(), 1U);
  EXPECT_EQ(parsed.detections[0].class_id, 2);
  EXPECT_FLOAT_EQ(parsed.detections[0].area, 20.0F);
}

// A case sets either damage or raw. With raw empty, damage must be callable: an empty
// std::function would throw std::bad_function_call before the try block is reached.
struct ParseErrorCase
{
  const char * name;
  std::function<void(json &)> damage;  // applied to a valid two-detection result
  std::string raw;                      // used instead when not empty
};

class ParseYoloErrors : public ::testing::TestWithParam<ParseErrorCase> {};

// The damage functions index into this layout: a 4 x 4 box at position 0 and a 3 x 2 box at
// position 1, with mask entries in the same order. Each case gets a fresh copy, so damage cannot
// leak into another case.
json validResult()
{
  return tarvic_test::YoloResultBuilder()
         .addFilled({0, 0, 4, 4}, 0.9, 1)
         .addFilled({10, 10, 13, 12}, 0.8, 2)
         .json();
}

// Encodes the matrix with the channels it has, so a three-channel input gives a colour PNG.
std::string pngOf(const cv::Mat & image)
{
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return orvane_base_utils::encodeBase64(bytes);
}

TEST_P(ParseYoloErrors, ThrowsNamingYoloResult)
{
  std::string text = GetParam().raw;
  if (text.empty()) {
    json result = validResult();
    GetParam().damage(result);
    text = result.dump();
  }
  // Exceptions of nlohmann::json derive from std::exception but not from std::runtime_error. One
  // that escaped the parser unconverted would pass this handler by and fail the test.
  try {
    parseYoloResult(text, kLogger);
    // Some inputs hold a mebibyte of text, so just the start is printed.
    FAIL() << "accepted: " << text.substr(0, 200);
  } catch (const std::runtime_error & e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("yolo_result"), std::string::npos) << what.substr(0, 400);
    // Whatever the result quotes is cut: the message stays small.
    EXPECT_LE(what.size(), 2 * orvane_base_utils::kMaxQuotedBytes) << what.substr(0, 400);
  }
}

// The last argument turns each name into part of the test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseYoloErrors, ::testing::Values(
  ParseErrorCase{"not_json", nullptr, "{\"bbox_xyxy_list\": ["},
  ParseErrorCase{"unterminated_mebibyte_string", nullptr, "{\"message\": \"" + std::string(std::size_t{1} << 20, 'm')},
  ParseErrorCase{"array_root", nullptr, "[1, 2]"},
  ParseErrorCase{"infinite_coordinate", nullptr,
    "{\"bbox_xyxy_list\": [[0, 0, 1e999, 4]], \"conf_list\": [0.5], \"cls_list\": [1]}"},
  ParseErrorCase{"string_coordinate", [](json & r) {r["bbox_xyxy_list"][0][1] = "0";}, ""},
  ParseErrorCase{"three_coordinates", [](json & r) {r["bbox_xyxy_list"][0] = {0, 0, 4};}, ""},
  ParseErrorCase{"inverted_box", [](json & r) {r["bbox_xyxy_list"][1] = {13, 10, 10, 12};}, ""},
  ParseErrorCase{"bbox_list_not_array", [](json & r) {r["bbox_xyxy_list"] = "0,0,4,4";}, ""},
  ParseErrorCase{"conf_short", [](json & r) {r["conf_list"].erase(1);}, ""},
  ParseErrorCase{"cls_missing", [](json & r) {r.erase("cls_list");}, ""},
  ParseErrorCase{"area_long", [](json & r) {r["area_list"].push_back(3);}, ""},
  ParseErrorCase{"fractional_class", [](json & r) {r["cls_list"][0] = 1.5;}, ""},
  ParseErrorCase{"string_class", [](json & r) {r["cls_list"][0] = "1";}, ""},
  ParseErrorCase{"class_out_of_range", [](json & r) {r["cls_list"][0] = 4294967296LL;}, ""},
  ParseErrorCase{"mask_index_out_of_range", [](json & r) {r["instance_masks"][1]["input_index"] = 2;}, ""},
  ParseErrorCase{"mask_index_negative", [](json & r) {r["instance_masks"][1]["input_index"] = -1;}, ""},
  ParseErrorCase{"mask_index_repeated", [](json & r) {r["instance_masks"][1]["input_index"] = 0;}, ""},
  ParseErrorCase{"mask_zero_width", [](json & r) {r["instance_masks"][0]["width"] = 0;}, ""},
  ParseErrorCase{"mask_without_data", [](json & r) {r["instance_masks"][0].erase("mask_base64");}, ""},
  ParseErrorCase{"mask_not_png", [](json & r) {r["instance_masks"][0]["mask_base64"] = "aGVsbG8=";}, ""},
  ParseErrorCase{"mask_empty_text", [](json & r) {r["instance_masks"][0]["mask_base64"] = "";}, ""},
  ParseErrorCase{"mask_size_mismatch", [](json & r) {r["instance_masks"][0]["width"] = 5;}, ""},
  ParseErrorCase{"mask_larger_than_its_box", [](json & r) {
      // Declared size and PNG agree at 40 x 30, so comparing those two finds nothing; the conflict
      // is with the 4 x 4 box.
      r["instance_masks"][0] = {{"input_index", 0}, {"width", 40}, {"height", 30},
        {"mask_base64", tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(40, 30))}};
    }, ""},
  ParseErrorCase{"png_larger_than_declared", [](json & r) {
      // The reverse of the case above: the declared 4 x 4 still fits the box, and the PNG itself
      // is the part that disagrees.
      r["instance_masks"][0]["mask_base64"] = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(40, 30));
    }, ""},
  ParseErrorCase{"mask_side_beyond_limit", [](json & r) {
      // Box and declared size agree, so comparing them finds nothing. The payload stays the small
      // PNG, which spares the test from encoding such a wide image.
      r["bbox_xyxy_list"][0] = {0, 0, 16385, 1};
      r["instance_masks"][0]["width"] = 16385;
      r["instance_masks"][0]["height"] = 1;
    }, ""},
  ParseErrorCase{"mask_side_beyond_image_limit", [](json & r) {
      // Box, declared size and PNG all agree at 4097 x 1. No mismatch can explain a rejection,
      // which leaves the limit on the size itself.
      r["bbox_xyxy_list"][0] = {0, 0, 4097, 1};
      r["instance_masks"][0]["width"] = 4097;
      r["instance_masks"][0]["height"] = 1;
      r["instance_masks"][0]["mask_base64"] = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(4097, 1));
    }, ""},
  ParseErrorCase{"masks_beyond_pixel_budget", [](json & r) {
      // The second mask declares 8192 * 8192 = 67108864 pixels, on top of the 16 of the first. Its
      // payload is left as it was, so the test never builds an image of that size.
      r["bbox_xyxy_list"][1] = {0, 0, 8192, 8192};
      r["instance_masks"][1]["width"] = 8192;
      r["instance_masks"][1]["height"] = 8192;
    }, ""},
  ParseErrorCase{"box_beyond_int_range", [](json & r) {r["bbox_xyxy_list"][0] = {-1e30, 0, 1e30, 4};}, ""},
  ParseErrorCase{"mask_colour", [](json & r) {
      // The 4 x 4 size fits both the box and the declared size, so the three channels are what is
      // wrong here.
      r["instance_masks"][0]["mask_base64"] = pngOf(cv::Mat(4, 4, CV_8UC3, cv::Scalar(255, 255, 255)));
    }, ""},
  ParseErrorCase{"mask_entry_not_object", [](json & r) {r["instance_masks"][0] = 3;}, ""},
  ParseErrorCase{"class_mask_not_string", [](json & r) {r["mask_b64_by_class"] = {{"1", 5}};}, ""},
  ParseErrorCase{"mebibyte_class_mask_key", [](json & r) {
      // The value has the wrong type and its key is a mebibyte long. An error that quoted the key
      // in full would break the length bound checked above.
      r["mask_b64_by_class"] = {{std::string(std::size_t{1} << 20, '7'), 5}};
    }, ""},
  ParseErrorCase{"success_not_bool", [](json & r) {r["success"] = "yes";}, ""}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(FilterParsedYolo, KeepsOnlyListedClasses)
{
  const ParsedYolo parsed = parseYoloResult(tarvic_test::YoloResultBuilder()
    .addFilled({0, 0, 2, 2}, 0.9, 1)
    .addFilled({0, 0, 2, 2}, 0.8, 2)
    .addFilled({0, 0, 2, 2}, 0.7, 1)
    .classMask("1", tarvic_test::makeFullMask(8, 8))
    .text(), kLogger);
  struct Case
  {
    // An empty set selects no class and so keeps nothing; it does not mean "no filter". A listed
    // class that is absent from the result, such as 9 below, has no effect.
    std::set<int32_t> classes;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
    {{}, {}},
    {{1}, {0, 2}},
    {{2, 9}, {1}},
    {{1, 2}, {0, 1, 2}},
  };
  for (const auto & c : cases) {
    const ParsedYolo filtered = filterParsedYolo(parsed, c.classes);
    EXPECT_EQ(indexesOf(filtered), c.kept);
    // Class masks pass through unfiltered: the entry for class 1 remains even when no detection of
    // class 1 is kept.
    EXPECT_EQ(filtered.mask_b64_by_class, parsed.mask_b64_by_class);
    EXPECT_EQ(filtered.success, parsed.success);
  }
}

struct Box
{
  std::array<double, 4> bbox;
  double score;
  int cls;
};

struct NmsCase
{
  const char * name;
  std::vector<Box> boxes;
  // Suppression needs an IoU strictly above this value, so a pair at exactly 0.5 survives 0.5 but
  // not 0.49.
  float threshold;
  // Positions in boxes, in input order and not in score order: with scores 0.5 and 0.9 in
  // different classes the result is still {0, 1}.
  std::vector<std::size_t> kept;
};

class SameClassNms : public ::testing::TestWithParam<NmsCase> {};

TEST_P(SameClassNms, SuppressesOverlappingSameClassBoxes)
{
  tarvic_test::YoloResultBuilder builder;
  for (const auto & b : GetParam().boxes) {
    builder.add(b.bbox, b.score, b.cls);
  }
  // Going through the parser means that the zero-width box [3,3,3,8] has to be accepted there,
  // unlike an inverted one.
  const ParsedYolo parsed = parseYoloResult(builder.text(), kLogger);
  // In same_class_overlap the boxes share 81 of 100 units, an IoU of 0.81, so the higher score at
  // index 1 wins. In the chain of three, neighbours share 50 of 150, about 0.33, just above the
  // threshold of 0.3.
  const ParsedYolo kept = sameClassBboxNms(parsed, GetParam().threshold, kLogger);
  EXPECT_EQ(indexesOf(kept), GetParam().kept);
}

// Boxes A = [0,0,10,10] and B = [0,0,10,20] overlap with IoU exactly 0.5.
INSTANTIATE_TEST_SUITE_P(Cases, SameClassNms, ::testing::Values(
  NmsCase{"same_class_overlap", {{{0, 0, 10, 10}, 0.5, 1}, {{1, 1, 10, 10}, 0.9, 1}}, 0.5F, {1}},
  NmsCase{"different_class_overlap", {{{0, 0, 10, 10}, 0.5, 1}, {{1, 1, 10, 10}, 0.9, 2}}, 0.5F, {0, 1}},
  NmsCase{"iou_equal_to_threshold_kept", {{{0, 0, 10, 10}, 0.9, 1}, {{0, 0, 10, 20}, 0.8, 1}}, 0.5F, {0, 1}},
  NmsCase{"iou_just_above_threshold", {{{0, 0, 10, 10}, 0.9, 1}, {{0, 0, 10, 20}, 0.8, 1}}, 0.49F, {0}},
  NmsCase{"touching_boxes_do_not_overlap", {{{0, 0, 10, 10}, 0.9, 1}, {{10, 0, 20, 10}, 0.8, 1}}, 0.0F, {0, 1}},
  NmsCase{"equal_scores_keep_earlier", {{{0, 0, 10, 10}, 0.7, 1}, {{0, 0, 10, 10}, 0.7, 1}}, 0.5F, {0}},
  // B is removed by A, so B cannot remove C although they overlap.
  NmsCase{"suppressed_box_suppresses_nothing",
    {{{0, 0, 10, 10}, 0.9, 1}, {{5, 0, 15, 10}, 0.8, 1}, {{10, 0, 20, 10}, 0.7, 1}}, 0.3F, {0, 2}},
  NmsCase{"zero_area_box_overlaps_nothing", {{{0, 0, 10, 10}, 0.9, 1}, {{3, 3, 3, 8}, 0.8, 1}}, 0.0F, {0, 1}},
  NmsCase{"empty", {}, 0.5F, {}}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(BuildInstancePixelSets, PlacesMaskPixelsAtTheBoxCorner)
{
  // cv::Mat takes rows before columns, and at() takes y before x: this mask is 3 wide and 2 high,
  // like the second box.
  cv::Mat mask(2, 3, CV_8UC1, cv::Scalar(0));
  mask.at<uint8_t>(0, 0) = 255;
  // Any non-zero value marks a pixel, not just 255.
  mask.at<uint8_t>(1, 2) = 1;
  const ParsedYolo parsed = parseYoloResult(tarvic_test::YoloResultBuilder()
    .add({20.0, 5.0, 23.0, 7.0}, 0.9, 4)     // no mask: no pixel set
    .add({10.7, 30.2, 13.7, 32.2}, 0.8, 3, mask)
    .text(), kLogger);
  const auto sets = buildInstancePixelSets(parsed, kLogger);
  ASSERT_EQ(sets.size(), 1U);
  const InstancePixelSet & set = sets[0];
  // The detection without a mask yields no set, so a position in sets is not a detection index;
  // use detection_index to get back to the detection.
  EXPECT_EQ(set.detection_index, 1U);
  EXPECT_EQ(set.bbox, parsed.detections[1].bbox);
  EXPECT_EQ(set.roi_width, 3);
  EXPECT_EQ(set.roi_height, 2);
  EXPECT_EQ(set.roi_mask_base64, parsed.detections[1].mask_base64);
  EXPECT_EQ(set.mask.type(), CV_8UC1);
  // The corner (10.7, 30.2) is cut down to (10, 30); rounding would give x = 11. Mask pixel (x 0,
  // y 0) lands on (10, 30), and (x 2, y 1) on (12, 31).
  EXPECT_EQ(set.pixels, (std::vector<cv::Point>{{10, 30}, {12, 31}}));
}

TEST(BuildInstancePixelSets, ClipsToTheImage)
{
  const ParsedYolo parsed = parseYoloResult(tarvic_test::YoloResultBuilder()
    .add({-2.0, -1.0, 2.0, 2.0}, 0.9, 1, tarvic_test::makeFullMask(4, 3))
    .add({6.0, 6.0, 10.0, 10.0}, 0.9, 1, tarvic_test::makeFullMask(4, 4))
    .text(), kLogger);
  // Mask columns 2 and 3 of the first box land on x = 0 and 1, and rows 1 and 2 on y = 0 and 1,
  // which leaves 2 * 2 = 4 pixels.
  const auto unclipped = buildInstancePixelSets(parsed, kLogger);
  ASSERT_EQ(unclipped.size(), 2U);
  // Left of and above the image: dropped; the right and bottom edges are unknown here.
  EXPECT_EQ(unclipped[0].pixels.size(), 4U);
  EXPECT_EQ(unclipped[1].pixels.size(), 16U);
  // With the size known, the second box keeps x and y of 6 and 7, so 4 of its 16 pixels. The first
  // already lies within 8 x 8 and does not change.
  const auto clipped = buildInstancePixelSets(parsed, cv::Size(8, 8), kLogger);
  ASSERT_EQ(clipped.size(), 2U);
  EXPECT_EQ(clipped[0].pixels.size(), 4U);
  EXPECT_EQ(clipped[1].pixels.size(), 4U);
  for (const auto & set : clipped) {
    for (const auto & px : set.pixels) {
      EXPECT_TRUE(px.x >= 0 && px.y >= 0 && px.x < 8 && px.y < 8) << px;
    }
  }
}

TEST(CountInstancePixels, CountsWhatTheSetsClippedToTheImageHold)
{
  cv::Mat sparse(3, 4, CV_8UC1, cv::Scalar(0));
  sparse.at<uint8_t>(1, 1) = 255;
  // Placed at corner (1, 1), the two set pixels land on (2, 2) and (4, 3), both inside the image.
  sparse.at<uint8_t>(2, 3) = 7;
  ParsedYolo parsed = parseYoloResult(tarvic_test::YoloResultBuilder()
    .add({-2.0, -1.0, 2.0, 2.0}, 0.9, 1, tarvic_test::makeFullMask(4, 3))  // partly left of and above
    .add({6.0, 6.0, 10.0, 10.0}, 0.9, 1, tarvic_test::makeFullMask(4, 4))  // partly right of and below
    .add({1.0, 1.0, 5.0, 4.0}, 0.9, 1, sparse)
    .add({20.0, 20.0, 22.0, 22.0}, 0.9, 1, tarvic_test::makeFullMask(2, 2))  // wholly outside
    .add({3.0, 3.0, 5.0, 5.0}, 0.9, 1)  // no mask
    .text(), kLogger);
  YoloDetection text_only;  // assembled by hand: its mask is decoded from the text
  text_only.index = parsed.detections.size();
  text_only.bbox = {0.0F, 0.0F, 2.0F, 2.0F};
  text_only.mask_base64 = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(2, 2));
  parsed.detections.push_back(text_only);
  YoloDetection far_away;
  far_away.index = parsed.detections.size();
  // 3e9 is above the largest 32-bit int, 2147483647, so this corner cannot be converted to a pixel
  // position directly.
  far_away.bbox = {3e9F, 3e9F, 3e9F + 2.0F, 3e9F + 2.0F};
  far_away.mask = tarvic_test::makeFullMask(2, 2);
  parsed.detections.push_back(far_away);

  const cv::Size image(8, 8);
  std::size_t held = 0;
  for (const auto & set : buildInstancePixelSets(parsed, image, kLogger)) {
    held += set.pixels.size();
  }
  // In order: the two partly visible masks, the sparse one and the mask held as text. The outside,
  // maskless and far-away detections add nothing.
  EXPECT_EQ(held, 4U + 4U + 2U + 4U);
  EXPECT_EQ(countInstancePixels(parsed, image), held);
  // A zero size means an image without pixels, not an unknown size that turns clipping off.
  EXPECT_EQ(countInstancePixels(parsed, cv::Size(0, 0)), 0U);
}

TEST(BuildInstancePixelSets, CornersBeyondTheIntRangeAreClampedAndGiveNoPixel)
{
  ParsedYolo parsed;
  for (const float corner : {3e9F, -3e9F, 1e38F, -1e38F}) {
    YoloDetection det;
    det.index = parsed.detections.size();
    // Floats near 3e9 are 256 apart, so adding 2 changes nothing and the box has no extent; its
    // corner is what this test is about.
    det.bbox = {corner, corner, corner + 2.0F, corner + 2.0F};
    det.mask = tarvic_test::makeFullMask(2, 2);
    parsed.detections.push_back(det);
  }
  for (const auto & sets : {buildInstancePixelSets(parsed, kLogger),
      buildInstancePixelSets(parsed, cv::Size(8, 8), kLogger)})
  {
    // A mask that lies wholly out of reach still gives a set, with no pixels in it. Callers cannot
    // take the presence of a set as proof of pixels.
    ASSERT_EQ(sets.size(), 4U);
    for (const auto & set : sets) {
      EXPECT_TRUE(set.pixels.empty()) << set.detection_index;
    }
  }
}

TEST(BuildInstancePixelSets, HandMadeMaskOfAnotherSizeThanItsBoxIsSkipped)
{
  ParsedYolo parsed;
  YoloDetection det;
  det.bbox = {0.0F, 0.0F, 4.0F, 3.0F};
  // The PNG is 40 x 30 against a 4 x 3 box. The parser throws on such a conflict, but at this
  // stage the detection is skipped and no exception is raised.
  det.mask_base64 = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(40, 30));
  parsed.detections.push_back(det);
  EXPECT_TRUE(buildInstancePixelSets(parsed, kLogger).empty());
}

TEST(BuildInstancePixelSets, HandMadeMaskWiderThanAnyImageIsSkippedUndecoded)
{
  ParsedYolo parsed;
  YoloDetection det;
  // Box and PNG agree at 4097 x 1, so the size itself is the reason for skipping, as in the
  // matching parser case.
  det.bbox = {0.0F, 0.0F, 4097.0F, 1.0F};
  det.mask_base64 = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(4097, 1));
  parsed.detections.push_back(det);
  EXPECT_TRUE(buildInstancePixelSets(parsed, kLogger).empty());
}

TEST(BuildInstancePixelSets, IndexesSurviveFilteringAndSuppression)
{
  const ParsedYolo parsed = parseYoloResult(tarvic_test::YoloResultBuilder()
    .addFilled({0, 0, 4, 4}, 0.9, 1)
    .addFilled({0, 0, 4, 4}, 0.9, 2)
    .addFilled({0, 0, 4, 4}, 0.5, 2)
    .addFilled({20, 20, 22, 22}, 0.6, 2)
    .text(), kLogger);
  // The class filter leaves 1, 2 and 3. Detections 1 and 2 share one box, an IoU of 1, so 2 goes
  // with its lower score, while 3 lies apart. Detection 0 has that box too but was filtered out
  // first.
  const ParsedYolo kept = sameClassBboxNms(filterParsedYolo(parsed, {2}), 0.5F, kLogger);
  const auto sets = buildInstancePixelSets(kept, kLogger);
  std::vector<std::size_t> indexes;
  for (const auto & s : sets) {
    indexes.push_back(s.detection_index);
  }
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(sets[1].pixels.front(), cv::Point(20, 20));
}

TEST(BuildInstancePixelSets, HandMadeDetectionWithOnlyMaskTextIsDecoded)
{
  ParsedYolo parsed;
  YoloDetection det;
  det.index = 5;
  det.bbox = {1.0F, 1.0F, 3.0F, 3.0F};
  det.mask_base64 = tarvic_test::encodeMaskPng(tarvic_test::makeFullMask(2, 2));
  parsed.detections.push_back(det);
  // push_back stored a copy, so changing det now affects the second entry alone.
  det.index = 6;
  // Text that cannot be decoded costs its own detection and leaves the others usable.
  det.mask_base64 = "not a png";
  parsed.detections.push_back(det);
  const auto sets = buildInstancePixelSets(parsed, kLogger);
  ASSERT_EQ(sets.size(), 1U);
  EXPECT_EQ(sets[0].detection_index, 5U);
  EXPECT_EQ(sets[0].pixels.size(), 4U);
}

}  // namespace

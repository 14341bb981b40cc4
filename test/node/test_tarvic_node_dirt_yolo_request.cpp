// The "/tarvic_dirt_yolo" request record and the resolution of its body-part targets.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>

#include "input/input_limits.hpp"
#include "input/input_rejected.hpp"
#include "support/log_capture.hpp"
#include "support/ros_environment.hpp"
#include "support/yolo_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::TarvicNode;
using BodyPartMode = TarvicNode::BodyPartMode;
using tarvic_test::LogCapture;

// Filters the warning counts of the target-resolution table, where the text argument is empty so
// that the wording of a warning does not matter.
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

// The pointer exists only so that registration runs during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it, so it must not be freed here.
const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

// Builds a fresh node with default options for each caller. Tests assign its router, asset and
// alias tables directly, so a shared node would carry one test's tables into the next.
std::shared_ptr<TarvicNode> makeNode()
{
  return std::make_shared<TarvicNode>(rclcpp::NodeOptions());
}

/// A minimal valid request with `overrides` set over it and the keys of `without` removed.
json request(const json & overrides = json::object(), const std::vector<std::string> & without = {})
{
  json base = {{"uuid", "toilet_1"}, {"toilet_state", "open"}, {"yolo_result", "{}"},
    {"depth_path", "/data/1700000000123_depth.png"}, {"trans_camera_to_base", json::object()},
    {"trans_base_to_map", json::object()}};
  // Calls such as `request({}, {"uuid"})` pass null here, because empty braces select json's
  // default constructor, and update() throws on anything but an object.
  if (overrides.is_object()) {
    // Replaces whole top-level values and does not merge nested ones: an override of "yolo_result"
    // discards the "{}" default.
    base.update(overrides);
  }
  // Removal comes last, so a key listed in `without` is absent even if an override set it. Erasing
  // a key that is not there does nothing.
  for (const auto & key : without) {
    base.erase(key);
  }
  return base;
}

// PNG is lossless and holds 16-bit single-channel images, so a depth of 700 comes back as exactly
// 700.
std::string pngBase64(const cv::Mat & image)
{
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return orvane_base_utils::encodeBase64(bytes);
}

TEST(DirtYoloRequest, DefaultsOfAMinimalRequest)
{
  const auto node = makeNode();
  const TarvicNode::DirtYoloRequestParams params = node->parseDirtYoloRequest(request().dump());
  EXPECT_EQ(params.uuid, "toilet_1");
  EXPECT_EQ(params.toilet_state, "open");
  EXPECT_EQ(params.body_part_mode, BodyPartMode::Omitted);
  EXPECT_TRUE(params.body_part.empty());
  // An omitted body part is kept as an empty text, not as null.
  EXPECT_EQ(params.body_part_json, json(""));
  EXPECT_EQ(params.case_name, "spot");
  EXPECT_EQ(params.yolo_result, "{}");
  EXPECT_EQ(params.depth_path, "/data/1700000000123_depth.png");
  // Parsing only records the path; the image member stays empty.
  EXPECT_TRUE(params.depth_image.empty());
  EXPECT_TRUE(params.traj_index.empty());
  EXPECT_TRUE(params.viz_save_path.empty());
  EXPECT_TRUE(params.prefer_continuous);
  EXPECT_EQ(params.solve_method, "ilp");
  EXPECT_TRUE(params.cls_to_clean.empty());
  EXPECT_EQ(params.request_json, request());
}

// Covers optional fields that have two spellings or two accepted types. When both spellings are
// sent, "recommend_traj" wins over "traj_index" and "viz_save_path" over "viz_save_dir", and an
// empty "case_name" falls back to "spot".
TEST(DirtYoloRequest, OptionalFieldsAndTheirSpellings)
{
  const auto node = makeNode();
  const json yolo = {{"bbox_xyxy_list", json::array()}};
  const auto params = node->parseDirtYoloRequest(request({{"yolo_result", yolo}, {"case_name", ""},
    {"recommend_traj", "2"}, {"traj_index", 5}, {"map_dir", "/m"}, {"viz_save_dir", "/a"}, {"viz_save_path", "/b"},
    {"prefer_continuous", false}, {"solve_method", "greedy"}, {"color_path", "/c.png"},
    {"cls_to_clean", {1, "2", " 3", "+8", -1, 2}}}).dump());
  // A result sent as a JSON object is stored as its dumped text, so later code sees one form
  // whichever way it was sent.
  EXPECT_EQ(params.yolo_result, yolo.dump());
  EXPECT_EQ(params.case_name, "spot");
  EXPECT_EQ(params.traj_index, "2");
  EXPECT_EQ(params.map_dir, "/m");
  EXPECT_EQ(params.viz_save_path, "/b");
  EXPECT_FALSE(params.prefer_continuous);
  EXPECT_EQ(params.solve_method, "greedy");
  EXPECT_EQ(params.color_path, "/c.png");
  // Six elements give five classes: the text "2" and the integer 2 fold into one set entry, and
  // the leading blank of " 3" and the sign of "+8" are accepted.
  EXPECT_EQ(params.cls_to_clean, (std::set<int>{-1, 1, 2, 3, 8}));

  // On its own, "viz_save_dir" fills the same member as "viz_save_path".
  EXPECT_EQ(node->parseDirtYoloRequest(request({{"viz_save_dir", "/a"}}).dump()).viz_save_path, "/a");
  // A value that is not an array selects no classes and does not fail the request, even when its
  // text is a number.
  EXPECT_TRUE(node->parseDirtYoloRequest(request({{"cls_to_clean", "1"}}).dump()).cls_to_clean.empty());
  // Element by element: integers kept, texts read as std::stoi reads them, floating-point
  // numbers (whole ones too), booleans and null skipped.
  const std::pair<json, std::set<int>> lists[] = {
    {json::array({1, "2", " 3", 4.0, true}), {1, 2, 3}},
    {json::array({"7abc", "1.0", " 2.5", "-1"}), {-1, 1, 2, 7}},
    {json::array({2.0, 1}), {1}},
    {json::array({1.0, 2.5, false, nullptr, json::array({3}), json::object()}), {}},
  };
  for (const auto & [classes, expected] : lists) {
    EXPECT_EQ(node->parseDirtYoloRequest(request({{"cls_to_clean", classes}}).dump()).cls_to_clean, expected)
      << classes;
  }
  // The transform's key must be present, but a null value is accepted and kept; the
  // "trans_missing" row below covers the absent key.
  EXPECT_TRUE(node->parseDirtYoloRequest(request({{"trans_camera_to_base", nullptr}}).dump())
    .trans_camera_to_base.is_null());
}

// One "body_part" value and the five members that parsing derives from it.
struct BodyPartCase
{
  json value;
  BodyPartMode mode;
  // The single name, or the first usable name of a list.
  std::string body_part;
  // Filled in Single mode only; a list leaves it empty although `body_part` is set.
  std::string requested;
  std::vector<std::string> body_parts;
  // A single name is kept trimmed, but an array is kept exactly as sent, with its blanks and
  // duplicates.
  json body_part_json;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the parameter with it; a
// struct without a printer would show up as raw bytes.
void PrintTo(const BodyPartCase & c, std::ostream * out)
{
  *out << c.value.dump();
}

class DirtYoloBodyPart : public ::testing::TestWithParam<BodyPartCase> {};

TEST_P(DirtYoloBodyPart, DecidesTheMode)
{
  const auto node = makeNode();
  const auto params = node->parseDirtYoloRequest(request({{"body_part", GetParam().value}}).dump());
  EXPECT_EQ(params.body_part_mode, GetParam().mode);
  EXPECT_EQ(params.body_part, GetParam().body_part);
  EXPECT_EQ(params.requested_body_part, GetParam().requested);
  EXPECT_EQ(params.body_parts, GetParam().body_parts);
  EXPECT_EQ(params.body_part_json, GetParam().body_part_json);
}

// Names are trimmed first, then blanks and repeats are dropped in order of first appearance:
// "bodyupper", " bodyupper ", "", "bodyinside" becomes bodyupper, bodyinside. Whatever leaves no
// name, be it null, a blank text, an empty array or an array of blanks, counts as Omitted and not
// as an error.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloBodyPart, ::testing::Values(
  BodyPartCase{nullptr, BodyPartMode::Omitted, "", "", {}, ""},
  BodyPartCase{"   ", BodyPartMode::Omitted, "", "", {}, ""},
  BodyPartCase{" bodyinside ", BodyPartMode::Single, "bodyinside", "bodyinside", {"bodyinside"}, "bodyinside"},
  BodyPartCase{json::array({"bodyupper", " bodyupper ", "", "bodyinside"}), BodyPartMode::List, "bodyupper", "",
    {"bodyupper", "bodyinside"}, json::array({"bodyupper", " bodyupper ", "", "bodyinside"})},
  BodyPartCase{json::array(), BodyPartMode::Omitted, "", "", {}, json::array()},
  BodyPartCase{json::array({" ", ""}), BodyPartMode::Omitted, "", "", {}, json::array({" ", ""})}));

// A request text that must be refused, with the words its exception has to contain.
struct FailureCase
{
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  // Raw text, not json, so that rows can hold input that does not parse.
  std::string text;
  std::string what;
};

void PrintTo(const FailureCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloRequestFailure : public ::testing::TestWithParam<FailureCase> {};

// Catches std::exception because the refusals come from different sources, JSON parse and type
// errors among them, and compares only a part of the message.
TEST_P(DirtYoloRequestFailure, ThrowsNamingTheFault)
{
  const auto node = makeNode();
  try {
    node->parseDirtYoloRequest(GetParam().text);
    // FAIL() records the failure and returns from the test body; it does not throw, so the handler
    // below never sees it.
    FAIL() << "no exception";
  } catch (const std::exception & e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().what), std::string::npos) << e.what();
  }
}

// Some rows fix the order or reach of the checks. "unsafe_uuid_first" also has a numeric
// toilet_state, so getting the uuid message shows that the uuid is judged first.
// "viz_save_dir_checked" fails on the type of "viz_save_dir" although "viz_save_path" is present
// and would win.
std::vector<FailureCase> failureCases()
{
  // One row of 4097 columns is a single pixel over the 4096 side limit, which shows that each side
  // is bounded and not just the area. The message gives width before height: 4097x1.
  cv::Mat oversized(1, 4097, CV_16UC1, cv::Scalar(500));
  return {
    {"not_json", "{uuid", "parse error"},
    {"comment", "/* c */" + request().dump(), "parse error"},
    {"not_object", "[1]", "cannot use at() with array"},
    {"missing_uuid", request({}, {"uuid"}).dump(), "'uuid' not found"},
    {"uuid_number", request({{"uuid", 5}}).dump(), "type must be string"},
    {"unsafe_uuid_first", request({{"uuid", "../x"}, {"toilet_state", 3}}).dump(),
      "uuid must be a safe single path component"},
    {"toilet_state_missing", request({}, {"toilet_state"}).dump(), "'toilet_state' not found"},
    {"body_part_number", request({{"body_part", 3}}).dump(),
      "body_part must be a string, an array of strings, empty, or omitted"},
    {"body_part_item", request({{"body_part", {"a", 3}}}).dump(), "body_part array item at index 1 is not a string"},
    {"case_name_null", request({{"case_name", nullptr}}).dump(), "type must be string"},
    {"yolo_missing", request({}, {"yolo_result"}).dump(), "'yolo_result' not found"},
    {"depth_path_number", request({{"depth_path", 1}}).dump(), "type must be string"},
    {"inline_empty", request({{"depth_image_base64", ""}}).dump(), "depth_image_base64 decode returned empty bytes"},
    {"inline_not_image", request({{"depth_image_base64", "aGVsbG8="}}).dump(),
      "depth_image_base64 imdecode failed: inline depth image is not a PNG, JPEG, TIFF or BMP image"},
    {"inline_oversized", request({{"depth_image_base64", pngBase64(oversized)}}).dump(),
      "depth_image_base64 imdecode failed: inline depth image is 4097x1 pixels, larger than 4096x4096"},
    {"no_depth", request({{"depth_image_base64", nullptr}}, {"depth_path"}).dump(),
      "request must contain 'depth_image_base64' or 'depth_path'"},
    {"trans_missing", request({}, {"trans_base_to_map"}).dump(), "'trans_base_to_map' not found"},
    {"recommend_traj_number", request({{"recommend_traj", 2}}).dump(), "type must be string"},
    {"viz_save_dir_checked", request({{"viz_save_dir", 5}, {"viz_save_path", "/v"}}).dump(), "type must be string"},
    {"prefer_continuous_text", request({{"prefer_continuous", "true"}}).dump(), "type must be boolean"},
    // A text std::stoi refuses fails the request, with std::stoi's own word in the reply.
    {"cls_text", request({{"cls_to_clean", {"x"}}}).dump(), "cls_to_clean[0] must begin with an integer"},
    {"cls_text_stoi", request({{"cls_to_clean", {1, "x"}}}).dump(), "(stoi)"},
    {"cls_text_beyond_int", request({{"cls_to_clean", {"4294967299"}}}).dump(),
      "cls_to_clean[0] must begin with an integer"},
    // The same number as an integer must not wrap to class 3.
    {"cls_integer_beyond_int", request({{"cls_to_clean", {4294967299ULL}}}).dump(), "cls_to_clean[0] must be an integer"},
    {"cls_negative_beyond_int", request({{"cls_to_clean", {-4294967299LL}}}).dump(), "cls_to_clean[0] must be an integer"},
  };
}

/// A YOLO result of `detections` one-pixel boxes, with `masks` instance masks and `class_masks`
/// class masks; the masks are not decoded before the counts are checked.
json yoloResultOf(std::size_t detections, std::size_t masks, std::size_t class_masks)
{
  // The box, confidence and class lists run in parallel, so the loop below adds one entry to each
  // of them per detection.
  json result = {{"bbox_xyxy_list", json::array()}, {"conf_list", json::array()}, {"cls_list", json::array()},
    {"instance_masks", json::array()}, {"mask_b64_by_class", json::object()}};
  for (std::size_t i = 0; i < detections; ++i) {
    result["bbox_xyxy_list"].push_back({10, 10, 11, 11});
    result["conf_list"].push_back(0.9);
    result["cls_list"].push_back(1);
  }
  for (std::size_t i = 0; i < masks; ++i) {
    // `input_index` counts from 0. When more masks than detections are asked for it points past
    // the detections, which is harmless here because these cases test only the counts.
    result["instance_masks"].push_back({{"input_index", i}, {"width", 1}, {"height", 1}, {"mask_base64", "x"}});
  }
  for (std::size_t i = 0; i < class_masks; ++i) {
    result["mask_b64_by_class"][std::to_string(i)] = "x";
  }
  return result;
}

// A request with chosen counts, and the limit it is expected to break.
struct CountCase
{
  const char * name;
  // Either an object or a JSON text; both forms must be counted alike.
  json yolo_result;
  // How many distinct classes the test puts into "cls_to_clean".
  std::size_t classes_to_clean;
  std::string limit;  // empty: the request is read
};

void PrintTo(const CountCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloRequestCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(DirtYoloRequestCounts, RefusesCountsPastTheirLimitsNamingThem)
{
  const CountCase & c = GetParam();
  json req = request({{"yolo_result", c.yolo_result}});
  req["cls_to_clean"] = json::array();
  // The classes 0, 1, 2 and so on are distinct. Repeats would fold in the parsed set, and its size
  // would no longer equal the number sent.
  for (std::size_t i = 0; i < c.classes_to_clean; ++i) {
    req["cls_to_clean"].push_back(i);
  }
  const auto node = makeNode();
  if (c.limit.empty()) {
    EXPECT_EQ(node->parseDirtYoloRequest(req.dump()).cls_to_clean.size(), c.classes_to_clean);
    return;
  }
  // Only std::invalid_argument is handled, so a refusal by another exception type, such as a JSON
  // error, fails the test.
  try {
    node->parseDirtYoloRequest(req.dump());
    FAIL() << "no exception";
  } catch (const std::invalid_argument & e) {
    EXPECT_NE(std::string(e.what()).find(c.limit), std::string::npos) << e.what();
  }
}

/// The refusal names the limit with its value, e.g. "kMaxYoloDetections (500)".
std::string limitText(const char * name, std::size_t value)
{
  return std::string(name) + " (" + std::to_string(value) + ")";
}

// Each refusing limit is tried at its value, which is accepted, and at one more, which is refused.
// The refused rows keep the other counts within their limits, so the message can only name the
// limit under test.
std::vector<CountCase> countCases()
{
  namespace limits = tarvic_ns::input_limits;
  const std::size_t detections = limits::kMaxYoloDetections;
  const std::size_t instance_masks = limits::kMaxYoloInstanceMasks;
  const std::size_t class_masks = limits::kMaxYoloClassMasks;
  const std::size_t classes = limits::kMaxClassesToClean;
  return {
    {"all_at_their_limits", yoloResultOf(detections, instance_masks, class_masks), classes, ""},
    {"at_the_limits_as_text", yoloResultOf(detections, instance_masks, class_masks).dump(), 0, ""},
    {"detections", yoloResultOf(detections + 1, 0, 0), 0, limitText("kMaxYoloDetections", detections)},
    {"detections_as_text", yoloResultOf(detections + 1, 0, 0).dump(), 0,
      limitText("kMaxYoloDetections", detections)},
    {"instance_masks", yoloResultOf(0, instance_masks + 1, 0), 0, limitText("kMaxYoloInstanceMasks", instance_masks)},
    // Class masks are only drawn: those beyond kMaxYoloClassMasks are left out of the pictures
    // after the plan, never refused with the request.
    {"class_masks_beyond_the_cap", yoloResultOf(1, 0, class_masks + 1), 0, ""},
    {"class_masks_beyond_the_cap_as_text", yoloResultOf(1, 0, class_masks + 1).dump(), 0, ""},
    {"classes_to_clean", yoloResultOf(1, 0, 0), classes + 1, limitText("kMaxClassesToClean", classes)},
  };
}

// Uses the row's name as the test suffix in place of the default index, so a failing row can be
// told from the test list.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloRequestCounts, ::testing::ValuesIn(countCases()),
  [](const ::testing::TestParamInfo<CountCase> & info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Table, DirtYoloRequestFailure, ::testing::ValuesIn(failureCases()),
  [](const ::testing::TestParamInfo<FailureCase> & info) { return info.param.name; });

TEST(DirtYoloRequestSize, TextBeyondTheBoundIsRefusedBeforeParsing)
{
  const auto node = makeNode();
  std::string text = request().dump();
  // Pads the request to exactly one byte over the limit, 16777216 + 1 = 16777217. Trailing blanks
  // are valid JSON whitespace, so only the length can cause the refusal.
  text.append(tarvic_ns::input_limits::kMaxRequestTextBytes + 1 - text.size(), ' ');
  // The inner handler checks the message and rethrows; without the rethrow EXPECT_THROW would see
  // no exception and fail.
  EXPECT_THROW(
    {
      try {
        node->parseDirtYoloRequest(text);
      } catch (const tarvic_ns::InputRejected & e) {
        EXPECT_STREQ(e.what(), "request text of 16777217 bytes exceeds the limit of 16777216 bytes");
        throw;
      }
    }, tarvic_ns::InputRejected);
}

TEST(DirtYoloRequestInline, SixteenBitImageStaysSixteenBitAndThePathIsKept)
{
  const auto node = makeNode();
  // Eight columns by six rows at depth 700, a value that does not fit in 8 bits, so a narrowed
  // image could not return it.
  const cv::Mat depth = tarvic_test::makeFlatDepthImage(8, 6, 700);
  std::string base64 = pngBase64(depth);
  base64.insert(10, "\n");  // foreign characters are skipped
  const auto params = node->parseDirtYoloRequest(request({{"depth_image_base64", base64}}).dump());
  // Judged from its header only: the call decodes it once its decoding budget admits it.
  EXPECT_TRUE(params.depth_image.empty());
  const cv::Mat decoded = tarvic_ns::decodeInlineDepthImage(params.depth_image_bytes);
  ASSERT_EQ(decoded.type(), CV_16UC1);
  EXPECT_EQ(decoded.size(), cv::Size(8, 6));
  // at() takes the row first: row 3, column 4.
  EXPECT_EQ(decoded.at<uint16_t>(3, 4), 700);
  EXPECT_EQ(params.depth_path, "/data/1700000000123_depth.png");

  // With an inline image, "depth_path" may be left out; its member is then empty.
  const auto only_image = node->parseDirtYoloRequest(
    request({{"depth_image_base64", pngBase64(depth)}}, {"depth_path"}).dump());
  EXPECT_TRUE(only_image.depth_path.empty());
  EXPECT_FALSE(only_image.depth_image_bytes.empty());
}

// ---------------------------------------------------------------------------------------------
// Target resolution
// ---------------------------------------------------------------------------------------------

struct TargetRow
{
  // The candidate's name, from the router or the request, or "__router__" when the row reports
  // that no candidate could be found at all.
  std::string requested;
  // The "toilet_state/body_part" text, untrimmed; the next two members hold its trimmed halves.
  std::string asset;
  std::string toilet_state;
  std::string body_part;
  // The alias of the resolved body part if there is one, otherwise the candidate's own name: rim
  // stays "rim" although it resolves to circleoutside.
  std::string mesh_body_part;
  bool ok;
  // Empty when `ok` is true. A failed candidate keeps its place in the list with its error and
  // does not throw.
  std::string error;
};

struct TargetCase
{
  std::string name;
  std::string toilet_state;
  json body_part;
  std::vector<TargetRow> expected;
  // The exact number of warnings that resolution logs.
  int warnings;
};

void PrintTo(const TargetCase & c, std::ostream * out)
{
  *out << c.name;
}

class DirtYoloTargets : public ::testing::TestWithParam<TargetCase> {};

// Resolves each row against one fixed set of tables, so rows differ only in toilet state and body
// part. The order of the targets is compared too.
TEST_P(DirtYoloTargets, ResolveInCandidateOrder)
{
  const auto node = makeNode();
  node->router = {{"open", {"bodyinside", "bodyupper"}}, {"empty", json::array()}, {"numbers", {1, 2}},
    {"spaced", {" bodyupper "}}};
  node->target_assets = {{"bodyinside", "open/bodyinside"}, {"rim", "cover_open/circleoutside"},
    {"noslash", "openbody"}, {"lead", "/x"}, {"trail", "x/"}, {"two", "a/b/c"}, {"spaces", " open/bodyinside "},
    {"bowl", "open/bodyinside"}};
  // bodyupper has no entry in target_assets; its registration under the toilet state is what
  // yields "open/bodyupper" or "spaced/bodyupper". Under "closed" nothing is registered, so there
  // the same name is missing.
  node->pnt_register = {{"open", {{"bodyupper", json::object()}, {"bodyinside", json::object()}}},
    {"spaced", {{"bodyupper", json::object()}}}};
  // Without aliases, the mesh name falls back to the candidate's name.
  node->mesh_body_part_alias = nullptr;
  auto params = node->parseDirtYoloRequest(request({{"toilet_state", GetParam().toilet_state},
    {"body_part", GetParam().body_part}}).dump());
  // Capture starts after parsing, so that only the warnings of resolution are counted.
  LogCapture logs;
  const auto targets = node->resolveDirtYoloTargets(params);
  // Must stop the test on a mismatch, as the loop indexes the expected rows by the position of the
  // actual ones.
  ASSERT_EQ(targets.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetRow & row = GetParam().expected[i];
    EXPECT_EQ(targets[i].requested, row.requested) << i;
    EXPECT_EQ(targets[i].asset, row.asset) << i;
    EXPECT_EQ(targets[i].toilet_state, row.toilet_state) << i;
    EXPECT_EQ(targets[i].body_part, row.body_part) << i;
    EXPECT_EQ(targets[i].mesh_body_part, row.mesh_body_part) << i;
    EXPECT_EQ(targets[i].ok, row.ok) << i;
    EXPECT_EQ(targets[i].error, row.error) << i;
  }
  EXPECT_EQ(logs.count("", kWarn), GetParam().warnings);
}

// The toilet state comes from the asset and not from the request, so this row is also expected
// when "closed" is asked for.
const TargetRow kInside{"bodyinside", "open/bodyinside", "open", "bodyinside", "bodyinside", true, ""};
const TargetRow kUpper{"bodyupper", "open/bodyupper", "open", "bodyupper", "bodyupper", true, ""};

// The malformed asset is reported as configured, while its halves and the mesh name stay empty.
TargetRow formatError(const std::string & name, const std::string & asset)
{
  return {name, asset, "", "", "", false, "target_assets[" + name + "] must use 'toilet_state/body_part' format"};
}

// Here the asset is empty as well, since none was found for the name.
TargetRow missing(const std::string & name)
{
  return {name, "", "", "", "", false, "target_assets[" + name + "] is missing or invalid"};
}

// An omitted part takes the router's list. A single part is appended to that list unless it is
// already there, compared after trimming. An array replaces the list entirely. Without a router
// entry, a single part is tried alone with one warning, while an omitted part gives one
// "__router__" error row. Router entries that are not texts are skipped with a warning each, so
// {1, 2} gives two warnings and then the error row.
INSTANTIATE_TEST_SUITE_P(Table, DirtYoloTargets, ::testing::Values(
  TargetCase{"router", "open", nullptr, {kInside, kUpper}, 0},
  TargetCase{"single_in_router", "open", "bodyupper", {kInside, kUpper}, 0},
  // rim lists and keys its stain history under "rim" but solves on cover_open/circleoutside.
  TargetCase{"single_appended", "open", "rim",
    {kInside, kUpper, {"rim", "cover_open/circleoutside", "cover_open", "circleoutside", "rim", true, ""}}, 0},
  TargetCase{"list", "open", {"bodyupper", "lid"}, {kUpper, missing("lid")}, 0},
  TargetCase{"no_router_omitted", "closed", nullptr,
    {{"__router__", "", "", "", "", false, "router[closed] is missing or invalid"}}, 0},
  TargetCase{"no_router_single", "closed", "bodyinside", {kInside}, 1},
  TargetCase{"no_router_single_unknown", "closed", "bodyupper", {missing("bodyupper")}, 1},
  TargetCase{"empty_router", "empty", nullptr,
    {{"__router__", "", "", "", "", false, "no body_part targets resolved for toilet_state 'empty'"}}, 0},
  TargetCase{"non_string_router", "numbers", nullptr,
    {{"__router__", "", "", "", "", false, "no body_part targets resolved for toilet_state 'numbers'"}}, 2},
  TargetCase{"bad_formats", "open", {"noslash", "lead", "trail", "two"},
    {formatError("noslash", "openbody"), formatError("lead", "/x"), formatError("trail", "x/"),
      formatError("two", "a/b/c")}, 0},
  TargetCase{"spaced_asset", "open", {"spaces"},
    {{"spaces", " open/bodyinside ", "open", "bodyinside", "spaces", true, ""}}, 0},
  TargetCase{"spaced_router_entry_merges", "spaced", "bodyupper",
    {{"bodyupper", "spaced/bodyupper", "spaced", "bodyupper", "bodyupper", true, ""}}, 0}));

// bowl resolves to open/bodyinside, so the alias is looked up under "bodyinside" and gives
// "inner"; the entry under "bowl" is not consulted.
TEST(DirtYoloTargetAlias, LooksUpTheResolvedBodyPartButReplacesTheCandidateName)
{
  const auto node = makeNode();
  node->target_assets = {{"bowl", "open/bodyinside"}};
  node->mesh_body_part_alias = {{"bodyinside", "inner"}, {"bowl", "never"}};
  // Sent as an array, so the router adds no candidates and bowl is the target at index 0.
  auto params = node->parseDirtYoloRequest(request({{"body_part", {"bowl"}}}).dump());
  EXPECT_EQ(node->resolveDirtYoloTargets(params).at(0).mesh_body_part, "inner");
  // An alias that is not a text is ignored, and the mesh name returns to the candidate "bowl", not
  // to the resolved "bodyinside".
  node->mesh_body_part_alias = {{"bodyinside", 5}};
  EXPECT_EQ(node->resolveDirtYoloTargets(params).at(0).mesh_body_part, "bowl");
}

}  // namespace

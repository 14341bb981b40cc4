#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "input/input_limits.hpp"
#include "input/request_text.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::InputRejected;
namespace limits = tarvic_ns::input_limits;

TEST(ParseRequestText, TextUpToTheLimitParsesLongerIsRefusedBeforeParsing)
{
  // Padding with spaces keeps the text valid JSON at any length.
  const std::string at_limit = "{}" + std::string(limits::kMaxRequestTextBytes - 2, ' ');
  EXPECT_EQ(tarvic_ns::parseRequestText(at_limit), json::object());
  try {
    tarvic_ns::parseRequestText(at_limit + " ");
    FAIL() << "accepted a request text beyond the limit";
  } catch (const InputRejected & e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(limits::kMaxRequestTextBytes)), std::string::npos);
  }
}

TEST(ParseRequestText, NulTailAndDeepNestingAreSyntaxErrors)
{
  EXPECT_THROW(tarvic_ns::parseRequestText(std::string("{\"uuid\": \"t\"}\0garbage", 21)), json::parse_error);
  EXPECT_THROW(tarvic_ns::parseRequestText("{\"roi_mask_base64\": " + std::string(300000, '[') + "}"),
    json::parse_error);
}

TEST(ParseRequestText, ParseErrorQuotesALongTokenCutWithItsLength)
{
  // The parser quotes the whole token it stopped at: here a 1 MiB string without its closing quote.
  const std::string text = "{\"save_dir\": \"" + std::string(std::size_t{1} << 20, 'a');
  try {
    tarvic_ns::parseRequestText(text);
    FAIL() << "accepted an unterminated string";
  } catch (const json::parse_error & e) {
    const std::string message = e.what();
    EXPECT_LE(message.size(), 2 * limits::kMaxQuotedBytes) << message.substr(0, 400);
    EXPECT_NE(message.find("missing closing quote"), std::string::npos) << message;
    EXPECT_NE(message.find(" bytes)"), std::string::npos) << message;
  }
  // A short error keeps the parser's own text.
  try {
    tarvic_ns::parseRequestText("{");
    FAIL() << "accepted \"{\"";
  } catch (const json::parse_error & e) {
    EXPECT_EQ(std::string(e.what()).rfind("[json.exception.parse_error.101] parse error at line 1, column 2:", 0), 0U)
      << e.what();
  }
}

struct PathCase
{
  const char * name;
  std::string value;
  bool accepted;
};

class CheckInputPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckInputPath, AcceptsPathsAndRefusesNulAndOverlongOnes)
{
  const PathCase & c = GetParam();
  if (c.accepted) {
    EXPECT_EQ(tarvic_ns::checkInputPath(c.value, "depth_path"), c.value);
    return;
  }
  try {
    tarvic_ns::checkInputPath(c.value, "depth_path");
    FAIL() << "accepted " << c.name;
  } catch (const InputRejected & e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("depth_path ", 0), 0U) << what;
    EXPECT_EQ(what.find('\0'), std::string::npos);
    EXPECT_LT(what.size(), 2 * limits::kMaxQuotedBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckInputPath, ::testing::Values(
  PathCase{"plain", "/tmp/frames/1740792912000_depth.png", true},
  PathCase{"empty", "", true},
  PathCase{"longest", std::string(limits::kMaxPathBytes, 'a'), true},
  PathCase{"nul_tail", std::string("/tmp/frames/1_depth.png\0/x", 26), false},
  PathCase{"nul_first", std::string("\0", 1), false},
  PathCase{"one_too_long", std::string(limits::kMaxPathBytes + 1, 'a'), false},
  PathCase{"fifty_megabytes", std::string(50U << 20, '/'), false}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(InputPathMember, AbsentGivesFallbackPresentIsCheckedWrongTypeThrows)
{
  const json object = {{"save_dir", "/tmp/out"}, {"bad", std::string("a\0b", 3)}, {"number", 3}};
  EXPECT_EQ(tarvic_ns::inputPathMember(object, "save_dir"), "/tmp/out");
  EXPECT_EQ(tarvic_ns::inputPathMember(object, "viz_save_path", "/tmp/x"), "/tmp/x");
  EXPECT_THROW(tarvic_ns::inputPathMember(object, "bad"), InputRejected);
  EXPECT_THROW(tarvic_ns::inputPathMember(object, "number"), json::type_error);
}

TEST(QuoteInput, ShortTextWholeLongTextCutAtACharacterWithItsLength)
{
  EXPECT_EQ(tarvic_ns::quoteInput("open"), "open");
  const std::string exact(limits::kMaxQuotedBytes, 'x');
  EXPECT_EQ(tarvic_ns::quoteInput(exact), exact);

  const std::string huge(50U << 20, 'x');
  EXPECT_EQ(tarvic_ns::quoteInput(huge),
    std::string(limits::kMaxQuotedBytes, 'x') + "...(" + std::to_string(huge.size()) + " bytes)");

  // "马" is three bytes; a cut inside it backs up to the character's start.
  std::string chinese;
  while (chinese.size() <= limits::kMaxQuotedBytes) {
    chinese += "马";
  }
  const std::string quoted = tarvic_ns::quoteInput(chinese);
  const std::string kept = quoted.substr(0, quoted.find("...("));
  EXPECT_EQ(kept.size() % 3, 0U);
  EXPECT_LE(kept.size(), limits::kMaxQuotedBytes);
  EXPECT_EQ(chinese.compare(0, kept.size(), kept), 0);
}

struct IntegerCase
{
  const char * name;
  json value;
  bool accepted;
  int expected;
};

class IntegerInput : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerInput, TakesWholeIntegersAndRefusesTheRestNamingTheField)
{
  const IntegerCase & c = GetParam();
  if (c.accepted) {
    EXPECT_EQ(tarvic_ns::integerInput(c.value, "cls_to_clean[0]"), c.expected);
    return;
  }
  try {
    const int taken = tarvic_ns::integerInput(c.value, "cls_to_clean[0]");
    FAIL() << "accepted " << c.value.dump().substr(0, 80) << " as " << taken;
  } catch (const InputRejected & e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("cls_to_clean[0] must be an integer", 0), 0U) << what.substr(0, 400);
    EXPECT_LT(what.size(), 2 * limits::kMaxQuotedBytes);
  }
}

// "cls_to_clean" selects among the classes of the YOLO result's "cls_list": a class id written
// as a JSON number means the same class, or is refused, in both.
TEST_P(IntegerInput, NumbersAgreeWithTheYoloClassList)
{
  const IntegerCase & c = GetParam();
  if (!c.value.is_number()) {
    GTEST_SKIP() << "not a JSON number: the class list is read as numbers only";
  }
  if (!std::isfinite(c.value.get<double>())) {
    GTEST_SKIP() << "JSON text has no non-finite numbers (they are written as null)";
  }
  const json result = {{"bbox_xyxy_list", {{0, 0, 5, 4}}}, {"conf_list", {0.5}}, {"cls_list", {c.value}}};
  const rclcpp::Logger logger = rclcpp::get_logger("test_request_text");
  if (c.accepted) {
    const auto parsed = orvane_base_utils::yolo_mask_parser::parseYoloResult(result.dump(), logger);
    ASSERT_EQ(parsed.detections.size(), 1U);
    EXPECT_EQ(parsed.detections[0].class_id, c.expected);
  } else {
    EXPECT_THROW(orvane_base_utils::yolo_mask_parser::parseYoloResult(result.dump(), logger), std::runtime_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerInput, ::testing::Values(
  IntegerCase{"integer", 3, true, 3},
  IntegerCase{"text", "3", true, 3},
  IntegerCase{"negative", -7, true, -7},
  IntegerCase{"negative_text", "-7", true, -7},
  IntegerCase{"plus_text", "+8", true, 8},
  IntegerCase{"blanks_around_text", " 12\t", true, 12},
  IntegerCase{"leading_zeros", "007", true, 7},
  IntegerCase{"int_max", 2147483647, true, 2147483647},
  IntegerCase{"int_min_text", "-2147483648", true, -2147483647 - 1},
  // A request's numbers as the parser holds them: a positive one unsigned, a negative one signed.
  IntegerCase{"int_max_parsed", json::parse("2147483647"), true, 2147483647},
  IntegerCase{"one_past_int_parsed", json::parse("2147483648"), false, 0},
  IntegerCase{"int_min_parsed", json::parse("-2147483648"), true, -2147483647 - 1},
  IntegerCase{"one_below_int_parsed", json::parse("-2147483649"), false, 0},
  // YOLO tools write class ids as floats: a whole one is that integer, within the same bounds.
  IntegerCase{"whole_float", 4.0, true, 4},
  IntegerCase{"negative_zero", -0.0, true, 0},
  IntegerCase{"exponent_number", json::parse("1e3"), true, 1000},
  IntegerCase{"int_max_float", json::parse("2147483647.0"), true, 2147483647},
  IntegerCase{"one_past_int_float", json::parse("2147483648.0"), false, 0},
  IntegerCase{"int_min_float", json::parse("-2147483648.0"), true, -2147483647 - 1},
  IntegerCase{"one_below_int_float", json::parse("-2147483649.0"), false, 0},
  IntegerCase{"not_a_number", std::nan(""), false, 0},
  IntegerCase{"infinity", std::numeric_limits<double>::infinity(), false, 0},
  IntegerCase{"whole_float_text", "1.0", true, 1},
  IntegerCase{"whole_float_text_signed_blanks", " -3.00\t", true, -3},
  IntegerCase{"int_max_float_text", "2147483647.0", true, 2147483647},
  IntegerCase{"one_past_int_float_text", "2147483648.0", false, 0},
  IntegerCase{"int_min_float_text", "-2147483648.0", true, -2147483647 - 1},
  IntegerCase{"one_below_int_float_text", "-2147483649.0", false, 0},
  IntegerCase{"trailing_letters", "12abc", false, 0},
  IntegerCase{"fraction", 1.5, false, 0},
  IntegerCase{"fraction_text", "1.5", false, 0},
  IntegerCase{"fraction_after_zeros_text", "2.5", false, 0},
  // Read as text: a double would round this to 2.
  IntegerCase{"almost_whole_text", "2.0000000000000001", false, 0},
  IntegerCase{"point_only", ".", false, 0},
  IntegerCase{"fraction_without_integer", ".0", false, 0},
  IntegerCase{"two_points", "1.0.0", false, 0},
  IntegerCase{"float_text_with_trailing_letters", "1.0x", false, 0},
  IntegerCase{"exponent_text", "1e3", false, 0},
  IntegerCase{"empty_text", "", false, 0},
  IntegerCase{"blank_text", "  ", false, 0},
  IntegerCase{"sign_only", "-", false, 0},
  IntegerCase{"two_signs", "+-3", false, 0},
  IntegerCase{"inner_blank", "1 2", false, 0},
  IntegerCase{"beyond_int", 4294967299ULL, false, 0},
  IntegerCase{"below_int", -4294967299LL, false, 0},
  IntegerCase{"beyond_int_text", "2147483648", false, 0},
  IntegerCase{"huge_text", std::string(1U << 20, '9'), false, 0},
  IntegerCase{"huge_number", json::parse("1" + std::string(30, '0')), false, 0},
  IntegerCase{"boolean", true, false, 0},
  IntegerCase{"null", nullptr, false, 0},
  IntegerCase{"nested_array", json::parse("[[3]]"), false, 0},
  IntegerCase{"object", json{{"class", 3}}, false, 0}),
  [](const auto & info) {return std::string(info.param.name);});

}  // namespace

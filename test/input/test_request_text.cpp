/*
 * Checks how text from a service request is bounded, parsed and quoted back in errors. Two kinds
 * of failure are kept apart throughout: InputRejected for input that breaks one of the project's
 * own limits, and the JSON library's exceptions for bad syntax or a wrong type. Tables of named
 * cases drive the path and class-item suites, and the class-item table feeds two tests, so the
 * request's reading of an integer is held against the YOLO parser's. Many cases sit exactly on a
 * limit and one step beyond it, and several use huge inputs to show that error messages stay
 * short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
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
  // The two braces plus the padding make exactly the limit, and JSON allows trailing blanks, so
  // nothing but the length can decide the result.
  EXPECT_EQ(tarvic_ns::parseRequestText(at_limit), json::object());
  try {
    // One more space leaves the JSON valid, so a refusal here can come only from the length check.
    tarvic_ns::parseRequestText(at_limit + " ");
    FAIL() << "accepted a request text beyond the limit";
  } catch (const InputRejected & e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(limits::kMaxRequestTextBytes)), std::string::npos);
  }
}

TEST(ParseRequestText, NulTailAndDeepNestingAreSyntaxErrors)
{
  // The explicit length of 21 counts 13 bytes of valid JSON, the NUL and 7 more letters. Without
  // it the string would end at the NUL and parse cleanly.
  EXPECT_THROW(tarvic_ns::parseRequestText(std::string("{\"uuid\": \"t\"}\0garbage", 21)), json::parse_error);
  // None of the 300000 brackets is closed before the brace, so the text is invalid. A parser that
  // recursed once per bracket could exhaust the stack before it reported that.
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
    // Twice the quoting limit leaves room for the parser's own words around the shortened token,
    // yet is far below the 1 MiB that was sent.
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
  // A std::string, so a NUL inside the path counts as part of the value and does not end it.
  std::string value;
  bool accepted;
};

class CheckInputPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckInputPath, AcceptsPathsAndRefusesNulAndOverlongOnes)
{
  const PathCase & c = GetParam();
  if (c.accepted) {
    // The accepted path comes back unchanged, which lets callers use the check inline.
    EXPECT_EQ(tarvic_ns::checkInputPath(c.value, "depth_path"), c.value);
    return;
  }
  try {
    tarvic_ns::checkInputPath(c.value, "depth_path");
    FAIL() << "accepted " << c.name;
  } catch (const InputRejected & e) {
    const std::string what = e.what();
    // The message opens with the field name passed in, so the sender can tell which path of the
    // request was refused.
    EXPECT_EQ(what.rfind("depth_path ", 0), 0U) << what;
    EXPECT_EQ(what.find('\0'), std::string::npos);
    EXPECT_LT(what.size(), 2 * limits::kMaxQuotedBytes);
  }
}

// The longest accepted path and one byte more pin the limit from both sides. The length 26 in
// "nul_tail" covers 23 bytes of ordinary path, the NUL and "/x".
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
  // A wrong JSON type raises the library's own type_error, not InputRejected, so a caller has to
  // handle both.
  EXPECT_THROW(tarvic_ns::inputPathMember(object, "number"), json::type_error);
}

TEST(QuoteInput, ShortTextWholeLongTextCutAtACharacterWithItsLength)
{
  EXPECT_EQ(tarvic_ns::quoteInput("open"), "open");
  // A text of exactly the limit is still quoted whole; the cut starts one byte later.
  const std::string exact(limits::kMaxQuotedBytes, 'x');
  EXPECT_EQ(tarvic_ns::quoteInput(exact), exact);

  const std::string huge(50U << 20, 'x');
  // The limit applies to the kept text alone. The mark with the full length, here 52428800 bytes,
  // comes on top of it.
  EXPECT_EQ(tarvic_ns::quoteInput(huge),
    std::string(limits::kMaxQuotedBytes, 'x') + "...(" + std::to_string(huge.size()) + " bytes)");

  // "马" is three bytes; a cut inside it backs up to the character's start.
  std::string chinese;
  // Stops at the first whole character past the limit. With a limit of 100 that would be 102
  // bytes, and a cut at 100 would split the last character, so 99 bytes must be kept.
  while (chinese.size() <= limits::kMaxQuotedBytes) {
    chinese += "马";
  }
  const std::string quoted = tarvic_ns::quoteInput(chinese);
  const std::string kept = quoted.substr(0, quoted.find("...("));
  EXPECT_EQ(kept.size() % 3, 0U);
  EXPECT_LE(kept.size(), limits::kMaxQuotedBytes);
  EXPECT_EQ(chinese.compare(0, kept.size(), kept), 0);
}

/// What the service makes of one "cls_to_clean" item.
enum class Item {kept, skipped, refused};

// One item of the list and what must become of it. `expected` is read only for kept items; the
// other rows fill it with 0.
struct ClassItemCase
{
  const char * name;
  json value;
  Item outcome;
  int expected;
};

// Prints the name alone, since one of the values is a text of a million digits.
void PrintTo(const ClassItemCase & c, std::ostream * os) {*os << c.name;}

class ClassToCleanItem : public ::testing::TestWithParam<ClassItemCase> {};

// Integers are kept, texts read as std::stoi reads them, every other item skipped; an integer
// beyond int (it would wrap into another class) and a text std::stoi refuses fail the request.
TEST_P(ClassToCleanItem, KeepsIntegersReadsTextsAsStoiSkipsTheRest)
{
  const ClassItemCase & c = GetParam();
  if (c.outcome != Item::refused) {
    const std::optional<int> taken = tarvic_ns::classToCleanItem(c.value, "cls_to_clean[0]");
    if (c.outcome == Item::kept) {
      EXPECT_EQ(taken, std::optional<int>(c.expected));
    } else {
      // An empty optional means the item is skipped and the request goes on, whereas a refusal is
      // thrown.
      EXPECT_EQ(taken, std::nullopt);
    }
    return;
  }
  try {
    const std::optional<int> taken = tarvic_ns::classToCleanItem(c.value, "cls_to_clean[0]");
    FAIL() << "took " << c.value.dump().substr(0, 80) << " as " << taken.value_or(-1);
  } catch (const InputRejected & e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("cls_to_clean[0] must be", 0), 0U) << what.substr(0, 400);
    // Only a refused text has to mention stoi; for an integer out of range the message need not.
    if (c.value.is_string()) {
      EXPECT_NE(what.find("stoi"), std::string::npos) << what.substr(0, 400);
    }
    EXPECT_LT(what.size(), 2 * limits::kMaxQuotedBytes);
  }
}

// "cls_to_clean" selects among the classes of the YOLO result's "cls_list": a class id written
// as a JSON integer means the same class, or is refused, in both.
TEST_P(ClassToCleanItem, IntegersAgreeWithTheYoloClassList)
{
  const ClassItemCase & c = GetParam();
  // True for signed and unsigned integers alike, so values beyond int stay in this test while
  // floats and texts leave it.
  if (!c.value.is_number_integer()) {
    GTEST_SKIP() << "not a JSON integer: the list skips or reads it as text";
  }
  // One box, one confidence and one class, so the lists agree in length and the class id is the
  // only thing that can make the parser throw.
  const json result = {{"bbox_xyxy_list", {{0, 0, 5, 4}}}, {"conf_list", {0.5}}, {"cls_list", {c.value}}};
  const rclcpp::Logger logger = rclcpp::get_logger("test_request_text");
  if (c.outcome == Item::kept) {
    // The result is handed over as text, so the id is parsed again and arrives the way a real
    // result would bring it.
    const auto parsed = orvane_base_utils::yolo_mask_parser::parseYoloResult(result.dump(), logger);
    ASSERT_EQ(parsed.detections.size(), 1U);
    EXPECT_EQ(parsed.detections[0].class_id, c.expected);
  } else {
    EXPECT_THROW(orvane_base_utils::yolo_mask_parser::parseYoloResult(result.dump(), logger), std::runtime_error);
  }
}

// 4294967299 is 2^32 + 3 and would turn into class 3 if cut to 32 bits, so it must be refused. The
// 1 with 30 zeros fits no 64-bit integer, so the parser holds it as a float and it is skipped. The
// lowest int is written as -2147483647 - 1 because 2147483648 itself does not fit in int.
INSTANTIATE_TEST_SUITE_P(Cases, ClassToCleanItem, ::testing::Values(
  ClassItemCase{"integer", 3, Item::kept, 3},
  ClassItemCase{"text", "3", Item::kept, 3},
  ClassItemCase{"negative", -7, Item::kept, -7},
  ClassItemCase{"negative_text", "-7", Item::kept, -7},
  ClassItemCase{"plus_text", "+8", Item::kept, 8},
  ClassItemCase{"leading_blank_text", " 3", Item::kept, 3},
  ClassItemCase{"blanks_around_text", " 12\t", Item::kept, 12},
  ClassItemCase{"leading_zeros", "007", Item::kept, 7},
  ClassItemCase{"int_max", 2147483647, Item::kept, 2147483647},
  ClassItemCase{"int_min_text", "-2147483648", Item::kept, -2147483647 - 1},
  // A request's numbers as the parser holds them: a positive one unsigned, a negative one signed.
  ClassItemCase{"int_max_parsed", json::parse("2147483647"), Item::kept, 2147483647},
  ClassItemCase{"one_past_int_parsed", json::parse("2147483648"), Item::refused, 0},
  ClassItemCase{"int_min_parsed", json::parse("-2147483648"), Item::kept, -2147483647 - 1},
  ClassItemCase{"one_below_int_parsed", json::parse("-2147483649"), Item::refused, 0},
  ClassItemCase{"beyond_int", 4294967299ULL, Item::refused, 0},
  ClassItemCase{"below_int", -4294967299LL, Item::refused, 0},
  // Floating-point numbers are skipped, whole or not: 2.0 names no class, as in the replay.
  ClassItemCase{"whole_float", 4.0, Item::skipped, 0},
  ClassItemCase{"whole_float_two", 2.0, Item::skipped, 0},
  ClassItemCase{"negative_zero", -0.0, Item::skipped, 0},
  ClassItemCase{"exponent_number", json::parse("1e3"), Item::skipped, 0},
  ClassItemCase{"fraction", 2.5, Item::skipped, 0},
  ClassItemCase{"one_past_int_float", json::parse("2147483648.0"), Item::skipped, 0},
  ClassItemCase{"not_a_number", std::nan(""), Item::skipped, 0},
  ClassItemCase{"infinity", std::numeric_limits<double>::infinity(), Item::skipped, 0},
  ClassItemCase{"huge_number", json::parse("1" + std::string(30, '0')), Item::skipped, 0},
  ClassItemCase{"boolean", true, Item::skipped, 0},
  ClassItemCase{"null", nullptr, Item::skipped, 0},
  ClassItemCase{"nested_array", json::parse("[[3]]"), Item::skipped, 0},
  ClassItemCase{"object", json{{"class", 3}}, Item::skipped, 0},
  // Texts as std::stoi reads them: digits up to the first other character.
  ClassItemCase{"trailing_letters", "7abc", Item::kept, 7},
  ClassItemCase{"whole_float_text", "1.0", Item::kept, 1},
  ClassItemCase{"whole_float_text_signed_blanks", " -3.00\t", Item::kept, -3},
  ClassItemCase{"int_max_float_text", "2147483647.0", Item::kept, 2147483647},
  ClassItemCase{"fraction_text", "2.5", Item::kept, 2},
  ClassItemCase{"two_points", "1.0.0", Item::kept, 1},
  ClassItemCase{"exponent_text", "1e3", Item::kept, 1},
  ClassItemCase{"inner_blank", "1 2", Item::kept, 1},
  ClassItemCase{"no_digit", "x", Item::refused, 0},
  ClassItemCase{"point_only", ".", Item::refused, 0},
  ClassItemCase{"fraction_without_integer", ".5", Item::refused, 0},
  ClassItemCase{"empty_text", "", Item::refused, 0},
  ClassItemCase{"blank_text", "  ", Item::refused, 0},
  ClassItemCase{"sign_only", "-", Item::refused, 0},
  ClassItemCase{"two_signs", "+-3", Item::refused, 0},
  ClassItemCase{"beyond_int_text", "2147483648", Item::refused, 0},
  ClassItemCase{"beyond_int_float_text", "2147483648.0", Item::refused, 0},
  ClassItemCase{"below_int_text", "-2147483649", Item::refused, 0},
  ClassItemCase{"huge_text", std::string(1U << 20, '9'), Item::refused, 0}),
  [](const auto & info) {return std::string(info.param.name);});

}  // namespace

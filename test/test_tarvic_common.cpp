/*
 * Pins down the exact results of the common helpers for base64, stored paths, names, time stamps,
 * JSON and inline depth images, including what they do with empty, malformed and out-of-range
 * input. Helpers with many input forms are tested from tables: a struct holds one case, a TEST_P
 * body checks it, and PrintTo tells googletest how to show it when it fails. The depth image test
 * builds its own encoded files and follows them through the header check and then the decoding.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "input/input_rejected.hpp"
#include "tarvic_common.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::decodeBase64Bytes;

std::string asText(const std::vector<unsigned char> & bytes)
{
  // Built from the range, so a zero byte is kept and counts in the comparison.
  return std::string(bytes.begin(), bytes.end());
}

struct DecodeCase
{
  std::string input;
  std::string expected;
};

// googletest finds this overload by the argument's type. Dumping the input as JSON shows tabs and
// line breaks as escapes in the case's description.
void PrintTo(const DecodeCase & c, std::ostream * out)
{
  *out << json(c.input).dump();
}

class DecodeBase64Bytes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBase64Bytes, DecodesLikeTheStandardAlphabet)
{
  EXPECT_EQ(asText(decodeBase64Bytes(GetParam().input)), GetParam().expected);
}

// Decoding stops at the first "=": in "aG=k" the characters a and G give 12 bits, one full byte
// "h", and the k is not used. Characters outside the standard alphabet are skipped, so "a-G_k"
// reads as "aGk"; "-" and "_" are not taken as the URL-safe digits. Without padding, the 18 bits
// of "aGk" give two bytes and the last two bits are dropped.
INSTANTIATE_TEST_SUITE_P(Table, DecodeBase64Bytes, ::testing::Values(
  DecodeCase{"aGk=", "hi"},
  DecodeCase{"aGk", "hi"},
  DecodeCase{"aG=k", "h"},
  DecodeCase{"", ""},
  DecodeCase{"====", ""},
  DecodeCase{"a-G_k", "hi"},
  DecodeCase{"\taG k\r\n", "hi"}));

TEST(DecodeBase64BytesLong, LineBreaksEvery76CharactersAreIgnored)
{
  std::vector<unsigned char> bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 131 is odd, so the low byte goes through all 256 values in every 256 steps.
    bytes[i] = static_cast<unsigned char>((i * 131U + 7U) & 0xFFU);
  }
  const std::string encoded = orvane_base_utils::encodeBase64(bytes);
  std::string wrapped;
  // 3000 bytes encode to 4000 characters: 52 full lines and one of 48.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    wrapped += encoded.substr(i, 76) + "\n";
  }
  EXPECT_EQ(decodeBase64Bytes(wrapped), bytes);
}

TEST(DecodeBase64BytesLong, LongInputWithoutPaddingDecodesEveryByte)
{
  // A long run of foreign-free text once made the accumulator overflow; every byte must survive.
  const std::vector<unsigned char> bytes(100000, 0xFF);
  // Each full group of three 0xFF bytes encodes to "////", so the decoder takes in nothing but set
  // bits, the largest values its accumulator can be given.
  EXPECT_EQ(decodeBase64Bytes(orvane_base_utils::encodeBase64(bytes)), bytes);
}

struct PathCase
{
  json value;
  std::string expected;
};

void PrintTo(const PathCase & c, std::ostream * out)
{
  *out << c.value.dump();
}

class ResolveJsonPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolveJsonPath, FollowsTheStoredForm)
{
  // The second argument is the folder that relative paths start from, so "../x" leads to a sibling
  // of meshes.
  EXPECT_EQ(tarvic_ns::resolveJsonPath(GetParam().value, "/maps/u1/meshes"), GetParam().expected);
}

// A usable rel_path wins over abs_path and is joined to the folder and normalised. An empty or
// non-string rel_path falls back to abs_path, which is returned as stored even when it is
// relative. A plain string is joined if relative and left alone if absolute, ".." included. The
// empty string gives the folder with a trailing slash, while null, numbers and objects without a
// usable path give an empty result.
INSTANTIATE_TEST_SUITE_P(Table, ResolveJsonPath, ::testing::Values(
  PathCase{json{{"rel_path", "../x/./y"}}, "/maps/u1/x/y"},
  PathCase{json{{"rel_path", ""}, {"abs_path", "/data/m"}}, "/data/m"},
  PathCase{json{{"rel_path", 3}, {"abs_path", "rel/m"}}, "rel/m"},
  PathCase{json{{"rel_path", "a"}, {"abs_path", "/data/m"}}, "/maps/u1/meshes/a"},
  PathCase{json{{"abs_path", 5}}, ""},
  PathCase{json{{"other", "x"}}, ""},
  PathCase{json("/abs/../p"), "/abs/../p"},
  PathCase{json("a/b"), "/maps/u1/meshes/a/b"},
  PathCase{json(""), "/maps/u1/meshes/"},
  PathCase{json(nullptr), ""},
  PathCase{json(4), ""}));

TEST(SanitizeNameToken, ReplacesEveryForeignByte)
{
  EXPECT_EQ(tarvic_ns::sanitizeNameToken("open/bodyinside"), "open_bodyinside");
  EXPECT_EQ(tarvic_ns::sanitizeNameToken("a b.c"), "a_b_c");
  // An empty name would leave nothing to build a file name from, so it gets a fixed word instead.
  EXPECT_EQ(tarvic_ns::sanitizeNameToken(""), "spot");
  EXPECT_EQ(tarvic_ns::sanitizeNameToken("Az09_-"), "Az09_-");
  // One "_" per byte of a multi-byte character.
  EXPECT_EQ(tarvic_ns::sanitizeNameToken("\xE6\xB1\xA1x"), "___x");
}

// The argument is in nanoseconds. The 999999 extra ones in the second case must be cut off, not
// rounded: rounding up would turn 075959_999 into 080000_000.
TEST(MakeTimestampPrefix, UsesAFixedPlusEightHourClock)
{
  // 2026-12-14 19:49:24.007 UTC
  EXPECT_EQ(tarvic_ns::makeTimestampPrefix(int64_t{1797277764007} * 1000000), "20261215_034924_007");
  // 2026-12-14 23:59:59.999 UTC rolls over to the next calendar day.
  EXPECT_EQ(tarvic_ns::makeTimestampPrefix(int64_t{1797292799999} * 1000000 + 999999), "20261215_075959_999");
  // The current time cannot be compared with a fixed text, so only the shape is checked: 8 digits,
  // "_", 6 digits, "_" and 3 digits make 19 characters.
  const std::string now = tarvic_ns::makeTimestampPrefix();
  ASSERT_EQ(now.size(), 19U);
  EXPECT_EQ(now[8], '_');
  EXPECT_EQ(now[15], '_');
}

TEST(StringHelpers, KeyValueJoinReplaceAndSlashes)
{
  std::ostringstream out;
  // Each pair brings its own leading space, so calls can be chained and the text begins with one.
  tarvic_ns::appendKeyValue(out, "traj", "3");
  tarvic_ns::appendKeyValue(out, "state", "open");
  EXPECT_EQ(out.str(), " traj=3 state=open");

  EXPECT_EQ(tarvic_ns::joinStrings({}, ","), "");
  EXPECT_EQ(tarvic_ns::joinStrings({"a"}, ","), "a");
  EXPECT_EQ(tarvic_ns::joinStrings({"a", "b", "c"}, ", "), "a, b, c");

  // Inserted text is not searched again, otherwise replacing "a" by "aa" would never end. An empty
  // pattern, which matches everywhere, leaves the text as it is.
  EXPECT_EQ(tarvic_ns::replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(tarvic_ns::replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(tarvic_ns::replaceAll("{uuid}/{uuid}.glb", "{uuid}", "u1"), "u1/u1.glb");

  EXPECT_EQ(tarvic_ns::stripLeadingSlashes("///a/b"), "a/b");
  EXPECT_EQ(tarvic_ns::stripLeadingSlashes("/"), "");
  EXPECT_EQ(tarvic_ns::stripLeadingSlashes("a/b/"), "a/b/");
}

TEST(DefaultValueAsDouble, ReadsNestedDefaultOrFallsBack)
{
  // The fallback applies when the container is no object, the key is missing, the entry is no
  // object or the entry has no default_value. A default_value of the wrong kind throws instead, so
  // a mistyped parameter does not pass silently as the fallback.
  const json params = {{"w", {{"default_value", 0.25}}}, {"n", {{"other", 1}}}, {"flat", 3},
    {"bad", {{"default_value", "x"}}}, {"i", {{"default_value", 2}}}};
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(params, "w", 9.0), 0.25);
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(params, "i", 9.0), 2.0);
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(params, "n", 9.0), 9.0);
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(params, "flat", 9.0), 9.0);
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(params, "missing", 9.0), 9.0);
  EXPECT_DOUBLE_EQ(tarvic_ns::defaultValueAsDouble(json::array(), "w", 9.0), 9.0);
  EXPECT_THROW(tarvic_ns::defaultValueAsDouble(params, "bad", 9.0), json::type_error);
}

TEST(DedupePreservingOrder, TrimsDropsEmptiesAndRepeats)
{
  // Names are trimmed before they are compared, so "bodyinside " repeats " bodyinside". The first
  // occurrence sets the position, and a name of blanks alone counts as empty.
  EXPECT_EQ(tarvic_ns::dedupePreservingOrder({" bodyinside", "bodyupper", "bodyinside ", "", "  "}),
    (std::vector<std::string>{"bodyinside", "bodyupper"}));
}

TEST(JsonEmpty, NullEmptyObjectAndEmptyArrayMeanNothing)
{
  for (const json & empty : {json(), json::object(), json::array()}) {
    EXPECT_TRUE(tarvic_ns::jsonEmpty(empty)) << empty;
  }
  // Zero, false and the empty string are values in their own right, and so is a container whose
  // only content is null.
  for (const json & value : {json(0), json(""), json(false), json::array({json()}), json({{"a", nullptr}})}) {
    EXPECT_FALSE(tarvic_ns::jsonEmpty(value)) << value;
  }
}

TEST(TrimWhitespace, RemovesCLocaleSpaceAtBothEnds)
{
  EXPECT_EQ(tarvic_ns::trimWhitespace("\t x\n"), "x");
  // With the newline in the first check, these are the six characters that isspace accepts in the
  // C locale. Blanks inside the text stay, as the last check shows.
  EXPECT_EQ(tarvic_ns::trimWhitespace(" \v\f\r "), "");
  EXPECT_EQ(tarvic_ns::trimWhitespace(""), "");
  EXPECT_EQ(tarvic_ns::trimWhitespace(" a b "), "a b");
}

TEST(SummarizeJsonForLog, ExpandsTopLevelAndCollapsesDeepValues)
{
  const json value = json::parse(R"({"a": 1, "b": {"c": [1, 2], "d": {"e": 1}}, "f": [{"g": 1}]})");
  // The small object "b" is still written out one level down. Its list of plain numbers stays on
  // one line, but the object "d" another level down shrinks to its item count. "f" is collapsed
  // although it sits at the top level, because its element is an object.
  const std::string expected =
    "{\n"
    "  \"a\": 1,\n"
    "  \"b\": {\n"
    "    \"c\": [1,2],\n"
    "    \"d\": \"1 items\"\n"
    "  },\n"
    "  \"f\": \"1 items\"\n"
    "}";
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(value, 0, 0, true), expected);
}

TEST(SummarizeJsonForLog, ScalarsArraysAndObjectSizes)
{
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json::object(), 0, 0, true), "{}");
  // A list of objects is collapsed to a quoted count even when it is the whole value.
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json::parse(R"([{"a":1},{"b":2}])"), 0, 0, true), "\"2 items\"");
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json("a\"b\n"), 0, 0, true), "\"a\\\"b\\n\"");
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json(nullptr), 0, 0, true), "null");

  // Size matters below the top level: six keys are all written out at the top, but the same object
  // as a member becomes "6 items", while the two-key member in the test above was expanded.
  json six = json::object();
  for (const char * key : {"k1", "k2", "k3", "k4", "k5", "k6"}) {
    six[key] = 1;
  }
  const std::string top = tarvic_ns::summarizeJsonForLog(six, 0, 0, true);
  EXPECT_NE(top.find("\"k6\": 1"), std::string::npos);
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json{{"n", six}}, 0, 0, true), "{\n  \"n\": \"6 items\"\n}");
  // An empty nested object of depth 1 still expands to {}.
  EXPECT_EQ(tarvic_ns::summarizeJsonForLog(json{{"n", json::object()}}, 0, 0, true), "{\n  \"n\": {}\n}");
}

// One call of readFixedNumberArray. An empty `error` means that the call must succeed and return
// `expected`, which may itself be empty.
struct FixedArrayCase
{
  const char * what;
  json value;
  std::size_t count;
  std::vector<float> expected;  // empty with `error` set: throws
  std::string error;
};

void PrintTo(const FixedArrayCase & c, std::ostream * out)
{
  *out << c.what;
}

class ReadFixedNumberArray : public ::testing::TestWithParam<FixedArrayCase> {};

TEST_P(ReadFixedNumberArray, ReadsExactlyNFiniteFloatsOrNamesTheField)
{
  const FixedArrayCase & c = GetParam();
  if (c.error.empty()) {
    EXPECT_EQ(tarvic_ns::readFixedNumberArray(c.value, c.count, "center_3d"), c.expected);
    return;
  }
  try {
    tarvic_ns::readFixedNumberArray(c.value, c.count, "center_3d");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error & e) {
    // The whole message is compared, because the field name in it is what tells a caller which
    // input was wrong.
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

// A wrong length and a value that is no array share one message; a bad element has another.
// Booleans and numeric strings are not converted. The largest float is accepted, but 1e39 is
// refused: it is finite as a double and would become infinite as a float. NaN has to be built in
// memory, since JSON text cannot express it.
INSTANTIATE_TEST_SUITE_P(Table, ReadFixedNumberArray, ::testing::Values(
  FixedArrayCase{"mixed_numbers", json::parse("[1, 2.5, -3]"), 3, {1.0F, 2.5F, -3.0F}, ""},
  FixedArrayCase{"unsigned_and_float_max", json::array({3U, 3.4028234663852886e38}), 2, {3.0F, 3.4028234663852886e38F}, ""},
  FixedArrayCase{"empty", json::array(), 0, {}, ""},
  FixedArrayCase{"too_short", json::parse("[1, 2]"), 3, {}, "center_3d must contain 3 numbers"},
  FixedArrayCase{"string", json("1,2,3"), 3, {}, "center_3d must contain 3 numbers"},
  FixedArrayCase{"object", json::object(), 3, {}, "center_3d must contain 3 numbers"},
  FixedArrayCase{"string_element", json::parse(R"([1, "2", 3])"), 3, {}, "center_3d must contain finite numbers"},
  FixedArrayCase{"bool_element", json::parse("[1, true, 3]"), 3, {}, "center_3d must contain finite numbers"},
  FixedArrayCase{"null_element", json::parse("[1, null, 3]"), 3, {}, "center_3d must contain finite numbers"},
  FixedArrayCase{"nan_in_memory", json::array({1.0, std::nan(""), 3.0}), 3, {}, "center_3d must contain finite numbers"},
  FixedArrayCase{"beyond_float_range", json::parse("[1e39, 0, 0]"), 3, {}, "center_3d must contain finite numbers"},
  FixedArrayCase{"beyond_float_range_negative", json::parse("[0, -1e39, 0]"), 3, {}, "center_3d must contain finite numbers"}));

TEST(RgbaToCss, DividesTheAlphaInSinglePrecision)
{
  // The colours are printed as they are; the alpha is divided by 255 and always has three
  // decimals: 128 / 255 = 0.50196 gives 0.502, and 1 / 255 = 0.0039 gives 0.004.
  EXPECT_EQ(tarvic_ns::rgbaToCss({255, 0, 0, 128}), "rgba(255,0,0,0.502)");
  EXPECT_EQ(tarvic_ns::rgbaToCss({0, 128, 255, 64}), "rgba(0,128,255,0.251)");
  EXPECT_EQ(tarvic_ns::rgbaToCss({1, 2, 3, 255}), "rgba(1,2,3,1.000)");
  EXPECT_EQ(tarvic_ns::rgbaToCss({1, 2, 3, 0}), "rgba(1,2,3,0.000)");
  EXPECT_EQ(tarvic_ns::rgbaToCss({1, 2, 3, 1}), "rgba(1,2,3,0.004)");
}

TEST(Vec3ToJson, WidensEachFloat)
{
  // 0.1F is not exactly 0.1, and widened to double it shows the difference. 1.5 and -2.0 are exact
  // in both types.
  EXPECT_EQ(tarvic_ns::vec3ToJson({0.1F, 1.5F, -2.0F}).dump(), "[0.10000000149011612,1.5,-2.0]");
}

// Both operands and the result are kept as JSON text and parsed in the test; the nesting is body
// part, then class, then a list of items.
struct AppendNestedCase
{
  std::string target;
  std::string source;
  std::string expected;
};

void PrintTo(const AppendNestedCase & c, std::ostream * out)
{
  *out << c.target << " + " << c.source;
}

class AppendNestedItems : public ::testing::TestWithParam<AppendNestedCase> {};

TEST_P(AppendNestedItems, MergesBodyPartAndClassLists)
{
  json target = json::parse(GetParam().target);
  const json source = json::parse(GetParam().source);
  // The copy proves that merging takes nothing out of the source.
  const json source_before = source;
  tarvic_ns::appendNestedItems(target, source);
  EXPECT_EQ(target, json::parse(GetParam().expected));
  EXPECT_EQ(source, source_before);
}

// A source that is no object changes nothing, and a body part whose value is no object is passed
// over. A class whose value is no list is dropped too, but its body part is still created. An
// empty list creates the class with a null value, or leaves an existing list alone. A null target
// turns into an object. Repeated items are kept: [7] with [7, 8] gives [7, 7, 8].
INSTANTIATE_TEST_SUITE_P(Table, AppendNestedItems, ::testing::Values(
  AppendNestedCase{R"({"x": 1})", "[1]", R"({"x": 1})"},
  AppendNestedCase{"{}", R"("a")", "{}"},
  AppendNestedCase{"{}", "null", "{}"},
  AppendNestedCase{"{}", R"({"a": [1]})", "{}"},
  AppendNestedCase{"{}", R"({"a": {}})", R"({"a": {}})"},
  AppendNestedCase{"null", R"({"a": {}})", R"({"a": {}})"},
  AppendNestedCase{"{}", R"({"a": {"1": "x"}})", R"({"a": {}})"},
  AppendNestedCase{"{}", R"({"a": {"1": []}})", R"({"a": {"1": null}})"},
  AppendNestedCase{R"({"a": {"1": [5]}})", R"({"a": {"1": []}})", R"({"a": {"1": [5]}})"},
  AppendNestedCase{R"({"a": {"1": [7]}})", R"({"a": {"1": [7, 8]}})", R"({"a": {"1": [7, 7, 8]}})"},
  AppendNestedCase{R"({"a": {"1": [1]}})", R"({"b": {"2": [2]}, "a": {"3": [3]}})",
    R"({"a": {"1": [1], "3": [3]}, "b": {"2": [2]}})"}));

TEST(AppendNestedItemsErrors, WritingIntoAWrongKindRaisesTheLibraryError)
{
  json target = json::array();
  // An array cannot be indexed by a body part name, and in the second case a string cannot take an
  // appended item. Both raise the library's type_error instead of overwriting what the target
  // holds.
  EXPECT_THROW(tarvic_ns::appendNestedItems(target, json::parse(R"({"a": {"1": [1]}})")), json::type_error);
  json wrong_member = json::parse(R"({"a": {"1": "text"}})");
  EXPECT_THROW(tarvic_ns::appendNestedItems(wrong_member, json::parse(R"({"a": {"1": [1]}})")), json::type_error);
}

std::vector<unsigned char> pngBytes(const cv::Mat & image)
{
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return bytes;
}

TEST(DecodeInlineDepthImage, DecodesUnchangedAndRefusesLargeImagesAndOtherKindsBeforeDecodingThem)
{
  const cv::Mat small = tarvic_ns::decodeInlineDepthImage(tarvic_ns::inlineDepthImageBytes(
    orvane_base_utils::encodeBase64(pngBytes(cv::Mat(3, 4, CV_16UC1, cv::Scalar(7))))));
  ASSERT_EQ(small.type(), CV_16UC1);
  // cv::Size is width first, so 3 rows and 4 columns compare equal to (4, 3).
  EXPECT_EQ(small.size(), cv::Size(4, 3));

  // Only the header is read: a PNG claiming 5000 x 1 pixels is refused without its data.
  std::vector<unsigned char> header = pngBytes(cv::Mat(1, 5000, CV_8UC1, cv::Scalar(0)));
  uint64_t width = 0;
  uint64_t height = 0;
  ASSERT_TRUE(orvane_base_utils::announcedImageSize(header, width, height));
  EXPECT_EQ(width, 5000);
  EXPECT_EQ(height, 1);
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 length, 4 type, 13 data and 4
  // checksum bytes. No pixel data is left, so a refusal for size can only come from the header.
  header.resize(33);

  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", cv::Mat(10, 20, CV_8UC3, cv::Scalar(1, 2, 3)), jpeg);
  // The size of the JPEG can be read, so the refusal below is about the kind of image and not
  // about an unreadable header.
  ASSERT_TRUE(orvane_base_utils::announcedImageSize(jpeg, width, height));
  EXPECT_EQ(width, 20U);
  EXPECT_EQ(height, 10U);
  // A JPEG is no depth frame: refused from its header as an image of the wrong type.
  try {
    tarvic_ns::inlineDepthImageBytes(orvane_base_utils::encodeBase64(jpeg));
    ADD_FAILURE() << "decoded a JPEG depth image";
  } catch (const tarvic_ns::DepthImageTypeRejected & e) {
    EXPECT_STREQ(e.what(), "深度图类型错误: inline depth image is a JPEG image, not a 16-bit single-channel image");
  }

  // The PGM holds 16-bit single-channel pixels, just as a depth frame does, and is still refused
  // because of its file format.
  std::vector<unsigned char> pgm;
  cv::imencode(".pgm", cv::Mat(8, 8, CV_16UC1, cv::Scalar(1)), pgm);
  const std::vector<std::pair<std::vector<unsigned char>, const char *>> refused = {
    {header, "5000x1 pixels, larger than 4096x4096"},
    {pgm, "not a PNG, JPEG, TIFF or BMP"},
    {{1, 2, 3}, "not a PNG, JPEG, TIFF or BMP"},
  };
  for (const auto & [bytes, reason] : refused) {
    try {
      tarvic_ns::inlineDepthImageBytes(orvane_base_utils::encodeBase64(bytes));
      ADD_FAILURE() << "decoded " << reason;
    } catch (const std::exception & e) {
      const std::string what = e.what();
      // Searching backwards from position 0 can only match at the start, so this checks that the
      // message begins with the prefix.
      EXPECT_EQ(what.rfind("depth_image_base64 imdecode failed: ", 0), 0U) << what;
      EXPECT_NE(what.find(reason), std::string::npos) << what;
    }
  }
  EXPECT_THROW(tarvic_ns::inlineDepthImageBytes(""), std::runtime_error);
  // Bytes whose header passes but whose data does not decode are refused when decoded.
  std::vector<unsigned char> cut = pngBytes(cv::Mat(30, 40, CV_16UC1, cv::Scalar(7)));
  // Sixty bytes keep the 33 bytes of signature and IHDR and cut into what follows. The 40 x 30
  // size and 16-bit type still look right, so only decoding can find the damage.
  cut.resize(60);
  try {
    tarvic_ns::decodeInlineDepthImage(tarvic_ns::inlineDepthImageBytes(orvane_base_utils::encodeBase64(cut)));
    ADD_FAILURE() << "decoded a cut PNG";
  } catch (const tarvic_ns::InputRejected & e) {
    EXPECT_STREQ(e.what(), "depth_image_base64 imdecode failed: inline depth image cannot be decoded");
  }
}

}  // namespace


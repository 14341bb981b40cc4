/*
 * Checks how JSON and YAML text moves between disk and memory, with the size, depth and naming
 * limits and the way each step fails. A test that touches the disk makes its own temporary
 * directory, calls the function, then judges the result, the captured log and what is left in the
 * directory. The failure styles differ and are pinned separately: reading JSON gives null, saving
 * gives false, while YAML conversion, raw file reading and the parsers throw. The parser tests
 * work on strings alone and build text of an exact depth with one shared helper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <orvane_base_utils/json_utils.hpp>
#include <rcutils/logging.h>

#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using orvane_base_utils::parseJsonText;
using orvane_base_utils::parseJsonTextUniqueKeys;
using orvane_base_utils::readJson;
using orvane_base_utils::readRegularFile;
using orvane_base_utils::readYamlToJson;
using orvane_base_utils::saveJson;

const rclcpp::Logger kLogger = rclcpp::get_logger("test_json_utils");

// ---------------------------------------------------------------------------------------------
// readJson

TEST(ReadJson, MissingFileGivesNullWithoutError)
{
  tarvic_test::TempDir dir;
  // Declared before the read so that the messages of that call fall within its lifetime.
  tarvic_test::LogCapture logs;
  const json value = readJson(dir.file("roster.json"), kLogger);
  EXPECT_TRUE(value.is_null());
  // A missing file and a corrupt one both come back as null, so the error log is what tells them
  // apart: none here, one naming the path for corrupt content.
  EXPECT_EQ(logs.count("", RCUTILS_LOG_SEVERITY_ERROR), 0);
}

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits and underscores.
struct CorruptCase
{
  const char * name;
  // A std::string rather than a C string, because one case holds a NUL byte that must reach the
  // file.
  std::string content;
};

class ReadJsonCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(ReadJsonCorrupt, GivesNullAndLogsError)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("roster.json");
  tarvic_test::writeTextFile(path, GetParam().content);
  tarvic_test::LogCapture logs;
  const json value = readJson(path, kLogger);
  EXPECT_TRUE(value.is_null());
  EXPECT_TRUE(logs.contains(path, RCUTILS_LOG_SEVERITY_ERROR));
}

// The last content is 8 bytes of object, one NUL and 8 more bytes, hence the length 17. Without
// that length the string would end at the NUL, and the file would hold the valid document {"a":
// 1}.
INSTANTIATE_TEST_SUITE_P(Cases, ReadJsonCorrupt, ::testing::Values(
  CorruptCase{"torn", "{\"meshes\": [{\"path\": \"/a\"}"},
  CorruptCase{"empty", ""},
  CorruptCase{"garbage", "not json at all"},
  CorruptCase{"trailing", "{\"a\": 1} x"},
  CorruptCase{"text_after_nul", std::string("{\"a\": 1}\0{\"b\": 2}", 17)}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(ReadJson, DirectoryGivesNullAndLogsError)
{
  tarvic_test::TempDir dir;
  tarvic_test::LogCapture logs;
  EXPECT_TRUE(readJson(dir.path().string(), kLogger).is_null());
  EXPECT_EQ(logs.count("", RCUTILS_LOG_SEVERITY_ERROR), 1);
}

TEST(ReadJson, ParsesDocument)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("a.json");
  tarvic_test::writeTextFile(path, "{\"b\": [1, 2.5, \"马桶\"], \"a\": {\"c\": null}}");
  const json value = readJson(path, kLogger);
  // The expected text lists the keys in the other order. nlohmann::json keeps object keys sorted,
  // so only the contents decide the comparison.
  EXPECT_EQ(value, json::parse("{\"a\": {\"c\": null}, \"b\": [1, 2.5, \"马桶\"]}"));
}

TEST(ReadJson, FifoIsRefusedWithoutWaitingForAWriter)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("depth.json");
  // A plain blocking open of a FIFO for reading waits until some process opens it for writing.
  // None does here, so a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  tarvic_test::LogCapture logs;
  EXPECT_TRUE(readJson(path, kLogger).is_null());
  EXPECT_TRUE(logs.contains("not a regular file", RCUTILS_LOG_SEVERITY_ERROR));
  EXPECT_THROW(readYamlToJson(path, kLogger), std::runtime_error);
}

TEST(ReadJson, FileBeyondTheByteLimitIsRefused)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("big.json");
  tarvic_test::writeTextFile(path, "[1, 2, 3, 4]");
  // The text is exactly 12 bytes, so this call shows that the limit is inclusive; the call with 11
  // is one byte short and must be refused.
  EXPECT_EQ(readJson(path, kLogger, 12), json({1, 2, 3, 4}));
  tarvic_test::LogCapture logs;
  EXPECT_TRUE(readJson(path, kLogger, 11).is_null());
  EXPECT_TRUE(logs.contains("more than 11", RCUTILS_LOG_SEVERITY_ERROR));
}

TEST(ReadRegularFile, ReadsWholeFileAndRefusesWhatIsNotOne)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("a.bin");
  // Four bytes with a NUL and a byte that is not valid UTF-8: the content must come back
  // unchanged, neither cut short nor treated as text.
  const std::string content("a\0b\xff", 4);
  tarvic_test::writeTextFile(path, content);
  EXPECT_EQ(readRegularFile(path, 4), content);
  EXPECT_THROW(readRegularFile(path, 3), std::runtime_error);
  EXPECT_THROW(readRegularFile(dir.path().string(), 100), std::runtime_error);
  EXPECT_THROW(readRegularFile(dir.file("missing"), 100), std::runtime_error);
  // A device that never reaches an end of file, so a reader without a bound would not return.
  EXPECT_THROW(readRegularFile("/dev/zero", 100), std::runtime_error);

  // Larger than one read of the growth check, and exactly at the limit.
  std::string large(100000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // Gives a pattern that repeats after 251 bytes: 0, 138, 25 and so on. As 251 is an odd prime,
    // blocks of a power-of-two size differ from their neighbours, and a lost, repeated or swapped
    // block breaks the comparison.
    large[i] = static_cast<char>(i * 7919 % 251);
  }
  tarvic_test::writeTextFile(path, large);
  EXPECT_EQ(readRegularFile(path, large.size()), large);
  EXPECT_THROW(readRegularFile(path, large.size() - 1), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// parseJsonText

std::string nested(std::size_t depth, const std::string & inner = "1")
{
  // Depth counts the brackets alone: nested(2) is [[1]]. An object passed as inner adds a level of
  // its own.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJsonText, NestingUpToTheLimitParsesBeyondItIsRefused)
{
  const std::size_t limit = orvane_base_utils::kMaxJsonNestingDepth;
  EXPECT_NO_THROW(parseJsonText(nested(limit)));
  // The object is a level too, so it leaves room for limit - 1 arrays inside it.
  EXPECT_NO_THROW(parseJsonText("{\"a\": " + nested(limit - 1) + "}"));
  // The last text is also malformed, as its 300000 brackets are never closed. It must still be
  // refused for its depth, which the message check below proves.
  for (const std::string & text : {nested(limit + 1), "{\"a\": " + nested(limit) + "}",
      "{\"roi\": " + std::string(300000, '[') + "}"}) {
    try {
      parseJsonText(text);
      ADD_FAILURE() << "accepted nesting of " << text.size() << " bytes";
    } catch (const json::parse_error & e) {
      EXPECT_NE(std::string(e.what()).find("nesting deeper than"), std::string::npos) << e.what();
    }
  }
}

TEST(ParseJsonText, BracketsInsideStringsDoNotCount)
{
  const std::string brackets(1000, '[');
  // An escaped quote stands between the two runs of brackets. A depth count that took it for the
  // end of the string would start counting the second run.
  const std::string text = "{\"s\": \"" + brackets + "\\\"" + brackets + "\"}";
  EXPECT_EQ(parseJsonText(text)["s"], brackets + "\"" + brackets);
}

TEST(ParseJsonText, NulByteAnywhereIsRefused)
{
  // The explicit length carries the NUL into the string. Cut at the NUL, the text would be a
  // complete object and would parse.
  EXPECT_THROW(parseJsonText(std::string("{\"a\": 1}\0garbage", 17)), json::parse_error);
  EXPECT_THROW(parseJsonText(std::string("{\"a\": \"x\0\"}", 11)), json::parse_error);
}

TEST(ParseJsonTextUniqueKeys, BuildsWhatTheLibraryParserBuilds)
{
  // Covers the edges where a second way of building values could drift from the library: the
  // largest unsigned and smallest signed 64-bit integers, a surrogate pair, empty containers, and
  // keys that recur in different objects, which is allowed. The last text is exactly at the depth
  // limit: one outer object, limit - 2 arrays and one inner object.
  const std::vector<std::string> texts = {
    "null", "true", "-0.5e-3", "18446744073709551615", "-9223372036854775808", "\"\\u00e9\\ud83d\\ude00\"",
    "[]", "{}", "[[], {}, [[]], {\"a\": []}]",
    "{\"b\": 1, \"a\": {\"b\": [1, 2.5, \"x\", null, false, {\"b\": {}}]}, \"c\": [{\"k\": 1}, {\"k\": 2}]}",
    "{\"a\": " + nested(orvane_base_utils::kMaxJsonNestingDepth - 2, "{\"a\": 1}") + "}",
  };
  for (const std::string & text : texts) {
    EXPECT_EQ(parseJsonTextUniqueKeys(text), json::parse(text)) << text;
  }
}

TEST(ParseJsonTextUniqueKeys, RefusesAKeyTwiceInOneObjectAndWhatParseJsonTextRefuses)
{
  // A repeat is refused even when both values are equal, and at any depth shown here. In the third
  // text the "k" of the first object does not count against the second object, which repeats its
  // own.
  for (const std::string & text : {"{\"a\": 1, \"a\": 1}", "{\"a\": {\"x\": 1, \"y\": 2, \"x\": 3}}",
      "[{\"k\": 1}, {\"k\": 2, \"b\": 0, \"k\": 2}]", "{\"o\": {\"n\": [{\"a\": {}, \"a\": []}]}}"}) {
    try {
      parseJsonTextUniqueKeys(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const orvane_base_utils::JsonDuplicateKey & e) {
      EXPECT_NE(std::string(e.what()).find("duplicate key"), std::string::npos) << e.what();
    }
  }
  // A long key is named cut, as every quote of a text is.
  const std::string long_key(std::size_t{1} << 20, 'k');
  try {
    parseJsonTextUniqueKeys("{\"" + long_key + "\": 1, \"" + long_key + "\": 2}");
    ADD_FAILURE() << "accepted a long key twice";
  } catch (const orvane_base_utils::JsonDuplicateKey & e) {
    // Twice the quote limit leaves room for the fixed words around the quoted key, while the 1 MiB
    // key itself could not fit.
    EXPECT_LE(std::string(e.what()).size(), 2 * orvane_base_utils::kMaxQuotedBytes);
  }
  // Errors of the text itself keep the library's exception types.
  EXPECT_THROW(parseJsonTextUniqueKeys("{\"a\": }"), json::parse_error);
  EXPECT_THROW(parseJsonTextUniqueKeys("[1] 2"), json::parse_error);
  // Well-formed JSON whose number no double holds, so the type is out_of_range; a handler for
  // parse_error alone would not catch it.
  EXPECT_THROW(parseJsonTextUniqueKeys("1e999"), json::out_of_range);
  EXPECT_THROW(parseJsonTextUniqueKeys(std::string("{\"a\": 1}\0", 9)), json::parse_error);
  EXPECT_THROW(parseJsonTextUniqueKeys(nested(orvane_base_utils::kMaxJsonNestingDepth + 1)), json::parse_error);
}

TEST(ParseJsonText, ErrorQuotingALongTokenIsCutWithItsLength)
{
  // The parser quotes the token it stopped at: a 1 MiB string without its closing quote, a
  // number of 1 MiB digits that no double holds.
  const std::size_t mebibyte = std::size_t{1} << 20;
  const std::pair<std::string, std::string> cases[] = {
    {"{\"yolo\": \"" + std::string(mebibyte, 'a'), "missing closing quote"},
    {"{\"cls\": [" + std::string(mebibyte, '9') + "]}", "number overflow parsing '999"},
  };
  for (const auto & [text, error] : cases) {
    // Both functions have the same signature, so the braces form a list of function pointers and
    // each text goes through both.
    for (const auto & parse : {parseJsonText, orvane_base_utils::parseLeadingJsonValue}) {
      // The first text fails as a parse_error and the second as an out_of_range, so the handler
      // takes their common base.
      try {
        parse(text);
        ADD_FAILURE() << "accepted " << error;
      } catch (const json::exception & e) {
        const std::string message = e.what();
        // The message is cut again for the failure output, which would otherwise print a megabyte
        // if this check failed.
        EXPECT_LE(message.size(), 2 * orvane_base_utils::kMaxQuotedBytes) << message.substr(0, 400);
        EXPECT_NE(message.find(error), std::string::npos) << message.substr(0, 400);
        EXPECT_NE(message.find("...("), std::string::npos) << message.substr(0, 400);
      }
    }
  }
}

TEST(ParseLeadingJsonValue, TrailingTextIsIgnoredNulAndDeepNestingAreRefused)
{
  EXPECT_EQ(orvane_base_utils::parseLeadingJsonValue("{\"a\": 1} trailing text"), json({{"a", 1}}));
  // Ignoring trailing text does not extend to a NUL: it is refused even though a complete value
  // stands before it.
  EXPECT_THROW(orvane_base_utils::parseLeadingJsonValue(std::string("{\"a\": 1}\0garbage", 17)), json::parse_error);
  EXPECT_THROW(orvane_base_utils::parseLeadingJsonValue("{\"a\": " + std::string(300000, '[') + "}"),
    json::parse_error);
  EXPECT_THROW(orvane_base_utils::parseLeadingJsonValue("{\"a\": "), json::parse_error);
}

// ---------------------------------------------------------------------------------------------
// saveJson

TEST(SaveJson, WritesIndentedSortedTextAndReadsBack)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("mesh.json");
  const json value = {{"z", 1}, {"a", {{"name", "圈外"}, {"v", {1.5, 2}}}}};
  ASSERT_TRUE(saveJson(value, path, 2, kLogger));
  const std::string text = tarvic_test::readTextFile(path);
  EXPECT_EQ(text, value.dump(2) + "\n");
  // The value was built with "z" first, so this shows the sorted order in the file.
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
  EXPECT_EQ(readJson(path, kLogger), value);
}

TEST(SaveJson, ReplacesExistingFileAndLeavesNoTemporary)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("roster.json");
  tarvic_test::writeTextFile(path, "{\"old\": true}");
  ASSERT_TRUE(saveJson(json{{"new", 1}}, path, 2, kLogger));
  EXPECT_EQ(readJson(path, kLogger), (json{{"new", 1}}));
  std::vector<std::string> names;
  for (const auto & entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A single name means that the temporary file took the place of the target and did not stay
  // beside it.
  EXPECT_EQ(names, std::vector<std::string>{"roster.json"});
}

TEST(SaveJson, InvalidUtf8IsReplacedNotFatal)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("bad_utf8.json");
  // These two bytes are never valid in UTF-8. The library's default dump throws on them, so saving
  // has to ask for replacement instead.
  const json value = {{"text", std::string("ok\xff\xfe")}};
  ASSERT_TRUE(saveJson(value, path, 2, kLogger));
  const json back = readJson(path, kLogger);
  ASSERT_TRUE(back.is_object());
  // Only the valid prefix is compared; what stands in for the bad bytes is left open.
  EXPECT_EQ(back["text"].get<std::string>().substr(0, 2), "ok");
}

TEST(SaveJson, MissingDirectoryFailsWithErrorLog)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("no_such_dir/mesh.json");
  tarvic_test::LogCapture logs;
  EXPECT_FALSE(saveJson(json{{"a", 1}}, path, 2, kLogger));
  EXPECT_EQ(logs.count("saveJson", RCUTILS_LOG_SEVERITY_ERROR), 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SaveJson, FailedWriteKeepsOldFileIntact)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("roster.json");
  const std::string old_text = "{\"meshes\": [\"keep me\"]}";
  tarvic_test::writeTextFile(path, old_text);
  tarvic_test::LogCapture logs;
  {
    // The limit lasts for this block only. The JSON text is longer than 8 bytes, so the write
    // fails partway, and the target must be untouched because it is replaced only after a complete
    // write.
    const tarvic_test::FileSizeLimit limit(8);
    EXPECT_FALSE(saveJson(json{{"meshes", json::array({"a longer text than eight bytes"})}}, path, 2,
      kLogger));
  }
  EXPECT_EQ(logs.count("saveJson: cannot write temporary file", RCUTILS_LOG_SEVERITY_ERROR), 1);
  EXPECT_EQ(tarvic_test::readTextFile(path), old_text);
  EXPECT_EQ(tarvic_test::entryNames(dir.path()), std::vector<std::string>{"roster.json"});
}

TEST(SaveJson, TakenTemporaryNameIsPassedOver)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("roster.json");
  // A leftover of a crashed run with this pid (or anything else) under the first names tried.
  for (int n = 0; n < 4; ++n) {
    fs::create_directory(path + ".tarvic-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
  }
  ASSERT_TRUE(saveJson(json{{"a", 1}}, path, 2, kLogger));
  EXPECT_EQ(readJson(path, kLogger), (json{{"a", 1}}));
  // The four directories made above are still there, and the saved file is the fifth entry.
  EXPECT_EQ(tarvic_test::entryNames(dir.path()).size(), 5U);
}

TEST(SaveJson, ThreadsSavingOneFileNeverShareATemporary)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("roster.json");
  constexpr int kThreads = 4;
  constexpr int kSaves = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // already running.
    threads.emplace_back([&, t]() {
        for (int i = 0; i < kSaves; ++i) {
          const json value = {{"thread", t}, {"save", i}, {"pad", std::string(4096, 'x')}};
          if (!saveJson(value, path, 2, kLogger)) {
            ++failures;
          }
        }
      });
  }
  for (auto & thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  const json last = readJson(path, kLogger);
  ASSERT_TRUE(last.is_object());
  // Each thread saves in ascending order, so whichever save lands last overall is the final one of
  // its thread, number 99. Which thread that is stays open.
  EXPECT_EQ(last["save"], kSaves - 1);
  EXPECT_EQ(tarvic_test::entryNames(dir.path()), std::vector<std::string>{"roster.json"});
}

TEST(SaveJson, TargetThatIsADirectoryFailsAndLeavesNoTemporary)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("occupied");
  fs::create_directory(path);
  // Content inside the directory shows that a failed save neither replaces nor empties it.
  tarvic_test::writeTextFile(path + "/inside.txt", "x");
  tarvic_test::LogCapture logs;
  EXPECT_FALSE(saveJson(json{{"a", 1}}, path, 2, kLogger));
  EXPECT_EQ(logs.count("saveJson", RCUTILS_LOG_SEVERITY_ERROR), 1);
  EXPECT_EQ(tarvic_test::readTextFile(path + "/inside.txt"), "x");
  std::size_t entries = 0;
  for (const auto & entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
}

// ---------------------------------------------------------------------------------------------
// readYamlToJson

struct ScalarCase
{
  const char * yaml;
  // Holds the expected type as well as the value: an int literal means signed, a uint64_t means
  // unsigned, nullptr means null.
  json expected;
};

class YamlScalarTyping : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalarTyping, FollowsCoreSchema)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("scalar.yaml");
  tarvic_test::writeTextFile(path, std::string("value: ") + GetParam().yaml + "\n");
  const json doc = readYamlToJson(path, kLogger);
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(doc.contains("value"));
  const json & value = doc["value"];
  const json & expected = GetParam().expected;
  // The library compares numbers across types, so 3 equals 3.0. The type is therefore checked
  // first, and fatally, before the values.
  ASSERT_EQ(value.type(), expected.type()) << GetParam().yaml << " gave " << value.dump();
  if (expected.is_number_float()) {
    const double e = expected.get<double>();
    const double v = value.get<double>();
    // NaN is not equal to itself, so it needs its own check; infinities compare equal as usual.
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, e);
    }
  } else {
    EXPECT_EQ(value, expected);
  }
}

const double kInf = std::numeric_limits<double>::infinity();

// Case does not matter for true, false and null, but yes, no and on stay strings, as do quoted or
// !!str scalars. Leading zeros do not mean octal: 007 is 7, while 0o17 is 1 * 8 + 7 = 15 and 0x1F
// is 16 + 15 = 31. An integer above the signed 64-bit maximum becomes unsigned. Text that only
// resembles a number, such as 0x or 1_000, stays a string.
INSTANTIATE_TEST_SUITE_P(Cases, YamlScalarTyping, ::testing::Values(
  ScalarCase{"true", true}, ScalarCase{"False", false}, ScalarCase{"TRUE", true},
  ScalarCase{"tRuE", true},
  ScalarCase{"yes", "yes"}, ScalarCase{"no", "no"}, ScalarCase{"on", "on"},
  ScalarCase{"\"true\"", "true"}, ScalarCase{"'false'", "false"},
  ScalarCase{"42", 42}, ScalarCase{"-7", -7}, ScalarCase{"+3", 3}, ScalarCase{"007", 7},
  ScalarCase{"0x1F", 31}, ScalarCase{"0o17", 15},
  ScalarCase{"9223372036854775807", int64_t{9223372036854775807}},
  ScalarCase{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  ScalarCase{"18446744073709551615", uint64_t{18446744073709551615ULL}},
  ScalarCase{"\"42\"", "42"}, ScalarCase{"'3'", "3"},
  ScalarCase{"1.5", 1.5}, ScalarCase{"-0.25", -0.25}, ScalarCase{"1e3", 1000.0},
  ScalarCase{"2.5E-1", 0.25}, ScalarCase{".5", 0.5}, ScalarCase{"3.", 3.0},
  ScalarCase{".inf", kInf}, ScalarCase{"-.Inf", -kInf}, ScalarCase{".NaN", std::nan("")},
  ScalarCase{"null", nullptr}, ScalarCase{"~", nullptr}, ScalarCase{"", nullptr},
  ScalarCase{"NULL", nullptr}, ScalarCase{"\"null\"", "null"}, ScalarCase{"\"\"", ""},
  ScalarCase{"1.2.3", "1.2.3"}, ScalarCase{"0x", "0x"}, ScalarCase{"12abc", "12abc"},
  ScalarCase{"e3", "e3"}, ScalarCase{"inf", "inf"}, ScalarCase{"1_000", "1_000"},
  ScalarCase{"马桶圈", "马桶圈"}, ScalarCase{"!!str 12", "12"}));

TEST(ReadYamlToJson, ConvertsStructure)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("config.yaml");
  tarvic_test::writeTextFile(path,
    "stain_history:\n"
    "  filter_enabled: true\n"
    "  ignore_class_ids: [1, 2, \"3\"]\n"
    "  storage: &store\n"
    "    history_dir: stain_history\n"
    "  copy: *store\n"
    "  empty_map: {}\n"
    "  empty_list: []\n"
    "  poses:\n"
    "    - {index: 0, end_pose: [0.1, -2, 3]}\n");
  const json doc = readYamlToJson(path, kLogger);
  const json expected = json::parse(R"({"stain_history": {
      "filter_enabled": true, "ignore_class_ids": [1, 2, "3"],
      "storage": {"history_dir": "stain_history"}, "copy": {"history_dir": "stain_history"},
      "empty_map": {}, "empty_list": [],
      "poses": [{"index": 0, "end_pose": [0.1, -2, 3]}]}})");
  // The alias must arrive as a full copy of the anchored map. The JSON parser stores 1 as unsigned
  // and the YAML side as signed, but the library treats them as equal.
  EXPECT_EQ(doc, expected);
}

TEST(ReadYamlToJson, EmptyFileIsNull)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("empty.yaml");
  tarvic_test::writeTextFile(path, "");
  // An empty YAML file is a valid null document, whereas an empty JSON file counts as corrupt.
  EXPECT_TRUE(readYamlToJson(path, kLogger).is_null());
}

struct YamlErrorCase
{
  const char * name;
  const char * content;  // nullptr: no file at all
};

class ReadYamlErrors : public ::testing::TestWithParam<YamlErrorCase> {};

TEST_P(ReadYamlErrors, ThrowsNamingThePath)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("broken.yaml");
  if (GetParam().content) {
    tarvic_test::writeTextFile(path, GetParam().content);
  }
  try {
    readYamlToJson(path, kLogger);
    FAIL() << "no exception";
  } catch (const std::runtime_error & e) {
    // The exception type alone would not say which file failed, so the path must be in the text.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadYamlErrors, ::testing::Values(
  YamlErrorCase{"missing", nullptr},
  YamlErrorCase{"unclosed_flow", "a: [1, 2\n"},
  YamlErrorCase{"bad_indent", "a:\n  b: 1\n c: 2\n"},
  YamlErrorCase{"unknown_alias", "a: *nothing\n"},
  // An alias inside the node of its own anchor makes the document a cycle.
  YamlErrorCase{"alias_inside_its_mapping", "base: &b {size: .nan, strategy: *b}\nlist: [*b, *b]\n"},
  YamlErrorCase{"alias_inside_its_sequence", "a: &s [1, [2, *s]]\n"},
  YamlErrorCase{"alias_inside_its_key", "a: &m {? [*m] : 1}\n"},
  // Nine levels of ten aliases each: a billion nodes once expanded.
  YamlErrorCase{"nested_aliases",
    "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
    "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
    "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
    "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
    "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
    "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
    "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
    "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
    "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]\n"}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(ReadYamlToJson, NestingBeyondTheLimitThrows)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("deep.yaml");
  // No scalar stands inside, so the innermost level is an empty array: 256 levels pass, and one
  // more is refused.
  tarvic_test::writeTextFile(path, std::string(256, '[') + std::string(256, ']'));
  EXPECT_TRUE(readYamlToJson(path, kLogger).is_array());
  tarvic_test::writeTextFile(path, std::string(257, '[') + std::string(257, ']'));
  EXPECT_THROW(readYamlToJson(path, kLogger), std::runtime_error);
}

TEST(ReadYamlToJson, DirectoryThrows)
{
  tarvic_test::TempDir dir;
  EXPECT_THROW(readYamlToJson(dir.path().string(), kLogger), std::runtime_error);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <orvane_base_utils/json_utils.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using orvane_base_utils::readJson;
using orvane_base_utils::readYamlToJson;
using orvane_base_utils::saveJson;

const rclcpp::Logger kLogger = rclcpp::get_logger("test_json_utils");

// ---------------------------------------------------------------------------------------------
// readJson

TEST(ReadJson, MissingFileGivesNullWithoutError)
{
  tarvic_test::TempDir dir;
  tarvic_test::LogCapture logs;
  const json value = readJson(dir.file("roster.json"), kLogger);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(logs.count("", RCUTILS_LOG_SEVERITY_ERROR), 0);
}

struct CorruptCase
{
  const char * name;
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

INSTANTIATE_TEST_SUITE_P(Cases, ReadJsonCorrupt, ::testing::Values(
  CorruptCase{"torn", "{\"meshes\": [{\"path\": \"/a\"}"},
  CorruptCase{"empty", ""},
  CorruptCase{"garbage", "not json at all"},
  CorruptCase{"trailing", "{\"a\": 1} x"}),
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
  EXPECT_EQ(value, json::parse("{\"a\": {\"c\": null}, \"b\": [1, 2.5, \"马桶\"]}"));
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
  EXPECT_EQ(names, std::vector<std::string>{"roster.json"});
}

TEST(SaveJson, InvalidUtf8IsReplacedNotFatal)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("bad_utf8.json");
  const json value = {{"text", std::string("ok\xff\xfe")}};
  ASSERT_TRUE(saveJson(value, path, 2, kLogger));
  const json back = readJson(path, kLogger);
  ASSERT_TRUE(back.is_object());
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
  // A directory squatting on the temporary file's name makes the write itself fail.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  fs::create_directory(tmp);
  tarvic_test::LogCapture logs;
  EXPECT_FALSE(saveJson(json{{"meshes", json::array()}}, path, 2, kLogger));
  EXPECT_EQ(logs.count("saveJson", RCUTILS_LOG_SEVERITY_ERROR), 1);
  EXPECT_EQ(tarvic_test::readTextFile(path), old_text);
  EXPECT_TRUE(fs::is_directory(tmp));
}

TEST(SaveJson, TargetThatIsADirectoryFailsAndLeavesNoTemporary)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("occupied");
  fs::create_directory(path);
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
  ASSERT_EQ(value.type(), expected.type()) << GetParam().yaml << " gave " << value.dump();
  if (expected.is_number_float()) {
    const double e = expected.get<double>();
    const double v = value.get<double>();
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
  EXPECT_EQ(doc, expected);
}

TEST(ReadYamlToJson, EmptyFileIsNull)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("empty.yaml");
  tarvic_test::writeTextFile(path, "");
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
  YamlErrorCase{"alias_inside_its_key", "a: &m {? [*m] : 1}\n"}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(ReadYamlToJson, NestingBeyondTheLimitThrows)
{
  tarvic_test::TempDir dir;
  const std::string path = dir.file("deep.yaml");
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

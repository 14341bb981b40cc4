// The dirt categories reader: classes, stain severities, polluted-area levels.
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "support/log_capture.hpp"
#include "support/shipped_config.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/config/dirt_categories.hpp"

namespace
{

using nlohmann::json;
using tarvic_ns::DirtCategorySettings;
using tarvic_test::LogCapture;
using tarvic_test::TempDir;
using tarvic_test::kConfigTestLogger;
using tarvic_test::shippedConfig;

constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;
constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;

// ---------------------------------------------------------------------------------------------
// Dirt categories
// ---------------------------------------------------------------------------------------------

class DirtCategories : public ::testing::Test
{
protected:
  // Every call starts from new settings, so a test sees only what its text and the struct's
  // initial values give. Exceptions from the loader pass through to the test.
  DirtCategorySettings load(const std::string & text)
  {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings settings;
    tarvic_ns::loadDirtCategories(path(), settings, kConfigTestLogger);
    return settings;
  }
  std::string path() const { return dir.file("dirty_categories.json"); }

  // GoogleTest builds a new fixture object for each test, so neither files nor captured log lines
  // carry over from one test to another.
  TempDir dir;
  LogCapture logs;
};

// Only the last path component is replaced, and a bare file name stays bare, without a leading
// "./".
TEST(DirtCategoriesPath, LiesBesideTheSpotConfiguration)
{
  EXPECT_EQ(tarvic_ns::dirtCategoriesPathFor("/etc/tarvic/spot.yaml"), "/etc/tarvic/dirty_categories.json");
  EXPECT_EQ(tarvic_ns::dirtCategoriesPathFor("spot.yaml"), "dirty_categories.json");
}

TEST_F(DirtCategories, MissingFileWarnsAndKeepsEverythingEmpty)
{
  // Calls the loader directly because load() would create the very file that has to be missing.
  DirtCategorySettings settings;
  tarvic_ns::loadDirtCategories(path(), settings, kConfigTestLogger);
  EXPECT_EQ(logs.count("dirty_categories.json not found at " + path() + "; yolo filter disabled", kWarn), 1);
  EXPECT_TRUE(settings.spot_clean_categories.empty());
  EXPECT_TRUE(settings.class_severity.empty());
  EXPECT_TRUE(settings.class_pollution_level.empty());
  EXPECT_FALSE(settings.pollution_levels_enabled);
}

TEST_F(DirtCategories, NonObjectRootIsIgnoredSilently)
{
  const auto s = load("[1, 2]");
  EXPECT_TRUE(s.class_severity.empty());
  EXPECT_TRUE(logs.lines().empty());
}

// The keys are severities and the arrays list class ids. Class 5 is listed under 3 and 1 and keeps
// 3, class 3 gets 1, severity 0 is refused because the lowest is 1, and the text under "2" is
// skipped as it is no array. A bad entry costs only itself, not the load.
TEST_F(DirtCategories, SeverityTakesTheHighestListing)
{
  const auto s = load(R"({"stain_severity_by_category": {"3": [5], "1": [3, "5"], "0": [7], "2": "x"}})");
  EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{3, 1}, {5, 3}}));
  EXPECT_EQ(logs.count("Ignoring stain severity 0 in " + path() + ": severity must be >= 1", kWarn), 1);
  EXPECT_EQ(logs.count("Class id 5 appears in multiple stain severities; using max severity 3 instead of 1", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring stain_severity_by_category[2] in " + path() + ": value is not an array", kWarn), 1);
  // Three warnings in all: the three checked above and nothing more.
  EXPECT_EQ(logs.count("", kWarn), 3);
}

// A class id or severity written as text is read as std::stoi reads it ("2.0" is 2); a JSON
// float stays no class id of this file (next test).
TEST_F(DirtCategories, WholeNumberTextsAreIds)
{
  // Key "2.0" is severity 2 for classes 5 and 6, and the blanks around " 6.00 " do no harm. The
  // category map keeps the raw text "7.0" as its key, and only class_id holds the converted 7.
  const auto s = load(R"({"stain_severity_by_category": {"2.0": ["5.0", " 6.00 "]},
    "spot_clean_categories": {"7.0": "x"},
    "pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": ["8.0"]}]}})");
  EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{5, 2}, {6, 2}}));
  // ASSERT ends the test here if the key is absent; otherwise at() below would throw
  // std::out_of_range and hide the real cause.
  ASSERT_EQ(s.spot_clean_categories.count("7.0"), 1U);
  EXPECT_EQ(s.spot_clean_categories.at("7.0").class_id, 7);
  ASSERT_EQ(s.pollution_levels.size(), 1U);
  EXPECT_EQ(s.pollution_levels[0].cls_ids, (std::set<int32_t>{8}));
}

// One text is tried in three sections of the same file, as a key and as a class id, and must give
// the same id in each.
struct TextIdCase
{
  const char * name;
  const char * text;  // a key or class id text
  int32_t id;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const TextIdCase & c, std::ostream * os) {*os << c.name;}

// Takes WithParamInterface rather than TestWithParam, because DirtCategories already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class DirtCategoryTextIds : public DirtCategories, public ::testing::WithParamInterface<TextIdCase> {};

// Keys and class id texts are read as std::stoi reads them: leading blanks and a sign, digits up
// to the first other character. A key such as "3abc" no longer stops the node being created.
TEST_P(DirtCategoryTextIds, AreReadAsStoiReadsThem)
{
  const TextIdCase & c = GetParam();
  // nlohmann turns a brace list into an object when every element is a two-item list starting with
  // a string, and into an array otherwise. So {c.text} becomes a one-element array, and for "3"
  // the first section reads {"3": ["3"]}.
  const json file = {
    {"stain_severity_by_category", {{c.text, {c.text}}}},
    {"spot_clean_categories", {{c.text, "stain"}}},
    {"pollution_area_levels", {{"enabled", true}, {"levels", {{{"key", "a"}, {"rank", 1}, {"cls_ids", {c.text}}}}}}}};
  const auto s = load(file.dump());
  ASSERT_EQ(s.spot_clean_categories.count(c.text), 1U);
  EXPECT_EQ(s.spot_clean_categories.at(c.text).class_id, c.id);
  EXPECT_EQ(s.spot_clean_categories.at(c.text).cls_str, c.text);
  // The same text is both severity and class id, hence the {id, id} pair. Severities below 1 are
  // dropped, so the "-1" case has no severity to check, though its category entry above is still
  // kept.
  if (c.id >= 1) {
    EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{c.id, c.id}}));
  }
  // Negative class ids are dropped from a level, and a level left without ids is dropped too, so
  // "-1" leaves no level to look at.
  if (c.id >= 0) {
    ASSERT_EQ(s.pollution_levels.size(), 1U);
    EXPECT_EQ(s.pollution_levels[0].cls_ids, (std::set<int32_t>{c.id}));
  }
}

// Case names become part of the test names, which GoogleTest limits to letters, digits and
// underscores. "2e5" is 2 and not 200000 because std::stoi stops at the "e"; 2147483647 is the
// largest id that still fits.
INSTANTIATE_TEST_SUITE_P(Cases, DirtCategoryTextIds, ::testing::Values(
  TextIdCase{"digits", "3", 3},
  TextIdCase{"trailing_letters", "3abc", 3},
  TextIdCase{"leading_blank", " 7", 7},
  TextIdCase{"plus_sign", "+8", 8},
  TextIdCase{"fraction", "12.5", 12},
  TextIdCase{"exponent", "2e5", 2},
  TextIdCase{"negative", "-1", -1},
  TextIdCase{"int_max", "2147483647", 2147483647}),
  [](const auto & info) {return std::string(info.param.name);});

// The three groups differ in the exception type callers get: std::runtime_error for a JSON value
// of a kind that cannot be an id, std::logic_error for a text or number that does not convert to
// int, and json::type_error for other fields of the wrong type.
TEST_F(DirtCategories, UnusableClassIdsFailTheLoad)
{
  const std::vector<std::string> runtime_errors = {
    R"({"stain_severity_by_category": {"1": [4.0]}})",
    R"({"stain_severity_by_category": {"1": [true]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": [null]}]}})",
  };
  for (const auto & text : runtime_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    try {
      tarvic_ns::loadDirtCategories(path(), s, kConfigTestLogger);
      // Reached only if the load did not throw. ADD_FAILURE records the text and lets the loop go
      // on to the remaining inputs.
      ADD_FAILURE() << text;
    } catch (const std::runtime_error & error) {
      EXPECT_STREQ(error.what(), "class id is not an integer or string");
    }
  }
  // Texts without leading digits and values outside int fail the whole load instead of being
  // skipped. In the second entry -1 alone would only be ignored with a warning; it is the "x"
  // after it that throws. 4294967299 is 2^32 + 3, so plain truncation to 32 bits would turn it
  // into class 3, and its negative into -3.
  const std::vector<std::string> conversion_errors = {
    R"({"stain_severity_by_category": {"high": [1]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": [-1, "x"]}]}})",
    R"({"spot_clean_categories": {"stain": "x"}})",
    R"({"stain_severity_by_category": {"1": ["99999999999"]}})",
    R"({"stain_severity_by_category": {"x2": [1]}})",
    R"({"spot_clean_categories": {" ": "stain"}})",
    R"({"spot_clean_categories": {"-2147483649": "stain"}})",
    // Nothing beyond int wraps around into another class.
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": 1, "cls_ids": [4294967299]}]}})",
    R"({"stain_severity_by_category": {"1": [-4294967299]}})",
  };
  for (const auto & text : conversion_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    try {
      tarvic_ns::loadDirtCategories(path(), s, kConfigTestLogger);
      ADD_FAILURE() << text;
    } catch (const std::logic_error & error) {  // std::invalid_argument or std::out_of_range
      const std::string what = error.what();
      // rfind with position 0 is a starts-with test: the message must open with the file's path,
      // so that the log tells which file to mend.
      EXPECT_EQ(what.rfind(path() + ": ", 0), 0U) << what;
      // Texts that fail must have std::stoi named in the message. The two entries with 4294967299
      // hold JSON numbers rather than texts, so they are held to the path prefix only.
      if (text.find('"', text.find(": {") + 3) != std::string::npos && text.find("4294967299") == std::string::npos) {
        EXPECT_NE(what.find("stoi"), std::string::npos) << what;
      }
    }
  }
  // A rank given as the text "1" is refused here, although class ids may be texts.
  const std::vector<std::string> type_errors = {
    R"({"spot_clean_categories": {"1": 5}})",
    R"({"pollution_area_levels": {"enabled": "yes"}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": 3, "rank": 1, "cls_ids": [1]}]}})",
    R"({"pollution_area_levels": {"enabled": true, "levels": [{"key": "a", "rank": "1", "cls_ids": [1]}]}})",
  };
  for (const auto & text : type_errors) {
    tarvic_test::writeTextFile(path(), text);
    DirtCategorySettings s;
    EXPECT_THROW(tarvic_ns::loadDirtCategories(path(), s, kConfigTestLogger), json::type_error) << text;
  }
}

// A rank converts as the JSON library converts it (2.9 is 2), clamped instead of overflowing.
TEST_F(DirtCategories, RanksBeyondIntAreClamped)
{
  // "huge" and "wide" both clamp to 2147483647 and stay valid. "deep" remains negative after
  // clamping, so the rule that a rank must be above 0 drops it, which leaves three of the four.
  // "cut" truncates to 2 and comes first, as levels are sorted by rising rank.
  const auto s = load(R"({"pollution_area_levels": {"enabled": true, "levels": [
    {"key": "huge", "rank": 7.8e54, "cls_ids": [1]},
    {"key": "deep", "rank": -1e300, "cls_ids": [2]},
    {"key": "wide", "rank": 9223372036854775807, "cls_ids": [3]},
    {"key": "cut", "rank": 2.9, "cls_ids": [4]}]}})");
  ASSERT_EQ(s.pollution_levels.size(), 3U);
  EXPECT_EQ(s.pollution_levels[0].key, "cut");
  EXPECT_EQ(s.pollution_levels[0].rank, 2);
  EXPECT_EQ(s.pollution_levels[1].key, "huge");
  EXPECT_EQ(s.pollution_levels[1].rank, 2147483647);
  EXPECT_EQ(s.pollution_levels[2].key, "wide");
  EXPECT_EQ(s.pollution_levels[2].rank, 2147483647);
  EXPECT_EQ(logs.count("Ignoring pollution level 'deep' in " + path() + ": rank must be > 0", kWarn), 1);
}

TEST_F(DirtCategories, LevelsAreValidatedSortedAndMapped)
{
  // Eleven entries leave four levels, sorted by rank and then by key: c (1), a (2), b (2), heavy
  // (3). "b" stands before "a" in the text, so their order in the result shows that equal ranks
  // are settled by key and not by file position.
  const auto s = load(R"({"pollution_area_levels": {"enabled": true, "levels": [
    {"key": "b", "rank": 2, "cls_ids": [1]},
    {"key": "a", "rank": 2, "cls_ids": [1], "area_threshold_m2": -0.5},
    {"key": "c", "rank": 1, "cls_ids": [1, "2", 2], "name": "Light", "area_threshold_m2": 0.25},
    " not an object ",
    {"key": "  ", "rank": 1, "cls_ids": [1]},
    {"key": " heavy ", "rank": 3, "cls_ids": [4]},
    {"key": "heavy", "rank": 3, "cls_ids": [5]},
    {"key": "zero", "rank": 0, "cls_ids": [6]},
    {"key": "zero", "rank": 4, "cls_ids": [6]},
    {"key": "nolist", "rank": 4, "cls_ids": 6},
    {"key": "neg", "rank": 4, "cls_ids": [-1, -2]}
  ]}})");
  EXPECT_TRUE(s.pollution_levels_enabled);
  ASSERT_EQ(s.pollution_levels.size(), 4U);
  EXPECT_EQ(s.pollution_levels[0].key, "c");
  EXPECT_EQ(s.pollution_levels[0].name, "Light");
  // The text "2" and the number 2 are the same id, so the set holds it once.
  EXPECT_EQ(s.pollution_levels[0].cls_ids, (std::set<int32_t>{1, 2}));
  EXPECT_DOUBLE_EQ(s.pollution_levels[0].area_threshold_m2, 0.25);
  EXPECT_EQ(s.pollution_levels[1].key, "a");
  // Without a "name" the key serves as the name, and the negative threshold of this level is
  // raised to 0.
  EXPECT_EQ(s.pollution_levels[1].name, "a");
  EXPECT_DOUBLE_EQ(s.pollution_levels[1].area_threshold_m2, 0.0);
  EXPECT_EQ(s.pollution_levels[2].key, "b");
  EXPECT_EQ(s.pollution_levels[3].key, "heavy");
  // The key " heavy " is trimmed before it is compared, which makes the later "heavy" a duplicate
  // and leaves its class 5 without a level.
  EXPECT_EQ(s.pollution_levels[3].name, "heavy");
  // The values are indexes into the sorted pollution_levels, not ranks, so they hold only while
  // that vector keeps its order. Class 1 moves from c to a, whose rank is higher, and stays there
  // when b offers an equal rank: index 1.
  EXPECT_EQ(s.class_pollution_level, (std::map<int32_t, std::size_t>{{1, 1}, {2, 0}, {4, 3}}));

  const std::string p = path();
  EXPECT_EQ(logs.count("Class id 1 appears in pollution levels 'c' and 'a'; using higher rank 'a'", kWarn), 1);
  EXPECT_EQ(logs.count("Class id 1 appears in pollution levels 'a' and 'b'; keeping higher/equal rank 'a'", kWarn), 1);
  // The number in the brackets is the entry's position in the file's array, not in the sorted
  // result.
  EXPECT_EQ(logs.count("Ignoring pollution_area_levels.levels[3] in " + p + ": entry is not an object", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution_area_levels.levels[4] in " + p + ": key is empty", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring duplicate pollution level key 'heavy' in " + p, kWarn), 1);
  // Both messages for 'zero' matter: a key counts as taken even when its level is refused for its
  // rank, so the second 'zero' is a duplicate despite its valid rank of 4.
  EXPECT_EQ(logs.count("Ignoring pollution level 'zero' in " + p + ": rank must be > 0", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring duplicate pollution level key 'zero' in " + p, kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution level 'nolist' in " + p + ": cls_ids must be an array", kWarn), 1);
  // Each negative id gets its own warning, and then the level goes because no id is left.
  EXPECT_EQ(logs.count("Ignoring negative class id -1 in pollution level 'neg'", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring negative class id -2 in pollution level 'neg'", kWarn), 1);
  EXPECT_EQ(logs.count("Ignoring pollution level 'neg' in " + p + ": cls_ids is empty after validation", kWarn), 1);
  // The three mapped ids are 1, 2 and 4.
  EXPECT_EQ(logs.count("Loaded pollution_area_levels: 4 level(s), 3 mapped class id(s) from " + p, kInfo), 1);
}

TEST_F(DirtCategories, EnabledWithoutLevelsStillReports)
{
  // A missing list does not fail the load; the summary line still appears, with zero counts, after
  // the warning.
  load(R"({"pollution_area_levels": {"enabled": true}})");
  EXPECT_EQ(logs.count("pollution_area_levels.enabled=true but levels is missing or invalid in " + path(), kWarn), 1);
  EXPECT_EQ(logs.count("Loaded pollution_area_levels: 0 level(s), 0 mapped class id(s) from " + path(), kInfo), 1);
}

TEST_F(DirtCategories, DisabledLevelsAreNotRead)
{
  // The entry is a valid level, so the empty result comes from the switch alone, and no summary is
  // logged either.
  const auto s = load(R"({"pollution_area_levels": {"enabled": false, "levels": [{"key": "a", "rank": 1, "cls_ids": [1]}]}})");
  EXPECT_FALSE(s.pollution_levels_enabled);
  EXPECT_TRUE(s.pollution_levels.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DirtCategories, CategoriesAreKeyedByTheirText)
{
  const auto s = load(R"({"spot_clean_categories": {"2": "hair", "10": "paper"}})");
  ASSERT_EQ(s.spot_clean_categories.size(), 2U);
  // The map is ordered by text and not by number, so "10" comes before "2". Code that needs
  // numeric order has to use class_id.
  auto it = s.spot_clean_categories.begin();
  EXPECT_EQ(it->first, "10");
  EXPECT_EQ(it->second.class_id, 10);
  EXPECT_EQ(it->second.cls_str, "10");
  EXPECT_EQ(it->second.name, "paper");
  ++it;
  EXPECT_EQ(it->second.class_id, 2);
  EXPECT_EQ(it->second.name, "hair");
  EXPECT_EQ(logs.count("Loaded dirty_categories: 2 class(es) from " + path(), kInfo), 1);
}

TEST(DirtCategoriesShipped, DefaultFileGivesItsDocumentedValues)
{
  LogCapture logs;
  DirtCategorySettings s;
  tarvic_ns::loadDirtCategories(shippedConfig("dirty_categories.json"), s, kConfigTestLogger);
  EXPECT_EQ(s.spot_clean_categories.size(), 4U);
  EXPECT_EQ(s.spot_clean_categories.at("0").name, "stain");
  // Ties the test to the shipped file: a change to its classes, severities or levels has to be
  // made here as well.
  EXPECT_EQ(s.class_severity, (std::map<int32_t, int32_t>{{0, 3}, {1, 2}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(s.pollution_levels_enabled);
  ASSERT_EQ(s.pollution_levels.size(), 2U);
  EXPECT_EQ(s.pollution_levels[0].key, "light");
  EXPECT_EQ(s.pollution_levels[1].key, "heavy");
  EXPECT_DOUBLE_EQ(s.pollution_levels[1].area_threshold_m2, 0.0004);
  // Classes 0 and 1 point to index 1, "heavy", and classes 2 and 3 to index 0, "light".
  EXPECT_EQ(s.class_pollution_level, (std::map<int32_t, std::size_t>{{0, 1}, {1, 1}, {2, 0}, {3, 0}}));
  EXPECT_EQ(logs.count("", kWarn), 0);
}

}  // namespace

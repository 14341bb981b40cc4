/*
 * Checks how build-strategy settings travel between JSON and BuildStrategyConfig.
 * buildStrategyFromJson lays one JSON object over a base record, so keys that are absent keep the
 * base's values. parseBuildStrategyConfig works one level higher: it picks which object of a
 * configuration block to read, turns to the older capsule_radius key when there is none, and
 * otherwise returns the defaults it was given. Values of a wrong type inside the chosen object
 * surface as the JSON library's type_error, while a node that is not an object at all is passed
 * over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvic/coverage/build_strategy.hpp"

namespace tarvic_ns
{
namespace
{

using nlohmann::json;

// Every field differs from the default-constructed record, so a field that is lost, reset or taken
// from the wrong source shows up in a comparison.
BuildStrategyConfig columnBase()
{
  BuildStrategyConfig base;
  base.type = BuildStrategyType::vertical_column;
  base.radius = 0.07;
  base.enable_swept_segments = false;
  base.cylinder_radius = 0.03;
  base.axis_length = 0.1;
  return base;
}

// Compares field by field, so a failure names the field. A new field in the record has to be added
// here, or the tests using this helper will not notice it.
void expectSame(const BuildStrategyConfig & actual, const BuildStrategyConfig & expected)
{
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_DOUBLE_EQ(actual.radius, expected.radius);
  EXPECT_EQ(actual.enable_swept_segments, expected.enable_swept_segments);
  EXPECT_DOUBLE_EQ(actual.cylinder_radius, expected.cylinder_radius);
  EXPECT_DOUBLE_EQ(actual.axis_length, expected.axis_length);
}

TEST(BuildStrategyConfig, DefaultsAlsoForGrownVectors)
{
  std::vector<BuildStrategyConfig> list;
  // resize() value-initialises the new elements, so this holds only while the defaults belong to
  // the record itself and are not set by some separate function.
  list.resize(3);
  for (const auto & cfg : list) {
    EXPECT_EQ(cfg.type, BuildStrategyType::capsule);
    EXPECT_DOUBLE_EQ(cfg.radius, 0.04);
    EXPECT_TRUE(cfg.enable_swept_segments);
    EXPECT_DOUBLE_EQ(cfg.cylinder_radius, 0.04);
    EXPECT_DOUBLE_EQ(cfg.axis_length, 0.06);
  }
}

TEST(BuildStrategyTypeName, NamesEveryValue)
{
  EXPECT_EQ(buildStrategyTypeName(BuildStrategyType::capsule), "capsule");
  EXPECT_EQ(buildStrategyTypeName(BuildStrategyType::vertical_column), "vertical_column");
  // Values outside the enumeration must still give a usable name, and fall back to the capsule
  // one.
  EXPECT_EQ(buildStrategyTypeName(static_cast<BuildStrategyType>(7)), "capsule");
  EXPECT_EQ(buildStrategyTypeName(static_cast<BuildStrategyType>(-1)), "capsule");
}

TEST(BuildStrategyToJson, DefaultRecordInByteOrder)
{
  const json out = buildStrategyToJson(BuildStrategyConfig{});
  // The library keeps object keys sorted, so the text does not depend on the order in which fields
  // are written. The comparison also fixes the key spellings and the short form of the numbers.
  EXPECT_EQ(out.dump(),
    R"({"axis_length":0.06,"cylinder_radius":0.04,"enable_swept_segments":true,"radius":0.04,"type":"capsule"})");
}

TEST(BuildStrategyToJson, RoundTripsThroughFromJson)
{
  const BuildStrategyConfig original = columnBase();
  // The base passed in is the default record, so a field missing from the written JSON would come
  // back as its default and differ from the original.
  expectSame(buildStrategyFromJson(buildStrategyToJson(original), BuildStrategyConfig{}), original);
}

// Reading one strategy object on top of a base record: the table of aliases and legacy keys.
struct ReadCase
{
  // Used as the generated test's name suffix, so it must be unique and contain no spaces or
  // punctuation.
  const char * name;
  const char * node;
  BuildStrategyType type;
  bool swept;
};

class StrategyObjectRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StrategyObjectRead, TypeAndSweptFlag)
{
  const ReadCase & c = GetParam();
  // Because the base has the swept flag on, an expected false can only have come from the node
  // being read.
  BuildStrategyConfig base;  // capsule, swept on
  const BuildStrategyConfig out = buildStrategyFromJson(json::parse(c.node), base);
  EXPECT_EQ(out.type, c.type);
  EXPECT_EQ(out.enable_swept_segments, c.swept);
}

// Two type names are aliases that decide the swept flag themselves: sphere is a capsule with it
// off and path_cylinder a capsule with it on, whatever enable_swept_segments says. For other types
// the flag is taken from the first key present, in the order enable_swept_segments,
// enable_connection, enable_cylinder. In ConnectionBeforeCylinder, false from the connection key
// therefore beats true from the cylinder key.
INSTANTIATE_TEST_SUITE_P(Aliases, StrategyObjectRead, ::testing::Values(
  ReadCase{"SphereForcesSweptOff", R"({"type": "sphere", "enable_swept_segments": true})",
    BuildStrategyType::capsule, false},
  ReadCase{"PathCylinderForcesSweptOn",
    R"({"type": "path_cylinder", "enable_swept_segments": false})", BuildStrategyType::capsule, true},
  ReadCase{"VerticalColumn", R"({"type": "vertical_column"})",
    BuildStrategyType::vertical_column, true},
  ReadCase{"CaseSensitive", R"({"type": "VERTICAL_COLUMN"})", BuildStrategyType::capsule, true},
  ReadCase{"UnknownNameIsCapsule", R"({"type": "cone", "enable_swept_segments": false})",
    BuildStrategyType::capsule, false},
  ReadCase{"ConnectionBeforeCylinder", R"({"enable_connection": false, "enable_cylinder": true})",
    BuildStrategyType::capsule, false},
  ReadCase{"CylinderAlone", R"({"enable_cylinder": false})", BuildStrategyType::capsule, false},
  ReadCase{"SweptBeforeLegacyKeys",
    R"({"enable_swept_segments": true, "enable_connection": false, "enable_cylinder": false})",
    BuildStrategyType::capsule, true}),
  [](const ::testing::TestParamInfo<ReadCase> & info) {return std::string(info.param.name);});

TEST(BuildStrategyFromJson, MissingKeysKeepTheBase)
{
  const BuildStrategyConfig base = columnBase();
  // An empty object keeps even the base's type, because the type default is the base's name.
  expectSame(buildStrategyFromJson(json::object(), base), base);

  BuildStrategyConfig expected = base;
  expected.type = BuildStrategyType::vertical_column;
  expectSame(buildStrategyFromJson(json{{"type", "vertical_column"}}, base), expected);

  // Only these two values change; the base's cylinder radius of 0.03 and its disabled swept flag
  // must come through untouched.
  expected.radius = 0.5;
  expected.axis_length = 0.2;
  expectSame(buildStrategyFromJson(json{{"radius", 0.5}, {"axis_length", 0.2}}, base), expected);
}

TEST(BuildStrategyFromJson, NonObjectGivesDefaults)
{
  const BuildStrategyConfig base = columnBase();
  // Null, a string, an array and a number all return the base that was passed in, not a
  // default-constructed record. Even the string "capsule" is not read as a type name.
  for (const json & node : {json(), json("capsule"), json::array({1, 2}), json(3)}) {
    expectSame(buildStrategyFromJson(node, base), base);
  }
}

TEST(BuildStrategyFromJson, WrongKeyTypesRaiseTheLibraryTypeError)
{
  // An explicit null is an error and not the same as a missing key. The enable_connection case
  // leaves out enable_swept_segments, because the legacy key is consulted only when the newer one
  // is absent.
  const char * cases[] = {
    R"({"type": 1})",
    R"({"enable_swept_segments": 1})",
    R"({"enable_connection": "yes"})",
    R"({"radius": "0.04"})",
    R"({"cylinder_radius": true})",
    R"({"axis_length": null})",
  };
  for (const char * text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(buildStrategyFromJson(json::parse(text), BuildStrategyConfig{}), json::type_error);
  }
}

// Configuration blocks: which strategy object wins, and the legacy form.
TEST(ParseBuildStrategyConfig, PrecedenceAndLegacyForm)
{
  const BuildStrategyConfig defaults;

  // build_strategy beats default_build_strategy and capsule_radius.
  auto out = parseBuildStrategyConfig(json::parse(R"({
      "build_strategy": {"type": "vertical_column", "cylinder_radius": 0.02},
      "default_build_strategy": {"radius": 0.09},
      "capsule_radius": 0.5})"), defaults, true);
  EXPECT_EQ(out.type, BuildStrategyType::vertical_column);
  EXPECT_DOUBLE_EQ(out.cylinder_radius, 0.02);
  // The radius is that of the defaults: neither 0.09 from default_build_strategy nor 0.5 from
  // capsule_radius is merged into the object that won.
  EXPECT_DOUBLE_EQ(out.radius, 0.04);

  // A build_strategy that is not an object is ignored in favour of default_build_strategy.
  out = parseBuildStrategyConfig(json::parse(R"({
      "build_strategy": "capsule",
      "default_build_strategy": {"type": "vertical_column", "axis_length": 0.08}})"),
    defaults, true);
  EXPECT_EQ(out.type, BuildStrategyType::vertical_column);
  EXPECT_DOUBLE_EQ(out.axis_length, 0.08);

  // Legacy: capsule_radius sets both radii; the swept flag comes from the argument.
  out = parseBuildStrategyConfig(json{{"capsule_radius", 0.05}}, defaults, false);
  EXPECT_EQ(out.type, BuildStrategyType::capsule);
  EXPECT_DOUBLE_EQ(out.radius, 0.05);
  EXPECT_DOUBLE_EQ(out.cylinder_radius, 0.05);
  EXPECT_FALSE(out.enable_swept_segments);
  // The legacy key says nothing about the axis length, so it stays at the default's 0.06.
  EXPECT_DOUBLE_EQ(out.axis_length, 0.06);

  // Legacy on a vertical-column base still turns it into a capsule, axis length kept.
  out = parseBuildStrategyConfig(json{{"capsule_radius", 0.03}}, columnBase(), true);
  EXPECT_EQ(out.type, BuildStrategyType::capsule);
  EXPECT_TRUE(out.enable_swept_segments);
  EXPECT_DOUBLE_EQ(out.axis_length, 0.1);

  // Non-objects in the strategy slots and no legacy key: the defaults.
  expectSame(parseBuildStrategyConfig(
      json{{"build_strategy", 1}, {"default_build_strategy", json::array()}}, columnBase(), true),
    columnBase());
  // With nothing to read, the third argument has no effect: true is passed, yet the base's swept
  // flag stays off. It matters only for the legacy form.
  expectSame(parseBuildStrategyConfig(json::object(), columnBase(), true), columnBase());
  expectSame(parseBuildStrategyConfig(json("x"), columnBase(), true), columnBase());
  expectSame(parseBuildStrategyConfig(json(), columnBase(), true), columnBase());
}

TEST(ParseBuildStrategyConfig, WrongTypesRaise)
{
  EXPECT_THROW(parseBuildStrategyConfig(json{{"capsule_radius", "0.05"}}, {}, true),
    json::type_error);
  EXPECT_THROW(parseBuildStrategyConfig(json{{"capsule_radius", false}}, {}, true),
    json::type_error);
  // The error arises while the nested object is read and must pass through the outer parser
  // unchanged, not turn into a fallback to the defaults.
  EXPECT_THROW(parseBuildStrategyConfig(
      json{{"build_strategy", {{"radius", "big"}}}}, {}, true), json::type_error);
}

}  // namespace
}  // namespace tarvic_ns

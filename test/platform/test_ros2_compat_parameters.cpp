// Parameter typing and the override sources of a node: NodeOptions, -p, params files, node
// arguments; declaration errors as rclcpp raises them; setting parameters, read-only ones too.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/temp_dir.hpp"

namespace
{

// Ties init and shutdown to a scope, so that shutdown also runs when a check leaves the test
// early. Declare it before any node: locals are destroyed in reverse order, and the node then goes
// first.
class RosSession
{
public:
  explicit RosSession(std::vector<std::string> args = {})
  {
    // The test rows list only what follows the program name, so argv[0] is put in front here.
    args.insert(args.begin(), "tarvic_test");
    std::vector<const char *> argv;
    for (const auto & a : args) {
      // These pointers refer to the strings in args, which must not change from here on and live
      // only until the constructor ends.
      argv.push_back(a.c_str());
    }
    rclcpp::init(static_cast<int>(argv.size()), argv.data());
  }
  ~RosSession() { rclcpp::shutdown(); }
};

// The key "shared" stands under the wildcard and under tarvic_node, to show which entry wins. The
// key "text" also stands under other_node, which comes last, so a reader that ignored node names
// would yield "not_mine" instead of "abc".
const char * const kParamsFile = R"(
/**:
  ros__parameters:
    from_wildcard: "wild"
    shared: 1
tarvic_node:
  ros__parameters:
    shared: 2
    text: abc
    quoted_number: "30"
    count: 30
    flag: true
    ratio: 1.5
    ids: [1, 2, 3]
    names: [a, b]
    nested:
      depth: 7
other_node:
  ros__parameters:
    text: not_mine
)";

// One row: the sources to set up, the parameter to declare and the value expected back. In the
// rows that carry an override the default differs from the expected value, so a lost override
// cannot go unnoticed.
struct OverrideCase
{
  const char * label;
  // May contain "@FILE", which the test replaces with the path of the params file; that path is
  // not known when the rows are written.
  std::vector<std::string> global_args;      // after argv[0]
  std::vector<std::string> node_args;        // NodeOptions::arguments
  std::vector<rclcpp::Parameter> overrides;  // NodeOptions::parameter_overrides
  std::string name;
  rclcpp::ParameterValue default_value;
  rclcpp::ParameterValue expected;
};

class ParameterOverrideTest : public ::testing::TestWithParam<OverrideCase>
{
protected:
  // Writes the file on the first call and hands out the same path afterwards. Both objects are
  // function statics, so the directory stays in place for all rows.
  static std::string paramsFile()
  {
    static tarvic_test::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("params.yaml");
        tarvic_test::writeTextFile(p, kParamsFile);
        return p;
      }();
    return path;
  }
};


// Feeds the row's values into the three sources (init, node arguments, NodeOptions), declares the
// parameter and compares what declare_parameter returns and what get_parameter reads back.
TEST_P(ParameterOverrideTest, DeclaredValueComesFromTheRightSource)
{
  const OverrideCase & c = GetParam();
  // Takes the list by value, so the placeholder is replaced in a copy and the row itself stays as
  // it was.
  auto replace = [](std::vector<std::string> args, const std::string & file) {
      for (auto & a : args) {
        if (a == "@FILE") {
          a = file;
        }
      }
      return args;
    };
  // Comes before the node, which picks up the global arguments given to init.
  RosSession session(replace(c.global_args, paramsFile()));
  rclcpp::NodeOptions options;
  options.arguments(replace(c.node_args, paramsFile())).parameter_overrides(c.overrides);
  auto node = std::make_shared<rclcpp::Node>("tarvic_node", options);
  const rclcpp::ParameterValue & value = node->declare_parameter(c.name, c.default_value);
  // The type has its own check, so that a mix-up such as integer 30 for the text "30" is reported
  // as a type error and not just as an unequal value.
  EXPECT_EQ(value.get_type(), c.expected.get_type()) << c.label;
  EXPECT_EQ(value, c.expected) << c.label << ": got " << rclcpp::to_string(value);
  EXPECT_EQ(node->get_parameter(c.name).get_parameter_value(), c.expected) << c.label;
}

using PV = rclcpp::ParameterValue;
using Args = std::vector<std::string>;

// The rows climb from the weakest source to the strongest: default, global arguments, node
// arguments, NodeOptions overrides. With count set to 1, 2 and 3 in the last three, 3 wins. Within
// one argument list the later entry wins, whether it is a params file or a -p.
INSTANTIATE_TEST_SUITE_P(
  Sources, ParameterOverrideTest,
  ::testing::Values(
    OverrideCase{"default without overrides", {}, {}, {}, "count", PV(int64_t{5}), PV(int64_t{5})},
    OverrideCase{"-p integer", Args{"--ros-args", "-p", "count:=30"}, {}, {}, "count", PV(int64_t{5}), PV(int64_t{30})},
    OverrideCase{"-p string", Args{"--ros-args", "-p", "text:=abc"}, {}, {}, "text", PV(std::string()), PV(std::string("abc"))},
    OverrideCase{"-p bool", Args{"--ros-args", "-p", "flag:=true"}, {}, {}, "flag", PV(false), PV(true)},
    OverrideCase{"-p double", Args{"--ros-args", "-p", "ratio:=1.5"}, {}, {}, "ratio", PV(0.0), PV(1.5)},
    OverrideCase{"-p empty string", Args{"--ros-args", "-p", "map_dir:="}, {}, {}, "map_dir", PV(std::string("x")), PV(std::string())},
    OverrideCase{"-p quoted number is text", Args{"--ros-args", "-p", "text:='30'"}, {}, {}, "text", PV(std::string()), PV(std::string("30"))},
    OverrideCase{"-p integer array", Args{"--ros-args", "-p", "ids:=[4, 5]"}, {}, {}, "ids", PV(std::vector<int64_t>{}), PV(std::vector<int64_t>{4, 5})},
    OverrideCase{"later -p wins", Args{"--ros-args", "-p", "count:=1", "-p", "count:=2"}, {}, {}, "count", PV(int64_t{0}), PV(int64_t{2})},
    OverrideCase{"params file node entry", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "text", PV(std::string()), PV(std::string("abc"))},
    OverrideCase{"params file quoted number", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "quoted_number", PV(std::string()), PV(std::string("30"))},
    OverrideCase{"params file integer", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "count", PV(int64_t{0}), PV(int64_t{30})},
    OverrideCase{"params file double", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "ratio", PV(0.0), PV(1.5)},
    OverrideCase{"params file string array", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "names", PV(std::vector<std::string>{}), PV(std::vector<std::string>{"a", "b"})},
    OverrideCase{"params file nested key", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "nested.depth", PV(int64_t{0}), PV(int64_t{7})},
    OverrideCase{"params file wildcard", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "from_wildcard", PV(std::string()), PV(std::string("wild"))},
    OverrideCase{"node entry beats earlier wildcard", Args{"--ros-args", "--params-file", "@FILE"}, {}, {}, "shared", PV(int64_t{0}), PV(int64_t{2})},
    OverrideCase{"-p after params file wins", Args{"--ros-args", "--params-file", "@FILE", "-p", "count:=99"}, {}, {}, "count", PV(int64_t{0}), PV(int64_t{99})},
    OverrideCase{"non-ROS args ignored", Args{"positional", "--ros-args", "-p", "count:=3", "--", "tail"}, {}, {}, "count", PV(int64_t{0}), PV(int64_t{3})},
    OverrideCase{"node arguments beat global", Args{"--ros-args", "-p", "count:=1"}, Args{"--ros-args", "-p", "count:=2"}, {}, "count", PV(int64_t{0}), PV(int64_t{2})},
    OverrideCase{"NodeOptions overrides beat all", Args{"--ros-args", "-p", "count:=1"}, Args{"--ros-args", "-p", "count:=2"},
      {rclcpp::Parameter("count", 3)}, "count", PV(int64_t{0}), PV(int64_t{3})},
    OverrideCase{"NodeOptions string", {}, {}, {rclcpp::Parameter("text", std::string("abc"))}, "text", PV(std::string()), PV(std::string("abc"))}),
  [](const ::testing::TestParamInfo<OverrideCase> & info) {
    // googletest accepts only letters, digits and underscores in a test name, so "-p integer"
    // becomes "_p_integer". Labels have to remain distinct after this replacement, because
    // duplicate names are refused.
    std::string name = info.param.label;
    for (auto & c : name) {
      // The cast is needed because isalnum is undefined for negative char values.
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        c = '_';
      }
    }
    return name;
  });

// The argument is well formed and init takes it, yet the node ignores it, so the declaration
// yields its default 5 and not 30.
TEST(ParameterOverrides, GlobalArgumentsCanBeSwitchedOff)
{
  RosSession session({"--ros-args", "-p", "count:=30"});
  auto node = std::make_shared<rclcpp::Node>(
    "tarvic_node", rclcpp::NodeOptions().use_global_arguments(false));
  EXPECT_EQ(node->declare_parameter<int64_t>("count", 5), 5);
}

// No value is converted to fit the declared type: the integer 2 is refused for a double and 1 for
// a bool, just as text is refused for an integer.
TEST(ParameterOverrides, OverrideOfAnotherTypeThrowsAtDeclaration)
{
  struct Case
  {
    const char * rule;
    // Holds the declaration as a call, because the declared type is a template argument and
    // differs from row to row.
    std::function<void(rclcpp::Node &)> declare;
  };
  const std::vector<Case> cases = {
    {"valid_depth_min_mm:=abc", [](rclcpp::Node & n) {n.declare_parameter<int64_t>("valid_depth_min_mm", 30);}},
    {"valid_depth_min_mm:=1.5", [](rclcpp::Node & n) {n.declare_parameter<int64_t>("valid_depth_min_mm", 30);}},
    {"spot_config:=30", [](rclcpp::Node & n) {n.declare_parameter<std::string>("spot_config", "");}},
    {"manual_service_enabled:=1", [](rclcpp::Node & n) {n.declare_parameter<bool>("manual_service_enabled", false);}},
    {"ratio:=2", [](rclcpp::Node & n) {n.declare_parameter<double>("ratio", 1.0);}},
  };
  for (const auto & c : cases) {
    // Global arguments enter through init, so each rule needs a session of its own. It ends with
    // the loop body, after the node, and the next round can call init again.
    RosSession session({"--ros-args", "-p", c.rule});
    rclcpp::Node node("tarvic_node");
    EXPECT_THROW(c.declare(node), rclcpp::exceptions::InvalidParameterTypeException) << c.rule;
  }
}

// Walks one node through declaring, reading and setting. The steps build on each other: the later
// ones rely on max_cache_size being 5 and on "nope" never being declared.
TEST(ParameterDeclaration, ErrorsAndTypedAccess)
{
  RosSession session;
  rclcpp::Node node("tarvic_node");
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.description = "the spot configuration file";
  EXPECT_EQ(node.declare_parameter("spot_config", std::string(""), descriptor), "");
  EXPECT_EQ(node.declare_parameter("max_cache_size", 5), 5);
  EXPECT_TRUE(node.has_parameter("spot_config"));
  EXPECT_FALSE(node.has_parameter("nope"));

  // The name is taken by the declaration above; a second one throws even though the type is the
  // same.
  EXPECT_THROW(node.declare_parameter("spot_config", std::string("x")),
    rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_THROW(node.get_parameter("nope"), rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(node.declare_parameter("", 1), rclcpp::exceptions::InvalidParametersException);

  const rclcpp::Parameter p = node.get_parameter("max_cache_size");
  EXPECT_EQ(p.get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_EQ(p.as_int(), 5);
  EXPECT_EQ(p.get_type_name(), "integer");
  // Reading an integer as text throws instead of converting it.
  EXPECT_THROW(p.as_string(), rclcpp::ParameterTypeException);

  // Starts at 0, so the 5 expected below can come only from the call.
  int64_t out = 0;
  EXPECT_TRUE(node.get_parameter("max_cache_size", out));
  EXPECT_EQ(out, 5);
  std::string missing = "untouched";
  // This form reports an undeclared name by returning false, where the one-argument form above
  // throws, and it leaves the output variable as it was.
  EXPECT_FALSE(node.get_parameter("nope", missing));
  EXPECT_EQ(missing, "untouched");
  EXPECT_EQ(node.describe_parameter("spot_config").description, "the spot configuration file");

  // Statically typed declaration without a value needs an override.
  EXPECT_THROW(node.declare_parameter("needs_value", rclcpp::PARAMETER_STRING),
    rclcpp::exceptions::NoParameterOverrideProvided);

  // Setting a declared parameter keeps its type.
  EXPECT_FALSE(node.set_parameter(rclcpp::Parameter("max_cache_size", std::string("x"))).successful);
  // An integer for an integer parameter is accepted, unlike the string just before, which is
  // answered with an unsuccessful result and not with an exception.
  EXPECT_TRUE(node.set_parameter(rclcpp::Parameter("max_cache_size", 7)).successful);
  EXPECT_EQ(node.get_parameter("max_cache_size").as_int(), 7);
}

// Builds the descriptor for the declarations below that must refuse later changes.
rcl_interfaces::msg::ParameterDescriptor readOnly()
{
  rcl_interfaces::msg::ParameterDescriptor descriptor;
  descriptor.read_only = true;
  return descriptor;
}

// Read-only blocks changes after the declaration, not the overrides that apply during it:
// max_cache_size starts at 9 from the command line instead of 5, and map_dir at "/maps/a" from
// NodeOptions.
TEST(ParameterSetting, ReadOnlyParametersTakeStartValuesAndRefuseEverySet)
{
  RosSession session({"--ros-args", "-p", "max_cache_size:=9"});
  rclcpp::Node node("tarvic_node", rclcpp::NodeOptions().parameter_overrides(
      {rclcpp::Parameter("map_dir", std::string("/maps/a"))}));
  EXPECT_EQ(node.declare_parameter<int64_t>("max_cache_size", 5, readOnly()), 9);
  EXPECT_EQ(node.declare_parameter<std::string>("map_dir", "", readOnly()), "/maps/a");
  EXPECT_EQ(node.declare_parameter<int64_t>("writable", 1), 1);
  EXPECT_TRUE(node.describe_parameter("max_cache_size").read_only);

  struct Case
  {
    const char * label;
    // Wraps one of the setter calls and returns its result, so that the same checks can run on all
    // of them.
    std::function<rcl_interfaces::msg::SetParametersResult(rclcpp::Node &)> set;
  };
  // Every row must give the same read-only reason. Setting the present value 9 again is therefore
  // refused too, and the row with a string must not be answered with a type error.
  const std::vector<Case> cases = {
    {"set_parameter", [](rclcpp::Node & n) {return n.set_parameter(rclcpp::Parameter("max_cache_size", 7));}},
    {"set_parameter, same value", [](rclcpp::Node & n) {return n.set_parameter(rclcpp::Parameter("max_cache_size", 9));}},
    {"set_parameter, other type", [](rclcpp::Node & n) {
        return n.set_parameter(rclcpp::Parameter("max_cache_size", std::string("7")));
      }},
    {"set_parameters", [](rclcpp::Node & n) {
        const auto results = n.set_parameters({rclcpp::Parameter("max_cache_size", 7)});
        // The parameter list has one entry, so one result is expected, and front() needs it to
        // exist.
        EXPECT_EQ(results.size(), 1U);
        return results.front();
      }},
    {"set_parameters_atomically beside a writable one", [](rclcpp::Node & n) {
        // The writable parameter comes first in the list; if the call applied entries one by one,
        // it would already be 2 when the read-only one is refused.
        return n.set_parameters_atomically({rclcpp::Parameter("writable", 2), rclcpp::Parameter("max_cache_size", 7)});
      }},
  };
  // The rows share one node. That works because each set must leave 9 and 1 in place, which the
  // end of the loop body checks.
  for (const Case & c : cases) {
    SCOPED_TRACE(c.label);
    const rcl_interfaces::msg::SetParametersResult result = c.set(node);
    EXPECT_FALSE(result.successful);
    // rclcpp's own words, which `ros2 param set` prints after "Setting parameter failed: ".
    EXPECT_EQ(result.reason, "parameter 'max_cache_size' cannot be set because it is read-only");
    EXPECT_EQ(node.get_parameter("max_cache_size").as_int(), 9);
    EXPECT_EQ(node.get_parameter("writable").as_int(), 1);
  }
  // Undeclaring would be a way around the refusal, so it throws as well and the value stays
  // readable.
  EXPECT_THROW(node.undeclare_parameter("map_dir"), rclcpp::exceptions::ParameterImmutableException);
  EXPECT_EQ(node.get_parameter("map_dir").as_string(), "/maps/a");
}

TEST(ParameterSetting, SetParametersSetsEachOnItsOwnAndAtomicallyAllOrNone)
{
  RosSession session;
  rclcpp::Node node("tarvic_node");
  node.declare_parameter<int64_t>("a", 1);
  node.declare_parameter<int64_t>("b", 1);
  node.declare_parameter<int64_t>("fixed", 1, readOnly());
  // Reads the parameters anew at each call, in the order a, b, fixed, so the comparisons below
  // show the node's present state.
  auto values = [&node] {
      return std::vector<int64_t>{node.get_parameter("a").as_int(), node.get_parameter("b").as_int(),
        node.get_parameter("fixed").as_int()};
    };

  // The refused entry stands in the middle: b, which follows it, must still be set, giving 2, 2, 1
  // and one result per entry in the same order.
  const auto results = node.set_parameters(
    {rclcpp::Parameter("a", 2), rclcpp::Parameter("fixed", 2), rclcpp::Parameter("b", 2)});
  ASSERT_EQ(results.size(), 3U);
  EXPECT_TRUE(results[0].successful);
  EXPECT_FALSE(results[1].successful);
  EXPECT_TRUE(results[2].successful);
  EXPECT_EQ(values(), (std::vector<int64_t>{2, 2, 1}));

  // The entry for a is valid and comes first, but it must remain 2 because b in the same call has
  // the wrong type.
  const auto wrong_type =
    node.set_parameters_atomically({rclcpp::Parameter("a", 3), rclcpp::Parameter("b", std::string("3"))});
  EXPECT_FALSE(wrong_type.successful);
  // rfind from position 0 tests for a prefix, so the rest of the message is free to vary.
  EXPECT_EQ(wrong_type.reason.rfind("Wrong parameter type, parameter {b}", 0), 0U) << wrong_type.reason;
  EXPECT_EQ(values(), (std::vector<int64_t>{2, 2, 1}));

  // An undeclared name is answered with an exception, unlike a read-only or wrongly typed one, and
  // a keeps its 2 here as well.
  EXPECT_THROW(node.set_parameters_atomically({rclcpp::Parameter("a", 3), rclcpp::Parameter("nope", 3)}),
    rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(node.set_parameters({rclcpp::Parameter("nope", 3)}), rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_EQ(values(), (std::vector<int64_t>{2, 2, 1}));

  EXPECT_TRUE(node.set_parameters_atomically({rclcpp::Parameter("a", 3), rclcpp::Parameter("b", 3)}).successful);
  EXPECT_EQ(values(), (std::vector<int64_t>{3, 3, 1}));
}

TEST(RosArguments, MalformedArgumentsAreRejectedByInit)
{
  tarvic_test::TempDir dir;
  // Holds a list whose bracket is never closed. The other path below, missing.yaml, is never
  // created.
  const std::string broken = dir.file("broken.yaml");
  tarvic_test::writeTextFile(broken, "tarvic_node: [1, 2\n");
  const std::vector<std::vector<std::string>> bad = {
    {"--ros-args", "-p"},
    {"--ros-args", "-p", "no_assignment"},
    {"--ros-args", "--params-file", dir.file("missing.yaml")},
    {"--ros-args", "--params-file", broken},
  };
  for (const auto & args : bad) {
    std::vector<const char *> argv{"tarvic_test"};
    for (const auto & a : args) {
      argv.push_back(a.c_str());
    }
    // A refused init must leave nothing initialized; ok() being false afterwards is also what lets
    // the next round start from scratch.
    EXPECT_THROW(rclcpp::init(static_cast<int>(argv.size()), argv.data()),
      rclcpp::exceptions::RCLInvalidROSArgsError) << args.back();
    EXPECT_FALSE(rclcpp::ok());
  }
  std::vector<const char *> unknown{"tarvic_test", "--ros-args", "--bogus"};
  EXPECT_THROW(rclcpp::init(3, unknown.data()), rclcpp::exceptions::UnknownROSArgsError);
}

TEST(RosArguments, RemapsAreIgnoredAndNonRosArgumentsKept)
{
  const char * argv[] = {"prog", "a", "--ros-args", "-r", "__node:=x", "-p", "k:=1", "--", "b"};
  // Nine entries go in. The section from "--ros-args" up to and including "--" is removed, and "b"
  // stays because the double dash has ended that section.
  const auto rest = rclcpp::remove_ros_arguments(9, argv);
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "a", "b"}));
}

}  // namespace

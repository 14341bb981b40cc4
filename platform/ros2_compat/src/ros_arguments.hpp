// ROS command-line arguments as the layer understands them (internal to the layer).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp
{
namespace compat_internal
{

/// One parameter assignment: from "-p name:=value" (pattern "/**") or from a params file entry.
struct ParameterRule
{
  std::string node_pattern;
  std::string name;
  ParameterValue value;
};

struct RosArguments
{
  std::vector<ParameterRule> parameters;  // command-line order: later rules win
  std::vector<std::string> unknown;       // unknown arguments inside --ros-args
  std::vector<std::string> non_ros;       // everything outside --ros-args, argv[0] first
};

/// Parses `args` (argv[0] first). Throws exceptions::RCLInvalidROSArgsError for a malformed rule
/// or an unreadable params file.
RosArguments parse_ros_arguments(const std::vector<std::string> & args);

/// Types a YAML text as ROS does: "abc" string, "30" integer, "true" bool, "1.5" double,
/// "[1, 2]" integer array, quoted text string. Throws std::runtime_error when it cannot be typed.
ParameterValue parameter_value_from_yaml_text(const std::string & text);

/// Whether a params-file node key ("/**", "tarvic_node", "/ns/*") names the node `fqn`.
bool node_pattern_matches(const std::string & pattern, const std::string & fqn);

/// Applies the rules that match `fqn` in order into `out`.
void apply_parameter_rules(
  const std::vector<ParameterRule> & rules, const std::string & fqn,
  std::map<std::string, ParameterValue> & out);

/// Arguments given to rclcpp::init (empty before it).
RosArguments global_arguments();
/// Whether the default context is initialised and not shut down.
bool context_is_valid();

}  // namespace compat_internal
}  // namespace rclcpp

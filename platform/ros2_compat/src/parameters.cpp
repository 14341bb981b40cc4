// Parameter values, their text forms, and the YAML typing of overrides and params files.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rcutils/logging.h>
#include <yaml-cpp/yaml.h>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{

// Maps each enumerator in a switch without a default, so a compiler that checks switches can warn
// when a new type is added here without a name. A number outside the enumeration falls through to
// "unknown type" instead of failing.
std::string to_string(ParameterType type)
{
  switch (type) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return "bool";
    case PARAMETER_INTEGER: return "integer";
    case PARAMETER_DOUBLE: return "double";
    case PARAMETER_STRING: return "string";
    case PARAMETER_BYTE_ARRAY: return "byte_array";
    case PARAMETER_BOOL_ARRAY: return "bool_array";
    case PARAMETER_INTEGER_ARRAY: return "integer_array";
    case PARAMETER_DOUBLE_ARRAY: return "double_array";
    case PARAMETER_STRING_ARRAY: return "string_array";
  }
  return "unknown type";
}

std::ostream & operator<<(std::ostream & os, ParameterType type)
{
  return os << to_string(type);
}

// Types are compared before contents, so integer 1 and double 1.0 are unequal. After that only the
// member selected by type_ is read, and two unset values are equal. Doubles use the language's own
// ==, so a NaN parameter does not equal even itself.
bool ParameterValue::operator==(const ParameterValue & rhs) const
{
  if (type_ != rhs.type_) {
    return false;
  }
  switch (type_) {
    case PARAMETER_NOT_SET: return true;
    case PARAMETER_BOOL: return bool_ == rhs.bool_;
    case PARAMETER_INTEGER: return int_ == rhs.int_;
    case PARAMETER_DOUBLE: return double_ == rhs.double_;
    case PARAMETER_STRING: return string_ == rhs.string_;
    case PARAMETER_BYTE_ARRAY: return bytes_ == rhs.bytes_;
    case PARAMETER_BOOL_ARRAY: return bools_ == rhs.bools_;
    case PARAMETER_INTEGER_ARRAY: return ints_ == rhs.ints_;
    case PARAMETER_DOUBLE_ARRAY: return doubles_ == rhs.doubles_;
    case PARAMETER_STRING_ARRAY: return strings_ == rhs.strings_;
  }
  return false;
}

namespace
{

std::string double_text(double value)
{
  std::ostringstream os;
  os << value;
  return os.str();
}

// Joins the elements as "[1, 2, 3]", and gives "[]" for an empty vector. The item callable must
// return a std::string, because the separator in front of it is a plain char pointer and the +
// needs a string on one side.
template<typename T, typename F>
std::string array_text(const std::vector<T> & values, F && item)
{
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i ? ", " : "") + item(values[i]);
  }
  return out + "]";
}

}  // namespace

// Strings come back without quotes, both alone and inside arrays, so the string "30" and the
// integer 30 share one text form. Callers that need to tell them apart must look at the type as
// well.
std::string to_string(const ParameterValue & value)
{
  switch (value.get_type()) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER: return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE: return double_text(value.get<double>());
    case PARAMETER_STRING: return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      return array_text(value.get<PARAMETER_BYTE_ARRAY>(), [](uint8_t v) {return std::to_string(v);});
    case PARAMETER_BOOL_ARRAY:
      return array_text(value.get<PARAMETER_BOOL_ARRAY>(), [](bool v) {return std::string(v ? "true" : "false");});
    case PARAMETER_INTEGER_ARRAY:
      return array_text(value.get<PARAMETER_INTEGER_ARRAY>(), [](int64_t v) {return std::to_string(v);});
    case PARAMETER_DOUBLE_ARRAY:
      return array_text(value.get<PARAMETER_DOUBLE_ARRAY>(), [](double v) {return double_text(v);});
    case PARAMETER_STRING_ARRAY:
      return array_text(value.get<PARAMETER_STRING_ARRAY>(), [](const std::string & v) {return v;});
  }
  return "unknown type";
}

// Builds one name-and-object pair without enclosing braces, so a caller can join several into a
// dictionary. The value is put in quotes for every type, which means numbers and arrays also
// appear as text.
std::string _to_json_dict_entry(const Parameter & param)
{
  return "\"" + param.get_name() + "\": {\"type\": \"" + param.get_type_name() + "\", \"value\": \"" +
         param.value_to_string() + "\"}";
}

std::ostream & operator<<(std::ostream & os, const Parameter & pv)
{
  return os << _to_json_dict_entry(pv);
}

namespace compat_internal
{
namespace
{

enum class ScalarKind { Bool, Integer, Double, String };

// Result of typing one scalar. kind says which of b, i or d is meaningful, while s holds the
// source text whatever the kind. Keeping scalars in this form lets a sequence be read in full
// before its element type is chosen.
struct TypedScalar
{
  ScalarKind kind = ScalarKind::String;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

// The YAML 1.1 spellings ROS's parameter parser accepts as booleans.
bool parse_bool(const std::string & text, bool & out)
{
  static const char * const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"};
  static const char * const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"};
  for (const char * t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (const char * f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Accepts the text only if base 10 parsing consumes all of it, so "12abc" and "0x10" are refused.
// out is written on success only.
bool parse_integer(const std::string & text, int64_t & out)
{
  if (text.empty()) {
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look bad.
  errno = 0;
  char * end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // An integer beyond the 64-bit range is refused here, and type_scalar then tries it as a double:
  // 9223372036854775808 ends up as a double of about 9.22e18.
  if (errno != 0 || end != text.c_str() + text.size()) {
    return false;
  }
  out = static_cast<int64_t>(v);
  return true;
}

// The dotted YAML spellings of infinity and NaN are matched first because strtod does not know
// them. Everything else must be consumed whole by strtod, so "1.5" and "1e3" pass, while "1e400"
// overflows, is refused and stays a string.
bool parse_double(const std::string & text, double & out)
{
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char * end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) {
    return false;
  }
  // strtod also reads "inf"/"nan"/hex floats, which YAML treats as text.
  if (!std::isfinite(v) || text.find_first_of("xXnN") != std::string::npos) {
    return false;
  }
  out = v;
  return true;
}

// Tries the narrowest reading first. Integer has to come before double, since "30" would also
// parse as a double and no integer would be left. Text that no parser accepts keeps the default
// kind, String.
TypedScalar type_scalar(const YAML::Node & node)
{
  TypedScalar out;
  out.s = node.Scalar();
  if (node.Tag() == "!") {  // quoted: always text
    return out;
  }
  if (parse_bool(out.s, out.b)) {
    out.kind = ScalarKind::Bool;
  } else if (parse_integer(out.s, out.i)) {
    out.kind = ScalarKind::Integer;
  } else if (parse_double(out.s, out.d)) {
    out.kind = ScalarKind::Double;
  }
  return out;
}

// Turns a parsed node into a typed value: a scalar by its own spelling, a sequence by the one kind
// that all its items share. Maps are refused here; collect_parameters flattens nested maps before
// it calls this.
ParameterValue value_from_yaml(const YAML::Node & node)
{
  if (node.IsScalar()) {
    const TypedScalar s = type_scalar(node);
    switch (s.kind) {
      case ScalarKind::Bool: return ParameterValue(s.b);
      case ScalarKind::Integer: return ParameterValue(s.i);
      case ScalarKind::Double: return ParameterValue(s.d);
      case ScalarKind::String: return ParameterValue(s.s);
    }
  }
  // A YAML null, such as ~ or a key with nothing after it, becomes an empty string and not an
  // unset value.
  if (node.IsNull()) {
    return ParameterValue(std::string());
  }
  if (!node.IsSequence()) {
    throw std::runtime_error("a parameter value must be a scalar or a sequence of scalars");
  }
  // Must stay ahead of the checks below: the lambda all() returns true for an empty list, so "[]"
  // would otherwise turn into an empty bool array.
  if (node.size() == 0) {
    throw std::runtime_error("the type of an empty sequence cannot be determined");
  }
  std::vector<TypedScalar> items;
  for (const auto & item : node) {
    // Nested sequences and maps stop here, and so does a null item, because yaml-cpp does not
    // count null as a scalar.
    if (!item.IsScalar()) {
      throw std::runtime_error("a parameter sequence must hold scalars only");
    }
    items.push_back(type_scalar(item));
  }
  auto all = [&items](ScalarKind kind) {
      for (const auto & item : items) {
        if (item.kind != kind) {
          return false;
        }
      }
      return true;
    };
  if (all(ScalarKind::Bool)) {
    std::vector<bool> v;
    for (const auto & item : items) {v.push_back(item.b);}
    return ParameterValue(v);
  }
  if (all(ScalarKind::Integer)) {
    std::vector<int64_t> v;
    for (const auto & item : items) {v.push_back(item.i);}
    return ParameterValue(v);
  }
  if (all(ScalarKind::Double)) {
    std::vector<double> v;
    for (const auto & item : items) {v.push_back(item.d);}
    return ParameterValue(v);
  }
  if (all(ScalarKind::String)) {
    std::vector<std::string> v;
    for (const auto & item : items) {v.push_back(item.s);}
    return ParameterValue(v);
  }
  // Reached when the items differ in kind. Nothing is promoted, so [1, 2.5] is an error while
  // [1.0, 2.5] is a double array.
  throw std::runtime_error("Sequence should be of same type. Value type 'integer' do not belong");
}

// Flattens nested maps into dotted names by recursion: a: {b: {c: 1}} yields one rule named
// "a.b.c". An empty map yields no rule. The node pattern is passed down unchanged and stamped on
// each rule.
void collect_parameters(
  const YAML::Node & params, const std::string & prefix, const std::string & node_pattern,
  std::vector<ParameterRule> & out)
{
  for (const auto & entry : params) {
    const std::string key = prefix + entry.first.Scalar();
    if (entry.second.IsMap()) {
      collect_parameters(entry.second, key + ".", node_pattern, out);
    } else {
      out.push_back(ParameterRule{node_pattern, key, value_from_yaml(entry.second)});
    }
  }
}

// Walks the levels above ros__parameters, building the node pattern from the keys passed on the
// way. With ns: {cam: {ros__parameters: ...}} the path grows from "" to "/ns" and then "/ns/cam".
void collect_nodes(const YAML::Node & map, const std::string & path, std::vector<ParameterRule> & out)
{
  for (const auto & entry : map) {
    const std::string key = entry.first.Scalar();
    if (key == "ros__parameters") {
      if (!entry.second.IsMap()) {
        throw std::runtime_error("ros__parameters of '" + path + "' is not a mapping");
      }
      collect_parameters(entry.second, "", path.empty() ? "/" : path, out);
    } else if (entry.second.IsMap()) {
      // Adds a slash only if the key does not bring its own, so "cam" and "/cam" give the same
      // path.
      collect_nodes(entry.second, path + (key.rfind('/', 0) == 0 ? "" : "/") + key, out);
    } else {
      throw std::runtime_error("unexpected key '" + key + "' outside ros__parameters");
    }
  }
}

// Rules keep the order of the file, which matters because a later match overwrites an earlier one.
// Open, syntax and structure errors all leave as exceptions, and parse_ros_arguments adds the file
// path to the message.
std::vector<ParameterRule> read_params_file(const std::string & path)
{
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open '" + path + "'");
  }
  const YAML::Node root = YAML::Load(in);
  std::vector<ParameterRule> rules;
  // An empty file loads as null and simply contributes no rules.
  if (root.IsNull()) {
    return rules;
  }
  if (!root.IsMap()) {
    throw std::runtime_error("the params file root is not a mapping");
  }
  collect_nodes(root, "", rules);
  return rules;
}

// Drops empty tokens, so leading, trailing and doubled slashes make no difference: "cam", "/cam"
// and "/cam/" all give one token.
std::vector<std::string> split_tokens(const std::string & name)
{
  std::vector<std::string> tokens;
  std::string token;
  for (char c : name) {
    if (c == '/') {
      if (!token.empty()) {
        tokens.push_back(token);
      }
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) {
    tokens.push_back(token);
  }
  return tokens;
}

bool match_tokens(
  const std::vector<std::string> & pattern, size_t pi, const std::vector<std::string> & name, size_t ni)
{
  if (pi == pattern.size()) {
    return ni == name.size();
  }
  // Tested before the name is checked for its end, so that a trailing "**" can match nothing. Each
  // possible length is tried in turn, up to swallowing the entire rest of the name.
  if (pattern[pi] == "**") {
    for (size_t skip = ni; skip <= name.size(); ++skip) {
      if (match_tokens(pattern, pi + 1, name, skip)) {
        return true;
      }
    }
    return false;
  }
  // Guards the name[ni] access below.
  if (ni == name.size()) {
    return false;
  }
  return (pattern[pi] == "*" || pattern[pi] == name[ni]) && match_tokens(pattern, pi + 1, name, ni + 1);
}

// Takes either a bare level, as in "debug", which sets the default level, or "name:=debug", which
// sets that logger alone. The level text is checked first, so an unknown level changes nothing.
rcutils_ret_t set_log_level(const std::string & rule)
{
  const auto pos = rule.find(":=");
  const std::string level_text = pos == std::string::npos ? rule : rule.substr(pos + 2);
  int severity = 0;
  if (rcutils_logging_severity_level_from_string(level_text.c_str(), rcutils_get_default_allocator(),
    &severity) != RCUTILS_RET_OK)
  {
    // The failed call leaves rcutils' per-thread error state set; clearing it keeps it from mixing
    // with a later, unrelated error.
    rcutils_reset_error();
    return RCUTILS_RET_INVALID_ARGUMENT;
  }
  if (pos == std::string::npos) {
    rcutils_logging_set_default_logger_level(severity);
    return RCUTILS_RET_OK;
  }
  return rcutils_logging_set_logger_level(rule.substr(0, pos).c_str(), severity);
}

}  // namespace

ParameterValue parameter_value_from_yaml_text(const std::string & text)
{
  // Makes "-p name:=" assign an empty string.
  if (text.empty()) {
    return ParameterValue(std::string());
  }
  return value_from_yaml(YAML::Load(text));
}

bool node_pattern_matches(const std::string & pattern, const std::string & fqn)
{
  return match_tokens(split_tokens(pattern), 0, split_tokens(fqn), 0);
}

void apply_parameter_rules(
  const std::vector<ParameterRule> & rules, const std::string & fqn,
  std::map<std::string, ParameterValue> & out)
{
  for (const auto & rule : rules) {
    if (node_pattern_matches(rule.node_pattern, fqn)) {
      out[rule.name] = rule.value;
    }
  }
}

// Scans once, switching in_ros_args on at "--ros-args" and off at "--", so ROS sections and
// ordinary arguments may alternate. Log levels take effect while scanning, so they stay set even
// if a later argument throws.
RosArguments parse_ros_arguments(const std::vector<std::string> & args)
{
  RosArguments parsed;
  if (!args.empty()) {
    parsed.non_ros.push_back(args.front());
  }
  bool in_ros_args = false;
  const auto logger = rclcpp::get_logger("rclcpp");
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string & arg = args[i];
    if (arg == "--ros-args") {
      in_ros_args = true;
      continue;
    }
    if (!in_ros_args) {
      parsed.non_ros.push_back(arg);
      continue;
    }
    // Ends a ROS section and is itself dropped. Outside such a section "--" never gets here and is
    // kept as an ordinary argument.
    if (arg == "--") {
      in_ros_args = false;
      continue;
    }
    // Returns the argument after the current flag and advances i, so the loop does not see that
    // value as a flag. Call it once per flag. arg refers to the element, not to the index, and
    // still names the flag afterwards.
    auto next = [&](const char * what) -> std::string {
        if (i + 1 >= args.size()) {
          throw exceptions::RCLInvalidROSArgsError(
            "Failed to parse ROS arguments: argument '" + arg + "' expects " + what);
        }
        return args[++i];
      };
    if (arg == "-p" || arg == "--param") {
      const std::string rule = next("a name:=value rule");
      // Splits at the first ":=", so "a:=b:=c" assigns the text "b:=c" to a. A rule with an empty
      // name is refused.
      const auto pos = rule.find(":=");
      if (pos == std::string::npos || pos == 0) {
        throw exceptions::RCLInvalidROSArgsError(
          "Couldn't parse parameter override rule: '" + arg + " " + rule + "'");
      }
      try {
        parsed.parameters.push_back(
          ParameterRule{"/**", rule.substr(0, pos), parameter_value_from_yaml_text(rule.substr(pos + 2))});
      } catch (const std::exception & e) {
        throw exceptions::RCLInvalidROSArgsError(
          "Couldn't parse parameter override rule: '" + arg + " " + rule + "'. Error: " + e.what());
      }
    } else if (arg == "--params-file") {
      const std::string path = next("a file path");
      try {
        auto rules = read_params_file(path);
        // Inserted at the file's place on the command line, so a "-p" after the file overrides it
        // and a "-p" before it is overridden.
        parsed.parameters.insert(parsed.parameters.end(), rules.begin(), rules.end());
      } catch (const std::exception & e) {
        throw exceptions::RCLInvalidROSArgsError(
          "Couldn't parse params file: '--params-file " + path + "'. Error: " + e.what());
      }
    } else if (arg == "-r" || arg == "--remap") {
      const std::string rule = next("a from:=to rule");
      RCLCPP_WARN(logger, "remapping is not supported without ROS 2, ignoring '%s %s'",
        arg.c_str(), rule.c_str());
    } else if (arg == "--log-level") {
      const std::string rule = next("a log level");
      if (set_log_level(rule) != RCUTILS_RET_OK) {
        throw exceptions::RCLInvalidROSArgsError("Couldn't parse log level rule: '" + rule + "'");
      }
    } else if (arg == "-e" || arg == "--enclave" || arg == "--log-config-file" ||
      arg == "--log-file-name")
    {
      // The value is read only to step over it; otherwise it would be listed as unknown.
      next("a value");
    } else if (arg == "--enable-rosout-logs" || arg == "--disable-rosout-logs" ||
      arg == "--enable-stdout-logs" || arg == "--disable-stdout-logs" ||
      arg == "--enable-external-lib-logs" || arg == "--disable-external-lib-logs")
    {
      // Output goes through rcutils' console handler either way.
    } else {
      parsed.unknown.push_back(arg);
    }
  }
  return parsed;
}

}  // namespace compat_internal
}  // namespace rclcpp

// rclcpp::Node: name validation and resolution, parameters with their overrides.
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{
namespace
{

// The cast is needed because std::isalnum() is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool is_name_char(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Throws with the index of the first offending character: "cam-1" is refused at index 3. The empty
// check has to come first because the last check reads name[0].
void validate_node_name(const std::string & name)
{
  if (name.empty()) {
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name must not be empty", 0);
  }
  if (name.size() > 255) {
    // Index 254 is the last position a name of the allowed 255 characters can use.
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name length should not exceed 255", 254);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i])) {
      throw exceptions::InvalidNodeNameError(
        name.c_str(), "node name must not contain characters other than alphanumerics or '_'", i);
    }
  }
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name must not start with a number", 0);
  }
}

// Checks a fully qualified name ("/a/b"): returns an empty text when valid, else the reason and
// the index of the offending character.
std::string check_fully_qualified(const std::string & name, size_t & index)
{
  index = 0;
  if (name.empty()) {
    return "must not be empty";
  }
  if (name[0] != '/') {
    return "must be absolute, it must lead with a '/'";
  }
  // A lone "/" passes this function; expand_topic_or_service_name() refuses it separately.
  if (name.size() > 1 && name.back() == '/') {
    index = name.size() - 1;
    return "must not end with a forward slash";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/') {
      // The index points at the second slash, so "/a//b" reports 3.
      if (i + 1 < name.size() && name[i + 1] == '/') {
        index = i + 1;
        return "must not contain repeated forward slashes";
      }
      // Looks at the character after each slash, which is where a token begins: "/a/2b" reports
      // index 3, while "/a/b2" is valid.
      if (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        index = i + 1;
        return "must not have a token that starts with a number";
      }
    } else if (!is_name_char(c)) {
      index = i;
      return "must not contain characters other than alphanumerics, '_', or '/'";
    }
  }
  return "";
}

// Empty becomes "/", and "robot" becomes "/robot". An error index counts in the text with the
// added slash, which is also the text given to the exception.
std::string normalize_namespace(const std::string & namespace_)
{
  std::string ns = namespace_;
  if (ns.empty()) {
    return "/";
  }
  if (ns[0] != '/') {
    ns = "/" + ns;
  }
  size_t index = 0;
  if (ns != "/") {
    const std::string reason = check_fully_qualified(ns, index);
    if (!reason.empty()) {
      throw exceptions::InvalidNamespaceError(ns.c_str(), ("namespace " + reason).c_str(), index);
    }
  }
  return ns;
}

// Drops the leading slash and turns the others into dots, so "/robot/cam" gives "robot.cam". The
// name must not be empty, which a fully qualified name never is.
std::string logger_name_for(const std::string & fully_qualified_name)
{
  std::string name = fully_qualified_name.substr(1);
  for (auto & c : name) {
    if (c == '/') {
      c = '.';
    }
  }
  return name;
}

}  // namespace

// Turns a name into an absolute one and validates it. For node "lidar" in namespace "/robot",
// "scan" becomes "/robot/scan", "~/scan" and "{node}/scan" both become "/robot/lidar/scan", and
// "/scan" stays as it is. A name that is not valid throws the service or the topic exception,
// depending on `is_service`.
std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_, bool is_service)
{
  // Throws on both paths, and the code below relies on it not returning, for instance when it uses
  // the position of a closing brace.
  auto fail = [&](const std::string & reason, size_t index) {
      const std::string what = (is_service ? "service name " : "topic name ") + reason;
      if (is_service) {
        throw exceptions::InvalidServiceNameError(name.c_str(), what.c_str(), index);
      }
      throw exceptions::InvalidTopicNameError(name.c_str(), what.c_str(), index);
    };
  if (name.empty()) {
    fail("must not be empty", 0);
  }
  // Substitutions and the private "~" prefix, then the namespace for relative names.
  const std::string ns = namespace_.empty() ? "/" : namespace_;
  // The root namespace already ends in a slash, so adding another one would give "//lidar".
  const std::string fqn = (ns == "/" ? "/" : ns + "/") + node_name;
  std::string expanded;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '~') {
      // "~" alone and "~/scan" are accepted; "~scan" is refused at index 0 and "a~" at index 1.
      if (i != 0 || (name.size() > 1 && name[1] != '/')) {
        fail("must not contain '~' except as the first character followed by '/'", i);
      }
      expanded += fqn;
    } else if (c == '{') {
      const size_t close = name.find('}', i);
      if (close == std::string::npos) {
        fail("has an unmatched '{'", i);
      }
      const std::string key = name.substr(i + 1, close - i - 1);
      if (key == "node") {
        expanded += node_name;
      } else if (key == "ns" || key == "namespace") {
        // The root namespace is replaced by nothing, so "{ns}/scan" becomes "/scan" there and not
        // "//scan".
        expanded += ns == "/" ? "" : ns;
      } else {
        fail("has an unknown substitution '{" + key + "}'", i);
      }
      // Moves to the closing brace; the loop's increment then steps past it.
      i = close;
    } else {
      expanded += c;
    }
  }
  if (expanded.empty() || expanded[0] != '/') {
    // Tested before the namespace is put in front, so index 0 still refers to the start of the
    // caller's name.
    if (!expanded.empty() && std::isdigit(static_cast<unsigned char>(expanded[0]))) {
      fail("must not start with a number", 0);
    }
    // The expanded text can be empty here, as "{ns}" is in the root namespace. The result is then
    // "/", which is refused below.
    expanded = (ns == "/" ? "/" : ns + "/") + expanded;
  }
  size_t index = 0;
  const std::string reason = check_fully_qualified(expanded, index);
  if (!reason.empty() || expanded == "/") {
    // Report the position in the name the caller gave where it maps one to one.
    const size_t offset = expanded.size() >= name.size() ? expanded.size() - name.size() : 0;
    fail(reason.empty() ? "must not be only a forward slash" : reason, index >= offset ? index - offset : 0);
  }
  return expanded;
}

Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options) {}

// The comma expression validates the name before the node base is built from it. The body then
// gathers parameter overrides from the global arguments, the node's own arguments and the options,
// in that order, and declares them if the options ask for it.
Node::Node(const std::string & node_name, const std::string & namespace_, const NodeOptions & options)
: options_(options),
  node_base_((validate_node_name(node_name),
    std::make_shared<node_interfaces::NodeBaseInterface>(node_name, normalize_namespace(namespace_)))),
  logger_(rclcpp::get_logger(logger_name_for(node_base_->get_fully_qualified_name()))),
  clock_(std::make_shared<Clock>(RCL_ROS_TIME))
{
  if (!compat_internal::context_is_valid()) {
    throw exceptions::RCLError(
      "failed to initialize rcl node: the given context is not valid, either rclcpp::init() was not "
      "called or rclcpp::shutdown() was called");
  }
  const std::string fqn = node_base_->get_fully_qualified_name();
  if (options_.use_global_arguments()) {
    compat_internal::apply_parameter_rules(
      compat_internal::global_arguments().parameters, fqn, parameter_overrides_);
  }
  if (!options_.arguments().empty()) {
    // The extra first element gives the parser the same shape as the argv that init() passes, with
    // a program name in front.
    std::vector<std::string> args{"node_arguments"};
    args.insert(args.end(), options_.arguments().begin(), options_.arguments().end());
    auto local = compat_internal::parse_ros_arguments(args);
    if (!local.unknown.empty()) {
      throw exceptions::UnknownROSArgsError(std::move(local.unknown));
    }
    compat_internal::apply_parameter_rules(local.parameters, fqn, parameter_overrides_);
  }
  for (const auto & parameter : options_.parameter_overrides()) {
    // Written last, so an override set in the options replaces one of the same name that came from
    // arguments.
    parameter_overrides_[parameter.get_name()] = parameter.get_parameter_value();
  }
  if (options_.automatically_declare_parameters_from_overrides()) {
    for (const auto & entry : parameter_overrides_) {
      if (!has_parameter(entry.first)) {
        rcl_interfaces::msg::ParameterDescriptor descriptor;
        // No declaration has fixed a type for these parameters, so later calls may set a value of
        // another type.
        descriptor.dynamic_typing = true;
        // The value passed is itself the override, so looking it up again is switched off.
        declare_parameter(entry.first, entry.second, descriptor, true);
      }
    }
  }
}

Node::~Node() = default;

const char * Node::get_name() const { return node_base_->get_name(); }
const char * Node::get_namespace() const { return node_base_->get_namespace(); }
const char * Node::get_fully_qualified_name() const { return node_base_->get_fully_qualified_name(); }
rclcpp::Logger Node::get_logger() const { return logger_; }
rclcpp::Clock::SharedPtr Node::get_clock() { return clock_; }
rclcpp::Clock::ConstSharedPtr Node::get_clock() const { return clock_; }
Time Node::now() const { return clock_->now(); }

node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface()
{
  return node_base_;
}

CallbackGroup::SharedPtr Node::create_callback_group(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  return node_base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
}

// The node base stores a weak reference, so whoever created the executable must keep it alive for
// it to go on being run.
void Node::add_executable(const std::shared_ptr<detail::Executable> & executable)
{
  node_base_->add_executable(executable);
}

// The name is resolved like any other topic name, so a relative one is looked up in this node's
// namespace and a malformed one throws InvalidTopicNameError.
size_t Node::count_subscribers(const std::string & topic_name) const
{
  return detail::count_subscriptions(resolve_topic_or_service_name(topic_name, false));
}

size_t Node::count_publishers(const std::string & topic_name) const
{
  return detail::count_publishers(resolve_topic_or_service_name(topic_name, false));
}

std::string Node::resolve_topic_or_service_name(const std::string & name, bool is_service) const
{
  return expand_topic_or_service_name(name, node_base_->get_name(), node_base_->get_namespace(), is_service);
}

// --- parameters ----------------------------------------------------------------------------------

std::string Node::check_parameter(
  const std::string & name, const ParameterValue & value,
  const rcl_interfaces::msg::ParameterDescriptor & descriptor) const
{
  // The opening words of this message are more than text: both declare_parameter() overloads match
  // on "Wrong parameter type" to choose the exception, so a change here must be made there too.
  if (!descriptor.dynamic_typing && static_cast<uint8_t>(value.get_type()) != descriptor.type) {
    return "Wrong parameter type, parameter {" + name + "} is of type {" +
           to_string(static_cast<ParameterType>(descriptor.type)) + "}, setting it to {" +
           to_string(value.get_type()) + "} is not allowed.";
  }
  if (value.get_type() == PARAMETER_INTEGER && !descriptor.integer_range.empty()) {
    const auto & range = descriptor.integer_range.front();
    const int64_t v = value.get<int64_t>();
    // Both bounds are allowed, and the upper one even when it is off the step grid: from 0 to 10
    // with step 3 accepts 0, 3, 6, 9 and 10 but refuses 7. A step of 0 accepts every integer in
    // the range, and testing for it first avoids a division by zero.
    if (v < range.from_value || v > range.to_value ||
      (range.step != 0 && v != range.to_value && (v - range.from_value) % static_cast<int64_t>(range.step) != 0))
    {
      return "Parameter {" + name + "} doesn't comply with integer range.";
    }
  }
  if (value.get_type() == PARAMETER_DOUBLE && !descriptor.floating_point_range.empty()) {
    const auto & range = descriptor.floating_point_range.front();
    const double v = value.get<double>();
    if (v < range.from_value || v > range.to_value) {
      return "Parameter {" + name + "} doesn't comply with floating point range.";
    }
  }
  return "";
}

// The default value fixes the type unless typing is dynamic, and an override then replaces the
// value but has to match that type: a default of 1.0 with an integer override of 2 throws. The
// returned reference points at the stored value, so later changes to the parameter show through
// it.
const ParameterValue & Node::declare_parameter(
  const std::string & name, const ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name) != 0u) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name + "' has already been declared");
  }
  rcl_interfaces::msg::ParameterDescriptor descriptor = parameter_descriptor;
  descriptor.name = name;
  // A default without a value has no type to enforce, so the parameter becomes dynamically typed.
  if (default_value.get_type() == PARAMETER_NOT_SET) {
    descriptor.dynamic_typing = true;
  }
  if (!descriptor.dynamic_typing) {
    descriptor.type = static_cast<uint8_t>(default_value.get_type());
  }
  ParameterValue value = default_value;
  if (!ignore_override) {
    auto it = parameter_overrides_.find(name);
    if (it != parameter_overrides_.end()) {
      value = it->second;
    }
  }
  // Checked before the entry is created, so a refused declaration leaves the parameter undeclared.
  const std::string reason = check_parameter(name, value, descriptor);
  if (!reason.empty()) {
    if (reason.rfind("Wrong parameter type", 0) == 0) {
      throw exceptions::InvalidParameterTypeException(name, reason);
    }
    throw exceptions::InvalidParameterValueException("parameter '" + name + "' could not be set: " + reason);
  }
  auto & info = parameters_[name];
  info.value = value;
  info.descriptor = descriptor;
  return info.value;
}

// Declares by type without a default, so the value can only come from an override. With none
// present, or with `ignore_override` set, the call throws.
const ParameterValue & Node::declare_parameter(
  const std::string & name, ParameterType type,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument("declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  // A fixed type and dynamic typing contradict each other, so the combination is refused.
  if (parameter_descriptor.dynamic_typing) {
    throw std::invalid_argument("declare_parameter(): cannot declare parameter of specific type and pass descriptor with `dynamic_typing=true`");
  }
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  if (parameters_.count(name) != 0u) {
    throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name + "' has already been declared");
  }
  auto it = parameter_overrides_.find(name);
  if (ignore_override || it == parameter_overrides_.end()) {
    throw exceptions::NoParameterOverrideProvided(name);
  }
  rcl_interfaces::msg::ParameterDescriptor descriptor = parameter_descriptor;
  descriptor.name = name;
  // Set before check_parameter(), which compares the override's type with this field.
  descriptor.type = static_cast<uint8_t>(type);
  const std::string reason = check_parameter(name, it->second, descriptor);
  if (!reason.empty()) {
    if (reason.rfind("Wrong parameter type", 0) == 0) {
      throw exceptions::InvalidParameterTypeException(name, reason);
    }
    throw exceptions::InvalidParameterValueException("parameter '" + name + "' could not be set: " + reason);
  }
  auto & info = parameters_[name];
  info.value = it->second;
  info.descriptor = descriptor;
  return info.value;
}

// Only a parameter that is dynamically typed and not read-only can be removed; each refusal has
// its own exception type.
void Node::undeclare_parameter(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException("cannot undeclare parameter '" + name + "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException("cannot undeclare parameter '" + name + "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw exceptions::InvalidParameterTypeException(name, "cannot undeclare a statically typed parameter");
  }
  parameters_.erase(it);
}

bool Node::has_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  return parameters_.count(name) != 0u;
}

// The throwing form of the lookup below, for callers that expect the parameter to exist.
Parameter Node::get_parameter(const std::string & name) const
{
  Parameter parameter;
  if (!get_parameter(name, parameter)) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  return parameter;
}

// When the name is not declared, `parameter` keeps the value the caller gave it.
bool Node::get_parameter(const std::string & name, Parameter & parameter) const
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    return false;
  }
  parameter = Parameter(name, it->second.value);
  return true;
}

// The first undeclared name throws, so the caller gets values for all names or none.
std::vector<Parameter> Node::get_parameters(const std::vector<std::string> & names) const
{
  std::vector<Parameter> out;
  for (const auto & name : names) {
    out.push_back(get_parameter(name));
  }
  return out;
}

rcl_interfaces::msg::SetParametersResult Node::set_parameter(const Parameter & parameter)
{
  return set_parameters_atomically({parameter});
}

// Each parameter is set on its own: a refused value does not stop the ones after it, and results
// match the input order. An undeclared name throws instead, and the parameters set before it keep
// their new values.
std::vector<rcl_interfaces::msg::SetParametersResult> Node::set_parameters(
  const std::vector<Parameter> & parameters)
{
  std::vector<rcl_interfaces::msg::SetParametersResult> results;
  results.reserve(parameters.size());
  for (const auto & parameter : parameters) {
    results.push_back(set_parameters_atomically({parameter}));
  }
  return results;
}

// Works in three passes under one lock: names, then values, then writing. Nothing is stored until
// every parameter has passed, so a valid first entry followed by one out of range changes neither.
// If a name occurs twice, both values are checked and the later one stays.
rcl_interfaces::msg::SetParametersResult Node::set_parameters_atomically(
  const std::vector<Parameter> & parameters)
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  rcl_interfaces::msg::SetParametersResult result;
  // rclcpp checks the names first, in order: an undeclared one throws, a read-only one refuses all.
  for (const auto & parameter : parameters) {
    const std::string & name = parameter.get_name();
    if (name.empty()) {
      throw exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(name);
    if (it == parameters_.end()) {
      throw exceptions::ParameterNotDeclaredException(
              "parameter '" + name + "' cannot be set because it was not declared");
    }
    if (it->second.descriptor.read_only) {
      result.reason = "parameter '" + name + "' cannot be set because it is read-only";
      return result;
    }
  }
  for (const auto & parameter : parameters) {
    // The first pass has shown that every name is declared and the lock is still held, so at()
    // finds the entry.
    result.reason = check_parameter(
      parameter.get_name(), parameter.get_parameter_value(), parameters_.at(parameter.get_name()).descriptor);
    if (!result.reason.empty()) {
      return result;
    }
  }
  for (const auto & parameter : parameters) {
    parameters_.at(parameter.get_name()).value = parameter.get_parameter_value();
  }
  result.successful = true;
  return result;
}

// Returns a copy of the descriptor as declare_parameter() completed it, including the name, so
// changing it does not affect the node.
rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(parameters_mutex_);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(name);
  }
  return it->second.descriptor;
}

}  // namespace rclcpp

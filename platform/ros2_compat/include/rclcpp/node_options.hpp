// rclcpp::NodeOptions: construction options of a node.
#pragma once

#include <string>
#include <vector>

#include "rclcpp/parameter.hpp"

namespace rclcpp
{

// Collects the settings a node is constructed with. Getter and setter share one name and differ by
// the argument; each setter returns *this, so calls chain, as in
// NodeOptions().use_global_arguments(false).append_parameter_override("rate", 10). The class only
// stores what it is given, without checking it. Node keeps its options in a member of its own, so
// changing the caller's object later does not reach the node.
class NodeOptions
{
public:
  NodeOptions() = default;

  /// Node-local ROS arguments ("--ros-args -p name:=value --params-file FILE ...").
  const std::vector<std::string> & arguments() const { return arguments_; }
  // Replaces the whole list; earlier arguments are not kept.
  NodeOptions & arguments(const std::vector<std::string> & arguments)
  {
    arguments_ = arguments;
    return *this;
  }

  /// Overrides that win over every argument.
  std::vector<Parameter> & parameter_overrides() { return parameter_overrides_; }
  const std::vector<Parameter> & parameter_overrides() const { return parameter_overrides_; }
  // Also replaces the list, including entries added by append_parameter_override, so call this
  // first and append afterwards.
  NodeOptions & parameter_overrides(const std::vector<Parameter> & parameter_overrides)
  {
    parameter_overrides_ = parameter_overrides;
    return *this;
  }
  // The C++ type of the value decides the parameter type: 10 is stored as an integer, 10.0 as a
  // double and "abc" as a string. A name appended twice gives two entries, in the order of the
  // calls.
  template<typename ParameterT>
  NodeOptions & append_parameter_override(const std::string & name, const ParameterT & value)
  {
    parameter_overrides_.emplace_back(name, ParameterValue(value));
    return *this;
  }

  /// Whether the arguments given to rclcpp::init apply to this node.
  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions & use_global_arguments(bool use_global_arguments)
  {
    use_global_arguments_ = use_global_arguments;
    return *this;
  }

  bool enable_rosout() const { return enable_rosout_; }
  NodeOptions & enable_rosout(bool enable_rosout) { enable_rosout_ = enable_rosout; return *this; }
  bool use_intra_process_comms() const { return use_intra_process_comms_; }
  NodeOptions & use_intra_process_comms(bool value) { use_intra_process_comms_ = value; return *this; }
  bool start_parameter_services() const { return start_parameter_services_; }
  NodeOptions & start_parameter_services(bool value) { start_parameter_services_ = value; return *this; }
  bool start_parameter_event_publisher() const { return start_parameter_event_publisher_; }
  NodeOptions & start_parameter_event_publisher(bool value) { start_parameter_event_publisher_ = value; return *this; }
  bool allow_undeclared_parameters() const { return allow_undeclared_parameters_; }
  NodeOptions & allow_undeclared_parameters(bool value) { allow_undeclared_parameters_ = value; return *this; }
  bool automatically_declare_parameters_from_overrides() const
  {
    return automatically_declare_parameters_from_overrides_;
  }
  NodeOptions & automatically_declare_parameters_from_overrides(bool value)
  {
    automatically_declare_parameters_from_overrides_ = value;
    return *this;
  }

private:
  std::vector<std::string> arguments_;
  std::vector<Parameter> parameter_overrides_;
  // These defaults are the same as rclcpp's. Changing one affects every node created without
  // explicit options, because both Node constructors default to NodeOptions().
  bool use_global_arguments_ = true;
  bool enable_rosout_ = true;
  bool use_intra_process_comms_ = false;
  bool start_parameter_services_ = true;
  bool start_parameter_event_publisher_ = true;
  bool allow_undeclared_parameters_ = false;
  bool automatically_declare_parameters_from_overrides_ = false;
};

}  // namespace rclcpp

// rclcpp::Parameter: a named ParameterValue.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp
{

// Pairs a name with a ParameterValue and forwards type queries and typed reads to that value. The
// constructor argument fixes the type, and reading it as another type throws
// ParameterTypeException from ParameterValue::get. There are no setters, so a change means
// assigning a new Parameter.
class Parameter
{
public:
  Parameter() = default;
  // Leaves the value as PARAMETER_NOT_SET, so the typed reads below throw.
  explicit Parameter(const std::string & name) : name_(name) {}
  Parameter(const std::string & name, const ParameterValue & value) : name_(name), value_(value) {}
  // Taking the value by copy lets a string literal decay to const char *, which ParameterValue
  // stores as a string.
  template<typename ValueTypeT>
  Parameter(const std::string & name, ValueTypeT value) : Parameter(name, ParameterValue(value)) {}

  bool operator==(const Parameter & rhs) const { return name_ == rhs.name_ && value_ == rhs.value_; }
  bool operator!=(const Parameter & rhs) const { return !(*this == rhs); }

  ParameterType get_type() const { return value_.get_type(); }
  std::string get_type_name() const { return to_string(get_type()); }
  const std::string & get_name() const { return name_; }
  const ParameterValue & get_parameter_value() const { return value_; }

  // decltype(auto) preserves the const reference from ParameterValue::get, so nothing is copied.
  template<ParameterType ParamT>
  decltype(auto) get_value() const { return value_.get<ParamT>(); }
  template<typename T>
  decltype(auto) get_value() const { return value_.get<T>(); }

  bool as_bool() const { return get_value<PARAMETER_BOOL>(); }
  int64_t as_int() const { return get_value<PARAMETER_INTEGER>(); }
  // Integers are not converted: a parameter given as 30 throws here, one given as 30.0 does not.
  double as_double() const { return get_value<PARAMETER_DOUBLE>(); }
  // This and the array getters return references into this object. Keep the Parameter in a
  // variable while using them, as Node::get_parameter(name) returns a temporary.
  const std::string & as_string() const { return get_value<PARAMETER_STRING>(); }
  const std::vector<uint8_t> & as_byte_array() const { return get_value<PARAMETER_BYTE_ARRAY>(); }
  const std::vector<bool> & as_bool_array() const { return get_value<PARAMETER_BOOL_ARRAY>(); }
  const std::vector<int64_t> & as_integer_array() const { return get_value<PARAMETER_INTEGER_ARRAY>(); }
  const std::vector<double> & as_double_array() const { return get_value<PARAMETER_DOUBLE_ARRAY>(); }
  const std::vector<std::string> & as_string_array() const { return get_value<PARAMETER_STRING_ARRAY>(); }

  std::string value_to_string() const { return to_string(value_); }

private:
  std::string name_;
  ParameterValue value_;
};

std::string _to_json_dict_entry(const Parameter & param);
std::ostream & operator<<(std::ostream & os, const Parameter & pv);

}  // namespace rclcpp

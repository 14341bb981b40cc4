// rclcpp::ParameterValue: one typed parameter value (or "not set").
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace rclcpp
{

// Stores one parameter value with a tag that says which type it has. A constructor sets the tag
// and the matching member; get() compares the tag through check() and returns a const reference to
// that member, or throws ParameterTypeException. The get() forms that take a C++ type map it to a
// tag and call the forms that take a tag, so the check is made in one place. Integers are kept as
// int64_t and floating-point numbers as double, whatever width they came in.
enum ParameterType : uint8_t
{
  // The numbers come from the message constants, so a tag and the type field of a message can be
  // compared without a translation table.
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

/// "bool", "integer", "double", "string", "byte_array", ..., "not set".
std::string to_string(ParameterType type);
// Without this overload a streamed type would fall back to a number or character instead of its
// name.
std::ostream & operator<<(std::ostream & os, ParameterType type);

/// Thrown when a parameter value is read as another type than it holds.
class ParameterTypeException : public std::runtime_error
{
public:
  // Reading an integer as a double gives "expected [double] got [integer]". The parameter's name
  // is not known at this level; Node::declare_parameter adds it.
  ParameterTypeException(ParameterType expected, ParameterType actual)
  : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]") {}
};

// Every type has a member of its own instead of sharing storage, so the implicit copy and move
// operations are sufficient. The members that do not match the tag stay at their defaults.
class ParameterValue
{
public:
  // Stays PARAMETER_NOT_SET. No get() overload accepts that tag, so every typed read of such a
  // value throws.
  ParameterValue() = default;
  explicit ParameterValue(bool bool_value) : type_(PARAMETER_BOOL), bool_(bool_value) {}
  // Needed beside the int64_t overload: a literal such as 30 is an int and would otherwise convert
  // equally well to bool, int64_t, float or double, which is ambiguous.
  explicit ParameterValue(int int_value) : type_(PARAMETER_INTEGER), int_(int_value) {}
  explicit ParameterValue(int64_t int_value) : type_(PARAMETER_INTEGER), int_(int_value) {}
  // Widening keeps the float's rounding, so 0.1f is stored as about 0.100000001 and does not equal
  // a value made from 0.1.
  explicit ParameterValue(float double_value) : type_(PARAMETER_DOUBLE), double_(double_value) {}
  explicit ParameterValue(double double_value) : type_(PARAMETER_DOUBLE), double_(double_value) {}
  explicit ParameterValue(const std::string & string_value) : type_(PARAMETER_STRING), string_(string_value) {}
  // Without this overload a string literal would select the bool constructor, because pointer to
  // bool is a built-in conversion and is preferred over the one to std::string. The pointer must
  // not be null.
  explicit ParameterValue(const char * string_value) : ParameterValue(std::string(string_value)) {}
  explicit ParameterValue(const std::vector<uint8_t> & v) : type_(PARAMETER_BYTE_ARRAY), bytes_(v) {}
  explicit ParameterValue(const std::vector<bool> & v) : type_(PARAMETER_BOOL_ARRAY), bools_(v) {}
  // A vector of int does not convert to one of int64_t, so the elements are widened one by one
  // through the iterator range.
  explicit ParameterValue(const std::vector<int> & v)
  : type_(PARAMETER_INTEGER_ARRAY), ints_(v.begin(), v.end()) {}
  explicit ParameterValue(const std::vector<int64_t> & v) : type_(PARAMETER_INTEGER_ARRAY), ints_(v) {}
  explicit ParameterValue(const std::vector<float> & v)
  : type_(PARAMETER_DOUBLE_ARRAY), doubles_(v.begin(), v.end()) {}
  explicit ParameterValue(const std::vector<double> & v) : type_(PARAMETER_DOUBLE_ARRAY), doubles_(v) {}
  explicit ParameterValue(const std::vector<std::string> & v) : type_(PARAMETER_STRING_ARRAY), strings_(v) {}

  ParameterType get_type() const { return type_; }

  bool operator==(const ParameterValue & rhs) const;
  bool operator!=(const ParameterValue & rhs) const { return !(*this == rhs); }

  // Access by ParameterType, as rclcpp.
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_BOOL, const bool &> get() const { check(type); return bool_; }
  // The conditions exclude each other, so a tag leaves one overload standing and also fixes the
  // return type. A new type needs its own overload here and one in the group by C++ type.
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_INTEGER, const int64_t &> get() const { check(type); return int_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_DOUBLE, const double &> get() const { check(type); return double_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_STRING, const std::string &> get() const { check(type); return string_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_BYTE_ARRAY, const std::vector<uint8_t> &> get() const { check(type); return bytes_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_BOOL_ARRAY, const std::vector<bool> &> get() const { check(type); return bools_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_INTEGER_ARRAY, const std::vector<int64_t> &> get() const { check(type); return ints_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_DOUBLE_ARRAY, const std::vector<double> &> get() const { check(type); return doubles_; }
  template<ParameterType type>
  std::enable_if_t<type == PARAMETER_STRING_ARRAY, const std::vector<std::string> &> get() const { check(type); return strings_; }

  // Access by C++ type, as rclcpp.
  template<typename T>
  std::enable_if_t<std::is_same<T, bool>::value, const bool &> get() const { return get<PARAMETER_BOOL>(); }
  // bool is excluded because it counts as an integral type and would match the overload above as
  // well. The result is a const int64_t & for any T, so get<int>() leaves the narrowing to the
  // caller.
  template<typename T>
  std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value, const int64_t &>
  get() const { return get<PARAMETER_INTEGER>(); }
  // get<float>() likewise returns the stored double.
  template<typename T>
  std::enable_if_t<std::is_floating_point<T>::value, const double &> get() const { return get<PARAMETER_DOUBLE>(); }
  // Convertibility rather than equality lets const char * and literal types read a string too; the
  // result is still a std::string reference.
  template<typename T>
  std::enable_if_t<std::is_convertible<T, std::string>::value, const std::string &> get() const
  {
    return get<PARAMETER_STRING>();
  }
  // Vectors with different element types do not convert to each other, so std::vector<uint8_t>
  // matches here and not in the integer array overload.
  template<typename T>
  std::enable_if_t<std::is_convertible<T, const std::vector<uint8_t> &>::value, const std::vector<uint8_t> &>
  get() const { return get<PARAMETER_BYTE_ARRAY>(); }
  template<typename T>
  std::enable_if_t<std::is_convertible<T, const std::vector<bool> &>::value, const std::vector<bool> &>
  get() const { return get<PARAMETER_BOOL_ARRAY>(); }
  // Asking for std::vector<int> also returns the stored std::vector<int64_t>; a caller that needs
  // int elements has to copy them over.
  template<typename T>
  std::enable_if_t<
    std::is_convertible<T, const std::vector<int> &>::value ||
    std::is_convertible<T, const std::vector<int64_t> &>::value, const std::vector<int64_t> &>
  get() const { return get<PARAMETER_INTEGER_ARRAY>(); }
  // As with integers, a request for std::vector<float> yields the vector of double.
  template<typename T>
  std::enable_if_t<
    std::is_convertible<T, const std::vector<float> &>::value ||
    std::is_convertible<T, const std::vector<double> &>::value, const std::vector<double> &>
  get() const { return get<PARAMETER_DOUBLE_ARRAY>(); }
  template<typename T>
  std::enable_if_t<std::is_convertible<T, const std::vector<std::string> &>::value,
    const std::vector<std::string> &>
  get() const { return get<PARAMETER_STRING_ARRAY>(); }

private:
  // Demands the exact tag and converts nothing. For a value built from 30, get<double>() arrives
  // with PARAMETER_DOUBLE, finds PARAMETER_INTEGER and throws.
  void check(ParameterType expected) const
  {
    if (type_ != expected) {
      throw ParameterTypeException(expected, type_);
    }
  }

  // Decides which member below is meaningful. Constructors must set it together with that member,
  // otherwise get() would hand out a default such as 0 or an empty vector.
  ParameterType type_ = PARAMETER_NOT_SET;
  bool bool_ = false;
  int64_t int_ = 0;
  double double_ = 0.0;
  std::string string_;
  std::vector<uint8_t> bytes_;
  std::vector<bool> bools_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<std::string> strings_;
};

/// The value as text, as rclcpp prints it ("true", "30", "1.5", "abc", "[1, 2]").
std::string to_string(const ParameterValue & type);

}  // namespace rclcpp

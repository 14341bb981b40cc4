/*
 * Numeric tags for the kind of value a parameter holds: 0 means not set, 1 to 4 are single values,
 * 5 to 9 are arrays.
 */
#pragma once

#include <cstdint>

namespace rcl_interfaces
{
namespace msg
{

struct ParameterType
{
  static constexpr uint8_t PARAMETER_NOT_SET = 0;
  static constexpr uint8_t PARAMETER_BOOL = 1;
  static constexpr uint8_t PARAMETER_INTEGER = 2;
  static constexpr uint8_t PARAMETER_DOUBLE = 3;
  static constexpr uint8_t PARAMETER_STRING = 4;
  static constexpr uint8_t PARAMETER_BYTE_ARRAY = 5;
  static constexpr uint8_t PARAMETER_BOOL_ARRAY = 6;
  static constexpr uint8_t PARAMETER_INTEGER_ARRAY = 7;
  static constexpr uint8_t PARAMETER_DOUBLE_ARRAY = 8;
  static constexpr uint8_t PARAMETER_STRING_ARRAY = 9;
  // Not a type tag; the constants are static, so this is the struct's only stored member.
  uint8_t structure_needs_at_least_one_member = 0;
};

}  // namespace msg
}  // namespace rcl_interfaces

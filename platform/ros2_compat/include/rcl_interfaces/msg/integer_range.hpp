/*
 * Plain record of an integer parameter's two bounds and a step; all three start at zero.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace rcl_interfaces
{
namespace msg
{

struct IntegerRange
{
  using SharedPtr = std::shared_ptr<IntegerRange>;
  using ConstSharedPtr = std::shared_ptr<const IntegerRange>;
  int64_t from_value = 0;
  int64_t to_value = 0;
  uint64_t step = 0;
};

}  // namespace msg
}  // namespace rcl_interfaces

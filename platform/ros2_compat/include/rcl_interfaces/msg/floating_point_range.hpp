/*
 * Holds a range of doubles with a step, all zero by default; nothing here checks their order.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace rcl_interfaces
{
namespace msg
{

struct FloatingPointRange
{
  using SharedPtr = std::shared_ptr<FloatingPointRange>;
  using ConstSharedPtr = std::shared_ptr<const FloatingPointRange>;
  double from_value = 0.0;
  double to_value = 0.0;
  double step = 0.0;
};

}  // namespace msg
}  // namespace rcl_interfaces

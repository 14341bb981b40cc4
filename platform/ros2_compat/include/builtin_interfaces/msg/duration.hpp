/*
 * Holds a duration as signed seconds plus unsigned nanoseconds, both zero by default, with
 * shared-pointer aliases.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace builtin_interfaces
{
namespace msg
{

struct Duration
{
  using SharedPtr = std::shared_ptr<Duration>;
  using ConstSharedPtr = std::shared_ptr<const Duration>;
  int32_t sec = 0;
  uint32_t nanosec = 0;
};

}  // namespace msg
}  // namespace builtin_interfaces

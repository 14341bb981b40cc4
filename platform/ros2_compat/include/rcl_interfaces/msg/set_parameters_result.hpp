/*
 * Outcome of a parameter change; a default-constructed result counts as a failure with an empty
 * reason.
 */
#pragma once

#include <memory>
#include <string>

namespace rcl_interfaces
{
namespace msg
{

struct SetParametersResult
{
  using SharedPtr = std::shared_ptr<SetParametersResult>;
  using ConstSharedPtr = std::shared_ptr<const SetParametersResult>;
  bool successful = false;
  std::string reason;
};

}  // namespace msg
}  // namespace rcl_interfaces

/*
 * Plain value type that gives a message its time stamp and the name of its coordinate frame.
 */
#pragma once

#include <memory>
#include <string>

#include "builtin_interfaces/msg/time.hpp"

namespace std_msgs
{
namespace msg
{

struct Header
{
  using SharedPtr = std::shared_ptr<Header>;
  using ConstSharedPtr = std::shared_ptr<const Header>;
  builtin_interfaces::msg::Time stamp;
  std::string frame_id;
};

}  // namespace msg
}  // namespace std_msgs

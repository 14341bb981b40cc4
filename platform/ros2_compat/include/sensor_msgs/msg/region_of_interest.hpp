/*
 * Plain value type for a rectangle within an image, given by offset and size; everything starts at
 * zero or false.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace sensor_msgs
{
namespace msg
{

struct RegionOfInterest
{
  using SharedPtr = std::shared_ptr<RegionOfInterest>;
  using ConstSharedPtr = std::shared_ptr<const RegionOfInterest>;
  uint32_t x_offset = 0;
  uint32_t y_offset = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  bool do_rectify = false;
};

}  // namespace msg
}  // namespace sensor_msgs

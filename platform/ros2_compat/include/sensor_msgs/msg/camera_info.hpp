/*
 * Plain value type that joins an image's size, distortion model and calibration matrices with a
 * header and a region of interest.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor_msgs/msg/region_of_interest.hpp"
#include "std_msgs/msg/header.hpp"

namespace sensor_msgs
{
namespace msg
{

struct CameraInfo
{
  using SharedPtr = std::shared_ptr<CameraInfo>;
  using ConstSharedPtr = std::shared_ptr<const CameraInfo>;
  std_msgs::msg::Header header;
  uint32_t height = 0;
  uint32_t width = 0;
  std::string distortion_model;
  // Variable length, because the number of coefficients depends on the distortion model.
  std::vector<double> d;
  // Row-major 3x3, so k[2] is row 0, column 2. The braces zero the values.
  std::array<double, 9> k{};
  std::array<double, 9> r{};
  std::array<double, 12> p{};
  uint32_t binning_x = 0;
  uint32_t binning_y = 0;
  sensor_msgs::msg::RegionOfInterest roi;
};

}  // namespace msg
}  // namespace sensor_msgs

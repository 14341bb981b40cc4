/*
 * Turns the sample camera into a CameraInfo message and feeds it to a node by publishing and
 * spinning in turn until the node reports a camera model.
 */
#include "support/camera_fixtures.hpp"

#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>

#include "sample_map.hpp"

namespace tarvic_test
{

sensor_msgs::msg::CameraInfo sampleCameraInfo(double fx)
{
  const tarvic_sample::SampleCamera camera = tarvic_sample::sampleCamera();
  sensor_msgs::msg::CameraInfo info;
  info.header.frame_id = "arm_camera_tool_link";
  info.width = camera.width;
  info.height = camera.height;
  info.k = {fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
  return info;
}

void publishCameraInfo(const std::shared_ptr<tarvic_ns::TarvicNode> & node, const sensor_msgs::msg::CameraInfo & info)
{
  auto feeder = std::make_shared<rclcpp::Node>("camera_feeder");
  auto publisher = feeder->create_publisher<sensor_msgs::msg::CameraInfo>(node->camera_info_topic,
    rclcpp::SensorDataQoS());
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  orvane_base_utils::CameraModel model;
  // Sensor data QoS is best effort and discovery takes time, so one message might not arrive; the
  // loop republishes, at most 1000 times.
  for (int i = 0; i < 1000 && !node->getCameraModel(model); ++i) {
    publisher->publish(info);
    executor.spin_some();
  }
  // Detached so that the caller can add the node to another executor.
  executor.remove_node(node);
  ASSERT_TRUE(node->getCameraModel(model));
}

}  // namespace tarvic_test

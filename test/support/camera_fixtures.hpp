// The sample camera as a CameraInfo message, and feeding it to a node until the node has cached
// its camera model (the YOLO and image-point services wait for one).
#pragma once

#include <memory>

#include <sensor_msgs/msg/camera_info.hpp>

#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_test
{

/// The sample camera's CameraInfo with focal length `fx` along x.
sensor_msgs::msg::CameraInfo sampleCameraInfo(double fx);

/// Publishes `info` on the node's topic until the node has cached a camera model.
void publishCameraInfo(const std::shared_ptr<tarvic_ns::TarvicNode> & node, const sensor_msgs::msg::CameraInfo & info);

}  // namespace tarvic_test

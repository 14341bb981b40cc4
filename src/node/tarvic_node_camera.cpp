/*
 * Caches the depth camera's intrinsics from the first usable CameraInfo message and then stops
 * listening. handleCameraInfo fills camera_model once, and getCameraModel hands out copies of it.
 * Both, like warnCameraInfoNotReady, touch the model only under camera_mutex.
 */
#include "tarvic/node/tarvic_node.hpp"
#include "input/request_text.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

/// A model is cached: positive focal lengths and a finite principal point (a CameraInfo is cached
/// only when its model is usable).
bool isReady(const orvane_base_utils::CameraModel & model)
{
  return orvane_base_utils::cameraModelUsable(model);
}

}  // namespace

void TarvicNode::handleCameraInfo(const std::shared_ptr<const sensor_msgs::msg::CameraInfo> & msg)
{
  if (!msg) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(camera_mutex);
    // Messages still arriving after the model was cached end here, before any conversion or
    // logging.
    if (isReady(camera_model)) {
      return;
    }
  }

  orvane_base_utils::CameraModel candidate = orvane_base_utils::cameraModelFromCameraInfo(*msg);
  // Logged below: quoted like any input text.
  const std::string raw_header_frame = quoteInput(candidate.frame_id);
  if (!isReady(candidate)) {
    // At most one warning in five seconds. The subscription stays, so a later message can still
    // supply the model.
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 5000, "received invalid depth CameraInfo intrinsics on %s",
      camera_info_topic.c_str());
    return;
  }
  if (!raw_header_frame.empty() && raw_header_frame != kProjectionFrame) {
    RCLCPP_WARN(get_logger(), "CameraInfo header.frame_id=%s from %s is ignored for projection; camera frame is %s",
      raw_header_frame.c_str(), camera_info_topic.c_str(), kProjectionFrame);
  }
  // Replaces the message's own frame, which has been used only for logging.
  candidate.frame_id = kProjectionFrame;

  {
    std::lock_guard<std::mutex> lock(camera_mutex);
    // Checked again because the lock was released during conversion: if another callback stored a
    // model meanwhile, the first one stays.
    if (isReady(camera_model)) {
      return;
    }
    camera_model = candidate;
  }

  // The framework keeps the subscription alive until this callback returns.
  camera_info_sub.reset();
  if (camera_info_timer) {
    camera_info_timer->cancel();
  }
  RCLCPP_INFO(get_logger(),
    "cached depth CameraInfo intrinsics from %s and stopped CameraInfo subscription: projection_frame=%s "
    "raw_header_frame=%s fx=%.3f fy=%.3f cx=%.3f cy=%.3f",
    camera_info_topic.c_str(), kProjectionFrame, raw_header_frame.c_str(), candidate.fx, candidate.fy,
    candidate.cx, candidate.cy);
}

// On false, out is left untouched.
bool TarvicNode::getCameraModel(orvane_base_utils::CameraModel & out) const
{
  std::lock_guard<std::mutex> lock(camera_mutex);
  if (!isReady(camera_model)) {
    return false;
  }
  out = camera_model;
  return true;
}

void TarvicNode::warnCameraInfoNotReady()
{
  std::lock_guard<std::mutex> lock(camera_mutex);
  // Checked again under the lock, so a model that arrived after a failed query produces no
  // outdated warning.
  if (isReady(camera_model)) {
    return;
  }
  RCLCPP_WARN(get_logger(), "depth CameraInfo intrinsics are not ready; waiting for CameraInfo on %s",
    camera_info_topic.c_str());
}

}  // namespace tarvic_ns

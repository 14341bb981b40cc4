// "/spot_project_image_points": pixels of a recorded depth frame to arm-base (and map) points,
// with exactly the camera model and depth window the node projects dirt with, so a calibration
// or a camera-to-base transform can be checked against known points.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/projection.hpp>

#include "input/decode_ledger.hpp"
#include "input/input_limits.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"
#include "input/service_reply.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "input/input_files.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

constexpr const char * kErrorCode = "PROJECT_IMAGE_POINTS_ERROR";

nlohmann::json identityBaseToMap()
{
  return {{"translation", {0.0, 0.0, 0.0}}, {"rotation", {1.0, 0.0, 0.0, 0.0}}, {"format", "wxyz"}};
}

nlohmann::json cameraIntrinsicsJson(const orvane_base_utils::CameraModel & camera)
{
  nlohmann::json roi = nlohmann::json::object();
  roi["x_offset"] = camera.roi.x_offset;
  roi["y_offset"] = camera.roi.y_offset;
  roi["height"] = camera.roi.height;
  roi["width"] = camera.roi.width;
  roi["do_rectify"] = camera.roi.do_rectify;

  nlohmann::json out = nlohmann::json::object();
  out["fx"] = camera.fx;
  out["fy"] = camera.fy;
  out["cx"] = camera.cx;
  out["cy"] = camera.cy;
  out["width"] = camera.width;
  out["height"] = camera.height;
  out["distortion_model"] = camera.distortion_model;
  out["d"] = nlohmann::json(camera.d);
  out["k"] = camera.k;
  out["r"] = camera.r;
  out["p"] = camera.p;
  out["binning_x"] = camera.binning_x;
  out["binning_y"] = camera.binning_y;
  out["roi"] = std::move(roi);
  return out;
}

}  // namespace

void TarvicNode::handleProjectImagePoints(std::shared_ptr<rmw_request_id_t>,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const ErrorReplier reply_error = makeErrorReplier(get_logger(), response);
  try {
    // The camera and the depth window are checked before the request is read: a node that cannot
    // project says so whatever it is sent.
    orvane_base_utils::CameraModel camera{};
    if (!getCameraModel(camera)) {
      throw std::runtime_error("depth camera_intrinsics is not ready; waiting for CameraInfo on " + camera_info_topic);
    }
    if (valid_depth_min_mm < 0 || valid_depth_max_mm <= valid_depth_min_mm) {
      throw std::runtime_error("depth_valid_range_mm is invalid");
    }

    const nlohmann::json request_json = parseRequestText(request->data);
    const std::string depth_path = checkInputPath(request_json.at("depth_path").get<std::string>(), "depth_path");
    const nlohmann::json points = request_json.at("points");
    if (points.is_array()) {
      checkCount("points", points.size(), "kMaxProjectImagePoints", input_limits::kMaxProjectImagePoints);
    }
    const nlohmann::json camera_to_base = request_json.at("transform_c_to_b");
    const bool has_base_to_map = request_json.contains("transform_b_to_m") && !request_json.at("transform_b_to_m").is_null();

    nlohmann::json reply = nlohmann::json::object();
    reply["success"] = true;
    reply["message"] = "ok";
    reply["camera_info_topic"] = camera_info_topic;
    reply["camera_info_frame_id"] = kProjectionFrame;
    reply["projection_camera_frame"] = kProjectionFrame;
    reply["camera_intrinsics"] = cameraIntrinsicsJson(camera);
    reply["depth_valid_range_mm"] = {{"min", valid_depth_min_mm}, {"max", valid_depth_max_mm}};
    {
      // The depth frame, read once, is judged from its header before it is decoded, as every
      // service's is.
      // One walk gives both the charge and the refusal.
      const std::vector<unsigned char> depth_bytes = orvane_base_utils::readDepthImageFile(depth_path);
      const orvane_base_utils::DepthImageRefusal depth_judged = orvane_base_utils::depthImageRefusal(depth_bytes);
      DecodeLedger ledger;
      ledger.addDepthFrame(depth_judged.reason.empty() ? depth_judged.estimate : orvane_base_utils::ImageDecodeEstimate());
      ledger.checkPlan();
      const orvane_base_utils::ProjectionContext context = orvane_base_utils::createProjectionContext(
        orvane_base_utils::decodeDepthImage(depth_bytes, depth_path, depth_judged), camera, camera_to_base, has_base_to_map ? request_json.at("transform_b_to_m") : identityBaseToMap(),
        valid_depth_min_mm, valid_depth_max_mm, get_logger());
      checkDepthMatchesCamera(context.depth, camera.width, camera.height);
      reply["points_arm_base"] = orvane_base_utils::projectImagePointsJsonToArmBase(context, points);
      if (has_base_to_map) {
        reply["points_map"] = orvane_base_utils::projectImagePointsJsonToMap(context, points);
      }
    }
    response->data = dumpReply(reply);
  } catch (const std::exception & e) {
    reply_error(kErrorCode, e.what());
  } catch (...) {
    reply_error(kErrorCode, "unknown error while projecting image points");
  }
}

}  // namespace tarvic_ns

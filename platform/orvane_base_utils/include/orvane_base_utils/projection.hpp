// Depth back-projection of image pixels into the arm base and map frames.
//
// Transforms are JSON objects {"translation": [x, y, z], "rotation": [w, x, y, z], "format": "wxyz"}
// ("xyzw" takes the rotation in that order). A missing, non-finite or malformed transform throws
// TransformError.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "orvane_base_utils/image_header.hpp"
#include <rclcpp/rclcpp.hpp>

#include "orvane_base_utils/camera_model.hpp"

namespace orvane_base_utils
{

/// A depth image that cannot be read or decoded, or is empty; what() starts with "深度图读取失败".
/// The texts quote the caller's path, so a caller tells the failures apart by their types.
class DepthImageReadError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// A depth image of another kind than a 16-bit single-channel one; what() starts with "深度图类型错误".
class DepthImageTypeError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// A transform that is missing or malformed; what() names it ("camera-to-base transform ...").
class TransformError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// One 3-D point (x, y, z) in metres.
using Point3f = std::array<float, 3>;

struct ProjectionContext
{
  /// Depth image, CV_16UC1, millimetres.
  cv::Mat depth;
  CameraModel camera;
  Eigen::Isometry3d camera_to_base = Eigen::Isometry3d::Identity();
  Eigen::Isometry3d base_to_map = Eigen::Isometry3d::Identity();
  /// Depth window in millimetres; a depth d is valid when min <= d <= max and d > 0 (0 is the
  /// camera's "no measurement").
  int32_t valid_depth_min_mm = 0;
  int32_t valid_depth_max_mm = 0;
};

/// Back-projection model: a pixel (u, v) with depth d mm (min <= d <= max and d > 0) gives the
/// camera-frame point z = d / 1000, x = (u - cx) * z / fx, y = (v - cy) * z / fy (the depth
/// image is taken as rectified: distortion is not applied); the point in the base frame is
/// camera_to_base * p and in the map frame base_to_map * camera_to_base * p.
///
/// Throws DepthImageReadError for an empty depth image, DepthImageTypeError for a depth image that
/// is not CV_16UC1, TransformError for a bad transform, and std::runtime_error for fx or fy not a
/// positive finite number or a non-finite cx, cy ("camera intrinsics") and for a negative minimum
/// or a maximum not above the minimum ("depth_valid_range_mm is invalid"). The depth image is
/// shared, not copied.
ProjectionContext createProjectionContext(const cv::Mat & depth, const CameraModel & camera,
  const nlohmann::json & trans_camera_to_base, const nlohmann::json & trans_base_to_map,
  int valid_depth_min_mm, int valid_depth_max_mm, const rclcpp::Logger & logger);

/// The bytes of the depth image file `depth_path` (a regular file of at most kMaxImageFileBytes);
/// DepthImageReadError "深度图读取失败: ..." when it cannot be read.
std::vector<unsigned char> readDepthImageFile(const std::string & depth_path);

/// Depth image bytes of the file `depth_path` decoded, judged by their header before they are
/// (depthImageRefusal): bytes that cannot be decoded, hold no image whose size the header states or
/// one larger than kMaxImageSide throw DepthImageReadError, an image of another kind (a JPEG, a
/// PNG of another bit depth or colour type) DepthImageTypeError.
/// A plain 16-bit grey PNG is decoded by readDepthPng, which inflates nothing beyond its rows.
cv::Mat decodeDepthImage(const std::vector<unsigned char> & bytes, const std::string & depth_path);

/// As above, with the bytes already judged by depthImageRefusal (one walk per frame for a caller
/// that charges the estimate first).
cv::Mat decodeDepthImage(const std::vector<unsigned char> & bytes, const std::string & depth_path,
  const DepthImageRefusal & refusal);

/// Reads the depth image file (readDepthImageFile, decodeDepthImage); otherwise as above.
ProjectionContext createProjectionContext(const std::string & depth_path, const CameraModel & camera,
  const nlohmann::json & trans_camera_to_base, const nlohmann::json & trans_base_to_map,
  int valid_depth_min_mm, int valid_depth_max_mm, const rclcpp::Logger & logger);

/// One map-frame cloud per pixel list, same order; pixels outside the image or without valid
/// depth give no point, and no non-finite point is ever emitted.
std::vector<std::vector<Point3f>> projectImagePointSetsToMap(const ProjectionContext & context,
  const std::vector<std::vector<cv::Point>> & pixel_sets);

/// Parses a transform object (format above); TransformError naming it by `what` when it is bad.
Eigen::Isometry3d transformFromJson(const nlohmann::json & transform, const std::string & what);

/// Image points given as JSON, projected one by one.
///
/// `points` is an array whose elements are either [u, v] or {"u": u, "v": v}, u being the column
/// and v the row in pixels (fractional values allowed; the depth is read at the nearest pixel, the
/// ray goes through (u, v) itself). Anything else (not an array, an element of another shape, a
/// non-finite coordinate) throws std::runtime_error whose text contains "points".
///
/// The answer is an array with one entry per input point, in input order: [x, y, z] (metres, in
/// the target frame) or null for a point outside the image or without valid depth, so the caller
/// can tell which point failed.
nlohmann::json projectImagePointsJsonToArmBase(const ProjectionContext & context,
  const nlohmann::json & points);
nlohmann::json projectImagePointsJsonToMap(const ProjectionContext & context,
  const nlohmann::json & points);

}  // namespace orvane_base_utils

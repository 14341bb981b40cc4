/*
 * Turns depth-image pixels into 3D points, in the arm-base or map frame. Encoded bytes are read
 * and decoded into a 16-bit single-channel image, which is bundled with the camera intrinsics, two
 * rigid transforms and a valid depth window into a ProjectionContext. The projection functions
 * take that context, check it again, look up each pixel's depth, back-project it through the
 * pinhole model and apply the transform. Bad configuration or malformed input throws, while a
 * pixel without usable depth only yields a null or is skipped.
 */
#include "orvane_base_utils/projection.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "orvane_base_utils/depth_png.hpp"
#include "orvane_base_utils/image_header.hpp"
#include "orvane_base_utils/json_utils.hpp"

namespace orvane_base_utils
{
namespace
{

// Used only to build error text. The table follows the order of OpenCV's depth codes, so an 8-bit
// colour image reads as CV_8UC3.
std::string depthTypeName(int type)
{
  static const char * const kDepths[] = {"8U", "8S", "16U", "16S", "32S", "32F", "64F", "16F"};
  const int depth = CV_MAT_DEPTH(type);
  const int channels = CV_MAT_CN(type);
  return std::string("CV_") + kDepths[depth] + "C" + std::to_string(channels);
}

std::array<double, 3> numberArray3(const nlohmann::json & value, const std::string & what)
{
  if (!value.is_array() || value.size() != 3) {
    throw TransformError(what + " transform: \"translation\" must be an array of 3 numbers");
  }
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The type test must come first, because get<double>() throws the JSON library's own exception
    // on a string or object instead of TransformError.
    if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) {
      throw TransformError(what + " transform: \"translation\" must hold finite numbers");
    }
    out[i] = value[i].get<double>();
  }
  return out;
}

// Pinhole back-projection of one pixel; false when the pixel has no usable depth.
struct BackProjector
{
  // Borrowed from the context, not copied, so a projector must not outlive the context it was
  // built from.
  const cv::Mat & depth;
  // Reciprocals are taken once so the per-pixel work is multiplication only. They need non-zero
  // focal lengths, which is why callers run checkContextInputs before constructing a projector.
  double fx_inv;
  double fy_inv;
  double cx;
  double cy;
  int min_mm;
  int max_mm;

  explicit BackProjector(const ProjectionContext & ctx)
  : depth(ctx.depth), fx_inv(1.0 / ctx.camera.fx), fy_inv(1.0 / ctx.camera.fy),
    cx(ctx.camera.cx), cy(ctx.camera.cy), min_mm(ctx.valid_depth_min_mm), max_mm(ctx.valid_depth_max_mm)
  {
  }

  // Gives the depth in metres; z is left untouched when the result is false. Both ends of the
  // window count as valid: with 300 to 3000, a reading of 300 passes and 299 does not.
  bool depthAt(int col, int row, double & z) const
  {
    // at<uint16_t>() does no range check in release builds, so this test is what prevents a read
    // outside the image.
    if (col < 0 || row < 0 || col >= depth.cols || row >= depth.rows) {
      return false;
    }
    const int d = depth.at<uint16_t>(row, col);
    // Zero is rejected separately because the window may legally start at 0.
    if (d == 0 || d < min_mm || d > max_mm) {
      return false;
    }
    // Millimetres to metres: 1500 becomes 1.5.
    z = d * 0.001;
    return true;
  }

  // The ray goes through (u, v), which may be fractional, while (col, row) only selects the depth
  // sample. With fx 500, cx 320, u 420 and a depth of 2 m, x is (420 - 320) * 2 / 500 = 0.4 m.
  bool project(double u, double v, int col, int row, Eigen::Vector3d & p) const
  {
    double z = 0.0;
    if (!depthAt(col, row, z)) {
      return false;
    }
    p = Eigen::Vector3d((u - cx) * z * fx_inv, (v - cy) * z * fy_inv, z);
    return true;
  }
};

// The emptiness test precedes the type test so that an empty image is reported as a read error,
// not a type error. A minimum of 0 is accepted, but a window with equal ends is not.
void checkContextInputs(const cv::Mat & depth, const CameraModel & camera, int min_mm, int max_mm)
{
  if (depth.empty()) {
    throw DepthImageReadError("深度图读取失败: depth image is empty");
  }
  if (depth.type() != CV_16UC1) {
    throw DepthImageTypeError("深度图类型错误: expected CV_16UC1, got " + depthTypeName(depth.type()));
  }
  if (!cameraModelUsable(camera)) {
    throw std::runtime_error("camera intrinsics are invalid: fx and fy must be positive and finite");
  }
  if (min_mm < 0 || max_mm <= min_mm) {
    throw std::runtime_error("depth_valid_range_mm is invalid");
  }
}

// The output has one entry per input point in the same order, so callers can match them by index.
// A point off the image or without valid depth becomes null; a malformed point throws and discards
// the whole result.
nlohmann::json projectPointsJson(const ProjectionContext & context, const nlohmann::json & points,
  const Eigen::Isometry3d & camera_to_target)
{
  if (!points.is_array()) {
    throw std::runtime_error("points must be an array of [u, v] or {\"u\": u, \"v\": v}");
  }
  checkContextInputs(context.depth, context.camera, context.valid_depth_min_mm,
    context.valid_depth_max_mm);
  const BackProjector projector(context);
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const nlohmann::json & item = points[i];
    const nlohmann::json * u_value = nullptr;
    const nlohmann::json * v_value = nullptr;
    if (item.is_array() && item.size() == 2) {
      u_value = &item[0];
      v_value = &item[1];
    } else if (item.is_object() && item.contains("u") && item.contains("v")) {
      u_value = &item["u"];
      v_value = &item["v"];
    }
    // The two pointers are set together, so testing u_value also covers v_value before it is
    // dereferenced.
    if (!u_value || !u_value->is_number() || !v_value->is_number()) {
      throw std::runtime_error("points[" + std::to_string(i) +
        "] must be [u, v] or {\"u\": u, \"v\": v} with numbers");
    }
    const double u = u_value->get<double>();
    const double v = v_value->get<double>();
    if (!std::isfinite(u) || !std::isfinite(v)) {
      throw std::runtime_error("points[" + std::to_string(i) + "] must hold finite coordinates");
    }
    // Rounds to the nearest pixel, halves upwards: 10.5 gives 11, -0.5 gives 0 and -0.6 gives -1,
    // which is off the image.
    const double col = std::floor(u + 0.5);
    const double row = std::floor(v + 0.5);
    Eigen::Vector3d p;
    // Bounds are compared as doubles before the casts, since converting a value such as 1e12 to
    // int is undefined behaviour.
    if (col < 0.0 || row < 0.0 || col >= context.depth.cols || row >= context.depth.rows ||
      !projector.project(u, v, static_cast<int>(col), static_cast<int>(row), p))
    {
      out.push_back(nullptr);
      continue;
    }
    const Eigen::Vector3d q = camera_to_target * p;
    // Finite inputs can still overflow in the arithmetic, and JSON has no way to write infinity or
    // NaN.
    if (!q.allFinite()) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back(nlohmann::json::array({q.x(), q.y(), q.z()}));
  }
  return out;
}

}  // namespace

// Builds a rigid transform from translation and rotation; a missing or null format means wxyz. The
// translation is added to points in metres, so it must be in metres too. The what argument only
// names the transform in error messages.
Eigen::Isometry3d transformFromJson(const nlohmann::json & transform, const std::string & what)
{
  if (!transform.is_object()) {
    throw TransformError(what + " transform must be an object with \"translation\" and \"rotation\"");
  }
  const auto t_it = transform.find("translation");
  const auto r_it = transform.find("rotation");
  if (t_it == transform.end() || r_it == transform.end()) {
    throw TransformError(what + " transform requires \"translation\" and \"rotation\"");
  }
  const std::array<double, 3> t = numberArray3(*t_it, what);
  std::string format = "wxyz";
  if (const auto f_it = transform.find("format"); f_it != transform.end() && !f_it->is_null()) {
    if (!f_it->is_string()) {
      throw TransformError(what + " transform: \"format\" must be \"wxyz\" or \"xyzw\"");
    }
    format = f_it->get<std::string>();
  }
  if (format != "wxyz" && format != "xyzw") {
    throw TransformError(what + " transform: unknown rotation format \"" + quoteText(format) +
      "\" (expected \"wxyz\" or \"xyzw\")");
  }
  const nlohmann::json & r = *r_it;
  if (!r.is_array() || r.size() != 4) {
    throw TransformError(what + " transform: \"rotation\" must be an array of 4 numbers");
  }
  std::array<double, 4> q{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!r[i].is_number() || !std::isfinite(r[i].get<double>())) {
      throw TransformError(what + " transform: \"rotation\" must hold finite numbers");
    }
    q[i] = r[i].get<double>();
  }
  // Eigen's constructor takes w first, so xyzw input is reordered: [0, 0, 0, 1] in that format
  // becomes w = 1, the identity.
  const Eigen::Quaterniond quat = format == "wxyz" ?
    Eigen::Quaterniond(q[0], q[1], q[2], q[3]) : Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
  const double norm = quat.norm();
  // The negated comparison also catches NaN. The finite test is still needed because finite
  // components around 1e200 overflow when squared.
  if (!(norm > 1e-9) || !std::isfinite(norm)) {
    throw TransformError(what + " transform: \"rotation\" is not a valid quaternion");
  }
  Eigen::Isometry3d iso = Eigen::Isometry3d::Identity();
  // toRotationMatrix assumes a unit quaternion, so input of another length is scaled first: [2, 0,
  // 0, 0] in wxyz gives the identity.
  iso.linear() = quat.normalized().toRotationMatrix();
  iso.translation() = Eigen::Vector3d(t[0], t[1], t[2]);
  return iso;
}

ProjectionContext createProjectionContext(const cv::Mat & depth, const CameraModel & camera,
  const nlohmann::json & trans_camera_to_base, const nlohmann::json & trans_base_to_map,
  int valid_depth_min_mm, int valid_depth_max_mm, const rclcpp::Logger & logger)
{
  checkContextInputs(depth, camera, valid_depth_min_mm, valid_depth_max_mm);
  ProjectionContext context;
  context.camera_to_base = transformFromJson(trans_camera_to_base, "camera-to-base");
  context.base_to_map = transformFromJson(trans_base_to_map, "base-to-map");
  // Assigning a cv::Mat shares its pixel buffer, so later writes to the caller's image would show
  // up in projections from this context.
  context.depth = depth;
  context.camera = camera;
  context.valid_depth_min_mm = valid_depth_min_mm;
  context.valid_depth_max_mm = valid_depth_max_mm;
  RCLCPP_DEBUG(logger, "projection context: depth %dx%d, window [%d, %d] mm", depth.cols, depth.rows,
    valid_depth_min_mm, valid_depth_max_mm);
  return context;
}

std::vector<unsigned char> readDepthImageFile(const std::string & depth_path)
{
  // Only a regular file, read bounded: a pipe would block, a huge file would exhaust memory.
  try {
    const std::string content = readRegularFile(depth_path, kMaxImageFileBytes);
    return std::vector<unsigned char>(content.begin(), content.end());
  } catch (const std::runtime_error & e) {
    // Converts read failures to the depth-specific type, so callers handle an unreadable file and
    // an undecodable one alike.
    throw DepthImageReadError(std::string("深度图读取失败: ") + e.what());
  }
}

cv::Mat decodeDepthImage(const std::vector<unsigned char> & bytes, const std::string & depth_path)
{
  // Works out the refusal from the bytes; the other overload lets a caller that already has it for
  // the same bytes skip that step.
  return decodeDepthImage(bytes, depth_path, depthImageRefusal(bytes));
}

cv::Mat decodeDepthImage(const std::vector<unsigned char> & bytes, const std::string & depth_path,
  const DepthImageRefusal & refusal)
{
  // Only a 16-bit single-channel image whose header states a size within the limit: an image of
  // another kind (a JPEG of many scans) would cost its decoding before anything is checked.
  if (!refusal.reason.empty()) {
    if (refusal.wrong_type) {
      throw DepthImageTypeError("深度图类型错误: " + depth_path + " " + refusal.reason);
    }
    throw DepthImageReadError("深度图读取失败: " + depth_path + " " + refusal.reason);
  }
  cv::Mat depth;
  if (refusal.direct_png) {
    std::string error;
    if (!readDepthPng(bytes, depth, error)) {  // refused as cv::imdecode's empty result is
      throw DepthImageReadError("深度图读取失败: " + depth_path);
    }
    return depth;
  }
  try {
    // IMREAD_UNCHANGED keeps the 16-bit samples; the default flags would convert them to 8-bit
    // colour.
    depth = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception & e) {
    throw DepthImageReadError("深度图读取失败: " + depth_path + ": " + e.what());
  }
  // imdecode can also signal undecodable data with an empty image instead of an exception.
  if (depth.empty()) {
    throw DepthImageReadError("深度图读取失败: " + depth_path);
  }
  if (depth.type() != CV_16UC1) {
    throw DepthImageTypeError("深度图类型错误: " + depth_path + " is " + depthTypeName(depth.type()) +
      ", expected CV_16UC1");
  }
  return depth;
}

ProjectionContext createProjectionContext(const std::string & depth_path, const CameraModel & camera,
  const nlohmann::json & trans_camera_to_base, const nlohmann::json & trans_base_to_map,
  int valid_depth_min_mm, int valid_depth_max_mm, const rclcpp::Logger & logger)
{
  // Reading and decoding run first, so a bad file is reported before any fault in the camera or
  // transforms.
  return createProjectionContext(decodeDepthImage(readDepthImageFile(depth_path), depth_path), camera,
    trans_camera_to_base, trans_base_to_map, valid_depth_min_mm, valid_depth_max_mm, logger);
}

// Returns one cloud per pixel set at the same index. Within a cloud, unusable pixels are dropped
// without a placeholder, so point positions need not match pixel positions. An empty list returns
// before the context is checked.
std::vector<std::vector<Point3f>> projectImagePointSetsToMap(const ProjectionContext & context,
  const std::vector<std::vector<cv::Point>> & pixel_sets)
{
  std::vector<std::vector<Point3f>> clouds(pixel_sets.size());
  if (pixel_sets.empty()) {
    return clouds;
  }
  checkContextInputs(context.depth, context.camera, context.valid_depth_min_mm,
    context.valid_depth_max_mm);
  // Applied right to left: camera to base first, then base to map. Swapping the factors would give
  // a wrong pose.
  const Eigen::Isometry3d camera_to_map = context.base_to_map * context.camera_to_base;
  const Eigen::Matrix3d rot = camera_to_map.linear();
  const Eigen::Vector3d trans = camera_to_map.translation();
  const BackProjector projector(context);
  for (std::size_t s = 0; s < pixel_sets.size(); ++s) {
    const auto & pixels = pixel_sets[s];
    auto & cloud = clouds[s];
    cloud.reserve(pixels.size());
    for (const cv::Point & px : pixels) {
      Eigen::Vector3d p;
      if (!projector.project(px.x, px.y, px.x, px.y, p)) {
        continue;
      }
      const Eigen::Vector3d q = rot * p + trans;
      const Point3f point{static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())};
      // Tested after narrowing, because a finite double such as 1e39 does not fit in a float.
      if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
        continue;
      }
      cloud.push_back(point);
    }
  }
  return clouds;
}

nlohmann::json projectImagePointsJsonToArmBase(const ProjectionContext & context,
  const nlohmann::json & points)
{
  return projectPointsJson(context, points, context.camera_to_base);
}

nlohmann::json projectImagePointsJsonToMap(const ProjectionContext & context,
  const nlohmann::json & points)
{
  return projectPointsJson(context, points, context.base_to_map * context.camera_to_base);
}

}  // namespace orvane_base_utils

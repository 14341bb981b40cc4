/*
 * Generates a synthetic toilet from a few closed-form surfaces and writes the inputs a tarvic run
 * needs: point clouds, trajectories, configuration, requests and a camera frame. The geometry
 * helpers come first; clouds, poses, depth image and stains use the same bowl formula, so their
 * data agree in the map frame. writeSampleMap drives the rest, and its order matters where a
 * request embeds paths of a frame written before it. Random draws come from seeded generators, and
 * files go through writeText or writePng, which create directories and throw on failure.
 */
#include "sample_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <nlohmann/json.hpp>
#include <orvane_base_utils/base64.hpp>

#include "sample_replay_task.hpp"

namespace tarvic_sample
{

namespace fs = std::filesystem;

namespace
{

constexpr double kPi = 3.14159265358979323846;

// Bowl: oval paraboloid, rim half-axes kRx x kRy at z = 0, bottom kDepth below.
constexpr double kRx = 0.20;
// The half-axes differ, so the bowl is an oval and a parameter angle is not the same as the polar
// angle.
constexpr double kRy = 0.16;
constexpr double kDepth = 0.15;
// Rim top: a slightly domed band from the bowl's edge kRimWidth outwards.
constexpr double kRimWidth = 0.06;
// Height at the middle of the band; the dome falls to zero at both edges and so meets the bowl's
// edge at z = 0.
constexpr double kRimDome = 0.008;
// Inner lip below the rim's inner edge, and the outer rim wall.
constexpr double kLipScale = 1.025;
constexpr double kLipHeight = 0.035;
constexpr double kWallHeight = 0.10;
// Share of the bowl (by relative radius) that is the water area file.
constexpr double kWaterAreaRadius = 0.35;
// Poses: the tool centre ends up kLift above the surface after the configured offset.
constexpr double kLift = 0.01;
// The spot configuration repeats this value as its layer and middle offsets. Both must stay equal,
// or the tool ends up at another height than kLift.
constexpr double kOffset = 0.05;
// Largest shift per axis that jitter adds to a cloud point.
constexpr double kNoise = 0.0003;

using Vec3 = Eigen::Vector3d;
using Points = std::vector<std::array<double, 3>>;

Vec3 bowlPoint(double s, double theta)
{
  const double x = s * std::cos(theta) * kRx;
  const double y = s * std::sin(theta) * kRy;
  return Vec3(x, y, -kDepth * (1.0 - s * s));
}

/// Upward normal of the bowl surface (into the open bowl).
Vec3 bowlNormal(const Vec3 & p)
{
  // This is the gradient of z + D (1 - x^2/Rx^2 - y^2/Ry^2). Its z part is positive, so the normal
  // points up and leans towards the bowl's axis.
  return Vec3(-2.0 * kDepth * p.x() / (kRx * kRx), -2.0 * kDepth * p.y() / (kRy * kRy), 1.0).normalized();
}

// t runs from 0 at the bowl's edge to 1 at the outer edge. Both half-axes grow by the same width,
// giving 0.26 x 0.22 at t = 1.
Vec3 rimPoint(double t, double theta)
{
  return Vec3((kRx + kRimWidth * t) * std::cos(theta), (kRy + kRimWidth * t) * std::sin(theta),
           kRimDome * std::sin(kPi * t));
}

/// Outward horizontal normal of the oval with half-axes (a, b) at angle theta.
Vec3 ovalNormal(double a, double b, double theta)
{
  // Dividing by the half-axes follows the gradient of the oval's equation; the plain radial
  // direction would be perpendicular to the wall just on the two axes.
  return Vec3(std::cos(theta) / a, std::sin(theta) / b, 0.0).normalized();
}

Vec3 ovalPoint(double a, double b, double theta, double z)
{
  return Vec3(a * std::cos(theta), b * std::sin(theta), z);
}

// Turns the pose's z axis onto the approach direction, by the shortest rotation, which also
// settles the roll about that axis. The result is x, y, z followed by the quaternion with w last,
// unlike transformJson, which puts w first.
std::array<double, 7> poseTowards(const Vec3 & position, const Vec3 & approach)
{
  const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(Vec3::UnitZ(), approach.normalized());
  return {position.x(), position.y(), position.z(), q.x(), q.y(), q.z(), q.w()};
}

/// A recorded pose whose flange-axis offset of kOffset brings the tool kLift above `surface`.
SamplePose surfacePose(int index, const std::string & block, const Vec3 & surface, const Vec3 & normal)
{
  SamplePose pose;
  pose.index = index;
  pose.block_name = block;
  // The pose lies 0.06 from the surface along the normal and looks back at it. Moving 0.05 along
  // the tool axis leaves the 0.01 of kLift.
  pose.end_pose = poseTowards(surface + (kLift + kOffset) * normal, -normal);
  return pose;
}

// Seeded source of random numbers. The generator's state advances with each draw, so inserting a
// draw shifts the values of whatever is generated after it.
struct Sampler
{
  explicit Sampler(unsigned seed) : rng(seed) {}
  // The upper bound is excluded, so an angle drawn from 0 to 2 pi does not count the seam twice.
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  Vec3 jitter(const Vec3 & p) { return p + Vec3(uniform(-kNoise, kNoise), uniform(-kNoise, kNoise), uniform(-kNoise, kNoise)); }
  std::mt19937 rng;
};

void append(Points & points, const Vec3 & p)
{
  points.push_back({p.x(), p.y(), p.z()});
}

// Wraps text in double quotes and puts a backslash before quotes and backslashes, which suits both
// YAML and JSON strings. For example, a\b becomes "a\\b".
std::string quoted(const std::string & text)
{
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Writes six decimals, so 0.05 becomes 0.050000 and differences below about half a millionth are
// lost. Values that must survive a round trip go through numberList.
std::string number(double value)
{
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.6f", value);
  return buffer;
}

// The first two fields are also directory names below the map's traj folder; the tool type goes
// into the recommended list.
struct SampleBodyPart
{
  std::string toilet_state;
  std::string body_part;
  std::string tool_type;
};

// Four rings climb the bowl, named layer_1 to layer_4 to match the pattern in the spot
// configuration. Trajectories differ by a turn of the start angle and by a small shift in radius
// that repeats after three.
std::vector<SamplePose> bodyInsidePoses(std::size_t traj, std::size_t per_ring)
{
  std::vector<SamplePose> poses;
  const double start = 0.4 * static_cast<double>(traj);
  int index = 0;
  for (int layer = 0; layer < 4; ++layer) {
    // The largest value is 0.25 + 0.54 + 0.08 = 0.87, which keeps the highest ring below the rim.
    const double s = 0.25 + 0.18 * layer + 0.04 * static_cast<double>(traj % 3);
    for (std::size_t j = 0; j < per_ring; ++j) {
      // Dividing by per_ring rather than per_ring - 1 leaves out the full turn, so the first pose
      // is not repeated at the end.
      const double theta = start + 2.0 * kPi * static_cast<double>(j) / static_cast<double>(per_ring);
      const Vec3 p = bowlPoint(s, theta);
      // The index keeps counting across rings, which makes it unique within the trajectory.
      poses.push_back(surfacePose(index++, "layer_" + std::to_string(layer + 1), p, bowlNormal(p)));
    }
  }
  return poses;
}

// Two rings on top of the rim, an optional ring at the lip and a single approach pose. The block
// names outer, middle and inner are the ones the spot configuration lists for this body part.
std::vector<SamplePose> bodyUpperPoses(std::size_t traj, std::size_t per_ring)
{
  std::vector<SamplePose> poses;
  const double start = 0.3 * static_cast<double>(traj);
  int index = 0;
  const std::pair<const char *, double> bands[] = {{"outer", 0.8}, {"middle", 0.45}};
  for (const auto & [name, t] : bands) {
    for (std::size_t j = 0; j < per_ring; ++j) {
      const double theta = start + 2.0 * kPi * static_cast<double>(j) / static_cast<double>(per_ring);
      // Straight up is used in place of the dome's exact normal, so the tool stays vertical on
      // both bands.
      poses.push_back(surfacePose(index++, name, rimPoint(t, theta), Vec3::UnitZ()));
    }
  }
  // The third trajectory leaves the lip out; the others reach it from inside the opening with a
  // horizontal tool axis, placed against the rim by the XY ray cast.
  if (traj % 3 != 2) {
    for (std::size_t j = 0; j < per_ring; ++j) {
      const double theta = start + 2.0 * kPi * static_cast<double>(j) / static_cast<double>(per_ring);
      // At 85 percent of the bowl's half-axes, 0.17 x 0.136, and slightly below the rim. The point
      // is used as it is, without the kLift and kOffset distance that surfacePose adds; the inner
      // pattern has its own offset_dist in the spot configuration.
      const Vec3 p = ovalPoint(0.85 * kRx, 0.85 * kRy, theta, -0.015);
      SamplePose pose;
      pose.index = index++;
      pose.block_name = "inner";
      pose.end_pose = poseTowards(p, ovalNormal(kRx, kRy, theta));
      poses.push_back(pose);
    }
  }
  // A recorded approach move that no block pattern names: the build drops it.
  SamplePose approach = surfacePose(index++, "approach", rimPoint(0.5, start), Vec3::UnitZ());
  poses.push_back(approach);
  return poses;
}

std::vector<SamplePose> circleOutsidePoses(std::size_t traj, std::size_t per_ring)
{
  std::vector<SamplePose> poses;
  const double start = 0.5 * static_cast<double>(traj);
  // Trajectories alternate between the full wall and its front half.
  const double sweep = traj % 2 == 0 ? 2.0 * kPi : kPi;
  // The outer edge of the rim, and the same oval from which the wall's point cloud is drawn.
  const double a = kRx + kRimWidth;
  const double b = kRy + kRimWidth;
  int index = 0;
  const std::pair<const char *, double> rings[] = {{"surface_1", -0.03}, {"surface_2", -0.07}};
  for (const auto & [name, z] : rings) {
    for (std::size_t j = 0; j < per_ring; ++j) {
      // With half a turn the ring stops one step short of its end angle, as the last j is per_ring
      // - 1.
      const double theta = start + sweep * static_cast<double>(j) / static_cast<double>(per_ring);
      poses.push_back(surfacePose(index++, name, ovalPoint(a, b, theta, z), ovalNormal(a, b, theta)));
    }
  }
  return poses;
}

// The recorded camera frame: the depth camera above the front of the rim looking into the bowl,
// the arm base beside the toilet, turned towards it.
const char * const kCameraStamp = "1765958400000";
// The same view ten minutes later, after a cleaning run.
const char * const kCameraStampAfterCleaning = "1765959000000";
const Vec3 kCameraPosition(0.0, -0.24, 0.40);
const Vec3 kCameraTarget(0.0, 0.02, -0.09);
const Vec3 kBaseInMap(0.62, -0.08, -0.38);
// Both angles are in radians.
constexpr double kBaseYaw = 2.7;
constexpr double kBaseRoll = 0.05;

// Builds the camera frame used by pinhole models: x to the right in the image, y down and z along
// the view. The three directions are the matrix columns, so it maps camera coordinates to map
// coordinates. The view must not be vertical, because the cross product with the z axis would
// vanish.
Eigen::Isometry3d cameraToMap()
{
  const Vec3 forward = (kCameraTarget - kCameraPosition).normalized();
  const Vec3 right = forward.cross(Vec3::UnitZ()).normalized();
  const Vec3 down = forward.cross(right);
  Eigen::Matrix3d rotation;
  rotation.col(0) = right;
  rotation.col(1) = down;
  rotation.col(2) = forward;
  Eigen::Isometry3d transform = Eigen::Isometry3d::Identity();
  transform.linear() = rotation;
  transform.translation() = kCameraPosition;
  return transform;
}

/// First crossing of the ray origin + t * direction (t > 0) with the bowl paraboloid, inside the rim.
std::optional<Vec3> bowlRayHit(const Vec3 & origin, const Vec3 & direction)
{
  // Putting origin + t * direction into f gives a t^2 + b t + c = 0, with c being f at the origin.
  // For the sample camera c = 0.40 + 0.15 * (1 - 2.25) = 0.2125, so it stands above the surface.
  const double ax = 1.0 / (kRx * kRx);
  const double ay = 1.0 / (kRy * kRy);
  // f(p) = z + D (1 - x^2/Rx^2 - y^2/Ry^2) is positive above the surface.
  const double a = -kDepth * (direction.x() * direction.x() * ax + direction.y() * direction.y() * ay);
  const double b = direction.z() - 2.0 * kDepth * (origin.x() * direction.x() * ax + origin.y() * direction.y() * ay);
  const double c = origin.z() + kDepth * (1.0 - origin.x() * origin.x() * ax - origin.y() * origin.y() * ay);
  double t = 0.0;
  // The square term vanishes for a vertical ray, and the quadratic formula would divide by zero.
  // The equation is then linear, or has no usable solution if b vanishes as well.
  if (std::abs(a) < 1e-15) {
    if (std::abs(b) < 1e-15) {
      return std::nullopt;
    }
    t = -c / b;
  } else {
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) {
      return std::nullopt;
    }
    const double root = std::sqrt(disc);
    const double t1 = (-b - root) / (2.0 * a);
    const double t2 = (-b + root) / (2.0 * a);
    const double lo = std::min(t1, t2);
    const double hi = std::max(t1, t2);
    // The nearer crossing counts unless it lies behind the origin. With c positive and a negative,
    // as for a slanted ray from the sample camera, the roots have opposite signs and hi is the
    // hit.
    t = lo > 0.0 ? lo : hi;
  }
  // Written as a negation so that a NaN is turned away too.
  if (!(t > 0.0)) {
    return std::nullopt;
  }
  const Vec3 hit = origin + t * direction;
  // A first crossing beyond the rim (z > 0) lies behind the rim, which the frame leaves unmeasured.
  if (hit.z() > 0.0) {
    return std::nullopt;
  }
  return hit;
}

// The ray has z = 1 and is not normalised, so the t found by bowlRayHit is the depth along the
// optical axis. The pixel (cx, cy) gives (0, 0, 1).
Vec3 pixelRay(const SampleCamera & camera, double u, double v)
{
  return Vec3((u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0);
}

// Seventeen significant digits let a double be read back exactly, which keeps rotations and
// translations free of rounding in the requests.
std::string numberList(const double * values, std::size_t count)
{
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.17g", values[i]);
    out += (i == 0 ? "" : ", ");
    out += buffer;
  }
  return out + "]";
}

// The distortion is zero and the projection matrix repeats k with an empty fourth column, matching
// the plain pinhole model of pixelRay and sampleStains.
std::string cameraInfoYaml(const SampleCamera & camera)
{
  const double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  const double k[9] = {camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0};
  const double r[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  const double p[12] = {camera.fx, 0.0, camera.cx, 0.0, 0.0, camera.fy, camera.cy, 0.0, 0.0, 0.0, 1.0, 0.0};
  std::ostringstream out;
  out << "# CameraInfo of the sample depth camera (tarvic_call --camera-info).\n"
      << "header:\n  frame_id: arm_camera_tool_link\n"
      << "width: " << camera.width << "\nheight: " << camera.height << "\n"
      << "distortion_model: plumb_bob\n"
      << "d: " << numberList(d, 5) << "\n"
      << "k: " << numberList(k, 9) << "\n"
      << "r: " << numberList(r, 9) << "\n"
      << "p: " << numberList(p, 12) << "\n";
  return out.str();
}

/// Ceramic white lit from above the camera, painted stains, a grey floor where no bowl is seen.
cv::Mat colorFrame(const SampleCamera & camera, const cv::Mat & depth_mm)
{
  // OpenCV stores colours as blue, green, red. This fill is the floor and remains wherever the
  // depth is zero.
  cv::Mat color(static_cast<int>(camera.height), static_cast<int>(camera.width), CV_8UC3, cv::Scalar(118, 122, 126));
  const Vec3 light = Vec3(0.2, -0.4, 1.0).normalized();
  for (int v = 0; v < color.rows; ++v) {
    for (int u = 0; u < color.cols; ++u) {
      // Skipping these pixels also guards the dereference of hit below: a non-zero depth was
      // written because the same pixel's ray met the bowl. The depth image must therefore come
      // from the same camera and surface.
      if (depth_mm.at<uint16_t>(v, u) == 0) {
        continue;
      }
      const std::optional<Vec3> hit = sampleBowlPointAtPixel(u, v);
      // Surfaces turned away from the light keep 45 percent brightness and the brightest reach 100
      // percent, so level stays at or below 240 and fits a byte.
      const double shade = 0.45 + 0.55 * std::max(0.0, bowlNormal(*hit).dot(light));
      const auto level = static_cast<unsigned char>(std::lround(240.0 * shade));
      color.at<cv::Vec3b>(v, u) = cv::Vec3b(level, level, static_cast<unsigned char>(std::lround(236.0 * shade)));
    }
  }
  // Painted after the shading loop, which would otherwise cover the stains.
  for (const SampleStain & stain : sampleStains()) {
    cv::circle(color, cv::Point(static_cast<int>(std::lround(stain.u)), static_cast<int>(std::lround(stain.v))),
      static_cast<int>(std::lround(stain.radius_px)), cv::Scalar(38, 72, 112), cv::FILLED, cv::LINE_AA);
  }
  return color;
}

// The image centre, the stain centres and a few pixels towards the bowl's edge, each [u, v].
std::string projectImagePointsRequest(const SampleCameraFrame & frame)
{
  const SampleCamera camera = sampleCamera();
  std::vector<std::pair<long, long>> pixels = {{std::lround(camera.cx), std::lround(camera.cy)}};
  for (const SampleStain & stain : sampleStains()) {
    pixels.emplace_back(std::lround(stain.u), std::lround(stain.v));
  }
  pixels.insert(pixels.end(), {{140, 240}, {500, 240}, {320, 110}, {320, 370}});
  std::string points;
  for (const auto & [u, v] : pixels) {
    points += (points.empty() ? "" : ", ") + ("[" + std::to_string(u) + ", " + std::to_string(v) + "]");
  }
  std::string path = frame.depth_png.string();
  std::string escaped;
  // A path may hold quotes or backslashes, which have to be escaped inside the JSON string.
  for (const char c : path) {
    if (c == '"' || c == '\\') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return "{\"depth_path\": \"" + escaped + "\",\n \"points\": [" + points + "],\n \"transform_c_to_b\": " +
         transformJson(sampleCameraToBase()) + ",\n \"transform_b_to_m\": " + transformJson(sampleBaseToMap()) + "}\n";
}

void writePng(const fs::path & path, const cv::Mat & image)
{
  fs::create_directories(path.parent_path());
  // cv::imwrite reports some failures by returning false, which becomes an exception here so that
  // an unwritten image does not go unnoticed.
  if (!cv::imwrite(path.string(), image)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

SampleCamera sampleCamera()
{
  return SampleCamera{};
}

// The product applies the roll about the base's own x axis first and then the yaw about the map's
// vertical.
Eigen::Isometry3d sampleBaseToMap()
{
  Eigen::Isometry3d transform = Eigen::Isometry3d::Identity();
  transform.linear() = (Eigen::AngleAxisd(kBaseYaw, Vec3::UnitZ()) * Eigen::AngleAxisd(kBaseRoll, Vec3::UnitX()))
                         .toRotationMatrix();
  transform.translation() = kBaseInMap;
  return transform;
}

// Goes from the camera to the map and back into the base. Multiplying sampleBaseToMap by this
// gives cameraToMap again, so requests built from both transforms put points where the depth image
// was computed.
Eigen::Isometry3d sampleCameraToBase()
{
  return sampleBaseToMap().inverse() * cameraToMap();
}

// The height bowlPoint would give, taken from x and y: (0.1, 0) yields -0.15 * 0.75 = -0.1125.
// There is no limit at the rim, so points outside the oval get a positive height.
double sampleBowlSurfaceZ(double x, double y)
{
  return -kDepth * (1.0 - x * x / (kRx * kRx) - y * y / (kRy * kRy));
}

// The result is in map coordinates, and empty where the pixel does not see the bowl. The direction
// is only rotated; adding the camera's translation to it would bend the ray.
std::optional<Vec3> sampleBowlPointAtPixel(double u, double v)
{
  const Eigen::Isometry3d camera_to_map = cameraToMap();
  return bowlRayHit(camera_to_map.translation(), camera_to_map.linear() * pixelRay(sampleCamera(), u, v));
}

// Places three stains on the bowl by relative radius and angle and projects them into the image.
// The projection is the inverse of pixelRay, so a stain's pixel and its map point describe the
// same spot.
std::vector<SampleStain> sampleStains()
{
  const SampleCamera camera = sampleCamera();
  const Eigen::Isometry3d map_to_camera = cameraToMap().inverse();
  std::vector<SampleStain> stains;
  const std::array<std::pair<double, double>, 3> places = {{{0.55, 0.9}, {0.7, 2.6}, {0.3, 4.4}}};
  for (const auto & [s, theta] : places) {
    SampleStain stain;
    stain.map_point = bowlPoint(s, theta);
    const Vec3 in_camera = map_to_camera * stain.map_point;
    stain.u = camera.cx + camera.fx * in_camera.x() / in_camera.z();
    stain.v = camera.cy + camera.fy * in_camera.y() / in_camera.z();
    // A fixed size in the image, whatever the stain's distance from the camera.
    stain.radius_px = 12.0;
    stains.push_back(stain);
  }
  return stains;
}

// Builds a detector answer for the painted stains. The lists run in parallel, one entry per stain
// in the order of sampleStains, so entry i of each list belongs to the same stain.
std::string sampleYoloResultJson()
{
  nlohmann::json boxes = nlohmann::json::array();
  nlohmann::json scores = nlohmann::json::array();
  nlohmann::json classes = nlohmann::json::array();
  nlohmann::json areas = nlohmann::json::array();
  nlohmann::json masks = nlohmann::json::array();
  for (const SampleStain & stain : sampleStains()) {
    // The mask covers just the box around the stain. With radius 12 it is 25 pixels wide; a stain
    // at u = 100.4 gets x1 = 88, and its centre falls on column 12 of the mask.
    const int x1 = static_cast<int>(std::floor(stain.u - stain.radius_px));
    const int y1 = static_cast<int>(std::floor(stain.v - stain.radius_px));
    const int size = static_cast<int>(std::ceil(2.0 * stain.radius_px)) + 1;
    cv::Mat disc = cv::Mat::zeros(size, size, CV_8UC1);
    cv::circle(disc, cv::Point(static_cast<int>(std::lround(stain.u)) - x1, static_cast<int>(std::lround(stain.v)) - y1),
      static_cast<int>(std::lround(stain.radius_px)), cv::Scalar(255), cv::FILLED);
    std::vector<unsigned char> png;
    cv::imencode(".png", disc, png);
    // Must come before the box is appended: the current number of boxes is the index this stain's
    // box is about to get.
    masks.push_back({{"input_index", boxes.size()}, {"width", size}, {"height", size},
      {"mask_base64", orvane_base_utils::encodeBase64(png)}});
    // The second corner is x1 + size and y1 + size, one past the last mask pixel. The area stored
    // further down is that of the box, 625 for a size of 25, not that of the disc.
    boxes.push_back({x1, y1, x1 + size, y1 + size});
    // The size is taken before the append, so the confidences are 0.9, 0.8 and 0.7.
    scores.push_back(0.9 - 0.1 * static_cast<double>(scores.size()));
    classes.push_back(kSampleStainClass);
    areas.push_back(size * size);
  }
  const nlohmann::json result = {{"success", true}, {"message", "sample stains"}, {"bbox_xyxy_list", boxes},
    {"conf_list", scores}, {"cls_list", classes}, {"area_list", areas}, {"instance_masks", masks}};
  return result.dump();
}

// The transforms and the detector result exist as JSON text and are parsed again here, so that
// they are nested as objects and not as quoted strings. The frame supplies nothing but its two
// image paths.
std::string sampleDirtYoloRequestJson(const std::string & uuid, const SampleCameraFrame & frame)
{
  const nlohmann::json request = {{"uuid", uuid}, {"toilet_state", "open"}, {"body_part", "bodyinside"},
    {"case_name", "sample"}, {"depth_path", frame.depth_png.string()}, {"color_path", frame.color_png.string()},
    {"trans_camera_to_base", nlohmann::json::parse(transformJson(sampleCameraToBase()))},
    {"trans_base_to_map", nlohmann::json::parse(transformJson(sampleBaseToMap()))},
    {"cls_to_clean", {kSampleStainClass}}, {"yolo_result", nlohmann::json::parse(sampleYoloResultJson())}};
  return request.dump(2);
}

// The rotation is written w first, as the format entry says. Eigen keeps w last in memory, so the
// coefficients are picked by name.
std::string transformJson(const Eigen::Isometry3d & transform)
{
  const Eigen::Quaterniond q(transform.linear());
  const double rotation[4] = {q.w(), q.x(), q.y(), q.z()};
  const Vec3 t = transform.translation();
  const double translation[3] = {t.x(), t.y(), t.z()};
  return "{\"format\": \"wxyz\", \"rotation\": " + numberList(rotation, 4) +
         ", \"translation\": " + numberList(translation, 3) + "}";
}

// Writes the frame's images and descriptions. The paths are fixed first, because the colour image
// depends on the depth image and the projection request quotes the depth path.
SampleCameraFrame writeSampleCameraFrame(const fs::path & dir_in)
{
  fs::create_directories(dir_in);
  SampleCameraFrame frame;
  // An absolute path keeps the requests valid from another working directory.
  frame.dir = fs::absolute(dir_in).lexically_normal();
  frame.stamp = kCameraStamp;
  frame.depth_png = frame.dir / (frame.stamp + "_depth.png");
  frame.color_png = frame.dir / (frame.stamp + "_color.png");
  frame.camera_info = frame.dir / "camera_info.yaml";
  frame.camera_to_base = frame.dir / "camera_to_base.json";
  frame.base_to_map = frame.dir / "base_to_map.json";

  const SampleCamera camera = sampleCamera();
  const Eigen::Isometry3d map_to_camera = cameraToMap().inverse();
  // Zero marks a pixel without a measurement and stays wherever the ray misses the bowl.
  cv::Mat depth(static_cast<int>(camera.height), static_cast<int>(camera.width), CV_16UC1, cv::Scalar(0));
  for (int v = 0; v < depth.rows; ++v) {
    for (int u = 0; u < depth.cols; ++u) {
      const std::optional<Vec3> hit = sampleBowlPointAtPixel(u, v);
      if (hit) {
        // The stored depth is the distance along the optical axis in millimetres, not the length
        // of the ray. Clamping to 65535 keeps it within 16 bits.
        const double z_mm = 1000.0 * (map_to_camera * *hit).z();
        depth.at<uint16_t>(v, u) = static_cast<uint16_t>(std::lround(std::min(z_mm, 65535.0)));
      }
    }
  }
  writePng(frame.depth_png, depth);
  writePng(frame.color_png, colorFrame(camera, depth));
  writeText(frame.camera_info, cameraInfoYaml(camera));
  writeText(frame.camera_to_base, transformJson(sampleCameraToBase()) + "\n");
  writeText(frame.base_to_map, transformJson(sampleBaseToMap()) + "\n");
  frame.project_image_points_request = frame.dir / "project_image_points_request.json";
  writeText(frame.project_image_points_request, projectImagePointsRequest(frame));
  return frame;
}

// Replaces an existing file. Binary mode leaves line ends and raw bytes untouched, which
// writeBinaryPcd depends on.
void writeText(const fs::path & path, const std::string & text)
{
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write error that appears at that moment is
  // still caught.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Writes the text header directly followed by the points, three 4-byte floats each, in the byte
// order of the machine. The counts in the header must match the data, as nothing marks the end of
// a point.
void writeBinaryPcd(const fs::path & path, const std::vector<std::array<double, 3>> & points)
{
  std::ostringstream header;
  header << "# .PCD v0.7 - Point Cloud Data file format\n"
         << "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
         << "WIDTH " << points.size() << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
         << "POINTS " << points.size() << "\nDATA binary\n";
  std::string data = header.str();
  const std::size_t offset = data.size();
  data.resize(offset + points.size() * 3 * sizeof(float));
  // With no points this refers to the string's terminator, which is allowed, and the loop leaves
  // it alone.
  char * out = &data[offset];
  for (const auto & p : points) {
    for (int k = 0; k < 3; ++k) {
      const float value = static_cast<float>(p[static_cast<std::size_t>(k)]);
      // Copying bytes avoids writing a float through a pointer that may not be aligned, as the
      // header can have any length.
      std::memcpy(out, &value, sizeof(float));
      out += sizeof(float);
    }
  }
  writeText(path, data);
}

// Lists the poses in the given order. The seven numbers keep poseTowards' order, and their
// rounding to six decimals means the quaternion has unit length only to about that precision.
void writeTrajectoryYaml(const fs::path & path, const std::vector<SamplePose> & poses)
{
  std::ostringstream out;
  out << "pose_info:\n";
  for (const SamplePose & pose : poses) {
    out << "  - index: " << pose.index << "\n"
        << "    block_name: " << quoted(pose.block_name) << "\n"
        << "    end_pose: [";
    for (std::size_t k = 0; k < pose.end_pose.size(); ++k) {
      out << (k == 0 ? "" : ", ") << number(pose.end_pose[k]);
    }
    out << "]\n";
  }
  writeText(path, out.str());
}

// File names, block patterns and directories here have to agree with what writeSampleMap and the
// pose functions produce. The offsets written through number(kOffset) are the distance the
// recorded poses were pulled back by. Patterns with a backslash stand in single quotes, where YAML
// does not treat it as an escape.
std::string sampleSpotConfigYaml(const fs::path & map_dir)
{
  std::ostringstream out;
  out << "# Spot configuration of the synthetic sample toilet.\n"
      << "map_dir: " << quoted(map_dir.string()) << "\n"
      << "PnT_register:\n"
      << "  open:\n"
      << "    bodyinside:\n"
      << "      tool_id: 3\n"
      << "      pcd: [task_bodyinside.pcd, task_waterarea.pcd]\n"
      << "      block_names:\n"
      << "        - pattern: 'layer_\\d+'\n"
      << "      block_groups:\n"
      << "        - group_name: layer\n"
      << "          patterns: ['layer_\\d+']\n"
      << "      layer_offset_dist: " << number(kOffset) << "\n"
      << "    bodyupper:\n"
      << "      tool_id: 1\n"
      << "      pcd: [task_bodyupper.pcd, task_bodyupperinner.pcd]\n"
      << "      block_names:\n"
      << "        - pattern: outer\n"
      << "        - pattern: middle\n"
      << "        - pattern: inner\n"
      << "          offset_dist: 0.02\n"
      << "      block_groups:\n"
      << "        - group_name: middle\n"
      << "          patterns: [middle]\n"
      << "        - group_name: inner\n"
      << "          patterns: [inner]\n"
      << "      middle_offset_dist: " << number(kOffset) << "\n"
      << "  cover_open:\n"
      << "    circleoutside:\n"
      << "      tool_id: 1\n"
      << "      pcd: [task_circleoutside.pcd]\n"
      << "      block_names:\n"
      << "        - pattern: 'surface_\\d+'\n"
      << "          build_strategy:\n"
      << "            type: vertical_column\n"
      << "            cylinder_radius: 0.03\n"
      << "            axis_length: 0.06\n"
      << "            enable_swept_segments: true\n"
      << "        - pattern: inner\n"
      << "      block_groups:\n"
      << "        - group_name: surface\n"
      << "          patterns: ['surface_\\d+']\n"
      << "        - group_name: inner\n"
      << "          patterns: [inner]\n"
      << "target_assets:\n"
      << "  bodyinside: open/bodyinside\n"
      << "  bodyupper: open/bodyupper\n"
      << "  circleoutside: cover_open/circleoutside\n"
      << "router:\n"
      << "  open: [bodyinside, bodyupper, circleoutside]\n"
      << "  cover_open: [circleoutside, bodyinside]\n"
      << "mesh_params:\n"
      << "  remove_outliers: true\n"
      << "  downsample: true\n"
      << "  voxel_size: -1.0\n"
      << "  default_capsule_radius: 0.04\n";
  return out.str();
}

// Settings in a default block hold for the outputs of that service, and an output adds or
// overrides single values. The braces in the file name templates are placeholders filled in when
// scenes are planned, so they are written here unchanged.
std::string sampleVizConfigYaml()
{
  return "# Scenes of the synthetic sample toilet.\n"
         "tarvic_build:\n"
         "  default:\n"
         "    description: Scenes written next to every built mesh\n"
         "    enabled: {default_value: true}\n"
         "    show_built_surface: {default_value: true}\n"
         "    show_built_traj_line: {default_value: true}\n"
         "    traj_id_digit_width: {default_value: 0.02}\n"
         "    traj_id_digit_height: {default_value: 0.04}\n"
         "  outputs:\n"
         "    - name: built_mesh\n"
         "      file_name_template: '{base_name}.glb'\n"
         "      show_built_traj_capsule: true\n"
         "    - name: per_block\n"
         "      expand_by: block_name\n"
         "      file_name_template: '{base_name}_{block_name}.glb'\n"
         "tarvic_dirt:\n"
         "  default:\n"
         "    enabled: {default_value: true}\n"
         "    show_min_surface: {default_value: true}\n"
         "    show_dirty_surface: {default_value: true}\n"
         "    show_min_traj_line: {default_value: true}\n"
         "    show_dirt_points: {default_value: true}\n"
         "  outputs:\n"
         "    - name: min_traj\n"
         "      file_name_template: 'min_traj_{base_name}'\n"
         "      show_min_traj_id_details: true\n"
         "tarvic_dirt_yolo:\n"
         "  default:\n"
         "    enabled: {default_value: true}\n"
         "    show_min_surface: {default_value: true}\n"
         "    show_dirty_surface: {default_value: true}\n"
         "    show_min_traj_line: {default_value: true}\n"
         "    show_dirt_points: {default_value: true}\n"
         "  outputs:\n"
         "    - name: min_traj\n"
         "      file_name_template: 'min_traj_{base_name}'\n";
}

// Produces patches of points lying on the bowl. Its own generator with a fixed seed makes the
// request independent of the map's seed and of how many points the clouds used.
std::string sampleDirtRequestJson(const std::string & uuid, const fs::path & viz_save_path, std::size_t dirts,
  std::size_t points_each)
{
  constexpr double kPatch = 0.015;
  Sampler sampler(11);
  std::ostringstream out;
  out << "{\"uuid\": " << quoted(uuid) << ", \"toilet_state\": \"open\", \"body_part\": \"bodyinside\",\n"
      << " \"viz_save_path\": " << quoted(viz_save_path.string()) << ",\n \"dirts\": [";
  for (std::size_t k = 0; k < dirts; ++k) {
    // Spread over the swept layers and around the bowl.
    const double s = 0.35 + 0.1 * static_cast<double>(k % 4);
    const Vec3 centre = bowlPoint(s, 2.0 * kPi * static_cast<double>(k) / static_cast<double>(dirts) + 0.3);
    out << (k == 0 ? "" : ",") << "\n  [";
    for (std::size_t i = 0; i < points_each; ++i) {
      const double x = centre.x() + sampler.uniform(-0.5, 0.5) * kPatch;
      const double y = centre.y() + sampler.uniform(-0.5, 0.5) * kPatch;
      // The height is computed for the shifted x and y. Reusing the centre's height would lift
      // points off the curved surface.
      const double z = -kDepth * (1.0 - (x * x) / (kRx * kRx) - (y * y) / (kRy * kRy));
      out << (i == 0 ? "" : ",") << "[" << number(x) << "," << number(y) << "," << number(z) << "]";
    }
    out << "]";
  }
  out << "\n ]}\n";
  return out.str();
}

// The replay's image size and focal length come from the same constants as the camera block
// written here, with the principal point at half the width and height. Paths are quoted because
// they come from the caller.
std::string sampleStainHistoryConfigYaml(const fs::path & viz_dir, const fs::path & audit_dir, const fs::path & scan_root)
{
  std::ostringstream out;
  out << "# Stain history of the synthetic sample toilet: every view of a history update, and the\n"
      << "# offline replay of its recorded task.\n"
      << "stain_history:\n"
      << "  filter_enabled: true\n"
      << "  match_mode: 3d_and_contour\n"
      << "  match_radius_m: 0.05\n"
      << "  confirmed_match_count: 6\n"
      << "  storage:\n"
      << "    history_dir: stain_history\n"
      << "  audit:\n"
      << "    save_glb: true\n"
      << "    save_html: true\n"
      << "    autosave_log: true\n"
      << "    autosave_log_dir: " << quoted(audit_dir.string()) << "\n"
      << "    history_viz_statuses: [normal, confirmed]\n"
      << "    visualization:\n"
      << "      viz_save_dir: " << quoted(viz_dir.string()) << "\n"
      << "      body_part_assets:\n"
      << "        bodyinside: open/bodyinside\n"
      << "        bodyupper: open/bodyupper\n"
      << "        circleoutside: cover_open/circleoutside\n"
      << "  offline_replay:\n"
      << "    manual_service_enabled: true\n"
      << "    scan_root: " << quoted(scan_root.string()) << "\n"
      << "    loop_dirs: [0, 1, 2, 3, 4]\n"
      << "    save_old_stain_image: true\n"
      << "    old_stain_image_min_count: 3\n"
      << "    camera_intrinsics:\n"
      << "      width: " << kReplayImageWidth << "\n"
      << "      height: " << kReplayImageHeight << "\n"
      << "      fx: " << number(kReplayFocalPx) << "\n"
      << "      fy: " << number(kReplayFocalPx) << "\n"
      << "      cx: " << number(kReplayImageWidth / 2.0) << "\n"
      << "      cy: " << number(kReplayImageHeight / 2.0) << "\n";
  return out.str();
}

// Gives the first frame's images a second time stamp. The copied struct keeps the remaining paths,
// so camera info, transforms and projection request are shared by both frames. The first frame
// must already be on disk, and the stamp has to differ because copy_file will not copy a file onto
// itself.
SampleCameraFrame writeLaterSampleCameraFrame(const SampleCameraFrame & frame, const std::string & stamp)
{
  SampleCameraFrame later = frame;
  later.stamp = stamp;
  later.depth_png = frame.dir / (stamp + "_depth.png");
  later.color_png = frame.dir / (stamp + "_color.png");
  fs::copy_file(frame.depth_png, later.depth_png, fs::copy_options::overwrite_existing);
  fs::copy_file(frame.color_png, later.color_png, fs::copy_options::overwrite_existing);
  return later;
}

// Writes the complete sample below root_in and returns where things are. Files of the same name
// from an earlier run are replaced, but other files stay: with fewer trajectories, surplus path
// files of the earlier run remain beside the new list.
SampleMap writeSampleMap(const fs::path & root_in, const SampleMapOptions & options)
{
  fs::create_directories(root_in);
  const fs::path root = fs::absolute(root_in).lexically_normal();
  SampleMap map;
  map.root = root;
  map.map_dir = root / "map";
  map.config_dir = root / "config";
  map.spot_config = map.config_dir / "spot_config.yaml";
  map.viz_config = map.config_dir / "viz_config.yaml";
  map.stain_history_config = map.config_dir / "stain_history_config.yaml";
  map.history_viz_dir = root / "history_viz";
  map.history_audit_dir = root / "history_audit";
  map.scan_root = root / "scan";
  map.uuid = options.uuid;

  const fs::path toilet = map.map_dir / options.uuid;
  // One generator serves the three cloud blocks in turn, so their order and the point count
  // influence the later clouds. The trajectories use no random numbers and do not depend on the
  // seed.
  Sampler sampler(options.seed);
  const std::size_t n = options.points_per_body_part;

  // Point clouds, per toilet state.
  {
    Points inside;
    Points water;
    for (std::size_t i = 0; i < n; ++i) {
      // The square root spreads points evenly over the bowl's oval seen from above; without it
      // they would crowd at the bottom. A draw of 0.25 gives s = 0.5, inside which lies a quarter
      // of the area.
      const double s = std::sqrt(sampler.uniform(0.0, 1.0));
      const Vec3 p = sampler.jitter(bowlPoint(s, sampler.uniform(0.0, 2.0 * kPi)));
      // The split uses the radius before jitter. On average 0.35 * 0.35, about 12 percent of the
      // points, go to the water area.
      append(s < kWaterAreaRadius ? water : inside, p);
    }
    writeBinaryPcd(toilet / "pcd" / "open" / "task_bodyinside.pcd", inside);
    writeBinaryPcd(toilet / "pcd" / "open" / "task_waterarea.pcd", water);
  }
  {
    Points band;
    Points lip;
    const double band_area = kRimWidth;
    const double lip_area = kLipHeight;
    // The points are divided by the widths of the two strips, 0.06 and 0.035, to keep their
    // densities close. For n = 1000, 631 go to the band and 369 to the lip.
    const auto band_count = static_cast<std::size_t>(static_cast<double>(n) * band_area / (band_area + lip_area));
    for (std::size_t i = 0; i < n; ++i) {
      const double theta = sampler.uniform(0.0, 2.0 * kPi);
      if (i < band_count) {
        append(band, sampler.jitter(rimPoint(sampler.uniform(0.0, 1.0), theta)));
      } else {
        // The lip is slightly wider than the bowl's edge, 0.205 x 0.164, and hangs down from z =
        // 0.
        append(lip, sampler.jitter(ovalPoint(kLipScale * kRx, kLipScale * kRy, theta, -sampler.uniform(0.0, kLipHeight))));
      }
    }
    writeBinaryPcd(toilet / "pcd" / "open" / "task_bodyupper.pcd", band);
    writeBinaryPcd(toilet / "pcd" / "open" / "task_bodyupperinner.pcd", lip);
  }
  {
    Points wall;
    for (std::size_t i = 0; i < n; ++i) {
      append(wall, sampler.jitter(ovalPoint(kRx + kRimWidth, kRy + kRimWidth, sampler.uniform(0.0, 2.0 * kPi),
        -sampler.uniform(0.0, kWallHeight))));
    }
    writeBinaryPcd(toilet / "pcd" / "cover_open" / "task_circleoutside.pcd", wall);
  }

  // Trajectories and their recommended lists.
  const SampleBodyPart parts[] = {
    {"cover_open", "circleoutside", "sponge"},
    {"open", "bodyinside", "brush"},
    {"open", "bodyupper", "sponge"},
  };
  for (const SampleBodyPart & part : parts) {
    const fs::path traj_dir = toilet / "traj" / part.toilet_state / part.body_part;
    std::ostringstream list;
    for (std::size_t t = 0; t < options.trajs_per_body_part; ++t) {
      std::vector<SamplePose> poses;
      if (part.body_part == "bodyinside") {
        poses = bodyInsidePoses(t, options.poses_per_ring);
      } else if (part.body_part == "bodyupper") {
        poses = bodyUpperPoses(t, options.poses_per_ring);
      } else {
        // This branch takes whatever is not named above, so a new entry in parts needs its own
        // case or it gets wall poses.
        poses = circleOutsidePoses(t, options.poses_per_ring);
      }
      // Names count from 1 while t counts from 0. The list refers to the bare file name, so it has
      // to stay in the same directory as the trajectories.
      const std::string file = "path-" + std::to_string(t + 1) + ".yaml";
      writeTrajectoryYaml(traj_dir / file, poses);
      list << "- file: " << file << "\n"
           << "  tool_type: " << part.tool_type << "\n"
           << "  cost: " << number(1.0 + 0.5 * static_cast<double>(t)) << "\n";
    }
    writeText(traj_dir / "recommend_poses.yaml", list.str());
    map.body_parts.push_back(part.toilet_state + "/" + part.body_part);
  }

  writeText(map.spot_config, sampleSpotConfigYaml(map.map_dir));
  writeText(map.viz_config, sampleVizConfigYaml());
  map.dirt_request = root / "requests" / "dirt_open_bodyinside.json";
  writeText(map.dirt_request, sampleDirtRequestJson(map.uuid, root / "viz" / "dirt_open_bodyinside"));
  writeText(map.stain_history_config,
    sampleStainHistoryConfigYaml(map.history_viz_dir, map.history_audit_dir, map.scan_root));
  // The frame has to be written before the detector requests, which quote its image paths.
  map.camera_frame = writeSampleCameraFrame(root / "camera");
  map.dirt_yolo_request = map.camera_frame.dir / "dirt_yolo_request.json";
  writeText(map.dirt_yolo_request, sampleDirtYoloRequestJson(map.uuid, map.camera_frame));
  map.camera_frame_after_cleaning = writeLaterSampleCameraFrame(map.camera_frame, kCameraStampAfterCleaning);
  map.dirt_yolo_request_after_cleaning = map.camera_frame.dir / "dirt_yolo_request_after_cleaning.json";
  // Differs from the first request in the depth and colour paths alone; the stains and transforms
  // are the same.
  writeText(map.dirt_yolo_request_after_cleaning, sampleDirtYoloRequestJson(map.uuid, map.camera_frame_after_cleaning));
  return map;
}

}  // namespace tarvic_sample

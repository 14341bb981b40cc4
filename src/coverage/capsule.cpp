/*
 * Models the volume swept by a sphere moved along a trajectory: one sphere per point and one
 * cylinder per pair of consecutive points, each with a bounding box. The constructor derives these
 * shapes, and toJson writes them out together with the trajectory and radius. fromJson does not
 * derive them again; it starts from an empty capsule and fills the lists with what the file holds.
 * A load that fails is logged and gives an empty capsule.
 */
#include "tarvic/coverage/capsule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "tarvic_common.hpp"

namespace tarvic_ns
{
namespace
{

// Below this an axis has no usable direction: the cylinder is kept as a sphere-sized stub.
constexpr double kDegenerateAxisLength = 1e-10;

nlohmann::json pointToJson(const Eigen::Vector3d & p)
{
  return nlohmann::json::array({p.x(), p.y(), p.z()});
}

nlohmann::json boxToJson(const Box3d & box)
{
  return nlohmann::json::array({pointToJson(box[0]), pointToJson(box[1])});
}

// at() throws when a coordinate is missing, which fromJson turns into a failed load; elements
// after the third are ignored.
Eigen::Vector3d pointFromJson(const nlohmann::json & value)
{
  return Eigen::Vector3d(jsonNumber(value.at(0)), jsonNumber(value.at(1)), jsonNumber(value.at(2)));
}

// Element 0 is the lower corner and element 1 the upper, as the bounding box helpers build them;
// the order is not checked here.
Box3d boxFromJson(const nlohmann::json & value)
{
  return Box3d{pointFromJson(value.at(0)), pointFromJson(value.at(1))};
}

}  // namespace

// The shape lists are built here once. Changing trajectory or radius afterwards, as fromJson does,
// does not rebuild them.
Capsule::Capsule(
  const std::vector<Eigen::Vector3d> & trajectory_points, double sweep_radius,
  const rclcpp::Logger & capsule_logger)
: trajectory(trajectory_points), radius(sweep_radius), logger(capsule_logger)
{
  _precomputeCapsuleComponents();
}

// The pointer refers into sphere_list, so it is valid only while that vector lives and does not
// reallocate. An index past the end gives nullptr.
const Sphere * Capsule::getSphereAtIdx(std::size_t i) const
{
  return i < sphere_list.size() ? &sphere_list[i] : nullptr;
}

const Cylinder * Capsule::getCylinderAtIdx(std::size_t i) const
{
  return i < cylinder_list.size() ? &cylinder_list[i] : nullptr;
}

// Appends without clearing, so it expects empty lists. Four points give four spheres and three
// cylinders.
void Capsule::_precomputeCapsuleComponents()
{
  const std::size_t n = trajectory.size();
  // Leaving early also keeps n - 1 below from wrapping around, since n is unsigned.
  if (n == 0) {
    return;
  }
  sphere_list.reserve(sphere_list.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    sphere_list.push_back(_createSphereAtPoint(i));
  }
  if (n == 1) {
    return;
  }
  cylinder_list.reserve(cylinder_list.size() + n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    cylinder_list.push_back(_createCylinderBetweenPoints(i, i + 1));
  }
}

Sphere Capsule::_createSphereAtPoint(std::size_t i)
{
  Sphere sphere;
  sphere.type = "sphere";
  sphere.belong_to = static_cast<std::int32_t>(i);
  sphere.center = trajectory[i];
  sphere.radius = radius;
  sphere.bounds = _calculateSphereBbox(sphere.center, radius);
  return sphere;
}

// belong_to takes the index of the segment's first point, so cylinder i joins points i and i + 1.
Cylinder Capsule::_createCylinderBetweenPoints(std::size_t i, std::size_t j)
{
  Cylinder cylinder;
  cylinder.type = "cylinder";
  cylinder.belong_to = static_cast<std::int32_t>(i);
  cylinder.start = trajectory[i];
  cylinder.end = trajectory[j];
  cylinder.start_idx = static_cast<std::int32_t>(i);
  cylinder.end_idx = static_cast<std::int32_t>(j);
  cylinder.radius = radius;

  const Eigen::Vector3d axis = cylinder.end - cylinder.start;
  const double length = axis.norm();
  // Two (nearly) equal consecutive points: no direction to divide out, so the cylinder stays
  // degenerate and the coverage tests ignore it.
  if (length < kDegenerateAxisLength) {
    cylinder.direction = Eigen::Vector3d::Zero();
    cylinder.height = 0.0;
    // Start and end practically coincide here, so the box of a sphere at the start covers both.
    cylinder.bounds = _calculateSphereBbox(cylinder.start, radius);
  } else {
    cylinder.direction = axis / length;
    cylinder.height = length;
    cylinder.bounds = _calculateCylinderBbox(cylinder.start, cylinder.end, radius);
  }
  return cylinder;
}

// Centre (1, 2, 3) with r = 0.5 gives the corners (0.5, 1.5, 2.5) and (1.5, 2.5, 3.5).
Box3d Capsule::_calculateSphereBbox(const Eigen::Vector3d & center, double r) const
{
  const Eigen::Vector3d extent(r, r, r);
  return Box3d{center - extent, center + extent};
}

// Pads by r on every axis, including along the cylinder, so the box also holds spheres of radius r
// at both ends. From (0, 0, 0) to (1, 0, 0) with r = 0.1 it runs from (-0.1, -0.1, -0.1) to (1.1,
// 0.1, 0.1).
Box3d Capsule::_calculateCylinderBbox(
  const Eigen::Vector3d & a, const Eigen::Vector3d & b, double r) const
{
  const Eigen::Vector3d extent(r, r, r);
  return Box3d{a.cwiseMin(b) - extent, a.cwiseMax(b) + extent};
}

// Maps index i of n onto a colour wheel of six ramps. With n = 5 and i = 1, h is 1.5, so ramp 1 at
// f = 0.5 gives red 127 and green 255. The first and last index both come out red, because h = 6
// wraps to ramp 0.
std::uint32_t Capsule::_getColorByIndex(std::size_t i, std::size_t n) const
{
  if (n == 0) {
    return 0xFFFFFFFFu;
  }
  // A single item would otherwise divide by n - 1 = 0.
  const double d = n == 1 ? 1.0 : static_cast<double>(n - 1);
  const double h = (static_cast<double>(i) / d) * 6.0;
  // Indices beyond n would push h past the int range; the ramp is periodic, so fold first.
  const double h_folded = h < 2147483647.0 ? h : std::fmod(h, 6.0);
  const int s = static_cast<int>(h_folded);
  const double f = h_folded - s;

  std::uint32_t red = 0;
  std::uint32_t green = 0;
  std::uint32_t blue = 0;
  switch (s % 6) {
    case 0: red = 255; green = static_cast<std::uint32_t>(f * 255); break;
    case 1: red = static_cast<std::uint32_t>((1.0 - f) * 255); green = 255; break;
    case 2: green = 255; blue = static_cast<std::uint32_t>(f * 255); break;
    case 3: green = static_cast<std::uint32_t>((1.0 - f) * 255); blue = 255; break;
    case 4: red = static_cast<std::uint32_t>(f * 255); blue = 255; break;
    default: red = 255; blue = static_cast<std::uint32_t>((1.0 - f) * 255); break;
  }
  // Red sits in the lowest byte and alpha, fixed at 255, in the highest; pure red is 0xFF0000FF.
  return red | (green << 8) | (blue << 16) | (255u << 24);
}

// Writes the derived lists as well as the trajectory, because fromJson reads them back instead of
// computing them.
void Capsule::toJson(const std::string & path) const
{
  nlohmann::json spheres = nlohmann::json::array();
  for (const Sphere & sphere : sphere_list) {
    nlohmann::json item = nlohmann::json::object();
    item["belong_to"] = sphere.belong_to;
    item["bounds"] = boxToJson(sphere.bounds);
    item["center"] = pointToJson(sphere.center);
    item["radius"] = sphere.radius;
    item["type"] = sphere.type;
    spheres.push_back(std::move(item));
  }

  nlohmann::json cylinders = nlohmann::json::array();
  for (const Cylinder & cylinder : cylinder_list) {
    nlohmann::json item = nlohmann::json::object();
    item["belong_to"] = cylinder.belong_to;
    item["bounds"] = boxToJson(cylinder.bounds);
    item["direction"] = pointToJson(cylinder.direction);
    item["end"] = pointToJson(cylinder.end);
    item["end_idx"] = cylinder.end_idx;
    item["height"] = cylinder.height;
    item["radius"] = cylinder.radius;
    item["start"] = pointToJson(cylinder.start);
    item["start_idx"] = cylinder.start_idx;
    item["type"] = cylinder.type;
    cylinders.push_back(std::move(item));
  }

  nlohmann::json points = nlohmann::json::array();
  for (const Eigen::Vector3d & p : trajectory) {
    points.push_back(pointToJson(p));
  }

  nlohmann::json root = nlohmann::json::object();
  root["cylinder_list"] = std::move(cylinders);
  root["radius"] = radius;
  root["sphere_list"] = std::move(spheres);
  root["trajectory"] = std::move(points);
  orvane_base_utils::saveJson(root, path, 2, logger);
}

Capsule Capsule::fromJson(const std::string & path, const rclcpp::Logger & logger)
{
  try {
    std::string text;
    try {
      text = orvane_base_utils::readRegularFile(path, orvane_base_utils::kMaxDataFileBytes);
    } catch (const std::runtime_error & e) {
      // Adds the path to the message; the outer catch then logs it and returns the fallback.
      throw std::runtime_error("Failed to open file: " + path + " (" + e.what() + ")");
    }
    // One value from the start; trailing text is not our concern.
    const nlohmann::json root = orvane_base_utils::parseLeadingJsonValue(text);

    // With no points the constructor creates no shapes, so the lists hold only what the file
    // supplies. The radius given here is replaced below.
    Capsule capsule({}, 0.02, logger);
    if (const auto it = root.find("trajectory"); it != root.end()) {
      for (const auto & item : *it) {
        capsule.trajectory.push_back(pointFromJson(item));
      }
    }
    // radius is the one required top-level key: without it at() throws and the load fails, while a
    // missing trajectory or shape list just stays empty.
    capsule.radius = jsonNumber(root.at("radius"));

    if (const auto it = root.find("sphere_list"); it != root.end()) {
      for (const auto & item : *it) {
        Sphere sphere;
        sphere.type = item.at("type").get<std::string>();
        sphere.belong_to = jsonInt32(item.at("belong_to"), "belong_to");
        sphere.center = pointFromJson(item.at("center"));
        sphere.radius = jsonNumber(item.at("radius"));
        sphere.bounds = boxFromJson(item.at("bounds"));
        capsule.sphere_list.push_back(std::move(sphere));
      }
    }
    if (const auto it = root.find("cylinder_list"); it != root.end()) {
      for (const auto & item : *it) {
        Cylinder cylinder;
        cylinder.type = item.at("type").get<std::string>();
        cylinder.belong_to = jsonInt32(item.at("belong_to"), "belong_to");
        cylinder.start = pointFromJson(item.at("start"));
        cylinder.end = pointFromJson(item.at("end"));
        cylinder.direction = pointFromJson(item.at("direction"));
        cylinder.height = jsonNumber(item.at("height"));
        cylinder.radius = jsonNumber(item.at("radius"));
        cylinder.start_idx = jsonInt32(item.at("start_idx"), "start_idx");
        cylinder.end_idx = jsonInt32(item.at("end_idx"), "end_idx");
        cylinder.bounds = boxFromJson(item.at("bounds"));
        capsule.cylinder_list.push_back(std::move(cylinder));
      }
    }
    return capsule;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "Failed to load Capsule from JSON: %s", e.what());
    // Whatever was read before the error is dropped with the local capsule, so callers never see a
    // half-filled one; an empty trajectory may therefore mean a failed load.
    return Capsule({}, 0.02, logger);
  }
}

}  // namespace tarvic_ns

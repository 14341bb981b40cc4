#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <orvane_base_utils/trajectory_pose.hpp>

namespace
{

using nlohmann::json;
using orvane_base_utils::OffsetDirection;
using orvane_base_utils::applyOrientationOffset;
using orvane_base_utils::applyOrientationOffsetXYRaycast;

const double kHalfSqrt2 = std::sqrt(0.5);

// end_pose with the quaternion in ROS order (qx, qy, qz, qw).
json makePose(double x, double y, double z, std::array<double, 4> q_xyzw)
{
  return {{"index", 3}, {"block_name", "inner"},
    {"end_pose", {x, y, z, q_xyzw[0], q_xyzw[1], q_xyzw[2], q_xyzw[3]}}};
}

void expectPosition(const json & pose, double x, double y, double z)
{
  const json & p = pose["end_pose"];
  EXPECT_NEAR(p[0].get<double>(), x, 1e-9) << pose.dump();
  EXPECT_NEAR(p[1].get<double>(), y, 1e-9) << pose.dump();
  EXPECT_NEAR(p[2].get<double>(), z, 1e-9) << pose.dump();
}

struct OffsetCase
{
  const char * name;
  std::array<double, 4> q_xyzw;
  double distance;
  OffsetDirection direction;
  std::array<double, 3> expected;
};

class PlainOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(PlainOffset, MovesAlongTheChosenAxis)
{
  const auto & c = GetParam();
  json pose = makePose(1.0, 2.0, 3.0, c.q_xyzw);
  applyOrientationOffset(pose, c.distance, c.direction);
  expectPosition(pose, c.expected[0], c.expected[1], c.expected[2]);
  // Orientation and the other keys are untouched.
  EXPECT_EQ(pose["end_pose"].size(), 7U);
  EXPECT_DOUBLE_EQ(pose["end_pose"][6].get<double>(), c.q_xyzw[3]);
  EXPECT_EQ(pose["block_name"], "inner");
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainOffset, ::testing::Values(
  OffsetCase{"identity_flange_axis", {0, 0, 0, 1}, 0.1, OffsetDirection::Flange, {1.0, 2.0, 3.1}},
  OffsetCase{"identity_tool_axis", {0, 0, 0, 1}, 0.1, OffsetDirection::Tool, {1.1, 2.0, 3.0}},
  OffsetCase{"negative_distance", {0, 0, 0, 1}, -0.2, OffsetDirection::Flange, {1.0, 2.0, 2.8}},
  // 180 degrees about x: the flange axis points down.
  OffsetCase{"flange_pointing_down", {1, 0, 0, 0}, 0.05, OffsetDirection::Flange, {1.0, 2.0, 2.95}},
  // 90 degrees about z: the tool axis (local x) points along +y.
  OffsetCase{"tool_turned_about_z", {0, 0, kHalfSqrt2, kHalfSqrt2}, 0.3, OffsetDirection::Tool, {1.0, 2.3, 3.0}},
  // 90 degrees about y: the flange axis (local z) points along +x.
  OffsetCase{"flange_turned_about_y", {0, kHalfSqrt2, 0, kHalfSqrt2}, 0.3, OffsetDirection::Flange, {1.3, 2.0, 3.0}},
  // A quaternion that is not unit length is normalised first.
  OffsetCase{"unnormalised_quaternion", {0, 0, 0, 2}, 0.1, OffsetDirection::Flange, {1.0, 2.0, 3.1}},
  OffsetCase{"zero_distance", {0, 0, 0, 1}, 0.0, OffsetDirection::Tool, {1.0, 2.0, 3.0}}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(PlainOffset, InvalidPosesThrowAndStayUnchanged)
{
  const json cases[] = {
    json::object(),
    {{"end_pose", {1.0, 2.0}}},
    {{"end_pose", {1.0, "2", 3.0, 0, 0, 0, 1}}},
    {{"end_pose", "1 2 3"}},
    {{"end_pose", nullptr}},
    json::array({1, 2, 3}),
    // Position fine but no usable orientation for a non-zero offset.
    {{"end_pose", {1.0, 2.0, 3.0}}},
    {{"end_pose", {1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.0}}},
  };
  for (const auto & original : cases) {
    json pose = original;
    EXPECT_THROW(applyOrientationOffset(pose, 0.1, OffsetDirection::Flange), std::runtime_error)
      << original.dump();
    EXPECT_EQ(pose, original);
    EXPECT_THROW(applyOrientationOffsetXYRaycast(pose, {{2.0, 2.0, 3.0}}, 0.05, 0.1,
      OffsetDirection::Tool), std::runtime_error) << original.dump();
    EXPECT_EQ(pose, original);
  }
  // Without an offset a pose with a bare position is fine.
  json bare = {{"end_pose", {1.0, 2.0, 3.0}}};
  EXPECT_NO_THROW(applyOrientationOffset(bare, 0.0, OffsetDirection::Flange));
  expectPosition(bare, 1.0, 2.0, 3.0);
}

// A ring wall of radius 0.5 around the origin at heights 0 to 0.2, and a pose at the centre.
std::vector<std::array<double, 3>> ringWall()
{
  std::vector<std::array<double, 3>> points;
  for (int a = 0; a < 360; ++a) {
    const double angle = a * M_PI / 180.0;
    for (int h = 0; h <= 20; ++h) {
      points.push_back({0.5 * std::cos(angle), 0.5 * std::sin(angle), h * 0.01});
    }
  }
  return points;
}

TEST(RaycastOffset, StopsOffsetDistanceBeforeTheWall)
{
  const auto wall = ringWall();
  struct Case
  {
    const char * name;
    std::array<double, 4> q_xyzw;
    OffsetDirection direction;
    double z;
    std::array<double, 3> expected;
  };
  const Case cases[] = {
    // Tool axis along +x: wall at x = 0.5, the point ends 0.1 short of it.
    {"tool_along_x", {0, 0, 0, 1}, OffsetDirection::Tool, 0.1, {0.4, 0.0, 0.1}},
    // Tool axis turned to +y.
    {"tool_along_y", {0, 0, kHalfSqrt2, kHalfSqrt2}, OffsetDirection::Tool, 0.1, {0.0, 0.4, 0.1}},
    // Flange axis tilted 45 degrees from +z towards +x: only its horizontal part counts.
    {"tilted_flange", {0, std::sin(M_PI / 8), 0, std::cos(M_PI / 8)}, OffsetDirection::Flange, 0.1, {0.4, 0.0, 0.1}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    json pose = makePose(0.0, 0.0, c.z, c.q_xyzw);
    applyOrientationOffsetXYRaycast(pose, wall, 0.02, 0.1, c.direction);
    // The first wall points inside the tool radius sit slightly off the axis, at most
    // 0.5 (1 - cos(asin(0.02 / 0.5))) = 0.4 mm nearer than the wall's crossing.
    const json & p = pose["end_pose"];
    EXPECT_NEAR(p[0].get<double>(), c.expected[0], 5e-4);
    EXPECT_NEAR(p[1].get<double>(), c.expected[1], 5e-4);
    EXPECT_LE(std::hypot(p[0].get<double>(), p[1].get<double>()), 0.4 + 1e-12);
    EXPECT_NEAR(p[2].get<double>(), c.expected[2], 1e-12);
  }
}

TEST(RaycastOffset, NearestHitWinsAndPointsBehindOrBesideAreIgnored)
{
  const std::vector<std::array<double, 3>> points = {
    {-0.1, 0.0, 0.0},    // behind the pose
    {0.3, 0.2, 0.0},     // beside the ray, beyond the radius
    {0.6, 0.01, 0.0},    // far hit
    {0.35, 0.0, 0.015},  // near hit, within the radius above the ray
  };
  json pose = makePose(0.0, 0.0, 0.0, {0, 0, 0, 1});
  applyOrientationOffsetXYRaycast(pose, points, 0.02, 0.05, OffsetDirection::Tool);
  expectPosition(pose, 0.30, 0.0, 0.0);
}

TEST(RaycastOffset, WithoutHitBehavesAsPlainOffset)
{
  struct Case
  {
    const char * name;
    std::vector<std::array<double, 3>> points;
    std::array<double, 4> q_xyzw;
    OffsetDirection direction;
  };
  const Case cases[] = {
    {"no_points", {}, {0, 0, 0, 1}, OffsetDirection::Tool},
    {"wall_above_ray", {{0.5, 0.0, 0.5}}, {0, 0, 0, 1}, OffsetDirection::Tool},
    // The flange axis is vertical: no horizontal ray to cast.
    {"vertical_axis", {{0.5, 0.0, 0.0}}, {0, 0, 0, 1}, OffsetDirection::Flange},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    json expected = makePose(0.0, 0.0, 0.0, c.q_xyzw);
    applyOrientationOffset(expected, 0.1, c.direction);
    json pose = makePose(0.0, 0.0, 0.0, c.q_xyzw);
    applyOrientationOffsetXYRaycast(pose, c.points, 0.02, 0.1, c.direction);
    EXPECT_EQ(pose, expected);
  }
}

}  // namespace

/*
 * Checks how a Capsule turns a list of points and one radius into shapes, and how it writes them
 * to JSON and reads them back. The build tests construct capsules in memory and compare spheres,
 * cylinders, boxes and index colours with hand-worked values, reaching the private helpers through
 * CapsuleInternals. The file tests share a fixture with a temporary directory and a log capture:
 * they write a file, load it with fromJson and compare both the resulting capsule and the number
 * of error lines. A failed load shows up as a default capsule plus a logged error, so both have to
 * be checked together.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/coverage/capsule.hpp"

namespace tarvic_ns
{

// The test's door to the capsule's private helpers.
struct CapsuleInternals
{
  // Both forwarders take the capsule by const reference, so they compile only while the helpers
  // can be called on a const Capsule.
  static std::uint32_t color(const Capsule & c, std::size_t i, std::size_t n)
  {
    return c._getColorByIndex(i, n);
  }
  static Box3d cylinderBox(const Capsule & c, const Eigen::Vector3d & a, const Eigen::Vector3d & b,
    double r)
  {
    return c._calculateCylinderBbox(a, b, r);
  }
};

namespace
{

using V = Eigen::Vector3d;

rclcpp::Logger testLogger()
{
  return rclcpp::get_logger("test_capsule");
}

// The tolerance is relative, because isApprox scales 1e-15 by the smaller of the two vector norms.
// For a corner about 2 units from the origin the allowed error is roughly 2e-15, and for a corner
// at the origin there is no slack at all.
void expectBox(const Box3d & box, const V & lo, const V & hi)
{
  EXPECT_TRUE(box[0].isApprox(lo, 1e-15) || box[0] == lo) << box[0].transpose();
  EXPECT_TRUE(box[1].isApprox(hi, 1e-15) || box[1] == hi) << box[1].transpose();
}

// Pins the values a record has before anyone fills it in. The index default of -1 cannot be
// mistaken for a trajectory position, since those start at 0.
TEST(ShapeDefaults, DefaultConstructedRecords)
{
  EXPECT_EQ(Sphere{}.type, "sphere");
  EXPECT_EQ(Cylinder{}.type, "cylinder");
  const SweptVerticalColumnSegment segment;
  EXPECT_EQ(segment.type, "swept_vertical_column_segment");
  EXPECT_DOUBLE_EQ(segment.radius, 0.04);
  EXPECT_DOUBLE_EQ(segment.height, 0.06);
  EXPECT_EQ(segment.start_idx, -1);
  EXPECT_EQ(segment.end_idx, -1);
}

// Rebuilds the capsule from the first n points for n = 0 to 4. Each point yields a sphere and each
// neighbouring pair a cylinder, so four points give four spheres and three cylinders, while zero
// or one point gives no cylinder.
TEST(CapsuleBuild, ShapeCountsFollowThePointCount)
{
  const std::vector<V> points{V(0, 0, 0), V(1, 0, 0), V(1, 2, 0), V(1, 2, 3)};
  for (std::size_t n = 0; n <= points.size(); ++n) {
    SCOPED_TRACE(n);
    const Capsule capsule(std::vector<V>(points.begin(), points.begin() + n), 0.1, testLogger());
    EXPECT_EQ(capsule.trajectory.size(), n);
    EXPECT_EQ(capsule.sphere_list.size(), n);
    // The condition is needed because n is unsigned: for n = 0 the expression n - 1 would wrap to
    // a huge count instead of giving 0.
    EXPECT_EQ(capsule.cylinder_list.size(), n >= 2 ? n - 1 : 0);
    for (std::size_t k = 0; k < n; ++k) {
      const Sphere & s = capsule.sphere_list[k];
      EXPECT_EQ(s.belong_to, static_cast<int>(k));
      EXPECT_EQ(s.center, points[k]);
      EXPECT_DOUBLE_EQ(s.radius, 0.1);
      expectBox(s.bounds, points[k] - V(0.1, 0.1, 0.1), points[k] + V(0.1, 0.1, 0.1));
    }
    // Written as k + 1 < n for the same unsigned reason; k < n - 1 would run far past the empty
    // list when n is 0.
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const Cylinder & c = capsule.cylinder_list[k];
      EXPECT_EQ(c.belong_to, static_cast<int>(k));
      EXPECT_EQ(c.start_idx, static_cast<int>(k));
      EXPECT_EQ(c.end_idx, static_cast<int>(k + 1));
      EXPECT_EQ(c.start, points[k]);
      EXPECT_EQ(c.end, points[k + 1]);
      EXPECT_DOUBLE_EQ(c.height, (points[k + 1] - points[k]).norm());
      EXPECT_NEAR(c.direction.norm(), 1.0, 1e-15);
    }
    // One past the last valid index must give a null pointer, not an exception. For cylinders that
    // index is n - 1, as there is one fewer of them, and for n = 0 index 0 is already out of
    // range.
    EXPECT_EQ(capsule.getSphereAtIdx(n), nullptr);
    EXPECT_EQ(capsule.getCylinderAtIdx(n == 0 ? 0 : n - 1), nullptr);
    if (n > 0) {
      ASSERT_NE(capsule.getSphereAtIdx(n - 1), nullptr);
      // Comparing addresses proves that the getter points into the capsule's own list and does not
      // hand out a copy. Such a pointer must not outlive the capsule or a reallocation of that
      // list.
      EXPECT_EQ(capsule.getSphereAtIdx(n - 1), &capsule.sphere_list[n - 1]);
    }
    if (n > 1) {
      EXPECT_EQ(capsule.getCylinderAtIdx(n - 2), &capsule.cylinder_list[n - 2]);
    }
  }
}

TEST(CapsuleBuild, CylinderBoundsAndDirection)
{
  const Capsule capsule({V(0, 0, 0), V(1, 0, 0)}, 0.1, testLogger());
  const Cylinder & c = capsule.cylinder_list.at(0);
  EXPECT_EQ(c.direction, V(1, 0, 0));
  EXPECT_DOUBLE_EQ(c.height, 1.0);
  // The radius is added along the axis too, so x runs from -0.1 to 1.1 although the segment covers
  // only 0 to 1. The second box below starts from points given in mixed order: the smaller x is
  // -1, less 0.5 gives -1.5, and the larger z is 3, plus 0.5 gives 3.5.
  expectBox(c.bounds, V(-0.1, -0.1, -0.1), V(1.1, 0.1, 0.1));

  // Box of the segment grown on every axis, corners taken per axis.
  expectBox(CapsuleInternals::cylinderBox(capsule, V(1, -2, 3), V(-1, 2, 0), 0.5),
    V(-1.5, -2.5, -0.5), V(1.5, 2.5, 3.5));
}

// The length limit is strict: 0.9e-10 counts as degenerate, exactly 1e-10 does not. Below the
// limit direction and height are both set to zero, so the tiny real length is not kept.
TEST(CapsuleBuild, DegenerateCylinderBelowTheLengthThreshold)
{
  struct Case
  {
    double gap;
    bool degenerate;
  };
  for (const Case & c : {Case{0.0, true}, Case{0.9e-10, true}, Case{1e-10, false},
      Case{1e-3, false}})
  {
    SCOPED_TRACE(c.gap);
    // With x = 1 instead, 1 + 1e-10 would be rounded, and the length recovered from the two points
    // would differ slightly from 1e-10. The case that sits on the limit would then be decided by
    // rounding.
    const V start(0.0, 0.25, -1.0);  // x = 0: start + gap is exact
    const Capsule capsule({start, start + V(c.gap, 0, 0)}, 0.2, testLogger());
    const Cylinder & cyl = capsule.cylinder_list.at(0);
    // Normalising a zero-length axis would divide 0 by 0 and give NaN, so this is tested before
    // the exact comparisons.
    ASSERT_TRUE(std::isfinite(cyl.direction.x()));
    if (c.degenerate) {
      EXPECT_EQ(cyl.direction, V::Zero());
      EXPECT_EQ(cyl.height, 0.0);
      // The box is built around the start point alone. A box spanning both points would reach
      // 0.9e-10 further in x, far more than expectBox tolerates.
      expectBox(cyl.bounds, start - V(0.2, 0.2, 0.2), start + V(0.2, 0.2, 0.2));
    } else {
      EXPECT_EQ(cyl.direction, V(1, 0, 0));
      EXPECT_EQ(cyl.height, c.gap);
    }
  }
}

// The hue is i / (n - 1) * 6, split into six sectors. Index 3 of 7 gives 3 / 6 * 6 = 3, which is
// cyan, and index 1 of 5 gives 1 / 4 * 6 = 1.5. The last index reaches 6 and wraps to the red of
// index 0, so both colours of a two-element ramp are equal. A count of 1 would make the divisor
// zero and must still give red.
TEST(CapsuleColour, HueRamp)
{
  const Capsule capsule({}, 0.1, testLogger());
  // Packs red into the lowest byte and a full alpha into the highest, so opaque red is 0xFF0000FF.
  // The u suffix on 255 matters, since shifting a signed 255 by 24 bits would not fit in an int.
  auto rgba = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
      return r | (g << 8) | (b << 16) | (255u << 24);
    };
  EXPECT_EQ(CapsuleInternals::color(capsule, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(CapsuleInternals::color(capsule, 0, 7), rgba(255, 0, 0));
  EXPECT_EQ(CapsuleInternals::color(capsule, 6, 7), rgba(255, 0, 0));
  EXPECT_EQ(CapsuleInternals::color(capsule, 3, 7), rgba(0, 255, 255));
  EXPECT_EQ(CapsuleInternals::color(capsule, 1, 2), rgba(255, 0, 0));
  EXPECT_EQ(CapsuleInternals::color(capsule, 0, 1), rgba(255, 0, 0));
  // h = 1.5: sector 1, f = 0.5 -> red (1 - 0.5) * 255 truncated.
  EXPECT_EQ(CapsuleInternals::color(capsule, 1, 5), rgba(127, 255, 0));
  // h = 4.5: sector 4, red f * 255 truncated, blue full.
  EXPECT_EQ(CapsuleInternals::color(capsule, 3, 5), rgba(127, 0, 255));
}

// GoogleTest creates a new fixture object for each test, so every test gets its own directory and
// log members.
class CapsuleFile : public ::testing::Test
{
protected:
  tarvic_test::TempDir dir;
  tarvic_test::LogCapture log;

  // Counts by message text as well as severity. Tests that expect 0 would also pass if the wording
  // in fromJson changed; the failure test, which expects 1, is what ties this text to the loader.
  int errorLines() const
  {
    return log.count("Failed to load Capsule from JSON", RCUTILS_LOG_SEVERITY_ERROR);
  }

  // The radius of 0.02 is the fallback after a failed load. The broken documents that do carry a
  // valid radius use 0.1, so a half-loaded capsule cannot pass for the fallback.
  static void expectEmpty(const Capsule & capsule)
  {
    EXPECT_TRUE(capsule.trajectory.empty());
    EXPECT_TRUE(capsule.sphere_list.empty());
    EXPECT_TRUE(capsule.cylinder_list.empty());
    EXPECT_DOUBLE_EQ(capsule.radius, 0.02);
  }
};

// The first two points are equal on purpose, which puts a degenerate cylinder with zero direction
// into the file. Values such as 1/3 have no finite decimal form, so the exact comparisons hold
// only if the writer emits enough digits to recover the same double.
TEST_F(CapsuleFile, RoundTripKeepsEverything)
{
  const std::vector<V> points{V(0.1, -0.2, 0.3), V(0.1, -0.2, 0.3), V(0.4, 0.5, -0.6),
    V(1.0 / 3.0, 2.0 / 7.0, -5.0 / 11.0)};
  const Capsule original(points, 0.035, testLogger());
  const std::string path = dir.file("capsule.json");
  original.toJson(path);

  const Capsule loaded = Capsule::fromJson(path, testLogger());
  EXPECT_EQ(errorLines(), 0);
  EXPECT_EQ(loaded.trajectory, original.trajectory);
  EXPECT_EQ(loaded.radius, original.radius);
  ASSERT_EQ(loaded.sphere_list.size(), original.sphere_list.size());
  for (std::size_t k = 0; k < loaded.sphere_list.size(); ++k) {
    const Sphere & a = loaded.sphere_list[k];
    const Sphere & b = original.sphere_list[k];
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.belong_to, b.belong_to);
    EXPECT_EQ(a.center, b.center);
    EXPECT_EQ(a.radius, b.radius);
    EXPECT_EQ(a.bounds, b.bounds);
  }
  ASSERT_EQ(loaded.cylinder_list.size(), original.cylinder_list.size());
  for (std::size_t k = 0; k < loaded.cylinder_list.size(); ++k) {
    const Cylinder & a = loaded.cylinder_list[k];
    const Cylinder & b = original.cylinder_list[k];
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.belong_to, b.belong_to);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.radius, b.radius);
    EXPECT_EQ(a.start_idx, b.start_idx);
    EXPECT_EQ(a.end_idx, b.end_idx);
    EXPECT_EQ(a.bounds, b.bounds);
  }
}

// Radius 0.5 and coordinates 0 and 1 are exact in binary, so the parsed documents can be compared
// without a tolerance.
TEST_F(CapsuleFile, WrittenLayout)
{
  const std::string path = dir.file("capsule.json");
  Capsule({V(0, 0, 0), V(1, 0, 0)}, 0.5, testLogger()).toJson(path);
  const std::string text = tarvic_test::readTextFile(path);
  const nlohmann::json root = nlohmann::json::parse(text);

  // Root keys in byte order, indent 2.
  EXPECT_LT(text.find("\"cylinder_list\""), text.find("\"radius\""));
  EXPECT_LT(text.find("\"radius\""), text.find("\"sphere_list\""));
  EXPECT_LT(text.find("\"sphere_list\""), text.find("\"trajectory\""));
  // rfind with position 0 can match only at the very start, which makes this a prefix test; any
  // other outcome returns npos.
  EXPECT_EQ(text.rfind("{\n  \"cylinder_list\"", 0), 0u);

  EXPECT_EQ(root["trajectory"], nlohmann::json::parse("[[0.0,0.0,0.0],[1.0,0.0,0.0]]"));
  EXPECT_EQ(root["sphere_list"][1], nlohmann::json::parse(R"({
      "belong_to": 1, "bounds": [[0.5, -0.5, -0.5], [1.5, 0.5, 0.5]],
      "center": [1.0, 0.0, 0.0], "radius": 0.5, "type": "sphere"})"));
  EXPECT_EQ(root["cylinder_list"][0], nlohmann::json::parse(R"({
      "belong_to": 0, "bounds": [[-0.5, -0.5, -0.5], [1.5, 0.5, 0.5]],
      "direction": [1.0, 0.0, 0.0], "end": [1.0, 0.0, 0.0], "end_idx": 1, "height": 1.0,
      "radius": 0.5, "start": [0.0, 0.0, 0.0], "start_idx": 0, "type": "cylinder"})"));
  EXPECT_FALSE(root.contains("belong_to"));
  // Checked separately because nlohmann compares numbers by value: the equality above would also
  // accept 1.0 where the integer 1 is meant.
  EXPECT_TRUE(root["cylinder_list"][0]["end_idx"].is_number_integer());

  // Empty lists are empty arrays.
  Capsule({}, 0.5, testLogger()).toJson(path);
  // The second write goes to the same path, so it has to replace the longer first text or parsing
  // would fail. An array that is never filled must still be written as [], since a default json
  // value would come out as null.
  const nlohmann::json empty = nlohmann::json::parse(tarvic_test::readTextFile(path));
  EXPECT_EQ(empty["sphere_list"], nlohmann::json::array());
  EXPECT_EQ(empty["cylinder_list"], nlohmann::json::array());
  EXPECT_EQ(empty["trajectory"], nlohmann::json::array());
}

// The stored shapes contradict the trajectory deliberately. One point at the origin could not give
// a sphere at (5, 5, 5) owned by index 9, so these values survive only if fromJson copies them and
// does not rebuild anything. Text after the closing brace of the root is tolerated as well.
TEST_F(CapsuleFile, ShapesAreTakenAsStored)
{
  const std::string path = dir.file("capsule.json");
  tarvic_test::writeTextFile(path, R"({
    "radius": 0.3,
    "trajectory": [[0, 0, 0]],
    "sphere_list": [
      {"type": "odd", "belong_to": 9, "center": [5, 5, 5], "radius": 1,
       "bounds": [[0, 0, 0], [1, 1, 1]]}],
    "cylinder_list": [
      {"type": "cylinder", "belong_to": 2, "start": [0, 0, 0], "end": [0, 0, 2],
       "direction": [0, 0, 1], "height": 7, "radius": 0.1, "start_idx": 4, "end_idx": 8,
       "bounds": [[-1, -1, -1], [1, 1, 3]]}]
  } trailing text is ignored)");
  const Capsule capsule = Capsule::fromJson(path, testLogger());
  EXPECT_EQ(errorLines(), 0);
  EXPECT_DOUBLE_EQ(capsule.radius, 0.3);
  ASSERT_EQ(capsule.trajectory.size(), 1u);
  ASSERT_EQ(capsule.sphere_list.size(), 1u);
  EXPECT_EQ(capsule.sphere_list[0].type, "odd");
  EXPECT_EQ(capsule.sphere_list[0].belong_to, 9);
  EXPECT_EQ(capsule.sphere_list[0].center, V(5, 5, 5));
  ASSERT_EQ(capsule.cylinder_list.size(), 1u);
  // The end points are 2 apart, so a recomputed height would be 2, not 7.
  EXPECT_EQ(capsule.cylinder_list[0].height, 7.0);
  EXPECT_EQ(capsule.cylinder_list[0].end_idx, 8);
  EXPECT_EQ(capsule.cylinder_list[0].bounds[1], V(1, 1, 3));
}

// The three lists are optional, and leaving them out is not an error. The radius is mandatory, as
// the "radius missing" case of the next test shows.
TEST_F(CapsuleFile, RadiusOnlyGivesAnEmptyCapsuleWithoutError)
{
  const std::string path = dir.file("capsule.json");
  tarvic_test::writeTextFile(path, R"({"radius": 0.07})");
  const Capsule capsule = Capsule::fromJson(path, testLogger());
  EXPECT_EQ(errorLines(), 0);
  EXPECT_TRUE(capsule.trajectory.empty());
  EXPECT_TRUE(capsule.sphere_list.empty());
  EXPECT_TRUE(capsule.cylinder_list.empty());
  EXPECT_DOUBLE_EQ(capsule.radius, 0.07);
  EXPECT_EQ(capsule.logger.get_name(), std::string("test_capsule"));
}

TEST_F(CapsuleFile, EveryFailureGivesTheEmptyCapsuleAndOneError)
{
  struct Case
  {
    const char * name;
    const char * content;  // nullptr: no file at all
  };
  // Recursion over such a document would overflow the stack.
  const std::string deep = R"({"radius": 0.1, "x": )" + std::string(300000, '[') + std::string(300000, ']') + "}";
  // Covers each stage at which a load can fail: opening, nesting depth, syntax, types and missing
  // fields. An index of 1e30 is a valid JSON number but does not fit in an int, so it has to be
  // rejected before any conversion.
  const Case cases[] = {
    {"missing file", nullptr},
    {"nested 300000 deep", deep.c_str()},
    {"empty file", ""},
    {"syntax error", R"({"radius": )"},
    {"radius is a string", R"({"radius": "0.04"})"},
    {"radius is a boolean", R"({"radius": true})"},
    {"radius missing", R"({"trajectory": [[0, 0, 0]]})"},
    {"root is an array", R"([1, 2, 3])"},
    {"short point", R"({"radius": 0.1, "trajectory": [[0, 0]]})"},
    {"point with text", R"({"radius": 0.1, "trajectory": [[0, "0", 0]]})"},
    {"sphere without bounds",
      R"({"radius": 0.1, "sphere_list": [{"type": "sphere", "belong_to": 0, "center": [0, 0, 0], "radius": 0.1}]})"},
    {"cylinder with text height",
      R"({"radius": 0.1, "cylinder_list": [{"type": "cylinder", "belong_to": 0, "start": [0, 0, 0], "end": [1, 0, 0], "direction": [1, 0, 0], "height": "1", "radius": 0.1, "start_idx": 0, "end_idx": 1, "bounds": [[0, 0, 0], [1, 1, 1]]}]})"},
    {"index beyond int",
      R"({"radius": 0.1, "sphere_list": [{"type": "sphere", "belong_to": 1e30, "center": [0, 0, 0], "radius": 0.1, "bounds": [[0, 0, 0], [1, 1, 1]]}]})"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the counts would add up over the cases and the expected 1 would hold only for
    // the first.
    log.clear();
    // The index comes from pointer arithmetic, which works only because c is a reference into
    // cases; looping over copies would break it.
    const std::string path = dir.file(std::string("case_") + std::to_string(&c - cases) + ".json");
    // A null content leaves the path without a file, whereas the empty string creates a file of
    // zero length. These are two different failures.
    if (c.content != nullptr) {
      tarvic_test::writeTextFile(path, c.content);
    }
    const Capsule capsule = Capsule::fromJson(path, testLogger());
    expectEmpty(capsule);
    EXPECT_EQ(errorLines(), 1);
    if (c.content == nullptr) {
      EXPECT_TRUE(log.contains("Failed to open file: " + path, RCUTILS_LOG_SEVERITY_ERROR));
    }
  }
}

}  // namespace
}  // namespace tarvic_ns

/*
 * Checks how resolveLatestImageFrame picks a depth image and its matching colour image. Given a
 * directory, it must choose the newest frame by the 13-digit stamp in the file name; given a file,
 * it must return that very file and look for a colour partner. Each test lays out small dummy
 * files in a temporary directory, calls the function and compares the stamp and both paths. The
 * files hold no image data, so names, locations and file types decide the outcome.
 */
#include "tarvic/projection/latest_image_frame.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using tarvic_ns::resolveLatestImageFrame;

// Ascending stamps of equal length. In the directory tests kC appears just in names that must be
// rejected; being the newest, it would win if one were accepted by mistake.
const char * const kA = "1700000000100";
const char * const kB = "1700000000200";
const char * const kC = "1700000000300";

// Callers name directories that don't exist yet, so this relies on writeTextFile to create the
// parents.
void touch(const fs::path & path)
{
  tarvic_test::writeTextFile(path.string(), "x");
}

// Example: kA and "depth" give 1700000000100_depth.png.
std::string frame(const std::string & stamp, const std::string & role)
{
  return stamp + "_" + role + ".png";
}

// The colour argument is empty in every case here, so colour images are looked for beside the
// depth images.
TEST(LatestImageFrame, DirectoryModeTable)
{
  struct Case
  {
    const char * name;
    std::vector<std::string> files;  // relative to the depth directory
    std::vector<std::string> dirs;
    // When true, a depth frame without a colour partner is passed over; when false, the newest
    // depth frame wins even if an older one has a partner.
    bool require_color;
    bool found;
    std::string depth_stamp;
    bool has_color;
  };
  // In the first two cases the same files give kB without a colour image, or the older kA with
  // one, depending on require_color. The 14-digit name would count as newer than kA if its length
  // were not checked. The kC names each break one part of the pattern: extension, letter case, a
  // suffix or a prefix. A directory with a perfect frame name must not count either.
  const std::vector<Case> cases{
    {"newest_depth_without_colour", {frame(kA, "depth"), frame(kB, "depth"), frame(kA, "color")},
      {}, false, true, kB, false},
    {"newest_pair_when_colour_required", {frame(kA, "depth"), frame(kB, "depth"), frame(kA, "color")},
      {}, true, true, kA, true},
    {"pairs_up_by_stamp", {frame(kA, "depth"), frame(kB, "depth"), frame(kB, "color"),
      frame(kA, "color")}, {}, true, true, kB, true},
    {"no_depth_frame", {frame(kA, "color")}, {}, false, false, "", false},
    {"no_pair", {frame(kA, "depth"), frame(kB, "color")}, {}, true, false, "", false},
    {"twelve_and_fourteen_digits", {"170000000010_depth.png", "17000000001000_depth.png",
      frame(kA, "depth")}, {}, false, true, kA, false},
    {"case_and_extension_matter", {std::string(kC) + "_depth.PNG", std::string(kC) + "_DEPTH.png",
      std::string(kC) + "_depth.jpg", std::string(kC) + "_depth.png.bak", "x" + frame(kC, "depth"),
      frame(kA, "depth")}, {}, false, true, kA, false},
    {"directory_named_like_a_frame", {frame(kA, "depth")}, {frame(kC, "depth")}, false, true, kA, false},
    {"only_non_frames", {std::string(kC) + "_depth.PNG"}, {frame(kB, "depth")}, false, false, "", false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since leftover frames would change which one is newest.
    tarvic_test::TempDir dir;
    for (const auto & f : c.files) {
      touch(dir.path() / f);
    }
    for (const auto & d : c.dirs) {
      fs::create_directories(dir.path() / d);
    }
    const auto result = resolveLatestImageFrame(dir.path(), fs::path(), c.require_color);
    ASSERT_EQ(result.has_value(), c.found);
    // The optional is empty in this case, so the checks below must not dereference it.
    if (!c.found) {
      continue;
    }
    EXPECT_EQ(result->stamp, c.depth_stamp);
    EXPECT_EQ(result->depth_path, dir.path() / frame(c.depth_stamp, "depth"));
    if (c.has_color) {
      EXPECT_EQ(result->color_path, dir.path() / frame(c.depth_stamp, "color"));
    } else {
      EXPECT_TRUE(result->color_path.empty());
    }
  }
}

TEST(LatestImageFrame, DirectoryModeColourLocations)
{
  tarvic_test::TempDir dir;
  const fs::path depth_dir = dir.path() / "depth";
  const fs::path color_dir = dir.path() / "color";
  touch(depth_dir / frame(kA, "depth"));
  touch(depth_dir / frame(kB, "depth"));
  touch(color_dir / frame(kA, "color"));

  // kB is newer but has no partner in the colour directory, so requiring colour leads back to kA.
  auto result = resolveLatestImageFrame(depth_dir, color_dir, true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stamp, kA);
  EXPECT_EQ(result->color_path, color_dir / frame(kA, "color"));

  // A colour file path stands for its directory; the file itself is not used directly.
  touch(color_dir / "whatever.png");
  result = resolveLatestImageFrame(depth_dir, color_dir / "whatever.png", true);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->color_path, color_dir / frame(kA, "color"));
  // The named file is missing and colour is optional, so the newest depth frame is returned with
  // an empty colour path instead of falling back to kA.
  result = resolveLatestImageFrame(depth_dir, color_dir / "missing.png", false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stamp, kB);
  EXPECT_TRUE(result->color_path.empty());
}

// Here the depth argument names a file. No newer frame is searched for, and an unusual name does
// not rule the file out; it just leaves the stamp empty.
TEST(LatestImageFrame, SingleFrameModeTable)
{
  struct Case
  {
    const char * name;
    std::string depth_name;
    std::string color_arg;   // "" none; "<dir>/..." inside colour dir; otherwise relative to root
    std::vector<std::string> files;  // relative to root
    bool require_color;
    bool found;
    std::string stamp;
    std::string color;  // expected, relative to root; "" none
  };
  const std::string d13 = std::string(kA) + "_depth";
  // A colour file that exists is taken whatever its name, while a directory is searched for
  // <stamp>_color.png. An empty stamp therefore looks for "_color.png". If that finds nothing, the
  // last part of the colour argument is tried beside the depth file: "recorded/X" leads to
  // "frames/X", and the directory "colours" to a file "frames/colours". When this fails too, the
  // frame is returned without colour, or not at all if colour is required.
  const std::vector<Case> cases{
    {"stamped_png_no_colour", "frames/" + d13 + ".png", "", {}, false, true, kA, ""},
    {"stamped_other_extension", "frames/" + d13 + ".tiff", "", {}, false, true, kA, ""},
    {"stamped_no_extension", "frames/" + d13, "", {}, false, true, kA, ""},
    {"unstamped_still_returned", "frames/depth.png", "", {}, false, true, "", ""},
    {"fourteen_digits_unstamped", "frames/17000000001000_depth.png", "", {}, false, true, "", ""},
    {"colour_required_but_none", "frames/" + d13 + ".png", "", {}, true, false, "", ""},
    {"colour_file_used_as_is", "frames/" + d13 + ".png", "elsewhere/any_name.jpg",
      {"elsewhere/any_name.jpg"}, true, true, kA, "elsewhere/any_name.jpg"},
    {"colour_directory_by_stamp", "frames/" + d13 + ".png", "colours",
      {"colours/" + frame(kA, "color"), "colours/" + frame(kB, "color")}, true, true, kA,
      "colours/" + frame(kA, "color")},
    {"colour_directory_unstamped", "frames/depth.png", "colours", {"colours/_color.png"}, true, true,
      "", "colours/_color.png"},
    {"missing_colour_file_found_beside_depth", "frames/" + d13 + ".png", "recorded/" + frame(kA, "color"),
      {"frames/" + frame(kA, "color")}, true, true, kA, "frames/" + frame(kA, "color")},
    {"colour_directory_falls_back_beside_depth", "frames/" + d13 + ".png", "colours",
      {"colours/other.png", "frames/colours"}, false, true, kA, "frames/colours"},
    {"missing_colour_nowhere", "frames/" + d13 + ".png", "recorded/c.png", {}, false, true, kA, ""},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    tarvic_test::TempDir dir;
    touch(dir.path() / c.depth_name);
    for (const auto & f : c.files) {
      touch(dir.path() / f);
    }
    // Joining an empty string would give the temporary directory itself with a trailing slash,
    // which is a real colour directory and not "none".
    const fs::path color = c.color_arg.empty() ? fs::path() : dir.path() / c.color_arg;
    const auto result = resolveLatestImageFrame(dir.path() / c.depth_name, color, c.require_color);
    ASSERT_EQ(result.has_value(), c.found);
    if (!c.found) {
      continue;
    }
    // The path must come back exactly as passed in, even when no stamp could be read from it.
    EXPECT_EQ(result->depth_path, dir.path() / c.depth_name);
    EXPECT_EQ(result->stamp, c.stamp);
    if (c.color.empty()) {
      EXPECT_TRUE(result->color_path.empty()) << result->color_path;
    } else {
      EXPECT_EQ(result->color_path, dir.path() / c.color);
    }
  }
}

TEST(LatestImageFrame, NothingUsableGivesNoFrame)
{
  tarvic_test::TempDir dir;
  EXPECT_FALSE(resolveLatestImageFrame(fs::path(), fs::path(), false));
  EXPECT_FALSE(resolveLatestImageFrame(dir.path() / "missing", fs::path(), false));
  // A missing depth file gives no frame, even though its name carries a valid stamp and the colour
  // directory exists.
  EXPECT_FALSE(resolveLatestImageFrame(dir.path() / "missing" / frame(kA, "depth"), dir.path(), false));
  // An empty directory.
  EXPECT_FALSE(resolveLatestImageFrame(dir.path(), fs::path(), false));
}

// The stamp comes from the link's own name, as the targets a.bin and c.bin have none.
TEST(LatestImageFrame, FollowsSymbolicLinks)
{
  tarvic_test::TempDir dir;
  touch(dir.path() / "store" / "a.bin");
  touch(dir.path() / "store" / "c.bin");
  fs::create_directories(dir.path() / "frames");
  fs::create_symlink(dir.path() / "store" / "a.bin", dir.path() / "frames" / frame(kA, "depth"));
  fs::create_symlink(dir.path() / "store" / "c.bin", dir.path() / "frames" / frame(kA, "color"));
  // A dangling link named like a newer frame is not a regular file.
  fs::create_symlink(dir.path() / "store" / "gone.bin", dir.path() / "frames" / frame(kB, "depth"));
  // The dangling kB link would be chosen as newest if the name alone counted, so the target's file
  // type has to be checked.
  const auto result = resolveLatestImageFrame(dir.path() / "frames", fs::path(), false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stamp, kA);
  // The result holds the path of the link, not of the file it points to.
  EXPECT_EQ(result->color_path, dir.path() / "frames" / frame(kA, "color"));
}

}  // namespace

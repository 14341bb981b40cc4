// Whole-file writes through a temporary file and a rename, whatever sits at the target's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "support/occupied_names.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using orvane_base_utils::FileSync;
using orvane_base_utils::FileWriteResult;
using orvane_base_utils::writeFileAtomically;
using orvane_base_utils::writeImageAtomically;
using tarvic_test::Occupant;
using tarvic_test::TempDir;

const std::string kContent = "new content\n";

/// A directory with a victim file beside the output directory, so that a link at the target can
/// point outside of it.
struct Scene
{
  TempDir root;
  fs::path out = root.path() / "out";
  fs::path victim = root.path() / "victim.txt";

  Scene()
  {
    fs::create_directories(out);
    tarvic_test::writeVictim(victim);
  }
};

struct WriteCase
{
  const char * name;
  /// Prepares the scene and returns the path to write.
  std::function<fs::path(Scene &)> target;
  /// Empty when the write succeeds, else a text its error holds.
  std::string error;
};

std::ostream & operator<<(std::ostream & out, const WriteCase & c) { return out << c.name; }

std::function<fs::path(Scene &)> occupied(Occupant occupant)
{
  return [occupant](Scene & s) {
           const fs::path path = s.out / "file.json";
           tarvic_test::occupy(path, occupant, s.victim);
           return path;
         };
}

class WriteFileAtomically : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFileAtomically, ReplacesTheEntryOrFailsLeavingNothingBehind)
{
  const WriteCase & c = GetParam();
  Scene s;
  const fs::path target = c.target(s);
  const bool directory_exists = fs::is_directory(target.parent_path());
  const std::vector<std::string> names_before = directory_exists ? tarvic_test::entryNames(target.parent_path()) :
    std::vector<std::string>();
  FileWriteResult result;
  ASSERT_TRUE(tarvic_test::returnsByItself(
    [&] { result = writeFileAtomically(target.string(), kContent, FileSync::kDurable); }, s.root.path()))
    << "the write waited on the FIFO";

  EXPECT_TRUE(tarvic_test::victimUntouched(s.victim));
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error;
    ASSERT_TRUE(tarvic_test::isPlainFile(target));
    EXPECT_EQ(tarvic_test::readTextFile(target.string()), kContent);
    std::vector<std::string> names_after = names_before;
    names_after.push_back(target.filename().string());
    std::sort(names_after.begin(), names_after.end());
    names_after.erase(std::unique(names_after.begin(), names_after.end()), names_after.end());
    EXPECT_EQ(tarvic_test::entryNames(target.parent_path()), names_after);
  } else {
    EXPECT_FALSE(result);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_NE(result.error.find(target.filename().string()), std::string::npos) << result.error;
    if (directory_exists) {
      EXPECT_EQ(tarvic_test::entryNames(target.parent_path()), names_before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFileAtomically, ::testing::Values(
  WriteCase{"new_file", [](Scene & s) { return s.out / "file.json"; }, ""},
  WriteCase{"existing_file", [](Scene & s) {
      tarvic_test::writeTextFile((s.out / "file.json").string(), "old content, longer than the new one\n");
      return s.out / "file.json";
    }, ""},
  WriteCase{"fifo", occupied(Occupant::kFifo), ""},
  WriteCase{"link_to_victim", occupied(Occupant::kLinkToVictim), ""},
  WriteCase{"dangling_link", occupied(Occupant::kDanglingLink), ""},
  WriteCase{"name_longer_than_temporary_names_may_be", [](Scene & s) {
      return s.out / (std::string(240, 'n') + ".json");
    }, ""},
  WriteCase{"directory_at_the_name", [](Scene & s) {
      tarvic_test::writeTextFile((s.out / "file.json" / "inside.txt").string(), "x");
      return s.out / "file.json";
    }, "cannot replace"},
  WriteCase{"missing_directory", [](Scene & s) { return s.out / "absent" / "file.json"; },
    "cannot create temporary file"},
  // Not even root may create files here.
  WriteCase{"unwritable_directory", [](Scene &) { return fs::path("/proc/self/file.json"); },
    "cannot create temporary file"},
  WriteCase{"no_file_name", [](Scene & s) { return s.out / ""; }, "names no file"}),
  [](const ::testing::TestParamInfo<WriteCase> & info) { return std::string(info.param.name); });

TEST(WriteFileAtomicallyModes, ExistingFileKeepsItsPermissionBitsAndANewOneGetsReadableOnes)
{
  TempDir dir;
  const fs::path kept = dir.path() / "kept.json";
  tarvic_test::writeTextFile(kept.string(), "old");
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writeFileAtomically(kept.string(), kContent, FileSync::kCached));
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tarvic_test::readTextFile(kept.string()), kContent);

  const fs::path fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(writeFileAtomically(fresh.string(), kContent, FileSync::kDurable));
  EXPECT_TRUE((fs::status(fresh).permissions() & fs::perms::owner_read) != fs::perms::none);
  EXPECT_TRUE((fs::status(fresh).permissions() & fs::perms::others_write) == fs::perms::none);
}

TEST(WriteImageAtomically, EncodesByTheExtensionAndReplacesAFifo)
{
  TempDir dir;
  cv::Mat image(12, 16, CV_8UC3, cv::Scalar(10, 20, 30));
  image.at<cv::Vec3b>(3, 4) = cv::Vec3b(200, 100, 50);
  const fs::path path = dir.path() / "view.png";
  tarvic_test::occupy(path, Occupant::kFifo, dir.path() / "victim");
  FileWriteResult result;
  ASSERT_TRUE(tarvic_test::returnsByItself(
    [&] { result = writeImageAtomically(path.string(), image, FileSync::kCached); }, dir.path()));
  ASSERT_TRUE(result) << result.error;
  const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.size(), image.size());
  EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
}

TEST(WriteImageAtomically, ExtensionWithoutAnEncoderThrowsAndWritesNothing)
{
  TempDir dir;
  const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
  EXPECT_THROW(writeImageAtomically((dir.path() / "view.unknownext").string(), image, FileSync::kCached),
    cv::Exception);
  EXPECT_TRUE(tarvic_test::entryNames(dir.path()).empty());
}

}  // namespace

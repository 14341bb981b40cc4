// The old-stain picture: which colour image a recorded request gets, which stains are drawn and
// how the picture is named.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"
#include "support/occupied_names.hpp"
#include "support/replay_fixtures.hpp"
#include "support/ros_environment.hpp"
#include "tarvic_common.hpp"

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::DirtCloudMeta;
using tarvic_ns::StainHistoryTaskReplay;
using tarvic_test::LogCapture;

constexpr int kInfo = RCUTILS_LOG_SEVERITY_INFO;
constexpr int kWarn = RCUTILS_LOG_SEVERITY_WARN;

const ::testing::Environment * const g_ros =
  ::testing::AddGlobalTestEnvironment(new tarvic_test::RosEnvironment);

/// A colour image whose every pixel carries `marker` in its blue channel, so a picture tells
/// which file it was drawn on.
void writeColor(const fs::path & path, int marker, int width = 64, int height = 48)
{
  // imwrite does not create directories. PNG is lossless, so the marker can be read back exactly.
  // OpenCV stores blue first, which makes the marker channel 0.
  fs::create_directories(path.parent_path());
  cv::imwrite(path.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(marker, 100, 100)));
}

// The search looks at which depth files exist, so these tests depend on the name and place of the
// image and not on its content.
void writeDepth(const fs::path & path)
{
  fs::create_directories(path.parent_path());
  cv::imwrite(path.string(), cv::Mat(48, 64, CV_16UC1, cv::Scalar(600)));
}

// Sets just the id, which is looked up in the run counts, and the box. The other members keep
// their defaults.
DirtCloudMeta stain(const std::string & id, std::array<float, 4> box)
{
  DirtCloudMeta meta;
  meta.stain_id = id;
  meta.bbox_2d = box;
  return meta;
}

// Calls saveOldStainImage directly with a document and stains built by hand, so no record has to
// be written, projected or matched first.
class OldStainImageTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    worker = workspace.makeWorker();
    ASSERT_TRUE(worker->ready);
    // Stands in for earlier files of the run. With the default minimum of 3, aaaa0001 at 4 is
    // above it and gets drawn, while aaaa0002 at 3 is not.
    worker->run_stain_counts = {{"aaaa0001", 4}, {"aaaa0002", 3}};
  }

  // The record is not created on disk; its directory is what the colour search and the picture's
  // location depend on. The source prefix is fixed so that log texts can be compared.
  StainHistoryTaskReplay::ReplayFile fileIn(const fs::path & dir, const std::string & request_id = "1740000000000")
  {
    StainHistoryTaskReplay::ReplayFile file;
    file.path = dir / ("autosave_spot_" + request_id + ".json");
    file.source = "u/p/t/0/" + file.path.filename().string();
    file.request_id = request_id;
    return file;
  }

  /// Blue marker of the picture drawn for `document`, or -1 when none was written.
  int pictureMarker(const StainHistoryTaskReplay::ReplayFile & file, const json & document)
  {
    const fs::path written = worker->saveOldStainImage(file, document, {stain("aaaa0001", {10, 10, 20, 20})});
    if (written.empty()) {
      return -1;
    }
    // Row 40, column 60 lies away from the box at 10 to 20 and its label, so the pixel still has
    // the colour of the source image.
    return cv::imread(written.string()).at<cv::Vec3b>(40, 60)[0];
  }

  tarvic_test::ReplayWorkspace workspace;
  std::unique_ptr<StainHistoryTaskReplay> worker;
};

TEST_F(OldStainImageTest, ColourImageSearchRows)
{
  // Plays the directory of the original recording, separate from the directory of the request.
  const fs::path recorded = workspace.root() / "recorded";
  struct Row
  {
    const char * name;
    std::function<json(const fs::path &)> prepare;  // request directory -> document
    int marker;
  };
  // Most rows place several candidates with different markers, so the marker found shows which one
  // won. Paths under /gone do not exist and stand for a recording that was moved.
  const std::vector<Row> rows = {
    {"recorded depth and colour exist", [&recorded](const fs::path & dir) {
        writeDepth(recorded / "1740000000000_depth.png");
        writeColor(recorded / "1740000000000_color.png", 11);
        writeColor(dir / "1740000000000_color.png", 12);
        return json{{"color_path", (recorded / "1740000000000_color.png").string()},
          {"input", {{"depth_path", (recorded / "1740000000000_depth.png").string()}}}};
      }, 11},
    {"empty top-level colour hides the request's", [&recorded](const fs::path & dir) {
        writeDepth(recorded / "1740000000000_depth.png");
        writeColor(recorded / "other.png", 13);
        writeColor(dir / "1740000000000_color.png", 14);
        // The empty top-level value takes the place of the one inside "input", although that one
        // names an existing file. The search then falls back to the colour image beside the
        // request.
        return json{{"color_path", ""}, {"input", {{"depth_path", (recorded / "1740000000000_depth.png").string()},
          {"color_path", (recorded / "other.png").string()}}}};
      }, 14},
    {"moved: the recorded colour name beats the newest pair", [](const fs::path & dir) {
        writeColor(dir / "1740000000000_color.png", 15);
        writeDepth(dir / "1740000000000_depth.png");
        writeColor(dir / "1740000009000_color.png", 16);
        writeDepth(dir / "1740000009000_depth.png");
        // Both numbered pairs are complete, so a search for the newest pair would return 16. The
        // recorded file name has to be tried first.
        return json{{"color_path", "/gone/1740000000000_color.png"},
          {"input", {{"depth_path", "/gone/1740000000000_depth.png"}}}};
      }, 15},
    {"moved: the depth stem beats the newest pair", [](const fs::path & dir) {
        writeColor(dir / "123_color.png", 17);
        writeColor(dir / "1740000009000_color.png", 18);
        writeDepth(dir / "1740000009000_depth.png");
        // 123_color.png has no depth image beside it and so is no pair, yet the stem of the
        // recorded depth name still finds it.
        return json{{"color_path", "/gone/else.png"}, {"input", {{"depth_path", "/gone/123_depth.png"}}}};
      }, 17},
    {"moved: newest common pair", [](const fs::path & dir) {
        // This colour image carries the request's own id but has no depth partner. Only
        // 1740000009000 has both files, so it is chosen.
        writeColor(dir / "1740000000000_color.png", 19);
        writeColor(dir / "1740000009000_color.png", 20);
        writeDepth(dir / "1740000009000_depth.png");
        return json{{"color_path", "/gone/else.png"}, {"input", {{"depth_path", "/gone/x.png"}}}};
      }, 20},
    {"depth stems", [](const fs::path & dir) {
        writeColor(dir / "frame_color.png", 21);
        // The stem is what precedes _depth_image, here "frame", which leads to frame_color.png.
        return json{{"input", {{"depth_path", "/gone/frame_depth_image.png"}}}};
      }, 21},
    {"spot_depth_ stem", [](const fs::path & dir) {
        writeColor(dir / "456_color.png", 22);
        // Here the number follows the prefix: spot_depth_456 leads to 456_color.png.
        return json{{"input", {{"depth_path", "/gone/spot_depth_456.png"}}}};
      }, 22},
    {"spot_depth: spot_color.png first", [](const fs::path & dir) {
        writeColor(dir / "spot_color.png", 23);
        // A numbered frame alone would be accepted, as the next row shows, so this one checks that
        // spot_color.png comes first.
        writeColor(dir / "99_color.png", 24);
        return json{{"input", {{"depth_path", "/gone/spot_depth.png"}}}};
      }, 23},
    {"spot_depth: the single numbered frame", [](const fs::path & dir) {
        writeColor(dir / "99_color.png", 25);
        return json{{"input", {{"depth_path", "/gone/spot_depth.png"}}}};
      }, 25},
    {"nothing", [](const fs::path &) { return json{{"input", json::object()}}; }, -1},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Removes what earlier rows recorded. Together with a new request directory per row this keeps
    // a leftover image from answering a later search.
    fs::remove_all(recorded);
    const fs::path dir = workspace.root() / ("request" + std::to_string(i));
    fs::create_directories(dir);
    const json document = rows[i].prepare(dir);
    EXPECT_EQ(pictureMarker(fileIn(dir), document), rows[i].marker) << rows[i].name;
  }
}

// Runs the test below once for each kind of occupant that can already hold the picture's name.
class OccupiedPictureName : public OldStainImageTest, public ::testing::WithParamInterface<tarvic_test::Occupant> {};

TEST_P(OccupiedPictureName, IsReplacedNotWaitedOnOrWrittenThrough)
{
  const fs::path dir = workspace.root() / "frames";
  writeColor(dir / "1740000000000_color.png", 41);
  // A separate file with known content that must be unchanged after the save, whatever was placed
  // under the picture's name.
  const fs::path victim = workspace.root() / "victim.txt";
  tarvic_test::writeVictim(victim);
  // Must equal the name derived from the colour image, otherwise the occupant would not be in the
  // way and the test would prove nothing.
  const fs::path picture = dir / "1740000000000_matched_stain.png";
  tarvic_test::occupy(picture, GetParam(), victim);
  fs::path written;
  // Opening some kinds of occupant could block, so the call runs inside a helper that reports
  // whether it came back. `written` is filled through the reference capture.
  EXPECT_TRUE(tarvic_test::returnsByItself([&] {
      written = worker->saveOldStainImage(fileIn(dir), json{{"color_path", (dir / "1740000000000_color.png").string()}},
        {stain("aaaa0001", {10, 10, 20, 20})});
    }, dir));
  EXPECT_EQ(written, picture);
  // The occupant has been replaced by an ordinary file, not merely opened and filled.
  EXPECT_TRUE(tarvic_test::isPlainFile(picture));
  EXPECT_TRUE(tarvic_test::victimUntouched(victim));
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedPictureName, ::testing::ValuesIn(tarvic_test::allOccupants()),
  tarvic_test::OccupantTestName());

TEST_F(OldStainImageTest, NearestFrameInTimeReadsTheRequestIdAsUtcPlus8)
{
  // 20240101_120000_123 at UTC+8 is 2024-01-01T04:00:00.123Z = 1704081600123 ms.
  const char * old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The pointer is afterwards just
  // tested for null, which tells an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const fs::path dir = workspace.root() / "timed";
  // The three frames are at 04:00:00.000, 04:00:00.200 and 03:58:20.000 UTC. Read as New York
  // time, the request ids would fall about five hours later and the second frame would be nearest
  // for all of them, so the rows expecting 31 and 33 would fail.
  writeColor(dir / "1704081600000_color.png", 31);
  writeColor(dir / "1704081600200_color.png", 32);
  writeColor(dir / "1704081500000_color.png", 33);
  struct Row { const char * request_id; int marker; };
  // At .123 the distances are 123 ms and 77 ms, so 32 wins. Missing or unreadable milliseconds
  // count as 0, which gives 31. An id without a time cannot choose among several frames, so no
  // picture is made.
  const Row rows[] = {{"20240101_120000_123", 32}, {"20240101_120000", 31}, {"20240101_120000_abc", 31},
    {"20240101_115820_000", 33}, {"autosave_spot_.json", -1}};
  for (const Row & row : rows) {
    EXPECT_EQ(pictureMarker(fileIn(dir, row.request_id), json{{"input", {{"depth_path", "/gone/spot_depth.png"}}}}),
      row.marker) << row.request_id;
  }
  // The time zone belongs to the whole process, so it is put back for later tests. The loop uses
  // EXPECT, so a wrong marker does not skip this.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(OldStainImageTest, RecurringStainsAreBoxedOnceWithTheirLabel)
{
  const fs::path dir = workspace.root() / "boxes";
  // 200 wide and 100 high with no blue, so untouched pixels read (0, 100, 100) and the largest
  // valid coordinates are 199 and 99.
  writeColor(dir / "1740000000000_color.png", 0, 200, 100);
  const json document = {{"color_path", (dir / "1740000000000_color.png").string()}};
  LogCapture logs;
  // The first two boxes both truncate to 50, 40, 90, 80 and are drawn once. The third becomes 0,
  // 60, 199, 99. The rest are dropped for having no width, a count that is too low, or no counted
  // id, which leaves two boxes.
  const fs::path written = worker->saveOldStainImage(fileIn(dir), document, {
    stain("aaaa0001", {50.7F, 40.2F, 90.9F, 80.0F}),
    stain("aaaa0001", {50.2F, 40.9F, 90.1F, 80.5F}),   // same box after truncation
    stain("aaaa0001", {-30.0F, 60.0F, 1e12F, 1e12F}),  // clamped to the image
    stain("aaaa0001", {150.0F, 20.0F, 150.0F, 60.0F}), // a line
    stain("aaaa0002", {10.0F, 10.0F, 30.0F, 30.0F}),   // count 3 is not above 3
    stain("", {10.0F, 10.0F, 30.0F, 30.0F}),
    stain("ffff0009", {10.0F, 10.0F, 30.0F, 30.0F}),   // not counted in this run
  });
  EXPECT_EQ(written, dir / "1740000000000_matched_stain.png");
  EXPECT_EQ(logs.count("offline old-stain image saved: source=" + (dir / "1740000000000_color.png").string() +
    " output=" + written.string() + " boxes=2", kInfo), 1);
  // Loaded into memory here because the next save uses the same colour image and so overwrites
  // this file. Pixels are addressed by row, then column, and (0, 0, 255) is red.
  const cv::Mat picture = cv::imread(written.string());
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 50), cv::Vec3b(0, 0, 255));   // left edge of the first box
  EXPECT_EQ(picture.at<cv::Vec3b>(99, 120), cv::Vec3b(0, 0, 255));  // bottom edge of the clamped box
  EXPECT_EQ(picture.at<cv::Vec3b>(20, 20), cv::Vec3b(0, 100, 100));  // aaaa0002 stays undrawn
  EXPECT_EQ(picture.at<cv::Vec3b>(30, 52), cv::Vec3b(0, 0, 255));   // label background above the box

  // A box starting at row 5 leaves no room for a label above it, so the label has to be moved down
  // to begin at the image's top row.
  const cv::Mat at_top = cv::imread(worker->saveOldStainImage(fileIn(dir), document,
    {stain("aaaa0001", {60, 5, 80, 30})}).string());
  EXPECT_EQ(at_top.at<cv::Vec3b>(0, 62), cv::Vec3b(0, 0, 255));      // label background from row 0

  LogCapture none;
  // Clamping moves both corners to 199, 99, so nothing with an area remains. The result is an
  // empty path and a warning, not a picture without boxes.
  EXPECT_TRUE(worker->saveOldStainImage(fileIn(dir), document, {stain("aaaa0001", {300, 300, 400, 400})}).empty());
  EXPECT_EQ(none.count("offline old-stain image skipped: old stains had no valid bbox for u/p/t/0/"
    "autosave_spot_1740000000000.json", kWarn), 1);
}

TEST(BoxCoordinates, ClampInDoubleBeforeTheIntegerConversion)
{
  struct Row { double value; int clamped; };
  // Converting a double outside the range of int is undefined in C++, so the limit has to be
  // applied first. 199 is the last column of a 200 pixel wide image. Fractions are cut off, so
  // 199.99 stays 199, and NaN becomes 0.
  const Row rows[] = {{12.9, 12}, {-0.5, 0}, {-1e12, 0}, {1e12, 199}, {std::numeric_limits<double>::infinity(), 199},
    {-std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {199.99, 199}};
  for (const Row & row : rows) {
    EXPECT_EQ(tarvic_ns::clampCoordinate(row.value, 199), row.clamped) << row.value;
  }
}

TEST_F(OldStainImageTest, PictureNamesFollowTheColourImage)
{
  struct Row { const char * color; const char * picture; };
  // A trailing _color is replaced, and a name without it is just extended. When nothing stands
  // before _color, the suffix is kept, so the picture's name does not begin with the bare
  // _matched_stain.
  const Row rows[] = {{"123_color.png", "123_matched_stain.png"}, {"frame.png", "frame_matched_stain.png"},
    {"_color.png", "_color_matched_stain.png"}};
  for (const Row & row : rows) {
    const fs::path colour_dir = workspace.root() / "colours";
    const fs::path request_dir = workspace.root() / "names";
    // Created by hand because no image is written here beforehand, while writeColor creates the
    // colour directory itself.
    fs::create_directories(request_dir);
    writeColor(colour_dir / row.color, 5);
    const fs::path written = worker->saveOldStainImage(fileIn(request_dir),
      json{{"color_path", (colour_dir / row.color).string()}}, {stain("aaaa0001", {1, 1, 9, 9})});
    // The picture goes beside the request, not beside the colour image, even when the two are in
    // different directories.
    EXPECT_EQ(written, request_dir / row.picture) << row.color;
  }

  LogCapture logs;
  const fs::path empty_dir = workspace.root() / "empty";
  fs::create_directories(empty_dir);
  // The document names no image and the directory holds none, so the search ends without a result.
  // That is a warning and an empty path, not an exception.
  EXPECT_TRUE(worker->saveOldStainImage(fileIn(empty_dir), json::object(), {stain("aaaa0001", {1, 1, 9, 9})}).empty());
  EXPECT_EQ(logs.count("offline old-stain image skipped: no original *_color.png in " + empty_dir.string(), kWarn), 1);
}

}  // namespace

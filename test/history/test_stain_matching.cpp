/*
 * Checks how two stain outlines are judged to be the same stain, from single measurements up to
 * whole history lookups and updates. Synthetic shapes are drawn, reduced to one-pixel outlines,
 * encoded as base64 images and passed to the matching functions, to contour sessions that share a
 * cache and a cost ledger, or to a store working in a temporary directory. Expected values come
 * from OpenCV itself, a slow reference skeleton, published hash vectors or a second store with
 * other settings. Tests that watch decoding effort compare a running counter before and after, so
 * only differences of it mean anything. A changed setting is put into the config before the store
 * that should use it is built.
 */
#include <gtest/gtest.h>

#include <rcutils/logging.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <rclcpp/rclcpp.hpp>

#include "history/stain_history_matching.hpp"
#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "support/large_images.hpp"
#include "support/log_capture.hpp"
#include "support/outline_masks.hpp"
#include "support/temp_dir.hpp"
#include "tarvic/history/stain_history_manager.hpp"

using tarvic_ns::DirtCloudMeta;
using tarvic_ns::StainHistoryManager;
namespace sm = tarvic_ns::stain_matching;

namespace
{

// The distance reported when either outline cannot be measured. Tests compare it with exact
// equality, so it must be the very value the matching code returns and not merely a large one.
constexpr float kNoDistance = 1e9F;

// The extension picks the codec. PNG is the default because it is lossless: an outline one pixel
// wide must come back with exactly the pixels that were drawn, or the shape measures would shift.
std::string encodeImage(const cv::Mat & image, const std::string & ext = ".png")
{
  std::vector<unsigned char> bytes;
  cv::imencode(ext, image, bytes);
  return orvane_base_utils::encodeBase64(bytes);
}

/// What the projection stores: the largest outer contour of a filled shape, drawn 1 pixel wide.
std::string outlineOf(const cv::Mat & filled)
{
  // CHAIN_APPROX_NONE keeps each boundary pixel as a point, so the number of points used below to
  // rank the contours follows the length of the boundary. With compressed chains a long straight
  // edge would count as two points.
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(filled.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  cv::Mat outline = cv::Mat::zeros(filled.size(), CV_8UC1);
  std::size_t best = 0;
  // Starts at 1 because contour 0 is the first candidate; on a tie the earlier contour stays. With
  // no contours the loop does not run and the result is an encoded image without any foreground.
  for (std::size_t i = 1; i < contours.size(); ++i) {
    if (contours[i].size() > contours[best].size()) {
      best = i;
    }
  }
  if (!contours.empty()) {
    cv::drawContours(outline, contours, static_cast<int>(best), cv::Scalar(255), 1);
  }
  return encodeImage(outline);
}

/// A straight streak of the given length and thickness, rotated by `angle_deg` about `centre`.
cv::Mat streakMask(cv::Size canvas, cv::Point2f centre, float length, float thickness, float angle_deg)
{
  cv::Mat m = cv::Mat::zeros(canvas, CV_8UC1);
  // At angle 0 the length runs along x. Positive angles turn clockwise on screen, because y points
  // down in image coordinates.
  const cv::RotatedRect rect(centre, cv::Size2f(length, thickness), angle_deg);
  cv::Point2f corners[4];
  rect.points(corners);
  std::vector<cv::Point> poly;
  for (const auto & c : corners) {
    // fillConvexPoly takes whole-pixel corners and fills its border pixels too, so a shape comes
    // out slightly larger than asked. A 150 x 12 streak centred at (100, 100) has corners at x 25
    // and 175 and y 94 and 106, which covers 151 x 13 pixels.
    poly.emplace_back(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
  }
  cv::fillConvexPoly(m, poly, cv::Scalar(255));
  return m;
}

/// A bent streak: a thick arc (a quarter of a ring).
cv::Mat arcMask(cv::Size canvas, cv::Point centre, int radius, int thickness)
{
  cv::Mat m = cv::Mat::zeros(canvas, CV_8UC1);
  // The sweep from 180 to 360 degrees is the half of the ring above the centre, since y points
  // down. The centre therefore has to sit low in the canvas: at (100, 150) with radius 80 the band
  // reaches up to about y 65.
  cv::ellipse(m, centre, cv::Size(radius, radius), 0.0, 180.0, 360.0, cv::Scalar(255), thickness);
  return m;
}

cv::Mat discMask(cv::Size canvas, cv::Point centre, int radius)
{
  cv::Mat m = cv::Mat::zeros(canvas, CV_8UC1);
  cv::circle(m, centre, radius, cv::Scalar(255), cv::FILLED);
  return m;
}

// Common ground of the matching tests: a temporary directory, a config to adjust and some ready
// outlines. GoogleTest builds a new fixture for each test, so a threshold changed in one test does
// not reach the next.
class StainMatchingTest : public ::testing::Test
{
protected:
  StainMatchingTest()
  {
    config.filter_enabled = true;
    streak = outlineOf(streakMask({200, 200}, {100, 100}, 150, 12, 0));
    // Half the length and half the thickness of the first streak, on another canvas and off its
    // centre. Both have the proportion 12.5 to 1, so a measure that ignores scale and position
    // must find them alike.
    streak_small = outlineOf(streakMask({120, 90}, {40, 50}, 75, 6, 0));
    streak_rotated = outlineOf(streakMask({200, 200}, {100, 100}, 150, 12, 90));
    arc = outlineOf(arcMask({200, 200}, {100, 150}, 80, 10));
    disc = outlineOf(discMask({200, 200}, {100, 100}, 60));
    // Drawn one pixel wide from the start, so it is already an outline and is encoded directly
    // instead of going through outlineOf.
    square = encodeImage([] {
        cv::Mat m = cv::Mat::zeros(100, 100, CV_8UC1);
        cv::rectangle(m, cv::Rect(20, 20, 60, 60), cv::Scalar(255), 1);
        return m;
      }());
  }


  tarvic_test::TempDir dir;
  StainHistoryManager::Config config;
  std::string streak, streak_small, streak_rotated, arc, disc, square;
};

// ---------------------------------------------------------------------------------------------
// Contour measures
// ---------------------------------------------------------------------------------------------

TEST_F(StainMatchingTest, ContourDistanceOfSelfIsZeroAndUnmeasurableIsHuge)
{
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  EXPECT_FLOAT_EQ(store.contourDistance(streak, streak), 0.0F);
  EXPECT_FLOAT_EQ(store.contourDistance(disc, disc), 0.0F);
  // This one decodes to a proper image but holds no foreground, so it reaches the contour search
  // and fails there, later than texts that yield no image.
  const std::string all_zero = encodeImage(cv::Mat::zeros(50, 50, CV_8UC1));
  // Each bad text is tried on both sides, because one unmeasurable outline must be enough
  // whichever argument carries it.
  for (const std::string & bad : {std::string(), std::string("!!!!"), std::string("QUJD"), all_zero}) {
    EXPECT_EQ(store.contourDistance(bad, streak), kNoDistance) << bad;
    EXPECT_EQ(store.contourDistance(streak, bad), kNoDistance) << bad;
  }
  // 0.3 is the default match limit, as the reasons in the lookup test print it, so these two
  // shapes differ by more than a match allows.
  EXPECT_GT(store.contourDistance(streak, disc), 0.3F);
}

TEST_F(StainMatchingTest, Base64LineBreaksAndTextAfterPaddingAreIgnored)
{
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  std::string wrapped;
  // Splits the text into lines of 76 characters, the usual MIME length, each ended by CR LF. The
  // last piece may be shorter, as substr stops at the end of the text.
  for (std::size_t i = 0; i < streak.size(); i += 76) {
    wrapped += streak.substr(i, 76) + "\r\n";
  }
  // Adds a padding sign only if the text does not end in one already. What follows begins with
  // valid base64 characters, so a decoder that read on past the padding would take in extra bytes.
  const std::string padded = streak + (streak.back() == '=' ? "" : "=") + "AAAAgarbage";
  EXPECT_EQ(sm::decodeContourMask(wrapped).size(), cv::Size(200, 200));
  EXPECT_FLOAT_EQ(store.contourDistance(wrapped, streak), 0.0F);
  EXPECT_FLOAT_EQ(store.contourDistance(padded, streak), 0.0F);
}

TEST_F(StainMatchingTest, StreaksOfSameProportionsMatchAcrossSizeAndPosition)
{
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // Diagonal streaks: an axis-aligned one fills its box and does not count as elongated.
  const std::string big = outlineOf(streakMask({200, 200}, {100, 100}, 150, 12, 45));
  // 100 x 8 keeps the 12.5 to 1 proportion of the 150 x 12 streak while canvas, size and centre
  // differ. The turned streak on the next line has the same size as the big one but lies at a
  // right angle to it, 135 against 45 degrees.
  const std::string small = outlineOf(streakMask({160, 140}, {75, 70}, 100, 8, 45));
  const std::string turned = outlineOf(streakMask({200, 200}, {100, 100}, 150, 12, 135));
  EXPECT_LT(store.contourDistance(small, big), 0.15F);
  EXPECT_GT(store.elongatedContourDice(small, big), 0.9F);
  // Hu moments ignore the rotation, the normalised overlap does not.
  EXPECT_LT(store.contourDistance(turned, big), 0.1F);
  // Crossed diagonals share only the area around the middle, so the overlap is low. The next check
  // tells such a measured low value from -1, which means that no overlap was computed.
  EXPECT_LT(store.elongatedContourDice(turned, big), 0.5F);
  EXPECT_GE(store.elongatedContourDice(turned, big), 0.0F);
  // The same holds for axis-aligned streaks as far as the outline is concerned.
  EXPECT_LT(store.contourDistance(streak_small, streak), 0.1F);
  // The value -1 comes from the elongation test and not from a poor overlap: axis-aligned streaks
  // fill their box and are not eligible for this measure.
  EXPECT_EQ(store.elongatedContourDice(streak_small, streak), -1.0F);
}

TEST_F(StainMatchingTest, ShapeFeaturesOfStreakAndBlob)
{
  // The features are computed from the filled shape, although the mask handed in is only its
  // outline. That is why the fill ratio below can exceed 0.9 for a line drawing.
  const sm::MaskShapeFeatures s = sm::computeMaskShapeFeatures(sm::decodeContourMask(streak));
  ASSERT_FALSE(s.mask.empty());
  // The kept mask is normalised to 96 x 96 whatever the size of the input, which is what lets
  // masks of differently sized images be compared pixel by pixel.
  EXPECT_EQ(s.mask.size(), cv::Size(96, 96));
  EXPECT_GT(s.aspect_ratio, 10.0F);
  EXPECT_GT(s.pca_ratio, 10.0F);
  EXPECT_GT(s.fill_ratio, 0.9F) << "an axis-aligned streak fills its box";
  EXPECT_GT(s.skeleton_length, 100.0F);
  // The tolerance is needed because the drawn streak covers 13 rows, not 12, and the width is
  // estimated from the skeleton.
  EXPECT_NEAR(s.median_width, 12.0F, 3.0F);
  EXPECT_FALSE(sm::isElongatedMask(s, config)) << "too full for the default fill limit";

  const sm::MaskShapeFeatures diag = sm::computeMaskShapeFeatures(
    sm::decodeContourMask(outlineOf(streakMask({200, 200}, {100, 100}, 150, 12, 45))));
  // Turned by 45 degrees, the streak's roughly 1,950 pixels lie in a box of about 115 x 115, a
  // fill ratio near 0.15. The same streak axis-aligned is above 0.9, so the fill limit alone
  // separates the two.
  EXPECT_LT(diag.fill_ratio, 0.6F);
  EXPECT_GT(diag.pca_ratio, 5.0F);
  EXPECT_TRUE(sm::isElongatedMask(diag, config));

  // A disc fills about pi / 4 = 0.785 of its box and the square fills all of it, hence the common
  // lower bound of 0.75.
  for (const std::string * blob : {&disc, &square}) {
    const sm::MaskShapeFeatures b = sm::computeMaskShapeFeatures(sm::decodeContourMask(*blob));
    EXPECT_NEAR(b.aspect_ratio, 1.0F, 0.05F);
    EXPECT_NEAR(b.pca_ratio, 1.0F, 0.05F);
    EXPECT_GT(b.fill_ratio, 0.75F);
    EXPECT_FALSE(sm::isElongatedMask(b, config));
  }
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // Elongation is required of both sides. The arc counts as elongated, as the lookup test shows,
  // so in the next two checks it is the square and then the missing outline that rule the overlap
  // out.
  EXPECT_EQ(store.elongatedContourDice(disc, disc), -1.0F);
  EXPECT_EQ(store.elongatedContourDice(square, arc), -1.0F);
  EXPECT_EQ(store.elongatedContourDice("", arc), -1.0F);
}

TEST_F(StainMatchingTest, TinyShapesHaveNoPrincipalAxesAndAreNeverElongated)
{
  // One or two pixels are too few to give a direction. The ratio is then 0, which is below any
  // elongation limit and so cannot make the shape count as elongated.
  for (int pixels : {1, 2}) {
    cv::Mat m = cv::Mat::zeros(10, 10, CV_8UC1);
    for (int i = 0; i < pixels; ++i) {
      m.at<unsigned char>(5, 3 + i) = 255;
    }
    const sm::MaskShapeFeatures f = sm::computeMaskShapeFeatures(m);
    EXPECT_EQ(f.pca_ratio, 0.0F) << pixels;
    EXPECT_EQ(f.foreground_pixels, pixels);
    EXPECT_FALSE(sm::isElongatedMask(f, config));
  }
  // A 9 x 2 bar of 18 pixels: elongated in every respect but its size.
  cv::Mat line = cv::Mat::zeros(30, 30, CV_8UC1);
  cv::rectangle(line, cv::Rect(3, 3, 9, 2), cv::Scalar(255), cv::FILLED);
  sm::MaskShapeFeatures f = sm::computeMaskShapeFeatures(line);
  // Must hold for the check after it to mean anything: the bar has to be rejected for its 18
  // pixels and not for its form.
  EXPECT_LT(f.foreground_pixels, config.elongated_min_foreground_pixels);
  EXPECT_FALSE(sm::isElongatedMask(f, config));
  // Lowering the limit to the bar's own pixel count turns the answer round. This proves that size
  // was the only obstacle and that the limit itself is still accepted.
  config.elongated_min_foreground_pixels = f.foreground_pixels;
  EXPECT_TRUE(sm::isElongatedMask(f, config));
  // An empty matrix and an image without foreground both yield empty features instead of an error,
  // so callers can test the mask or the pixel count.
  EXPECT_EQ(sm::computeMaskShapeFeatures(cv::Mat()).foreground_pixels, 0);
  EXPECT_TRUE(sm::computeMaskShapeFeatures(cv::Mat::zeros(5, 5, CV_8UC1)).mask.empty());
}

TEST_F(StainMatchingTest, ElongationThresholdsAreInclusive)
{
  // The features are filled in by hand so that one condition at a time decides. Fields not set
  // here keep their defaults, and each later step depends on what the earlier ones left in place.
  sm::MaskShapeFeatures f;
  f.foreground_pixels = config.elongated_min_foreground_pixels;
  f.fill_ratio = config.elongated_fill_ratio_thresh;
  f.aspect_ratio = 1.45F;
  EXPECT_TRUE(sm::isElongatedMask(f, config));
  // A hair under the aspect limit. It stays at this value for the next checks, so that the
  // principal-axis ratio and then the skeleton ratios have to carry the decision alone.
  f.aspect_ratio = 1.4499F;
  EXPECT_FALSE(sm::isElongatedMask(f, config));
  f.pca_ratio = config.elongated_pca_ratio_thresh;
  EXPECT_TRUE(sm::isElongatedMask(f, config));
  // Takes the principal-axis condition out again before the skeleton pair is tried; otherwise it
  // would still make the shape elongated.
  f.pca_ratio = 0.0F;
  f.skeleton_ratio = config.elongated_skeleton_ratio_thresh;
  f.skeleton_diagonal_ratio = config.elongated_skeleton_diagonal_thresh;
  EXPECT_TRUE(sm::isElongatedMask(f, config));
  f.skeleton_diagonal_ratio = 1.0F;
  EXPECT_FALSE(sm::isElongatedMask(f, config)) << "both skeleton conditions are needed";
  f.aspect_ratio = 2.0F;
  // The fill ratio is a precondition, not one more alternative: an aspect ratio of 2.0, well over
  // its limit, does not help once the box is too full.
  f.fill_ratio = 0.61F;
  EXPECT_FALSE(sm::isElongatedMask(f, config));
}

/// The skeleton the way it is defined: erode step by step, collect what each opening removes.
cv::Mat referenceSkeleton(const cv::Mat & shape)
{
  cv::Mat img;
  // Brings any non-zero grey value to 255, so that the subtractions and pixel counts below work on
  // a strict two-valued image.
  cv::threshold(shape, img, 0, 255, cv::THRESH_BINARY);
  cv::Mat skel = cv::Mat::zeros(img.size(), CV_8UC1);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
  // Each pass peels one layer off the shape, so the number of passes follows its half thickness.
  // The bound of 10000 only stops a run that fails to shrink.
  for (int guard = 0; cv::countNonZero(img) > 0 && guard < 10000; ++guard) {
    cv::Mat eroded;
    cv::Mat opened;
    cv::Mat residue;
    cv::erode(img, eroded, kernel);
    // OpenCV's default border does not erode inwards from the image edge, so an image that is all
    // foreground comes back unchanged. Leaving before the residue is collected keeps its skeleton
    // empty.
    if (cv::countNonZero(eroded) == cv::countNonZero(img)) {
      break;  // all foreground: never erodes
    }
    cv::dilate(eroded, opened, kernel);
    // What opening removes are the pixels too thin for the kernel at this depth. For a 3 x 3
    // square inside a larger image, erosion leaves the centre and dilation makes a plus of 5
    // pixels, so the residue is the 4 corners. The next pass adds the centre, and the skeleton has
    // 5 pixels.
    cv::subtract(img, opened, residue);
    cv::bitwise_or(skel, residue, skel);
    img = eroded;
  }
  return skel;
}

TEST(StainSkeleton, OnePassSkeletonEqualsStepwiseErosion)
{
  // A fixed seed makes a failing trial number repeatable in the same build.
  std::mt19937 rng(7);
  // The range reaches outside the image on both sides, so many shapes are cut by the border, where
  // erosion behaves differently from the interior.
  std::uniform_int_distribution<int> coord(-10, 70);
  std::uniform_int_distribution<int> size(1, 40);
  for (int trial = 0; trial < 300; ++trial) {
    // Heights run from 40 to 62 and widths from 44 to 60 on different cycles, so the result is not
    // tied to one image size or to square images.
    cv::Mat m = cv::Mat::zeros(40 + trial % 23, 60 - trial % 17, CV_8UC1);
    const int shapes = 1 + trial % 4;
    for (int k = 0; k < shapes; ++k) {
      const cv::Point p(coord(rng), coord(rng));
      // Adding the shape's index to the trial shifts the kind, so one image with several shapes
      // overlays different kinds and gives outlines that no single primitive has.
      switch ((trial + k) % 4) {
        case 0: cv::circle(m, p, size(rng) / 2, cv::Scalar(255), cv::FILLED); break;
        case 1: cv::rectangle(m, cv::Rect(p.x, p.y, size(rng), size(rng)), cv::Scalar(255), cv::FILLED); break;
        case 2: cv::line(m, p, cv::Point(coord(rng), coord(rng)), cv::Scalar(255), 1 + size(rng) / 6); break;
        default: cv::ellipse(m, p, cv::Size(size(rng), size(rng) / 2 + 1), size(rng) * 9.0, 0.0, 360.0,
            cv::Scalar(255), cv::FILLED); break;
      }
    }
    // Each tenth trial replaces the shapes with noise. The upper bound of randu is exclusive, so
    // the values are 0 or 1 and become 0 or 255; isolated pixels and tiny holes are the hardest
    // case for a one-pass method.
    if (trial % 10 == 9) {
      cv::Mat noise(m.size(), CV_8UC1);
      cv::randu(noise, 0, 2);
      m = noise * 255;
    }
    const cv::Mat expected = referenceSkeleton(m);
    const cv::Mat actual = sm::morphologicalSkeleton(m);
    // The comparison gives 255 wherever two pixels differ, so a count of 0 means equality in every
    // pixel, not just equal lengths.
    ASSERT_EQ(cv::countNonZero(expected != actual), 0) << "trial " << trial;
  }
  // Shapes that fill the image never erode: empty skeleton, and no endless loop.
  EXPECT_EQ(cv::countNonZero(sm::morphologicalSkeleton(cv::Mat(3, 3, CV_8UC1, cv::Scalar(255)))), 0);
  EXPECT_EQ(cv::countNonZero(sm::morphologicalSkeleton(cv::Mat::zeros(3, 3, CV_8UC1))), 0);
}

TEST_F(StainMatchingTest, MaskFillingItsBoxIsMeasuredWithoutStalling)
{
  // The projection draws the outline of a rectangular mask on the border of its own box: the
  // filled shape then covers the whole image.
  for (const cv::Size size : {cv::Size(3, 3), cv::Size(40, 12), cv::Size(800, 600)}) {
    cv::Mat outline = cv::Mat::zeros(size, CV_8UC1);
    // The rectangle lies exactly on the image border, so no background pixel is left outside it.
    // For the 40 x 12 case the filled shape has 480 pixels, the whole area.
    cv::rectangle(outline, cv::Rect(0, 0, size.width, size.height), cv::Scalar(255), 1);
    const sm::MaskShapeFeatures f = sm::computeMaskShapeFeatures(outline);
    EXPECT_EQ(f.foreground_pixels, size.area());
    // A shape that never erodes has an empty skeleton, and the width derived from it is 0 too. The
    // pixel count above is still reported, so the shape counts as measured.
    EXPECT_EQ(f.skeleton_length, 0.0F);
    EXPECT_EQ(f.median_width, 0.0F);
  }
  // A disc near the size limit (about two thousand erosion steps) is measured as well.
  cv::Mat disc = cv::Mat::zeros(4000, 4000, CV_8UC1);
  // The radius of 1990 keeps the circle inside the 4000 x 4000 canvas, clear of the border, so
  // this shape does erode to nothing. The local name hides the fixture's disc within this test.
  cv::circle(disc, {2000, 2000}, 1990, cv::Scalar(255), 1);
  const sm::MaskShapeFeatures f = sm::computeMaskShapeFeatures(disc);
  EXPECT_GT(f.skeleton_length, 0.0F);
  EXPECT_NEAR(f.aspect_ratio, 1.0F, 0.01F);
}

// ---------------------------------------------------------------------------------------------
// Size limits on contours that arrive with requests
// ---------------------------------------------------------------------------------------------

TEST_F(StainMatchingTest, OversizedTextCountsAsNoContour)
{
  // A contour over the limit is no outline the projection writes (zlib's worst case for the
  // largest frame): it is never decoded, so it costs nothing at each later update of its spot and
  // matches by outline no more.
  constexpr std::size_t kLimit = tarvic_ns::input_limits::kMaxContourBase64Chars;
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // Line breaks are skipped by the decoder: the same image, but the text is over the limit.
  std::string huge = streak;
  // Filling up to the limit plus one character makes the text too long by exactly one. The
  // subtraction is unsigned and relies on the plain outline being shorter than the limit.
  huge.insert(huge.size() / 2, std::string(kLimit + 1 - streak.size(), '\n'));
  EXPECT_EQ(store.contourDistance(huge, streak), kNoDistance);
  EXPECT_EQ(store.contourDistance(streak, huge), kNoDistance);

  std::string just_fits = streak;
  // The counterpart one character shorter: a text of exactly the limit is still decoded, and the
  // line breaks in its middle do not change the shape.
  just_fits.insert(just_fits.size() / 2, std::string(kLimit - streak.size(), '\n'));
  ASSERT_EQ(just_fits.size(), kLimit);
  EXPECT_FLOAT_EQ(store.contourDistance(just_fits, streak), 0.0F);

  // Mode 1 looks at outlines alone, so the equal positions passed below cannot produce a match
  // when the outline is refused.
  config.match_mode = 1;
  StainHistoryManager contour_only(dir.path(), config, rclcpp::get_logger("matching_test"));
  StainHistoryManager::StainRecord record;
  record.contour_b64 = streak;
  EXPECT_TRUE(contour_only.matchRecord(record, {0, 0, 0}, streak));
  EXPECT_FALSE(contour_only.matchRecord(record, {0, 0, 0}, huge));
}

TEST_F(StainMatchingTest, OversizedImagesAreRefused)
{
  // Within the limit: decoded normally.
  for (const cv::Size size : {cv::Size(4096, 8), cv::Size(8, 4096)}) {
    cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
    cv::rectangle(m, cv::Rect(1, 1, 5, 5), cv::Scalar(255), 1);
    EXPECT_EQ(sm::decodeContourMask(encodeImage(m)).size(), size);
  }
  // Beyond it, in a format whose header is checked before decoding and in one that is not.
  for (const char * ext : {".png", ".bmp", ".jpg"}) {
    // One pixel over the limit on either side is enough, although these images have only about 33
    // thousand pixels: the side length decides here, not the area.
    for (const cv::Size size : {cv::Size(4097, 8), cv::Size(8, 4097)}) {
      cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
      cv::rectangle(m, cv::Rect(1, 1, 5, 5), cv::Scalar(255), 1);
      EXPECT_TRUE(sm::decodeContourMask(encodeImage(m, ext)).empty()) << ext << size;
    }
  }
  // A small image in a format whose size its header states is decoded; any other counts as no
  // contour, since its size cannot be read before decoding.
  for (const char * ext : {".bmp", ".tif"}) {
    EXPECT_EQ(sm::decodeContourMask(encodeImage(streakMask({40, 40}, {20, 20}, 20, 4, 0), ext)).size(),
      cv::Size(40, 40)) << ext;
  }
  for (const char * ext : {".pgm", ".pbm"}) {
    EXPECT_TRUE(sm::decodeContourMask(encodeImage(streakMask({40, 40}, {20, 20}, 20, 4, 0), ext)).empty())
      << ext;
  }
  EXPECT_TRUE(sm::decodeContourMask(orvane_base_utils::encodeBase64({'G', 'I', 'F', '8', '9', 'a', 40, 0, 40, 0}))
    .empty());
  // A small PNG whose header announces 60000 x 60000 pixels is refused without decoding.
  std::vector<unsigned char> bytes;
  cv::imencode(".png", cv::Mat::zeros(8, 8, CV_8UC1), bytes);
  // Shows that the unchanged bytes decode, so the refusal further down comes from the altered
  // header fields.
  ASSERT_FALSE(sm::decodeContourMask(orvane_base_utils::encodeBase64(bytes)).empty());
  // A PNG starts with 8 signature bytes, then 4 bytes of length and 4 of type for its first chunk,
  // which puts the width at byte 16 and the height at byte 20. Both are big-endian, and 0x0000EA60
  // is 60000.
  for (int i : {16, 20}) {
    bytes[i] = 0;
    bytes[i + 1] = 0;
    bytes[i + 2] = 0xEA;
    bytes[i + 3] = 0x60;
  }
  EXPECT_TRUE(sm::decodeContourMask(orvane_base_utils::encodeBase64(bytes)).empty());

  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // The outline is compared with itself below, which would give a distance of 0 if it were
  // decoded. Getting the unmeasurable values instead shows that the size limit also holds for
  // calls through the store.
  cv::Mat wide = cv::Mat::zeros(cv::Size(5000, 40), CV_8UC1);
  cv::line(wide, {10, 20}, {4900, 20}, cv::Scalar(255), 3);
  const std::string wide_text = encodeImage(wide);
  EXPECT_EQ(store.contourDistance(wide_text, wide_text), kNoDistance);
  EXPECT_EQ(store.elongatedContourDice(wide_text, wide_text), -1.0F);
}

// ---------------------------------------------------------------------------------------------
// Measures kept across calls, each contour decoded once per call
// ---------------------------------------------------------------------------------------------

std::vector<unsigned char> bytesOf(const std::string & base64)
{
  return orvane_base_utils::decodeBase64(base64);
}

/// Images whose largest contours cover the cases of the Hu-moment distance: ordinary shapes,
/// a single pixel and a one-pixel line (all invariants zero), and shapes whose small invariants
/// fall under the distance's epsilon.
std::vector<cv::Mat> huTestImages()
{
  std::vector<cv::Mat> images;
  // The fixed seed belongs to the generator for positions and sizes; the noise images draw from
  // OpenCV's own generator.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(5, 115);
  std::uniform_int_distribution<int> size(2, 50);
  for (int i = 0; i < 40; ++i) {
    cv::Mat m = cv::Mat::zeros(120, 120, CV_8UC1);
    const cv::Point p(coord(rng), coord(rng));
    // Eight images of each of the five kinds. Rectangles and lines near the edge are clipped by
    // the canvas, which adds open and irregular outlines.
    switch (i % 5) {
      case 0: cv::circle(m, p, size(rng) / 2 + 1, cv::Scalar(255), cv::FILLED); break;
      case 1: cv::rectangle(m, cv::Rect(p.x, p.y, size(rng), size(rng)), cv::Scalar(255), 1); break;
      case 2: cv::line(m, p, cv::Point(coord(rng), coord(rng)), cv::Scalar(255), 1 + i % 7); break;
      case 3: cv::ellipse(m, p, cv::Size(size(rng), size(rng) / 3 + 1), i * 17.0, 0.0, 300.0, cv::Scalar(255), 2);
        break;
      default: {
          cv::Mat noise(m.size(), CV_8UC1);
          cv::randu(noise, 0, 2);
          m = noise * 255;
        }
    }
    images.push_back(m);
  }
  // A contour of one pixel or of a line one pixel wide encloses no area, so its moments vanish.
  // These two images bring that case into the pairwise comparison.
  cv::Mat dot = cv::Mat::zeros(20, 20, CV_8UC1);
  dot.at<unsigned char>(7, 9) = 255;
  images.push_back(dot);
  cv::Mat bar = cv::Mat::zeros(20, 20, CV_8UC1);
  cv::line(bar, {2, 5}, {15, 5}, cv::Scalar(255), 1);
  images.push_back(bar);
  return images;
}

TEST(ContourMeasures, KeptMeasuresGiveWhatOpenCvGivesForThePointsAndTheMasks)
{
  std::vector<std::shared_ptr<const sm::ContourMeasures>> measures;
  for (const cv::Mat & image : huTestImages()) {
    measures.push_back(sm::ContourMeasures::measure(bytesOf(encodeImage(image))));
    // Needed before the comparison below, which hands the largest contour of each image straight
    // to OpenCV.
    ASSERT_TRUE(measures.back()->hasContour());
  }
  // Runs over all ordered pairs, each image with itself included: 42 images give 1,764
  // comparisons. Both orders matter because the distance is not assumed to be symmetric.
  for (const auto & a : measures) {
    for (const auto & b : measures) {
      // Bit for bit: a match decision must not depend on whether the measures were kept.
      const double expected = cv::matchShapes(a->largestContour(), b->largestContour(), cv::CONTOURS_MATCH_I2, 0.0);
      const double actual = sm::huShapeDistance(*a, *b);
      // Compares the bytes of the two doubles. An ordinary equality check would fail on two equal
      // NaNs and would let 0.0 and -0.0 pass as the same.
      ASSERT_EQ(std::memcmp(&expected, &actual, sizeof(double)), 0) << expected << " vs " << actual;
      const cv::Mat & ma = a->features().mask;
      const cv::Mat & mb = b->features().mask;
      // Some contours yield no normalised mask. There is nothing to overlap then, but the Hu
      // distance above has already been checked for them.
      if (ma.empty() || mb.empty()) {
        continue;
      }
      cv::Mat both;
      cv::bitwise_and(ma, mb, both);
      const int total = cv::countNonZero(ma) + cv::countNonZero(mb);
      // Dice is twice the shared pixels over the sum of both counts: masks of 100 and 60 pixels
      // with 40 in common give 80 / 160 = 0.5. The expression uses the same float steps as
      // expected of maskDice, because the check asks for exact equality.
      const float dice = total < 1 ? -1.0F : 2.0F * static_cast<float>(cv::countNonZero(both)) /
        static_cast<float>(total);
      ASSERT_EQ(sm::maskDice(*a, *b), dice);
    }
  }
}

TEST(ContourMeasures, KeyIsSipHash24)
{
  // The reference vectors of SipHash-2-4: key 00 01 .. 0f, messages 00 01 .. (n - 1).
  const std::array<uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // A message of 15 bytes is one whole 8-byte word and a tail of 7, the longest tail there is;
  // lengths 0 and 1 exercise the tail without a whole word before it.
  const std::pair<std::size_t, uint64_t> vectors[] = {
    {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto & [length, hash] : vectors) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) {
      // The first byte of each non-empty message is zero, so the hash has to go by the string's
      // length and not stop at a terminator.
      message.push_back(static_cast<char>(i));
    }
    EXPECT_EQ(sm::sipHash24(key, message), hash) << length;
  }
  const std::string text = "iVBORw0KGgo";
  // A separate string with the same characters must give the same key: the key depends on content
  // and not on where the text is stored.
  EXPECT_EQ(sm::contourKeyOf(text), sm::contourKeyOf(std::string(text)));
  EXPECT_FALSE(sm::contourKeyOf(text) == sm::contourKeyOf(text + "A"));
}

TEST_F(StainMatchingTest, OneCallDecodesEachContourOnceHoweverManyShapesCarryIt)
{
  for (const bool cached : {false, true}) {
    sm::ContourMeasuresCache cache(std::size_t{1} << 20);
    // The maximum values switch both budgets off, the one for decoding cost and the one for shape
    // features, so that only the sharing of measures is tested.
    sm::ContourSession session(cached ? &cache : nullptr, UINT64_MAX, SIZE_MAX);
    const std::string copy_of_streak = streak;
    const uint64_t before = tarvic_ns::inputImageDecodeCount();
    // Five shapes but two distinct texts. The streak arrives as a new contour, as a stored one and
    // as a copy at another address, and all three must share one decoding.
    std::vector<sm::ContourShape> shapes{session.newContour(streak), session.storedContour(copy_of_streak),
      session.storedContour(streak), session.newContour(disc), session.storedContour(disc)};
    for (auto & a : shapes) {
      for (auto & b : shapes) {
        // The results are ignored on purpose; the 25 pairs are only there to ask for the same
        // measures again and again.
        sm::contourDistance(a, b);
        sm::elongatedContourDice(a, b, config);
      }
    }
    EXPECT_EQ(tarvic_ns::inputImageDecodeCount() - before, 2U) << "cached " << cached;
    // A later call finds them kept.
    sm::ContourSession later(cached ? &cache : nullptr, UINT64_MAX, SIZE_MAX);
    // A new session starts without measures of its own. With the cache the streak costs nothing
    // more and the count stays at 2; without it the text is decoded again, which makes 3.
    sm::ContourShape again = later.storedContour(streak);
    ASSERT_NE(again.largestContour(), nullptr);
    EXPECT_EQ(tarvic_ns::inputImageDecodeCount() - before, cached ? 2U : 3U);
  }
}

TEST_F(StainMatchingTest, CacheKeepsTheMostRecentlyUsedWithinItsBytes)
{
  const auto measure = [](const std::string & text) { return sm::ContourMeasures::measure(bytesOf(text)); };
  const std::vector<std::string> texts{streak, disc, arc, square};
  // The room in the cache is derived from the largest of the four measures, so the test does not
  // depend on how many points each outline happens to have.
  std::size_t largest = 0;
  for (const std::string & text : texts) {
    largest = std::max(largest, measure(text)->bytes());
  }
  // Room for two of them, not three.
  sm::ContourMeasuresCache cache(2 * largest + 2 * 96 + 1);
  cache.insert(sm::contourKeyOf(streak), measure(streak));
  cache.insert(sm::contourKeyOf(disc), measure(disc));
  ASSERT_NE(cache.find(sm::contourKeyOf(streak)), nullptr);  // streak is now the most recent
  // Forces one entry out. The lookup above renewed the streak, so the disc goes although it was
  // inserted later; by order of insertion alone it would have been the streak.
  cache.insert(sm::contourKeyOf(arc), measure(arc));
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(cache.find(sm::contourKeyOf(disc)), nullptr) << "the least recently used goes first";
  EXPECT_NE(cache.find(sm::contourKeyOf(streak)), nullptr);
  EXPECT_NE(cache.find(sm::contourKeyOf(arc)), nullptr);
  EXPECT_LE(cache.bytes(), 2 * largest + 2 * 96 + 1);
  // Measures larger than the whole cache are not kept, and nothing else is pushed out for them.
  sm::ContourMeasuresCache tiny(16);
  tiny.insert(sm::contourKeyOf(streak), measure(streak));
  EXPECT_EQ(tiny.size(), 0U);
}

TEST_F(StainMatchingTest, ContoursBeyondTheLedgerAreLeftUnmeasuredForTheCall)
{
  // Three outlines of one image size cost about the same to decode and outline; the ledger pays
  // for two.
  const std::string a = outlineOf(discMask({200, 200}, {100, 100}, 60));
  const std::string b = outlineOf(discMask({200, 200}, {90, 100}, 50));
  const std::string c = outlineOf(discMask({200, 200}, {100, 90}, 40));
  // Gives the price the ledger puts on a text, with outlining included. Budgets are built from
  // these prices instead of fixed numbers, so they stay right if the cost model changes.
  const auto charge = [](const std::string & text) {
      return tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(text, "contour_b64"));
    };
  const uint64_t cost = charge(c);
  ASSERT_GT(charge(a), orvane_base_utils::imageDecodeCost(bytesOf(a))) << "the outline is charged too";
  sm::ContourMeasuresCache cache(std::size_t{1} << 20);
  // Covers the first two texts and half of the third. After both are paid, cost / 2 is left, which
  // is less than the third one needs.
  sm::ContourSession session(&cache, charge(a) + charge(b) + cost / 2, SIZE_MAX);
  // A new dirt's contour and a stored one are charged alike, each text once.
  sm::ContourShape shapes[] = {session.newContour(a), session.storedContour(b), session.storedContour(c),
    session.newContour(c), session.storedContour(a)};
  EXPECT_NE(shapes[0].largestContour(), nullptr);
  EXPECT_NE(shapes[1].largestContour(), nullptr);
  EXPECT_EQ(shapes[2].largestContour(), nullptr);
  EXPECT_EQ(shapes[3].largestContour(), nullptr);
  EXPECT_NE(shapes[4].largestContour(), nullptr) << "measured once for every dirt and record that carries it";
  // The third text is met first as a stored contour and again as a new one. It is counted under
  // the first of these only, so the count of new contours stays at 0.
  EXPECT_EQ(session.unmeasuredStored(), 1U) << "counted once per text";
  EXPECT_EQ(session.unmeasuredNew(), 0U);
  // A refused contour is not charged in part: the ledger shows exactly the two that were measured.
  EXPECT_EQ(session.ledger().planSpent(), charge(a) + charge(b));
  // Kept measures cost a later call nothing: it measures the rest.
  sm::ContourSession later(&cache, cost, SIZE_MAX);
  sm::ContourShape later_shapes[] = {later.storedContour(a), later.storedContour(b), later.storedContour(c)};
  for (auto & shape : later_shapes) {
    EXPECT_NE(shape.largestContour(), nullptr);
  }
  EXPECT_EQ(later.unmeasuredStored(), 0U);
  // A new dirt's contour beyond the ledger stays unmeasured as well: it cannot match by outline.
  const std::string d = outlineOf(discMask({200, 200}, {110, 100}, 45));
  // One unit short of the price, to show that a contour is refused as soon as its full cost does
  // not fit. The stored one beside it is already cached and needs nothing from the ledger.
  sm::ContourSession spent(&cache, charge(d) - 1, SIZE_MAX);
  sm::ContourShape new_d = spent.newContour(d);
  sm::ContourShape stored_a = spent.storedContour(a);
  EXPECT_EQ(sm::contourDistance(new_d, stored_a), kNoDistance);
  EXPECT_EQ(new_d.largestContour(), nullptr);
  EXPECT_EQ(spent.unmeasuredNew(), 1U);
  EXPECT_EQ(spent.ledger().planSpent(), 0U);
  // A text whose header is refused is never decoded, and charges nothing.
  sm::ContourSession refused(nullptr, cost, SIZE_MAX);
  const std::string gif = orvane_base_utils::encodeBase64({'G', 'I', 'F', '8', '9', 'a', 40, 0, 40, 0});
  sm::ContourShape not_png = refused.newContour(gif);
  // Read just before the contour is first asked for, so that a decoding triggered by that request
  // would show in the next check.
  const std::size_t decodes = tarvic_ns::inputImageDecodeCount();
  EXPECT_EQ(not_png.largestContour(), nullptr);
  EXPECT_EQ(tarvic_ns::inputImageDecodeCount(), decodes);
  EXPECT_EQ(refused.ledger().planSpent(), 0U);
  // Contours refused by their header are kept apart from those left out for lack of budget; this
  // counter covers only the latter.
  EXPECT_EQ(refused.unmeasuredNew(), 0U);
}

TEST_F(StainMatchingTest, CompressedTextChunksOfAPngOutlineCostNothing)
{
  // The same outline with six zTXt chunks of 7 MiB: matching reads only the chunks that hold its
  // pixels, so it is charged and measured as the plain outline is, and is the same shape.
  const cv::Mat image = [] {
      cv::Mat m = cv::Mat::zeros(64, 64, CV_8UC1);
      cv::circle(m, {32, 32}, 12, cv::Scalar(255), 1);
      return m;
    }();
  const std::string plain = encodeImage(image);
  // Six chunks of 7 MiB expand to 42 MiB, while the compressed text stays small enough to arrive
  // as an ordinary contour.
  const std::string chunked = orvane_base_utils::encodeBase64(tarvic_test::pngWithCompressedChunks(image,
    tarvic_test::CompressedPngChunk::kZtxt, 6, std::size_t{7} << 20));
  const uint64_t plain_charge =
    tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(plain, "contour_b64"));
  // Two and a half times the plain price: enough for the chunked and the plain outline, which are
  // different texts and are each charged, but only if the chunks add nothing.
  const uint64_t budget = 2 * plain_charge + plain_charge / 2;
  // Confirms the contrast the test relies on: priced with its chunks, the text alone would exceed
  // the whole budget and stay unmeasured.
  ASSERT_GT(tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(chunked, "contour_b64")), budget)
    << "the chunks, read, would cost far more";
  sm::ContourSession session(nullptr, budget, SIZE_MAX);
  sm::ContourShape a = session.newContour(chunked);
  sm::ContourShape b = session.storedContour(plain);
  EXPECT_NE(a.largestContour(), nullptr);
  EXPECT_EQ(session.unmeasuredNew(), 0U);
  EXPECT_FLOAT_EQ(sm::contourDistance(a, b), 0.0F);
  EXPECT_EQ(sm::decodeContourMask(chunked).size(), cv::Size(64, 64));
}

TEST_F(StainMatchingTest, ShapeFeaturesBeyondTheirBudgetAreLeftUnmadeForTheCall)
{
  // Two diagonal streaks that match by overlap only; the budget makes the features of one image.
  const std::string thin = outlineOf(streakMask({200, 200}, {100, 100}, 160, 12, 45));
  const std::string thick = outlineOf(streakMask({200, 200}, {100, 100}, 160, 18, 45));
  sm::ContourMeasuresCache cache(std::size_t{1} << 20);
  // The third argument limits the pixels of the images whose features are made. 200 * 200 = 40,000
  // is exactly one of these outlines, so the first gets its features and the second does not.
  sm::ContourSession session(&cache, UINT64_MAX, 200 * 200);
  sm::ContourShape a = session.newContour(thin);
  sm::ContourShape b = session.storedContour(thick);
  EXPECT_EQ(sm::elongatedContourDice(a, b, config), -1.0F);
  // Asking again neither raises the count nor makes the features after all; the decision holds for
  // the whole session.
  EXPECT_EQ(sm::elongatedContourDice(a, b, config), -1.0F);
  EXPECT_EQ(session.withoutFeatures(), 1U) << "counted once per contour";
  EXPECT_TRUE(b.features().mask.empty());
  EXPECT_NE(sm::contourDistance(a, b), kNoDistance) << "the outline distance is measured all the same";
  // The features made are kept: a later call makes the other's and measures the overlap, as a
  // call without any budget does.
  sm::ContourSession later(&cache, UINT64_MAX, 200 * 200);
  sm::ContourShape later_a = later.newContour(thin);
  sm::ContourShape later_b = later.storedContour(thick);
  // Has neither cache nor limits, so its overlap is worked out independently and serves as the
  // exact value the cached route must reproduce.
  sm::ContourSession unbounded(nullptr, UINT64_MAX, SIZE_MAX);
  sm::ContourShape free_a = unbounded.newContour(thin);
  sm::ContourShape free_b = unbounded.storedContour(thick);
  const float dice = sm::elongatedContourDice(free_a, free_b, config);
  EXPECT_GE(dice, config.elongated_contour_dice_thresh);
  EXPECT_EQ(sm::elongatedContourDice(later_a, later_b, config), dice);
  EXPECT_EQ(later.withoutFeatures(), 0U);
}

// ---------------------------------------------------------------------------------------------
// The match rule
// ---------------------------------------------------------------------------------------------

TEST_F(StainMatchingTest, MatchModes)
{
  StainHistoryManager::StainRecord record;
  record.center_3d = {0.0F, 0.0F, 0.0F};
  record.contour_b64 = streak;
  // Lies exactly on the default radius of 0.05 m, which still counts as inside; the point after it
  // is 0.1 mm farther out and does not.
  const std::array<float, 3> at_radius{0.05F, 0.0F, 0.0F};
  const std::array<float, 3> beyond{0.0501F, 0.0F, 0.0F};
  const std::array<float, 3> far{3.0F, 0.0F, 0.0F};
  // Mode 0 goes by position only, mode 1 by outline only, and mode 2 needs both. An empty outline
  // on either side rules out a match in mode 1, while mode 2 then falls back to position alone.
  const struct
  {
    int mode;
    std::array<float, 3> centre;
    std::string record_contour;
    std::string instance_contour;
    bool match;
  } cases[] = {
    {0, at_radius, streak, disc, true},
    {0, beyond, streak, streak, false},
    {1, far, streak, streak_small, true},
    {1, {0, 0, 0}, streak, disc, false},
    {1, {0, 0, 0}, streak, "", false},
    {1, {0, 0, 0}, "", streak, false},
    {2, {0.01F, 0, 0}, streak, "", true},
    {2, {0.01F, 0, 0}, "", disc, true},
    {2, {0.01F, 0, 0}, streak, streak_small, true},
    {2, {0.01F, 0, 0}, streak, disc, false},
    {2, far, streak, streak, false},
    {2, far, "", "", false},
  };
  for (const auto & c : cases) {
    config.match_mode = c.mode;
    // Built anew for each row, after the mode has been set, so that each case runs under its own
    // mode.
    StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
    record.contour_b64 = c.record_contour;
    EXPECT_EQ(store.matchRecord(record, c.centre, c.instance_contour), c.match)
      << "mode " << c.mode << " x " << c.centre[0];
  }
}

TEST_F(StainMatchingTest, ElongatedStainsGetSecondChanceThroughDice)
{
  // Two diagonal streaks of different thickness: the outlines differ, the overlap is large.
  const std::string thin = outlineOf(streakMask({200, 200}, {100, 100}, 160, 12, 45));
  const std::string thick = outlineOf(streakMask({200, 200}, {100, 100}, 160, 18, 45));
  StainHistoryManager probe(dir.path(), config, rclcpp::get_logger("matching_test"));
  const float distance = probe.contourDistance(thin, thick);
  const float dice = probe.elongatedContourDice(thin, thick);
  // These two conditions make sure the case is the intended one: the outline distance must fail
  // and the overlap must pass. If the default limits moved, the test would stop here instead of
  // passing for another reason.
  ASSERT_GT(distance, config.contour_match_thresh);
  ASSERT_GE(dice, config.elongated_contour_dice_thresh);

  StainHistoryManager::StainRecord record;
  record.contour_b64 = thick;
  EXPECT_TRUE(probe.matchRecord(record, {0, 0, 0}, thin));
  // A limit of 0 turns the overlap check off. It does not mean that any overlap is enough, or the
  // same pair would still match below.
  config.elongated_contour_dice_thresh = 0.0F;
  StainHistoryManager no_dice(dir.path(), config, rclcpp::get_logger("matching_test"));
  EXPECT_FALSE(no_dice.matchRecord(record, {0, 0, 0}, thin));
}

// ---------------------------------------------------------------------------------------------
// Outline reasons of the old-stain lookup and outline matching in the update
// ---------------------------------------------------------------------------------------------

class ContourLookup : public StainMatchingTest
{
protected:
  // Writes a history for user u1 with a single confirmed stain of class 1 on bodyinside. Its
  // centre is left at the default, so lookups from the origin are at distance 0 and the outline
  // decides.
  void saveConfirmed(const std::string & contour)
  {
    StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
    StainHistoryManager::HistoryFile h;
    StainHistoryManager::StainRecord r;
    r.stain_id = "c1";
    r.status = "confirmed";
    r.lifetime_match_count = 6;
    // Far in the future, so that expiry cannot be the reason a lookup fails to find the stain.
    r.expires_at = "2099-01-01T00:00:00+08:00";
    r.contour_b64 = contour;
    h.body_parts["bodyinside"][1].push_back(r);
    ASSERT_TRUE(store.saveHistory("u1", h));
  }

  /// Stores a normal stain seen once for each (stain id, contour).
  void saveNormal(const std::vector<std::pair<std::string, std::string>> & stains)
  {
    StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
    StainHistoryManager::HistoryFile h;
    for (const auto & [id, contour] : stains) {
      // The records share class, body part and default centre, so an update at the origin has each
      // of them within its radius.
      StainHistoryManager::StainRecord r;
      r.stain_id = id;
      r.status = "normal";
      r.lifetime_match_count = 1;
      r.contour_b64 = contour;
      h.body_parts["bodyinside"][1].push_back(r);
    }
    ASSERT_TRUE(store.saveHistory("u1", h));
  }

  // Looks up a single dirt whose cloud has one point, which makes that point its centre. The store
  // is built on each call, so it reads the saved history again and follows config changes made
  // between calls.
  DirtCloudMeta lookupOne(const std::string & contour, std::array<float, 3> centre = {0, 0, 0})
  {
    StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
    std::vector<StainHistoryManager::PointCloud> clouds{{centre}};
    std::vector<DirtCloudMeta> metas(1);
    metas[0].class_id = 1;
    metas[0].contour_b64 = contour;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. True only says that
    // the lookup was carried out; whether a stain was found is in the returned meta.
    EXPECT_TRUE(store.matchConfirmedOldStains("u1", "open", "bodyinside", clouds, metas));
    return metas[0];
  }
};

TEST_F(ContourLookup, OutlineReasons)
{
  const std::string thin = outlineOf(streakMask({200, 200}, {100, 100}, 160, 8, 45));
  StainHistoryManager probe(dir.path(), config, rclcpp::get_logger("matching_test"));
  const float arc_distance = probe.contourDistance(arc, thin);
  const float arc_dice = probe.elongatedContourDice(arc, thin);
  // The arc has to fail both measures, and its overlap must be a real value and not -1, since only
  // then does the reason name CONTOUR and DICE together.
  ASSERT_GT(arc_distance, config.contour_match_thresh);
  ASSERT_GE(arc_dice, 0.0F);
  ASSERT_LT(arc_dice, config.elongated_contour_dice_thresh);

  saveConfirmed(thin);
  tarvic_test::LogCapture capture;
  DirtCloudMeta m = lookupOne(arc);
  EXPECT_FALSE(m.is_old_stain);
  char expected[128];
  // The figures come from the probe's own measurements, so the text is checked for format and
  // limits without fixing numbers that depend on the OpenCV build.
  std::snprintf(expected, sizeof(expected), "CONTOUR:%.3f>[0.300] DICE:%.3f<[0.680]",
    static_cast<double>(arc_distance), static_cast<double>(arc_dice));
  EXPECT_EQ(m.no_match_reason, expected);
  std::snprintf(expected, sizeof(expected), "nearest_contour=%f(limit=0.3000)",
    static_cast<double>(arc_distance));
  EXPECT_TRUE(capture.contains(expected));

  const float disc_distance = probe.contourDistance(disc, thin);
  std::snprintf(expected, sizeof(expected), "CONTOUR:%.3f>[0.300]",
    static_cast<double>(disc_distance));
  EXPECT_EQ(lookupOne(disc).no_match_reason, expected) << "a disc is not elongated: no Dice";

  // 100 x 5 has the same proportion of 20 to 1 as the stored 160 x 8 streak, so it matches despite
  // another size and centre in the image.
  m = lookupOne(outlineOf(streakMask({200, 200}, {90, 110}, 100, 5, 45)));
  EXPECT_TRUE(m.is_old_stain);
  EXPECT_EQ(m.stain_id, "c1");

  // Beyond the radius the distance is the reason, even with a matching outline; the line still
  // names the nearest outline distance.
  EXPECT_EQ(lookupOne(thin, {0.2F, 0, 0}).no_match_reason, "3D:0.200m>[0.050m]");
  capture.clear();
  EXPECT_EQ(lookupOne(arc, {0.2F, 0, 0}).no_match_reason, "3D:0.200m>[0.050m]");
  std::snprintf(expected, sizeof(expected), "NO_MATCH candidates=1 nearest_3d=0.2000m(limit=0.0500) "
    "nearest_contour=%f(limit=0.3000)", static_cast<double>(arc_distance));
  EXPECT_TRUE(capture.contains(expected)) << expected;
  // Contour-only mode without an outline: nothing can match, and there is no reason to give.
  config.match_mode = 1;
  m = lookupOne("");
  EXPECT_FALSE(m.is_old_stain);
  EXPECT_TRUE(m.no_match_reason.empty());
  // Contour-only mode ignores the distance.
  EXPECT_TRUE(lookupOne(thin, {5.0F, 0, 0}).is_old_stain);
}

TEST_F(ContourLookup, UpdateMatchesByOutlineInsideRadius)
{
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // Each instance is marked as having a centre and a box but leaves both at their defaults. All of
  // them therefore sit at one place, and only the outline can tell the stains apart.
  const auto instance = [](const std::string & contour) {
      DirtCloudMeta m;
      m.class_id = 1;
      m.has_center_3d = true;
      m.has_bbox_3d = true;
      m.contour_b64 = contour;
      return m;
    };
  std::vector<DirtCloudMeta> metas{instance(streak)};
  ASSERT_TRUE(store.updateHistoryAfterCleaning("u1", "bodyinside", metas));
  // The second update must extend the stain created by the first with the smaller streak and open
  // a new one for the disc, which gives lifetime counts of 2 and 1.
  metas = {instance(streak_small), instance(disc)};
  ASSERT_TRUE(store.updateHistoryAfterCleaning("u1", "bodyinside", metas));
  EXPECT_TRUE(metas[0].history_matched) << "same stain seen smaller";
  EXPECT_FALSE(metas[1].history_matched) << "a blob at the same place is another stain";
  EXPECT_EQ(metas[0].lifetime_match_count, 2);
  EXPECT_EQ(metas[1].lifetime_match_count, 1);
}

/// The decisions and logged figures of a sequence of updates and lookups on one store, its
/// generated stain ids left out (they differ from store to store).
struct MatchTrace
{
  // One line per dirt and round, with the outcome of the update and of the lookup, so that a
  // mismatch points to the round and dirt where it occurred.
  std::vector<std::string> decisions;
  std::vector<std::string> log_lines;
  // Decodings done while the sequence ran, taken as a difference of the global counter.
  uint64_t decoded = 0;
};

MatchTrace traceUpdatesAndLookups(const std::filesystem::path & dir, StainHistoryManager::Config config)
{
  // Two matches are enough to confirm a stain, so within eight rounds the lookups, which search
  // confirmed stains, have something to find. The config is passed by value, so the caller's copy
  // is not touched.
  config.confirmed_match_count = 2;
  StainHistoryManager store(dir, config, rclcpp::get_logger("matching_trace"));
  std::vector<std::string> pool;
  for (int k = 0; k < 4; ++k) {
    // Four variants of three kinds make twelve outlines. Variants of one kind differ by a few
    // pixels, which puts some pairs close to the match limits, where a deviation in the measures
    // would show.
    pool.push_back(outlineOf(streakMask({200, 200}, {100.0F + 3 * k, 100}, 140.0F + 6 * k, 10.0F + k, 45)));
    pool.push_back(outlineOf(discMask({200, 200}, {100, 100 - 2 * k}, 50 + 4 * k)));
    pool.push_back(outlineOf(arcMask({200, 200}, {100, 150}, 70 + 5 * k, 8 + k)));
  }
  // Both runs start from the same seed and so see the same dirts at the same places; any
  // difference between the traces then comes from the config.
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  // Two centres can be up to 0.06 m apart on each axis, so with a radius of 0.05 m some pairs fall
  // inside it and others outside.
  std::uniform_real_distribution<float> offset(-0.03F, 0.03F);
  MatchTrace trace;
  tarvic_test::LogCapture capture;
  const uint64_t decoded_before = tarvic_ns::inputImageDecodeCount();
  for (int round = 0; round < 8; ++round) {
    std::vector<StainHistoryManager::PointCloud> clouds;
    std::vector<DirtCloudMeta> metas;
    for (int i = 0; i < 6; ++i) {
      DirtCloudMeta m;
      m.class_id = 1;
      m.contour_b64 = pool[pick(rng)];
      metas.push_back(m);
      clouds.push_back({{offset(rng), offset(rng), offset(rng)}});
    }
    // The lookup gets its own copy because both calls write their results into the metas. It runs
    // before the update and so sees the history that earlier rounds left.
    std::vector<DirtCloudMeta> looked_up = metas;
    EXPECT_TRUE(store.matchConfirmedOldStains("u1", "open", "bodyinside", clouds, looked_up));
    EXPECT_TRUE(store.updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
    for (std::size_t i = 0; i < metas.size(); ++i) {
      const DirtCloudMeta & u = metas[i];
      const DirtCloudMeta & l = looked_up[i];
      char line[256];
      // Nine significant digits are enough to tell any two floats apart, so equal lines mean equal
      // distances and not merely equal rounding.
      std::snprintf(line, sizeof(line), "round %d dirt %zu: update %d %d %s %d %.9g; lookup %d %s %.9g", round, i,
        u.history_matched, u.is_old_stain, u.history_status.c_str(), u.lifetime_match_count,
        static_cast<double>(u.history_match_distance_m), l.is_old_stain, l.no_match_reason.c_str(),
        static_cast<double>(l.history_match_distance_m));
      trace.decisions.push_back(line);
    }
  }
  trace.decoded = tarvic_ns::inputImageDecodeCount() - decoded_before;
  // Generated ids differ between stores, so they are replaced by a fixed sign before the lines are
  // compared.
  const std::regex stain_id("stain_id=[0-9a-f]+");
  for (const auto & line : capture.lines()) {
    if (line.message.find("[StainHistory] match result") != std::string::npos) {
      trace.log_lines.push_back(std::regex_replace(line.message, stain_id, "stain_id=*"));
    }
  }
  return trace;
}

TEST_F(StainMatchingTest, KeptMeasuresDecideAndLogExactlyAsDecodingAgain)
{
  // The second run needs a directory of its own; in a shared one it would start with the stains
  // the first run had saved.
  tarvic_test::TempDir other;
  StainHistoryManager::Config uncached = config;
  // A cache of 0 bytes keeps nothing between calls, so each call decodes its contours again.
  uncached.contour_cache_bytes = 0;
  const MatchTrace fresh = traceUpdatesAndLookups(other.path(), uncached);
  const MatchTrace kept = traceUpdatesAndLookups(dir.path(), config);
  // Without this check two empty logs would compare as equal and the test would prove nothing.
  ASSERT_FALSE(fresh.log_lines.empty());
  EXPECT_EQ(kept.decisions, fresh.decisions);
  EXPECT_EQ(kept.log_lines, fresh.log_lines);
  // The pool's twelve outlines, each decoded once, against once per call without the cache.
  EXPECT_LE(kept.decoded, 12U);
  EXPECT_GT(fresh.decoded, kept.decoded);
}

TEST_F(ContourLookup, StoredContoursBeyondTheLedgerWaitForALaterUpdate)
{
  // Three stored stains of equal decoding cost near a new one whose small outline is charged
  // first; each update's ledger pays for the new outline and one stored one.
  const std::vector<std::string> stored{outlineOf(discMask({200, 200}, {100, 100}, 60)),
    outlineOf(discMask({200, 200}, {90, 100}, 50)), outlineOf(discMask({200, 200}, {100, 90}, 40))};
  const std::string arriving = outlineOf(streakMask({40, 40}, {20, 20}, 30, 3, 45));
  const auto charge = [](const std::string & text) {
      return tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(text, "contour_b64"));
    };
  const uint64_t cost = charge(stored[0]);
  // From the second update on, the new outline is cached and its share of the ledger is free as
  // well. What is left is charge(arriving) + 1.5 * cost, and this condition keeps it below 2 *
  // cost, so that each update still measures just one more stored outline.
  ASSERT_LT(2 * charge(arriving), cost);
  config.max_contour_decode_cost = charge(arriving) + cost + cost / 2;
  std::vector<std::pair<std::string, std::string>> stains;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stains.emplace_back("s" + std::to_string(i), stored[i]);
  }
  saveNormal(stains);
  // One store serves all three updates. Its cache carries the measures from one to the next, which
  // is what makes the number of unmeasured contours fall.
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  // The first update measures one of the three stored outlines and leaves two, the second leaves
  // one, and the third has them all and must give no warning.
  for (const std::size_t left : {2U, 1U, 0U}) {
    tarvic_test::LogCapture capture;
    std::vector<StainHistoryManager::PointCloud> clouds{{{0.0F, 0.0F, 0.0F}}};
    std::vector<DirtCloudMeta> metas(1);
    metas[0].class_id = 1;
    metas[0].contour_b64 = arriving;
    ASSERT_TRUE(store.updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
    const std::string warning = "StainHistoryManager: update uuid=u1 left " + std::to_string(left) +
      " contours unmeasured (0 new, " + std::to_string(left) + " stored): decoding and outlining them would "
      "pass kMaxRequestDecodeCost (" + std::to_string(config.max_contour_decode_cost) + " ns)";
    EXPECT_EQ(capture.count("contours unmeasured", RCUTILS_LOG_SEVERITY_WARN), left > 0 ? 1 : 0) << left;
    if (left > 0) {
      EXPECT_TRUE(capture.contains(warning, RCUTILS_LOG_SEVERITY_WARN)) << warning;
    }
    // Nothing stored is lost: every record keeps its outline.
    StainHistoryManager::HistoryFile h;
    // Reads the saved file back, so the check is on what was written and not on what the store
    // holds in memory.
    ASSERT_TRUE(store.loadHistory("u1", h));
    const auto & records = h.body_parts["bodyinside"][1];
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Searched by id because the update may add a record for the new dirt to the same list, so
      // positions cannot be relied on.
      const auto found = std::find_if(records.begin(), records.end(),
        [&](const StainHistoryManager::StainRecord & r) { return r.stain_id == "s" + std::to_string(i); });
      ASSERT_NE(found, records.end()) << i;
      EXPECT_EQ(found->contour_b64, stored[i]);
    }
  }
}

TEST_F(ContourLookup, NewAndStoredContoursShareOneLedger)
{
  // One stored stain and one new dirt, each outline alone within the ledger, not both: the one
  // met second (the stored one) is left unmeasured, the update is answered, and the new one is
  // charged even though it arrives with the call.
  const std::string stored = outlineOf(discMask({300, 300}, {150, 150}, 100));
  const std::string arriving = outlineOf(discMask({300, 300}, {150, 150}, 90));
  const auto charge = [](const std::string & text) {
      return tarvic_ns::DecodeLedger::outlinedCost(tarvic_ns::checkInputContour(text, "contour_b64"));
    };
  // One more than the dearer of the two, so either outline fits alone. The next line makes sure
  // that both together do not.
  config.max_contour_decode_cost = std::max(charge(stored), charge(arriving)) + 1;
  ASSERT_LT(config.max_contour_decode_cost, charge(stored) + charge(arriving));
  // With the cache off, no measures can come from an earlier call, so both outlines have to be
  // paid for here.
  config.contour_cache_bytes = 0;
  saveNormal({{"s0", stored}});
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  tarvic_test::LogCapture capture;
  std::vector<StainHistoryManager::PointCloud> clouds{{{0.0F, 0.0F, 0.0F}}};
  std::vector<DirtCloudMeta> metas(1);
  metas[0].class_id = 1;
  metas[0].contour_b64 = arriving;
  ASSERT_TRUE(store.updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
  EXPECT_TRUE(capture.contains("StainHistoryManager: update uuid=u1 left 1 contours unmeasured (0 new, 1 stored)",
    RCUTILS_LOG_SEVERITY_WARN));
  // Unmeasured, the stored outline cannot match: the dirt is a new stain.
  EXPECT_FALSE(metas[0].history_matched);
}

TEST_F(ContourLookup, StoredEightBitOutlineOfAnOldNodeMatchesByOutline)
{
  // Older nodes stored the comb over the robot's frame as an 8-bit PNG of 71,712 characters,
  // over the contour limit of the time: it is decoded and matched like any other outline.
  const std::string outline = outlineOf(tarvic_test::combMask({638, 478}, 3, 71555));
  // Pins the length of the encoded text, because the case is about an outline of exactly this
  // size. An encoder that packed the image differently would be noticed here.
  ASSERT_EQ(outline.size(), 71712U);
  config.match_mode = 1;  // contour only: nothing but the outline can match
  saveConfirmed(outline);
  // Five metres from the stored centre, far outside the radius, so that position cannot contribute
  // to the match.
  const DirtCloudMeta looked_up = lookupOne(outline, {5.0F, 0.0F, 0.0F});
  EXPECT_TRUE(looked_up.is_old_stain) << looked_up.no_match_reason;

  // The same outline is now tried through the update, on a normal stain that was seen once. A
  // match therefore has to name n1 and raise its lifetime count from 1 to 2.
  saveNormal({{"n1", outline}});
  StainHistoryManager store(dir.path(), config, rclcpp::get_logger("matching_test"));
  std::vector<StainHistoryManager::PointCloud> clouds{{{5.0F, 0.0F, 0.0F}}};
  std::vector<DirtCloudMeta> metas(1);
  metas[0].class_id = 1;
  metas[0].contour_b64 = outline;
  ASSERT_TRUE(store.updateHistoryAfterCleaning("u1", "open", "bodyinside", clouds, metas));
  EXPECT_TRUE(metas[0].history_matched);
  EXPECT_EQ(metas[0].stain_id, "n1");
  EXPECT_EQ(metas[0].lifetime_match_count, 2);
}

}  // namespace

/*
 * Checks how untrusted images, JSON and contours are taken in, and how their decoding is priced
 * before it is done. Inputs are mostly built in memory by the helpers below, or written to a
 * temporary directory where a path is needed. Refusals are tested by catching the exception and
 * comparing its text, so the wording of the messages, the input's name and some limits quoted as
 * plain numbers are part of what is pinned here. The lazy image and ledger tests compare costs and
 * counter differences instead, because absolute decoding costs are not fixed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>

#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

using tarvic_ns::InputRejected;
namespace limits = tarvic_ns::input_limits;

// The extension picks the codec. The check is an EXPECT because gtest's ASSERT macros need a
// function returning void; after a failed encode the caller therefore still goes on with whatever
// the buffer holds.
std::vector<unsigned char> encode(const std::string & extension, const cv::Mat & image)
{
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes));
  return bytes;
}

// Only 2x2 pixels are really encoded, so a case can claim 20000x20000 without allocating it. The
// namespace on the inner call is needed: unqualified, the name would find this two-argument
// function instead of the fixture.
std::vector<unsigned char> pngAnnouncing(uint32_t width, uint32_t height)
{
  return tarvic_test::pngAnnouncing(cv::Mat(2, 2, CV_16UC1, cv::Scalar(500)), width, height);
}

// Takes its own copy, so the caller's buffer is untouched. The count must not exceed the size,
// since resize would then append zero bytes instead of cutting.
std::vector<unsigned char> firstBytes(std::vector<unsigned char> bytes, std::size_t count)
{
  bytes.resize(count);
  return bytes;
}

TEST(DecodeInputImage, DecodesPngAndJpegWithinTheLimit)
{
  const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(800));
  const cv::Mat decoded = tarvic_ns::decodeInputImage(encode(".png", depth), cv::IMREAD_UNCHANGED, "depth");
  EXPECT_EQ(decoded.type(), CV_16UC1);
  EXPECT_EQ(decoded.size(), depth.size());
  // One side sits exactly on the limit, which must still be accepted; the one_pixel_too_wide case
  // covers the next value up. JPEG is lossy, so only the size is compared.
  const cv::Mat colour(limits::kMaxImageSide, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  EXPECT_EQ(tarvic_ns::decodeInputImage(encode(".jpg", colour), cv::IMREAD_COLOR, "colour").size(), colour.size());
}

struct RefusedImage
{
  // Becomes part of the generated test name, so it must be unique in the list and made of letters,
  // digits and underscores.
  const char * name;
  std::vector<unsigned char> bytes;
  // A fragment that must occur somewhere in the message, not the whole text.
  const char * reason;
};

class DecodeInputImageRefuses : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(DecodeInputImageRefuses, NamingTheInputAndTheReason)
{
  try {
    tarvic_ns::decodeInputImage(GetParam().bytes, cv::IMREAD_UNCHANGED, "class mask 3");
    FAIL() << "decoded " << GetParam().name;
  } catch (const InputRejected & e) {
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The trailing space makes the name match as a whole: "class mask 30" would not pass.
    EXPECT_EQ(what.rfind("class mask 3 ", 0), 0U) << what;
    EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
  }
}

// The truncated PNG keeps 30 bytes: 8 of signature, then 4 of length, 4 of type and 13 of header
// data make 29, plus one checksum byte. Width and height are thus still readable, and the refusal
// has to come from the decoding step. The PGM is a valid picture that OpenCV itself can write,
// refused for its format alone.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeInputImageRefuses, ::testing::Values(
  RefusedImage{"huge_png_header", pngAnnouncing(20000, 20000), "20000x20000"},
  RefusedImage{"one_pixel_too_wide", pngAnnouncing(limits::kMaxImageSide + 1, 1), "larger than"},
  RefusedImage{"pgm", encode(".pgm", cv::Mat(16, 16, CV_8UC1, cv::Scalar(1))), "not a PNG, JPEG, TIFF or BMP"},
  RefusedImage{"empty", {}, "not a PNG, JPEG, TIFF or BMP"},
  RefusedImage{"truncated_png", firstBytes(encode(".png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(9))), 30),
    "cannot be decoded"},
  // Small and within the size limit, but a decoder would walk its 4096x4096 frame 5000 times.
  RefusedImage{"jpeg_scan_bomb", tarvic_test::jpegScanBomb(), "holds 5000 scans, more than kMaxJpegScans (64)"}),
  [](const auto & info) {return std::string(info.param.name);});

TEST(DecodeInputDepthImage, DecodesA16BitPngAndRefusesOtherKindsFromTheHeader)
{
  const cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(800));
  const cv::Mat decoded = tarvic_ns::decodeInputDepthImage(encode(".png", depth), "depth");
  EXPECT_EQ(decoded.type(), CV_16UC1);
  // The comparison yields a mask that is non-zero wherever a pixel differs, so zero means every
  // depth value survived.
  EXPECT_EQ(cv::countNonZero(decoded != depth), 0);

  // The JPEG is the one refused elsewhere for its 5000 scans. Here the message must name its kind
  // instead, so the kind has to be checked before the scans are.
  const std::pair<std::vector<unsigned char>, std::string> other_kinds[] = {
    {tarvic_test::jpegScanBomb(), "深度图类型错误: depth is a JPEG image, not a 16-bit single-channel image"},
    {encode(".png", cv::Mat(48, 64, CV_8UC1, cv::Scalar(8))),
      "深度图类型错误: depth is a PNG of bit depth 8 and colour type 0, not a 16-bit single-channel image"},
  };
  for (const auto & [bytes, reason] : other_kinds) {
    try {
      tarvic_ns::decodeInputDepthImage(bytes, "depth");
      ADD_FAILURE() << "decoded " << reason;
    } catch (const tarvic_ns::DepthImageTypeRejected & e) {
      // The whole message is compared, so any change of wording has to be made here too.
      EXPECT_EQ(e.what(), reason);
    }
  }
  // Bytes that are no image at all, or too large, keep the reasons every image gets.
  for (const auto & bytes : {encode(".pgm", depth), pngAnnouncing(20000, 20000)}) {
    try {
      tarvic_ns::decodeInputDepthImage(bytes, "depth");
      ADD_FAILURE() << "decoded";
    } catch (const tarvic_ns::DepthImageTypeRejected & e) {
      // This handler must stay ahead of the InputRejected one, which would otherwise also take the
      // type refusal if that class derives from it, and the wrong reason could go unnoticed.
      ADD_FAILURE() << e.what();
    } catch (const InputRejected & e) {
      EXPECT_EQ(std::string(e.what()).rfind("depth is ", 0), 0U) << e.what();
    }
  }
}

TEST(ReadInputImage, ReadsRegularFilesOnlyAndNamesThePath)
{
  tarvic_test::TempDir dir;
  const std::string frame = dir.file("1740792912000_depth.png");
  ASSERT_TRUE(cv::imwrite(frame, cv::Mat(4, 6, CV_16UC1, cv::Scalar(700))));
  // cv::Mat takes rows first and cv::Size takes width first, so 4 rows by 6 columns reads back as
  // 6x4.
  EXPECT_EQ(tarvic_ns::readInputImage(frame, cv::IMREAD_UNCHANGED, "depth_path").size(), cv::Size(6, 4));

  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that simply opened the path would hang the test rather than fail it.
  const std::string fifo = dir.file("fifo_depth.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string & path : {fifo, dir.path().string(), dir.file("missing.png")}) {
    try {
      tarvic_ns::readInputImage(path, cv::IMREAD_UNCHANGED, "depth_path");
      FAIL() << "read " << path;
    } catch (const InputRejected & e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("depth_path: ", 0), 0U) << what;
      EXPECT_NE(what.find(path), std::string::npos) << what;
    }
  }
}

TEST(LazyImage, DecodesOnFirstUseOnlyAndHoldsNothingItsHeaderRefuses)
{
  tarvic_test::TempDir dir;
  const std::string frame = dir.file("1740792912000_color.png");
  ASSERT_TRUE(cv::imwrite(frame, cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3))));
  tarvic_ns::LazyImage image = tarvic_ns::LazyImage::readFile(frame, cv::IMREAD_COLOR);
  EXPECT_EQ(image.width(), 40U);
  EXPECT_EQ(image.height(), 30U);
  EXPECT_GT(image.decodeCost(), 0U);
  // The counter does not belong to this image and other tests may have moved it, so only the
  // difference counts: two calls to image() must raise it by one.
  const std::size_t before = tarvic_ns::inputImageDecodeCount();
  EXPECT_EQ(image.image().size(), cv::Size(40, 30));
  EXPECT_EQ(image.image().size(), cv::Size(40, 30));
  EXPECT_EQ(tarvic_ns::inputImageDecodeCount() - before, 1U);

  const std::string fifo = dir.file("fifo_color.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<unsigned char> not_an_image = {1, 2, 3};
  // Elements of a braced list are const; taking each by value gives the body an object it may
  // modify.
  for (tarvic_ns::LazyImage refused : {tarvic_ns::LazyImage::readFile(fifo, cv::IMREAD_COLOR),
      tarvic_ns::LazyImage::readFile(dir.file("missing.png"), cv::IMREAD_COLOR),
      tarvic_ns::LazyImage(pngAnnouncing(20000, 20000), cv::IMREAD_COLOR),
      tarvic_ns::LazyImage(tarvic_test::jpegScanBomb(), cv::IMREAD_COLOR),
      tarvic_ns::LazyImage(not_an_image, cv::IMREAD_COLOR)})
  {
    // Read again for each image, so the closing check shows that asking for the cost, the size and
    // the picture of a refused image started no decode.
    const std::size_t decodes = tarvic_ns::inputImageDecodeCount();
    EXPECT_EQ(refused.decodeCost(), 0U);
    EXPECT_EQ(refused.width(), 0U);
    EXPECT_FALSE(refused.refusal().empty());
    EXPECT_TRUE(refused.image().empty());
    EXPECT_EQ(tarvic_ns::inputImageDecodeCount(), decodes);
  }
}

TEST(DecodeLedger, PricesPicturesAndClassMasksAndKeepsThemApartFromThePlan)
{
  using Estimate = orvane_base_utils::ImageDecodeEstimate;
  using tarvic_ns::DecodeLedger;
  tarvic_ns::LazyImage frame(encode(".png", cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3))), cv::IMREAD_COLOR);
  const uint64_t one = DecodeLedger::framePicturesCost(frame.estimate(), 1);
  // Besides showing that drawing costs something, this keeps the unsigned subtractions below from
  // wrapping.
  EXPECT_GT(one, frame.decodeCost());
  // Each picture is drawn on a copy of the one decoded frame; without a picture nothing is decoded.
  EXPECT_EQ(DecodeLedger::framePicturesCost(frame.estimate(), 3) - frame.decodeCost(), 3 * (one - frame.decodeCost()));
  EXPECT_EQ(DecodeLedger::framePicturesCost(frame.estimate(), 0), 0U);
  // A class mask is brought to the frame's size whatever its own: a larger one costs its decoding
  // more, not the whole overlay again.
  const uint64_t fitting = DecodeLedger::classMaskCost(Estimate{640, 480, 1000}, 640 * 480);
  const uint64_t larger = DecodeLedger::classMaskCost(Estimate{1280, 960, 5000}, 640 * 480);
  EXPECT_GT(fitting, 1000U);
  EXPECT_EQ(larger - fitting, 4000U);

  // Pictures are admitted while they fit their own budget; the plan's images are summed apart and
  // only they are checked against the plan budget.
  DecodeLedger ledger(100, 50);
  // With a plan budget of 100 and a picture budget of 50, the depth frame puts 60 on the plan.
  // Pictures then go 30 admitted, 30 refused because 60 would pass 50, and 20 admitted, landing
  // exactly on 50. A refused picture is not charged, and reaching the budget is allowed. Together
  // 60 + 50 would exceed 100, so the passing checkPlan shows the sums are separate.
  ledger.addDepthFrame(Estimate{10, 10, 60});
  EXPECT_TRUE(ledger.admitPicture(30));
  EXPECT_FALSE(ledger.admitPicture(30));
  EXPECT_TRUE(ledger.admitPicture(20));
  EXPECT_EQ(ledger.pictureSpent(), 50U);
  EXPECT_EQ(ledger.planSpent(), 60U);
  EXPECT_NO_THROW(ledger.checkPlan());
  // The 30 is added as it stands and the 2 is multiplied by the outline rate. The throw below
  // depends on that product lifting the plan from 90 past its budget of 100.
  ledger.addInstanceMasks(orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate{30, 2, {}});
  EXPECT_EQ(ledger.planSpent(), 60U + 30U + 2 * tarvic_ns::input_limits::kOutlineNsPerPixel);
  EXPECT_THROW(ledger.checkPlan(), InputRejected);
}

TEST(ReadInputJsonFile, ParsesThroughTheGuardedParser)
{
  tarvic_test::TempDir dir;
  const std::string good = dir.file("autosave_spot_1.json");
  tarvic_test::writeTextFile(good, "{\"uuid\": \"t\"}");
  EXPECT_EQ(tarvic_ns::readInputJsonFile(good, "record")["uuid"], "t");

  const std::string nul_tail = dir.file("nul_tail.json");
  // The explicit length of 21 covers 13 characters of JSON, the NUL and 7 of garbage. Without it
  // the string would end at the NUL and the file would be plain valid JSON.
  tarvic_test::writeTextFile(nul_tail, std::string("{\"uuid\": \"t\"}\0garbage", 21));
  const std::string deep = dir.file("deep.json");
  // 300000 open brackets could exhaust the stack of a parser that recurses per level; the test
  // wants an exception, not a crash.
  tarvic_test::writeTextFile(deep, "{\"yolo_result\": " + std::string(300000, '[') + "}");
  for (const std::string & path : {nul_tail, deep}) {
    EXPECT_THROW(tarvic_ns::readInputJsonFile(path, "record"), InputRejected) << path;
  }
}

}  // namespace

namespace
{

TEST(CheckDepthMatchesCamera, RefusesAnotherSizeNamingBoth)
{
  const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(700));
  EXPECT_NO_THROW(tarvic_ns::checkDepthMatchesCamera(depth, 640, 480));
  // A camera model that does not state its size cannot be compared.
  EXPECT_NO_THROW(tarvic_ns::checkDepthMatchesCamera(depth, 0, 0));
  // One zero side is enough for the size to count as unstated, even though the other side matches.
  EXPECT_NO_THROW(tarvic_ns::checkDepthMatchesCamera(depth, 640, 0));
  // Covers the same aspect ratio at half and double size, and a difference of one pixel in either
  // direction.
  const std::pair<uint32_t, uint32_t> others[] = {{320, 240}, {640, 479}, {641, 480}, {1280, 960}};
  for (const auto & [width, height] : others) {
    try {
      tarvic_ns::checkDepthMatchesCamera(depth, width, height);
      ADD_FAILURE() << width << "x" << height << " accepted";
    } catch (const InputRejected & e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("深度图类型错误: depth image is 640x480 pixels, the camera model is " +
        std::to_string(width) + "x" + std::to_string(height), 0), 0U) << what;
    }
  }
}

TEST(CheckInputContour, TakesNoneOrAPngOrJpegUpToTheLimitAndNamesWhatItRefuses)
{
  const std::string png = orvane_base_utils::encodeBase64(encode(".png", cv::Mat(40, 40, CV_8UC1, cv::Scalar(0))));
  // The decoder skips line breaks: the same image in a text of any length.
  const auto padded = [&png](std::size_t length) { return png + std::string(length - png.size(), '\n'); };
  // The padded text has exactly the permitted number of characters. The padding helper needs a
  // length no smaller than the PNG text, because the unsigned subtraction would wrap otherwise.
  for (const std::string & text : {std::string(), png, padded(limits::kMaxContourBase64Chars),
      orvane_base_utils::encodeBase64(encode(".jpg", cv::Mat(40, 40, CV_8UC1, cv::Scalar(0))))})
  {
    EXPECT_NO_THROW(tarvic_ns::checkInputContour(text, "contour_b64")) << text.size();
  }
  // What the ledger charges: the size the header states, and its decoding.
  const orvane_base_utils::ImageDecodeEstimate image = tarvic_ns::checkInputContour(png, "contour_b64");
  EXPECT_EQ(image.width, 40U);
  EXPECT_EQ(image.height, 40U);
  EXPECT_GT(image.cost, 0U);
  EXPECT_EQ(tarvic_ns::checkInputContour(std::string(), "contour_b64").cost, 0U);
  const struct
  {
    std::string text;
    // The limits are spelled out as digits, so changing kMaxContourBase64Chars or the largest
    // image side means editing these texts. In the last case only the width is over, which is
    // enough to refuse it.
    std::string reason;
  } refused[] = {
    {padded(limits::kMaxContourBase64Chars + 1), "contour_b64 has 25559053 characters, more than the limit of "
      "25559052 (kMaxContourBase64Chars)"},
    {"not an image", "contour_b64 is not a PNG, JPEG, TIFF or BMP image"},
    {orvane_base_utils::encodeBase64(pngAnnouncing(5000, 40)), "contour_b64 is 5000x40 pixels, larger than 4096x4096"},
  };
  for (const auto & c : refused) {
    try {
      tarvic_ns::checkInputContour(c.text, "contour_b64");
      ADD_FAILURE() << c.reason << ": accepted";
    } catch (const InputRejected & e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0U) << e.what();
    }
  }
}

}  // namespace

// What the image headers say before anything is decoded: the scans of a JPEG, counted by walking
// its markers (checked against the scans libjpeg itself reads), the refusals that follow from the
// count and the size, what decoding will cost, and the header judgement of a depth frame (checked
// against what OpenCV decodes).
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/depth_png.hpp>
#include <orvane_base_utils/image_header.hpp>
#include <orvane_base_utils/projection.hpp>

#include "support/jpeg_files.hpp"
#include "support/large_images.hpp"
#include "support/yolo_fixtures.hpp"

namespace
{

using Bytes = std::vector<unsigned char>;
using orvane_base_utils::countJpegScans;
using orvane_base_utils::kMaxJpegScans;

/// libjpeg reading a whole datastream, scan by scan, without producing any output.
struct JpegReader
{
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  std::jmp_buf on_error{};
};

void stopReading(j_common_ptr info)
{
  std::longjmp(reinterpret_cast<JpegReader *>(info->client_data)->on_error, 1);
}

void ignoreMessage(j_common_ptr, int) {}

/// The scans libjpeg reads from `bytes` before the end of the image, the end of the data or an
/// error stops it.
std::size_t scansLibjpegReads(const Bytes & bytes)
{
  const auto reader = std::make_unique<JpegReader>();
  reader->info.err = jpeg_std_error(&reader->error);
  reader->error.error_exit = stopReading;
  reader->error.emit_message = ignoreMessage;
  reader->info.client_data = reader.get();
  jpeg_create_decompress(&reader->info);
  if (setjmp(reader->on_error) == 0) {
    jpeg_mem_src(&reader->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&reader->info, TRUE);
    reader->info.buffered_image = TRUE;
    jpeg_start_decompress(&reader->info);
    while (jpeg_consume_input(&reader->info) != JPEG_REACHED_EOI) {
    }
  }
  const auto scans = static_cast<std::size_t>(reader->info.input_scan_number);
  jpeg_destroy_decompress(&reader->info);
  return scans;
}

Bytes encode(const std::string & extension, const cv::Mat & image, const std::vector<int> & params = {})
{
  Bytes bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes, params));
  return bytes;
}

cv::Mat noise(int width, int height, int type)
{
  cv::Mat image(height, width, type);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  return image;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes bytes;
  for (const Bytes & part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

/// progressiveJpeg of a small frame with `head` inserted after its start-of-image marker.
Bytes withSegment(const Bytes & head, std::size_t scans, const Bytes & scan_data = {})
{
  const Bytes jpeg = tarvic_test::progressiveJpeg(16, 16, scans, scan_data);
  return concat({Bytes(jpeg.begin(), jpeg.begin() + 2), head, Bytes(jpeg.begin() + 2, jpeg.end())});
}

struct ScanCase
{
  const char * name;
  Bytes bytes;
  /// Scans counted, and read by libjpeg (which never reads more).
  std::size_t scans;
  std::size_t decoder_reads;
};

std::ostream & operator<<(std::ostream & out, const ScanCase & c) { return out << c.name; }

const Bytes kScanHeader = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};

std::vector<ScanCase> scanCases()
{
  const cv::Mat colour = noise(64, 48, CV_8UC3);
  const std::vector<int> progressive = {cv::IMWRITE_JPEG_PROGRESSIVE, 1};
  const std::vector<int> restarts = {cv::IMWRITE_JPEG_RST_INTERVAL, 1};
  return {
    {"baseline", encode(".jpg", colour), 1, 1},
    {"baseline_with_restart_markers", encode(".jpg", colour, restarts), 1, 1},
    {"progressive_colour", encode(".jpg", colour, progressive), 10, 10},
    {"progressive_grey", encode(".jpg", noise(64, 48, CV_8UC1), progressive), 6, 6},
    {"progressive_with_restart_markers", encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1,
      cv::IMWRITE_JPEG_RST_INTERVAL, 1}), 10, 10},
    {"at_the_limit", tarvic_test::progressiveJpeg(16, 16, kMaxJpegScans), kMaxJpegScans, kMaxJpegScans},
    {"over_the_limit", tarvic_test::progressiveJpeg(16, 16, kMaxJpegScans + 1), kMaxJpegScans + 1, kMaxJpegScans + 1},
    // Restart markers, stuffed 0xFF00 pairs and fill bytes inside a scan's data end nothing.
    {"data_with_restarts_stuffing_and_fill", tarvic_test::progressiveJpeg(16, 16, 3,
      {0x12, 0xFF, 0xD0, 0x34, 0xFF, 0x00, 0xDA, 0xFF, 0xFF, 0xD7, 0xFF, 0xFF, 0x00, 0x56}), 3, 3},
    // A comment's content is passed by its length, start-of-scan bytes and all.
    {"scan_inside_a_comment", withSegment(concat({{0xFF, 0xFE, 0x00, 0x0C}, kScanHeader}), 2), 2, 2},
    // A length below 2 is passed as 2, like a decoder skipping the segment.
    {"comment_length_zero", withSegment({0xFF, 0xFE, 0x00, 0x00}, 2), 2, 2},
    {"comment_length_one", withSegment({0xFF, 0xFE, 0x00, 0x01}, 2), 2, 2},
    // A length past the end ends the walk.
    {"comment_longer_than_the_file", withSegment({0xFF, 0xFE, 0xFF, 0xFF}, 2), 0, 0},
    // Stray bytes and fill bytes before a marker are passed, as a decoder passes them.
    {"stray_bytes_before_a_marker", withSegment({0x00, 0x11, 0x22, 0xFF, 0xFF, 0xFF}, 2), 2, 2},
    // A reserved code has no length a decoder would read. libjpeg stops at one between segments
    // but steps over it while resynchronising on a restart, so what follows it still counts.
    {"reserved_marker", withSegment({0xFF, 0x05, 0xFF, 0xFF}, 2), 2, 0},
    // There: after each scan's first restart interval (one block) a reserved code whose "length"
    // would reach over the next scan's header.
    {"reserved_marker_at_a_restart", withSegment({0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01}, 4,
      {0x00, 0xFF, 0x05, 0x00, 0x0C}), 4, 4},
    // Nothing after the end-of-image marker is read, even where it could pass for a length.
    {"scans_after_the_end", concat({tarvic_test::progressiveJpeg(16, 16, 2), {0x00, 0x00}, kScanHeader, kScanHeader}),
      2, 2},
    {"png", encode(".png", colour), 0, 0},
  };
}

class CountJpegScans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(CountJpegScans, CountsTheScansTheDecoderReadsOrMore)
{
  const ScanCase & c = GetParam();
  EXPECT_EQ(countJpegScans(c.bytes), c.scans);
  if (orvane_base_utils::encodedImageFormat(c.bytes) == orvane_base_utils::ImageFormat::kJpeg) {
    EXPECT_EQ(scansLibjpegReads(c.bytes), c.decoder_reads);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CountJpegScans, ::testing::ValuesIn(scanCases()),
  [](const ::testing::TestParamInfo<ScanCase> & info) { return std::string(info.param.name); });

TEST(CountJpegScans, EveryCutOfAFileCountsNoMoreThanItHoldsAndAsManyAsTheDecoderReads)
{
  for (const Bytes & whole : {tarvic_test::progressiveJpeg(16, 16, 5, {0x12, 0xFF, 0x00, 0xFF, 0xD1}),
         encode(".jpg", noise(32, 24, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1})})
  {
    const std::size_t all = countJpegScans(whole);
    std::size_t previous = 0;
    for (std::size_t size = 0; size <= whole.size(); ++size) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      const std::size_t scans = countJpegScans(cut);
      ASSERT_GE(scans, previous) << size;
      ASSERT_LE(scans, all) << size;
      if (size >= 2) {
        ASSERT_GE(scans, scansLibjpegReads(cut)) << size;
      }
      previous = scans;
    }
  }
}

TEST(ImageSizeRefusal, RefusesAJpegOfMoreScansThanTheLimitNamingIt)
{
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tarvic_test::progressiveJpeg(4096, 4096, kMaxJpegScans)), "");
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tarvic_test::progressiveJpeg(16, 16, kMaxJpegScans + 1)),
    "holds 65 scans, more than kMaxJpegScans (64)");
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tarvic_test::jpegScanBomb()),
    "holds 5000 scans, more than kMaxJpegScans (64)");
  // The size is judged first: an oversized frame is refused as such, however few its scans.
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tarvic_test::progressiveJpeg(4097, 16, 1000)),
    "is 4097x16 pixels, larger than 4096x4096");
}

TEST(AnnouncedImageSize, OfAJpegWithStrayBytesBetweenSegmentsIsWhatTheDecoderDecodes)
{
  // Stray bytes between the segments up to the first scan (before and after DQT, SOF, DHT), with
  // and without fill bytes before the marker: libjpeg warns and reads on.
  const std::vector<Bytes> frames = {encode(".jpg", noise(64, 48, CV_8UC3)),
    encode(".jpg", noise(40, 24, CV_8UC1), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
    encode(".jpg", noise(33, 17, CV_8UC3), {cv::IMWRITE_JPEG_RST_INTERVAL, 1})};
  for (const Bytes & frame : frames) {
    for (const Bytes & stray : {Bytes{0x00, 0x42, 0x13}, Bytes{0x17, 0xFF, 0xFF}}) {
      const Bytes bytes = tarvic_test::withStrayBytesBetweenSegments(frame, stray);
      ASSERT_GE(bytes.size(), frame.size() + 4 * stray.size());
      const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(decoded.empty());
      uint64_t width = 0;
      uint64_t height = 0;
      ASSERT_TRUE(orvane_base_utils::announcedImageSize(bytes, width, height));
      EXPECT_EQ(width, static_cast<uint64_t>(decoded.cols));
      EXPECT_EQ(height, static_cast<uint64_t>(decoded.rows));
      EXPECT_EQ(orvane_base_utils::imageSizeRefusal(bytes), "");
      EXPECT_EQ(countJpegScans(bytes), scansLibjpegReads(bytes));
    }
  }
}

/// What decoding costs grows with the frame, with every scan a progressive decoder passes over it,
/// with the entropy-coded data (far dearer arithmetic-coded) and with the bytes a PNG inflates:
/// each row's cheaper image must be estimated below its dearer one. The constants themselves are
/// measured by bench_image_costs.
TEST(ImageDecodeCost, RanksImagesAsTheirDecodingRanks)
{
  using orvane_base_utils::imageDecodeCost;
  using tarvic_test::encodeJpeg;
  using tarvic_test::JpegCoding;
  const cv::Mat photo = tarvic_test::makeCameraLikeImage(160, 120);
  const cv::Mat grey = tarvic_test::makeCameraLikeImage(160, 120, 1);
  const cv::Mat flat(120, 160, CV_8UC3, cv::Scalar(90, 120, 150));
  const cv::Mat mask = noise(160, 120, CV_8UC1) > 128;
  const cv::Mat rgba16(120, 160, CV_16UC4, cv::Scalar::all(65535));
  struct Row
  {
    const char * name;
    Bytes cheaper;
    Bytes dearer;
  };
  const std::vector<Row> rows = {
    {"a_larger_frame", encodeJpeg(photo, {}), encodeJpeg(tarvic_test::makeCameraLikeImage(320, 240), {})},
    {"progressive_over_baseline", encodeJpeg(photo, {}), encodeJpeg(photo, JpegCoding{10})},
    {"more_scans", encodeJpeg(photo, JpegCoding{10}), encodeJpeg(photo, JpegCoding{64})},
    {"more_scans_of_a_grey_frame", encodeJpeg(grey, JpegCoding{6}), encodeJpeg(grey, JpegCoding{64})},
    {"arithmetic_over_huffman", encodeJpeg(photo, {}), encodeJpeg(photo, JpegCoding{1, true})},
    {"arithmetic_over_huffman_progressive", encodeJpeg(photo, JpegCoding{64}), encodeJpeg(photo, JpegCoding{64, true})},
    {"more_entropy_coded_data", encodeJpeg(flat, {}), encodeJpeg(photo, {})},
    {"png_8_bits_over_1_bit", encode(".png", mask, {cv::IMWRITE_PNG_BILEVEL, 1}), encode(".png", mask)},
    {"png_colour_over_grey", encode(".png", grey), encode(".png", photo)},
    {"png_16_bit_rgba_over_8_bit_colour", encode(".png", photo), encode(".png", rgba16)},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(cv::imdecode(row.dearer, cv::IMREAD_UNCHANGED).empty());
    EXPECT_GT(imageDecodeCost(row.cheaper), 0U);
    EXPECT_LT(imageDecodeCost(row.cheaper), imageDecodeCost(row.dearer));
  }
}

TEST(ImageDecodeCost, StatesTheAnnouncedSizeAndNothingForBytesThatAreNoImage)
{
  const Bytes bytes = tarvic_test::encodeJpeg(noise(40, 30, CV_8UC3), {});
  const orvane_base_utils::ImageDecodeEstimate jpeg = orvane_base_utils::estimateImageDecode(bytes);
  EXPECT_EQ(jpeg.width, 40U);
  EXPECT_EQ(jpeg.height, 30U);
  EXPECT_EQ(jpeg.cost, orvane_base_utils::imageDecodeCost(bytes));
  EXPECT_EQ(orvane_base_utils::imageDecodeCost({1, 2, 3}), 0U);
  EXPECT_EQ(orvane_base_utils::estimateImageDecode(encode(".pgm", noise(40, 30, CV_8UC1))).width, 0U);
  // A size beyond kMaxImageSide is refused before decoding; its cost would overflow.
  EXPECT_EQ(orvane_base_utils::imageDecodeCost(tarvic_test::pngAnnouncing(noise(4, 4, CV_8UC1), 70000, 70000)),
    UINT64_MAX);
}

struct DepthCase
{
  const char * name;
  Bytes bytes;
  /// The reason, or "" for a depth frame; and whether it names an image of another kind.
  std::string reason;
  bool wrong_type;
};

std::ostream & operator<<(std::ostream & out, const DepthCase & c) { return out << c.name; }

Bytes cut(Bytes bytes, std::size_t size)
{
  bytes.resize(size);
  return bytes;
}

void putNumber(Bytes & bytes, uint64_t value, int size, bool big_endian)
{
  for (int i = 0; i < size; ++i) {
    const int shift = 8 * (big_endian ? size - 1 - i : i);
    bytes.push_back(static_cast<unsigned char>(value >> shift));
  }
}

/// `image` (8-bit or 16-bit, 1 or 3 channels) as an uncompressed TIFF of one strip, written by
/// hand in either byte order (OpenCV writes only little-endian ones), with `compression` stated.
Bytes tiff(const cv::Mat & image, bool big_endian, uint16_t compression = 1)
{
  const auto bits = static_cast<uint16_t>(image.elemSize1() * 8);
  const auto samples = static_cast<uint16_t>(image.channels());
  Bytes data;
  for (int row = 0; row < image.rows; ++row) {
    for (int i = 0; i < image.cols * image.channels(); ++i) {
      putNumber(data, bits == 16 ? image.ptr<uint16_t>(row)[i] : image.ptr<uint8_t>(row)[i], bits / 8, big_endian);
    }
  }
  Bytes bytes = big_endian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  putNumber(bytes, 8, 4, big_endian);
  const struct { uint16_t tag; uint16_t type; uint32_t value; } entries[] = {
    {256, 4, static_cast<uint32_t>(image.cols)}, {257, 4, static_cast<uint32_t>(image.rows)}, {258, 3, bits},
    {259, 3, compression}, {262, 3, samples == 3 ? 2U : 1U}, {273, 4, 0}, {277, 3, samples},
    {278, 4, static_cast<uint32_t>(image.rows)}, {279, 4, static_cast<uint32_t>(data.size())}};
  const uint32_t data_offset = 8 + 2 + 12 * std::size(entries) + 4;
  putNumber(bytes, std::size(entries), 2, big_endian);
  for (const auto & entry : entries) {
    putNumber(bytes, entry.tag, 2, big_endian);
    putNumber(bytes, entry.type, 2, big_endian);
    putNumber(bytes, 1, 4, big_endian);
    // A SHORT sits in the first two bytes of the value field.
    const uint32_t value = entry.tag == 273 ? data_offset : entry.value;
    putNumber(bytes, value, entry.type == 3 ? 2 : 4, big_endian);
    if (entry.type == 3) {
      putNumber(bytes, 0, 2, big_endian);
    }
  }
  putNumber(bytes, 0, 4, big_endian);  // no next directory
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

std::vector<DepthCase> depthCases()
{
  const cv::Mat depth(6, 8, CV_16UC1, cv::Scalar(700));
  const std::string not_depth = ", not a 16-bit single-channel image";
  return {
    {"depth_png", encode(".png", depth), "", false},
    {"grey_8bit_png", encode(".png", cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))),
      "is a PNG of bit depth 8 and colour type 0" + not_depth, true},
    {"colour_16bit_png", encode(".png", cv::Mat(6, 8, CV_16UC3, cv::Scalar::all(700))),
      "is a PNG of bit depth 16 and colour type 2" + not_depth, true},
    {"rgba_png", encode(".png", cv::Mat(6, 8, CV_8UC4, cv::Scalar::all(7))),
      "is a PNG of bit depth 8 and colour type 6" + not_depth, true},
    {"jpeg", encode(".jpg", cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))), "is a JPEG image" + not_depth, true},
    {"jpeg_scan_bomb", tarvic_test::jpegScanBomb(), "is a JPEG image" + not_depth, true},
    // Neither readable nor within the size limit: refused as imageSizeRefusal refuses it.
    {"huge_depth_png", tarvic_test::pngAnnouncing(depth, 20000, 20000), "is 20000x20000 pixels, larger than 4096x4096",
      false},
    {"pgm", encode(".pgm", depth), "is not a PNG, JPEG, TIFF or BMP image whose size its header states", false},
    {"depth_tiff", encode(".tiff", depth), "", false},
    {"depth_tiff_uncompressed", encode(".tiff", depth, {cv::IMWRITE_TIFF_COMPRESSION, 1}), "", false},
    {"depth_tiff_big_endian", tiff(depth, true), "", false},
    {"grey_8bit_tiff", encode(".tiff", cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))),
      "is a TIFF of 1 samples of 8 bits" + not_depth, true},
    {"colour_16bit_tiff", encode(".tiff", cv::Mat(6, 8, CV_16UC3, cv::Scalar::all(700))),
      "is a TIFF of 3 samples of 16 bits" + not_depth, true},
    {"signed_16bit_tiff", encode(".tiff", cv::Mat(6, 8, CV_16SC1, cv::Scalar(700))),
      "is a TIFF of 1 samples of 16 bits (sample format 2)" + not_depth, true},
    {"bmp", encode(".bmp", cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))), "is a BMP image" + not_depth, true},
    // A depth frame of the right kind is still refused for what its data holds.
    // Data after the rows of a plain depth PNG is never inflated (readDepthPng stops at the last
    // row): decoded; an interlaced one is decoded by cv::imdecode, which inflates it: refused.
    {"depth_png_with_data_after_its_rows", tarvic_test::pngWithDataAfterRows(depth, 1 << 20), "", false},
    {"interlaced_depth_png_with_data_after_its_rows", tarvic_test::pngWithDataAfterRows(tarvic_test::handWrittenPng(depth, 16, 0, true), 1 << 20),
      "is a PNG whose image data holds more than its rows (108 bytes inflated)", false},
    {"png_cut_in_its_header", cut(encode(".png", depth), 25), "is a PNG whose header is cut short", false},
  };
}

class DepthFrameHeader : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthFrameHeader, AcceptsFromTheHeaderExactlyWhatDecodesAsOneChannelOf16Bits)
{
  const DepthCase & c = GetParam();
  const orvane_base_utils::DepthImageRefusal refusal = orvane_base_utils::depthImageRefusal(c.bytes);
  EXPECT_EQ(refusal.reason, c.reason);
  EXPECT_EQ(refusal.wrong_type, c.wrong_type);
  if (c.reason.empty() || (c.wrong_type && countJpegScans(c.bytes) <= kMaxJpegScans)) {
    const cv::Mat decoded = cv::imdecode(c.bytes, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.type() == CV_16UC1, c.reason.empty()) << decoded.type();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DepthFrameHeader, ::testing::ValuesIn(depthCases()),
  [](const ::testing::TestParamInfo<DepthCase> & info) { return std::string(info.param.name); });

/// A PNG whose decoding lies outside its rows, beside the same image without what it adds.
struct HostilePngCase
{
  const char * name;
  Bytes plain;
  Bytes hostile;
  /// What the decoder inflates beyond the plain image's rows (what the hostile chunks inflate to).
  uint64_t inflated;
  /// The refusal, or "" when it is priced instead.
  std::string refusal;
  /// The bytes it adds are chunks of no more than a dozen bytes each (each costs the decoder some
  /// 50 to 100 ns).
  bool small_chunks = false;
};

std::ostream & operator<<(std::ostream & out, const HostilePngCase & c) { return out << c.name; }

std::vector<HostilePngCase> hostilePngCases()
{
  using tarvic_test::CompressedPngChunk;
  using tarvic_test::pngWithCompressedChunks;
  const cv::Mat tiny = noise(10, 10, CV_8UC1);
  const cv::Mat flat = cv::Mat::zeros(10, 10, CV_8UC1);
  const cv::Mat frame = tarvic_test::makeCameraLikeImage(64, 48);
  const cv::Mat depth = tarvic_test::makeFlatDepthImage(64, 48, 900);
  const Bytes tiny_png = encode(".png", tiny);
  const Bytes frame_png = encode(".png", frame);
  constexpr uint64_t kMB = 1000000;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  return {
    {"ztxt_before_the_data", tiny_png, pngWithCompressedChunks(tiny, CompressedPngChunk::kZtxt, 3, kMB), 3 * kMB, ""},
    {"ztxt_after_the_data", tiny_png, pngWithCompressedChunks(tiny, CompressedPngChunk::kZtxt, 3, kMB, true), 3 * kMB,
      ""},
    {"itxt_before_the_data", frame_png, pngWithCompressedChunks(frame, CompressedPngChunk::kItxt, 2, 4 * kMB),
      8 * kMB, ""},
    {"itxt_after_the_data", tiny_png, pngWithCompressedChunks(tiny, CompressedPngChunk::kItxt, 2, 4 * kMB, true),
      8 * kMB, ""},
    {"iccp", frame_png, pngWithCompressedChunks(frame, CompressedPngChunk::kIccp, 1, 8 * kMB), 8 * kMB, ""},
    // 7 MB that take over half a minute to decode: counting stops at kMaxCountedDecodeCost.
    {"ztxt_900_of_8MB", tiny_png, pngWithCompressedChunks(tiny, CompressedPngChunk::kZtxt, 900, 8 * kMB),
      900 * 8 * kMB, ""},
    // Uncompressed text and many chunks cost by their bytes and their number.
    {"text_chunks", tiny_png, tarvic_test::pngWithTextChunks(tiny, 100, 60000), 0, ""},
    {"text_chunks_after_the_data", frame_png, tarvic_test::pngWithTextChunks(frame, 100, 60000, true), 0, ""},
    {"one_byte_data_chunks", frame_png, tarvic_test::pngWithSplitImageData(frame, 1), 0, "", true},
    {"a_million_empty_data_chunks", tiny_png, tarvic_test::pngWithSplitImageData(tiny, 1 << 20, 1000000), 0, "",
      true},
    // Image data beyond the rows is refused, not inflated: rows of 64 x 3 bytes and a filter byte.
    {"data_after_the_rows", frame_png, tarvic_test::pngWithDataAfterRows(frame, 1 << 20), 1 << 20,
      "is a PNG whose image data holds more than its rows (9264 bytes inflated)"},
    {"4GiB_after_the_rows", frame_png, tarvic_test::pngWithDataAfterRows(frame, 4 * kGiB), 4 * kGiB,
      "is a PNG whose image data holds more than its rows (9264 bytes inflated)"},
    {"4GiB_after_the_rows_of_a_depth_frame", encode(".png", depth), tarvic_test::pngWithDataAfterRows(depth, 4 * kGiB),
      4 * kGiB, "is a PNG whose image data holds more than its rows (6192 bytes inflated)"},
    {"data_after_the_rows_of_a_tiny_image", tiny_png, tarvic_test::pngWithDataAfterRows(tiny, 2048), 2048,
      "is a PNG whose image data holds more than its rows (110 bytes inflated)"},
    // A few bytes after the rows are within the slack the walk allows.
    {"a_little_data_after_the_rows", tarvic_test::pngWithDataAfterRows(flat, 0),
      tarvic_test::pngWithDataAfterRows(flat, 100), 100, ""},
  };
}

class HostilePng : public ::testing::TestWithParam<HostilePngCase> {};

/// Every hostile PNG is either refused by every check that runs before decoding, or priced at no
/// less than a nanosecond for each byte it adds and each byte it inflates beyond its rows, and 40
/// for each small chunk (the decoder spends several times that; bench_image_costs measures them),
/// until the price passes what any request may spend.
TEST_P(HostilePng, IsRefusedOrPricedForWhatItInflatesBeyondItsRows)
{
  const HostilePngCase & c = GetParam();
  ASSERT_EQ(orvane_base_utils::imageSizeRefusal(c.plain), "");
  const orvane_base_utils::ImageDecodeEstimate estimate = orvane_base_utils::estimateImageDecode(c.hostile);
  EXPECT_EQ(estimate.refusal, c.refusal);
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(c.hostile), c.refusal);
  if (!c.refusal.empty()) {
    // As a depth frame, a plain 16-bit grey PNG is read by readDepthPng, which never inflates what
    // follows its rows: decoded; anything else refused.
    const orvane_base_utils::DepthImageRefusal depth = orvane_base_utils::depthImageRefusal(c.hostile);
    EXPECT_EQ(depth.reason.empty(), depth.direct_png);
    EXPECT_EQ(depth.direct_png, std::string(c.name) == "4GiB_after_the_rows_of_a_depth_frame");
    return;
  }
  const uint64_t added = c.hostile.size() - c.plain.size();
  const uint64_t floor = orvane_base_utils::imageDecodeCost(c.plain) + added + c.inflated +
    (c.small_chunks ? added / 13 * 40 : 0);
  EXPECT_GE(estimate.cost, std::min(floor, orvane_base_utils::kMaxCountedDecodeCost));
  if (floor > orvane_base_utils::kMaxCountedDecodeCost) {
    EXPECT_EQ(estimate.cost, UINT64_MAX);  // left uncounted: beyond every budget
  }
  EXPECT_EQ(estimate.cost, orvane_base_utils::imageDecodeCost(c.hostile));
  if (c.hostile.size() < (std::size_t{1} << 20)) {
    EXPECT_FALSE(cv::imdecode(c.hostile, cv::IMREAD_UNCHANGED).empty());  // the decoder takes it
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePng, ::testing::ValuesIn(hostilePngCases()),
  [](const ::testing::TestParamInfo<HostilePngCase> & info) { return std::string(info.param.name); });

/// Every form of PNG the decoder reads (bit depths, colour types, interlacing), TIFF (either byte
/// order, every compression priced) and BMP (bottom-up and top-down) is accepted with the size it
/// decodes to and priced at no less than two nanoseconds per byte it decodes to (a palette PNG
/// decodes to colour).
TEST(ImageDecodeCost, AcceptsEveryFormTheDecoderReadsAtItsSizeAndPricesItsWork)
{
  struct Row
  {
    std::string name;
    Bytes bytes;
  };
  std::vector<Row> rows;
  const struct { int bit_depth; int colour_type; int type; } forms[] = {
    {1, 0, CV_8UC1}, {2, 0, CV_8UC1}, {4, 0, CV_8UC1}, {8, 0, CV_8UC1}, {16, 0, CV_16UC1}, {1, 3, CV_8UC1},
    {2, 3, CV_8UC1}, {4, 3, CV_8UC1}, {8, 3, CV_8UC1}, {8, 2, CV_8UC3}, {16, 2, CV_16UC3}, {8, 4, CV_8UC2},
    {16, 4, CV_16UC2}, {8, 6, CV_8UC4}, {16, 6, CV_16UC4}};
  for (const auto & form : forms) {
    for (const bool interlaced : {false, true}) {
      rows.push_back({"png_depth_" + std::to_string(form.bit_depth) + "_type_" + std::to_string(form.colour_type) +
        (interlaced ? "_interlaced" : ""), tarvic_test::handWrittenPng(noise(37, 29, form.type), form.bit_depth,
        form.colour_type, interlaced)});
    }
  }
  rows.push_back({"png_by_opencv", encode(".png", noise(37, 29, CV_8UC3))});
  // Large enough that the passes' own filter bytes and padding exceed what the image data may hold
  // beyond the rows of a plain image.
  rows.push_back({"png_1bit_interlaced_2048", tarvic_test::handWrittenPng(noise(2048, 2048, CV_8UC1), 1, 0, true)});
  for (const int compression : {1, 5, 8, 32773}) {
    rows.push_back({"tiff_colour_compression_" + std::to_string(compression),
      encode(".tiff", noise(37, 29, CV_8UC3), {cv::IMWRITE_TIFF_COMPRESSION, compression})});
    rows.push_back({"tiff_depth_compression_" + std::to_string(compression),
      encode(".tiff", noise(37, 29, CV_16UC1), {cv::IMWRITE_TIFF_COMPRESSION, compression})});
  }
  rows.push_back({"tiff_big_endian_colour", tiff(noise(37, 29, CV_8UC3), true)});
  rows.push_back({"tiff_little_endian_by_hand", tiff(noise(37, 29, CV_16UC1), false)});
  Bytes bmp = encode(".bmp", noise(37, 29, CV_8UC3));
  rows.push_back({"bmp_colour", bmp});
  rows.push_back({"bmp_grey", encode(".bmp", noise(37, 29, CV_8UC1))});
  // BITMAPINFOHEADER's height at offset 22: negative for rows stored top-down.
  const int32_t top_down = -29;
  for (int i = 0; i < 4; ++i) {
    bmp[22 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(static_cast<uint32_t>(top_down) >> (8 * i));
  }
  rows.push_back({"bmp_top_down", bmp});
  for (const Row & row : rows) {
    SCOPED_TRACE(row.name);
    const cv::Mat decoded = cv::imdecode(row.bytes, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(decoded.empty());
    const orvane_base_utils::ImageDecodeEstimate estimate = orvane_base_utils::estimateImageDecode(row.bytes);
    EXPECT_EQ(estimate.refusal, "");
    EXPECT_EQ(estimate.width, static_cast<uint64_t>(decoded.cols));
    EXPECT_EQ(estimate.height, static_cast<uint64_t>(decoded.rows));
    EXPECT_GE(estimate.cost, 2 * decoded.total() * decoded.elemSize());
  }
}

TEST(ImageSizeRefusal, RefusesATiffOfACompressionItDoesNotPriceAndImagesOfNoStatedSize)
{
  const cv::Mat image = noise(16, 8, CV_8UC3);
  for (const bool big_endian : {false, true}) {
    EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tiff(image, big_endian, 7)),
      "is a TIFF compressed with scheme 7, not none, LZW, Deflate or PackBits");
    EXPECT_EQ(orvane_base_utils::imageSizeRefusal(tiff(image, big_endian, 32773)), "");
  }
  Bytes oversized = tiff(image, false);
  oversized[8 + 2 + 8] = 0x01;  // ImageWidth (the first entry's value) 0x1001
  oversized[8 + 2 + 9] = 0x10;
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(oversized), "is 4097x8 pixels, larger than 4096x4096");
  const std::string no_size = "is not a PNG, JPEG, TIFF or BMP image whose size its header states";
  // A directory beyond the bytes, a TIFF without a width, a BMP of a negative width.
  Bytes far_directory = tiff(image, false);
  far_directory[5] = 0x7F;
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(far_directory), no_size);
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(cut(tiff(image, true), 12)), no_size);
  Bytes no_width = tiff(image, false);
  no_width[8 + 3] = 0x00;  // the ImageWidth entry's tag (256) becomes 0, no tag a reader knows
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(no_width), no_size);
  Bytes negative_width = encode(".bmp", image);
  negative_width[21] = 0xFF;
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(negative_width), no_size);
  EXPECT_EQ(orvane_base_utils::imageSizeRefusal(cut(encode(".bmp", image), 20)), no_size);
}


/// A depth frame as a PNG, and what the depth reader must make of it.
struct DepthPngCase
{
  const char * name;
  Bytes bytes;
  /// The pixels the frame holds (what cv::imdecode gives for the plain frame).
  cv::Mat pixels;
  /// Decoded by readDepthPng (else by cv::imdecode, after the full walk).
  bool direct;
  /// What decoding is estimated to cost at most, in nanoseconds: the rows' price, with nothing
  /// counted for what the reader never inflates.
  uint64_t most_cost;
};

std::ostream & operator<<(std::ostream & out, const DepthPngCase & c) { return out << c.name; }

/// `png` with the CRC of its last chunk before IEND broken.
Bytes withBrokenLastChunk(Bytes png)
{
  std::size_t last = 8;
  for (std::size_t pos = 8; pos + 12 <= png.size(); ) {
    const std::size_t length = (std::size_t{png[pos]} << 24) | (std::size_t{png[pos + 1]} << 16) |
      (std::size_t{png[pos + 2]} << 8) | png[pos + 3];
    if (std::string(png.begin() + static_cast<std::ptrdiff_t>(pos + 4), png.begin() + static_cast<std::ptrdiff_t>(pos + 8)) ==
      "IEND")
    {
      break;
    }
    last = pos + 8 + length;
    pos += 12 + length;
  }
  png[last] ^= 0xFF;
  return png;
}

std::vector<DepthPngCase> depthPngCases()
{
  using tarvic_test::CompressedPngChunk;
  using tarvic_test::pngWithCompressedChunks;
  cv::Mat depth(48, 64, CV_16UC1);
  cv::randu(depth, cv::Scalar(0), cv::Scalar(65536));
  const uint64_t plain_cost = orvane_base_utils::imageDecodeCost(encode(".png", depth));
  // Chunks of no inflated bytes priced by their bytes alone, some 10 ns each.
  const auto with_bytes = [plain_cost](const Bytes & bytes) { return plain_cost + 20 * bytes.size(); };
  constexpr std::size_t kMB = 1000000;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  std::vector<DepthPngCase> cases = {
    {"plain", encode(".png", depth), depth, true, plain_cost},
    {"ztxt_998_of_1MB", pngWithCompressedChunks(depth, CompressedPngChunk::kZtxt, 998, kMB), depth, true, 0},
    {"ztxt_998_of_1MB_after_the_data", pngWithCompressedChunks(depth, CompressedPngChunk::kZtxt, 998, kMB, true),
      depth, true, 0},
    {"itxt_4_of_64MB", pngWithCompressedChunks(depth, CompressedPngChunk::kItxt, 4, 64 * kMB), depth, true, 0},
    {"iccp_of_64MB", pngWithCompressedChunks(depth, CompressedPngChunk::kIccp, 1, 64 * kMB), depth, true, 0},
    {"4GiB_after_the_rows", tarvic_test::pngWithDataAfterRows(depth, 4 * kGiB), depth, true, 0},
    // The rows end in the first of four image data chunks: a reader that went on to inflate what
    // follows would meet the broken last one and fail.
    {"4GiB_after_the_rows_then_a_broken_chunk",
      withBrokenLastChunk(tarvic_test::pngWithDataAfterRows(depth, 4 * kGiB)), depth, true, 0},
    {"plain_text", tarvic_test::pngWithTextChunks(depth, 10, 1000), depth, true, 0},
    // Decoded as before, by cv::imdecode after the full walk.
    {"interlaced", tarvic_test::handWrittenPng(depth, 16, 0, true), depth, false, UINT64_MAX},
    {"transparent", tarvic_test::pngWithChunkBeforeData(depth, "tRNS", {0, 0}), depth, false, UINT64_MAX},
  };
  for (DepthPngCase & c : cases) {
    if (c.most_cost == 0) {
      c.most_cost = with_bytes(c.bytes);
    }
  }
  return cases;
}

class DepthPngReader : public ::testing::TestWithParam<DepthPngCase> {};

/// A depth PNG decodes to exactly its pixels, and one that hides work beyond its rows (compressed
/// text, profiles, data after the rows) is decoded without it: its estimate counts none of that
/// work, so the reader must not do it either, and yet its pixels come out whole.
TEST_P(DepthPngReader, DecodesTheRowsAloneToWhatImdecodeGives)
{
  const DepthPngCase & c = GetParam();
  const orvane_base_utils::DepthImageRefusal judged = orvane_base_utils::depthImageRefusal(c.bytes);
  EXPECT_EQ(judged.reason, "");
  EXPECT_FALSE(judged.wrong_type);
  EXPECT_EQ(judged.direct_png, c.direct);
  EXPECT_EQ(judged.estimate.width, 64U);
  EXPECT_EQ(judged.estimate.height, 48U);
  EXPECT_LE(judged.estimate.cost, c.most_cost);
  cv::Mat direct;
  std::string error;
  EXPECT_EQ(orvane_base_utils::readDepthPng(c.bytes, direct, error), c.direct) << error;
  const cv::Mat decoded = orvane_base_utils::decodeDepthImage(c.bytes, "depth.png", judged);
  ASSERT_EQ(decoded.type(), CV_16UC1);
  ASSERT_EQ(decoded.size(), c.pixels.size());
  EXPECT_EQ(cv::countNonZero(decoded != c.pixels), 0);
  if (c.direct) {
    ASSERT_EQ(direct.type(), CV_16UC1);
    EXPECT_EQ(cv::countNonZero(direct != c.pixels), 0);
  }
  if (std::string(c.name) == "plain") {
    EXPECT_EQ(cv::countNonZero(decoded != cv::imdecode(c.bytes, cv::IMREAD_UNCHANGED)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DepthPngReader, ::testing::ValuesIn(depthPngCases()),
  [](const ::testing::TestParamInfo<DepthPngCase> & info) { return std::string(info.param.name); });

/// A depth PNG that does not decode gives the depth reader's error, as cv::imdecode's failure did.
TEST(DepthPngReader, RefusesACorruptOrShortFrameWithTheDepthReadError)
{
  cv::Mat depth(48, 64, CV_16UC1);
  cv::randu(depth, cv::Scalar(0), cv::Scalar(65536));
  const Bytes plain = encode(".png", depth);
  Bytes corrupt = plain;
  corrupt[plain.size() / 2] ^= 0xFF;  // inside the image data: its CRC fails
  for (const Bytes & bytes : {corrupt, cut(plain, plain.size() / 2), cut(plain, 40)}) {
    const orvane_base_utils::DepthImageRefusal judged = orvane_base_utils::depthImageRefusal(bytes);
    ASSERT_TRUE(judged.direct_png);
    cv::Mat out;
    std::string error;
    EXPECT_FALSE(orvane_base_utils::readDepthPng(bytes, out, error));
    EXPECT_NE(error, "");
    try {
      orvane_base_utils::decodeDepthImage(bytes, "depth.png", judged);
      ADD_FAILURE() << "decoded";
    } catch (const orvane_base_utils::DepthImageReadError & e) {
      EXPECT_NE(std::string(e.what()).find("深度图读取失败: depth.png"), std::string::npos) << e.what();
    }
  }
}

}  // namespace

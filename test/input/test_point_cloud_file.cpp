// Point-cloud files at the input boundary: what PCL writes reads back whole, and a header that
// announces more than its file holds is refused before PCL sizes a buffer from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "input/input_limits.hpp"
#include "input/point_cloud_file.hpp"
#include "support/pcd_files.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using tarvic_ns::InputRejected;
using tarvic_ns::PointCloudLayout;
using tarvic_test::TempDir;
using tarvic_test::xyzPcdHeader;
namespace limits = tarvic_ns::input_limits;
using Cloud = pcl::PointCloud<pcl::PointXYZ>;

/// An organised cloud of `width` x `height` distinct points.
Cloud gridCloud(std::uint32_t width, std::uint32_t height)
{
  // The sized constructor allocates width x height points up front, so each at(col, row) below
  // writes an existing slot and the cloud counts as organised.
  Cloud cloud(width, height);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      // x grows with the column and y with the row, so a swapped or shifted point shows up. z
      // steps by 0.125, which float holds exactly: column 29, row 3 gives 0.125 * 87 = 10.875.
      cloud.at(col, row) = pcl::PointXYZ(0.01f * static_cast<float>(col), 0.02f * static_cast<float>(row),
        0.125f * static_cast<float>(col * row));
    }
  }
  return cloud;
}

// Binary mode keeps every byte as stored, which the judge needs to measure the data after the
// header. A file that cannot be opened gives an empty string, not an error.
std::string readBytes(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The refusal's text of `content` as a file, or "accepted".
std::string refusalOf(const std::string & content)
{
  // Only InputRejected becomes text. Any other exception leaves the helper and fails the calling
  // test, so a crash of another kind cannot pass for a refusal.
  try {
    tarvic_ns::judgePointCloudHeader(content);
    return "accepted";
  } catch (const InputRejected & e) {
    return e.what();
  }
}

/// Every point of `read` equals its twin in `expected` (of the same size); `label` leads each failure.
void expectSamePoints(const Cloud & read, const Cloud & expected, const std::string & label)
{
  // The loop runs over `expected` and indexes `read` unchecked, so callers must first assert that
  // the sizes match; a shorter `read` would be read past its end.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The comparison is exact, with no tolerance. A NaN coordinate would fail even against itself,
    // so the clouds compared here must hold none.
    EXPECT_EQ(read[i].x, expected[i].x) << label << i;
    EXPECT_EQ(read[i].y, expected[i].y) << label << i;
    EXPECT_EQ(read[i].z, expected[i].z) << label << i;
  }
}

// One row of the encoding table: how PCL writes a cloud and which encoding the judge must then
// report for the resulting file.
struct Written
{
  const char * name;
  // A plain function pointer, so the lambdas in the table must capture nothing. It passes on PCL's
  // result, where 0 means the file was written.
  int (*write)(const std::string &, const Cloud &);
  PointCloudLayout::Encoding encoding;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const Written & w, std::ostream * out) { *out << w.name; }

// The fixture holds no state of its own. It ties both tests below to the same table, so each runs
// once per encoding.
class PclWrittenCloud : public ::testing::TestWithParam<Written> {};

TEST_P(PclWrittenCloud, PassesTheJudgeAndReadsBackEveryPoint)
{
  TempDir dir;
  const std::string path = dir.file("cloud.pcd");
  const Cloud cloud = gridCloud(30, 4);
  // An assertion and not an expectation: if the write failed, everything after it would judge a
  // missing or partial file.
  ASSERT_EQ(GetParam().write(path, cloud), 0);

  // The judge works on bytes in memory and returns the layout it derived from the header, while
  // readInputPointCloud below starts from the path. Both are checked against the same file.
  const PointCloudLayout layout = tarvic_ns::judgePointCloudHeader(readBytes(path));
  EXPECT_EQ(layout.encoding, GetParam().encoding);
  // 30 columns times 4 rows.
  EXPECT_EQ(layout.points, 120U);
  const Cloud read = tarvic_ns::readInputPointCloud(path);
  ASSERT_EQ(read.size(), cloud.size());
  // Width and height are checked apart from the size, because a cloud flattened to 120 x 1 would
  // hold the same 120 points.
  EXPECT_EQ(read.width, 30U);
  EXPECT_EQ(read.height, 4U);
  expectSamePoints(read, cloud, "");
}

/// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string & from, const std::string & to)
{
  // Only the first match is replaced. In a PCD file the header comes first, so binary data that
  // happens to contain the same bytes further on stays untouched.
  const std::size_t at = text.find(from);
  // The ASSERT macros need a function returning void, so a missing `from` is recorded as a failure
  // here and the text goes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_P(PclWrittenCloud, HeaderSpelledAsPclReadsItReadsTheSamePoints)
{
  // What PCL's reader takes as its own writer's header: a type by its first letter in either case,
  // a number extracted from a stream ("+" and leading zeros read).
  const struct
  {
    // Must match the text PCL's writer puts in the header, newlines included where a row spans
    // several lines; otherwise `replaced` reports a failure.
    const char * from;
    const char * to;
  } rows[] = {
    {"TYPE F F F", "TYPE f f f"},
    {"TYPE F F F", "TYPE Float f float"},
    {"POINTS 120", "POINTS +120"},
    {"WIDTH 30\nHEIGHT 4", "WIDTH +30\nHEIGHT +4"},
    {"POINTS 120", "POINTS +000000000000120"},
    {"SIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1", "SIZE +4 04 4\nTYPE F F F\nCOUNT +1 1 +01"},
  };
  TempDir dir;
  const std::string written = dir.file("written.pcd");
  const Cloud cloud = gridCloud(30, 4);
  // The file is written once and re-read for each row, so a respelling never builds on the one
  // before it.
  ASSERT_EQ(GetParam().write(written, cloud), 0);
  for (const auto & row : rows) {
    const std::string path = dir.file("spelled.pcd");
    // Most spellings change the header's length: "POINTS +120" is one byte longer than "POINTS
    // 120". In the binary encodings the data then starts at another offset, which the reader has
    // to follow.
    tarvic_test::writeTextFile(path, replaced(readBytes(written), row.from, row.to));
    Cloud pcl_read;
    // PCL reads the respelled file first. This shows that the row really is a spelling PCL takes
    // before the project's reader is held to it.
    ASSERT_EQ(pcl::io::loadPCDFile(path, pcl_read), 0) << row.to;
    ASSERT_EQ(pcl_read.size(), cloud.size()) << row.to;
    Cloud read;
    try {
      read = tarvic_ns::readInputPointCloud(path);
    } catch (const InputRejected & e) {
      ADD_FAILURE() << row.to << ": " << e.what();
      // A refusal is recorded with its row and the loop moves on, so one bad spelling does not
      // hide the results of the rest.
      continue;
    }
    // Guards the point loops below, which index `read` by the size of the other clouds.
    ASSERT_EQ(read.size(), pcl_read.size()) << row.to;
    EXPECT_EQ(read.width, 30U) << row.to;
    EXPECT_EQ(read.height, 4U) << row.to;
    expectSamePoints(read, pcl_read, std::string(row.to) + " ");
    // Comparing with the cloud that was written catches a spelling that both readers might misread
    // in the same way; agreement between the two readers alone would not show it.
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      EXPECT_EQ(read[i].z, cloud[i].z) << row.to << " " << i;
    }
  }
}

// Each lambda fixes PCL's function template to this point type and to a call with two arguments,
// which gives all three writers the one signature that Written stores.
INSTANTIATE_TEST_SUITE_P(Encodings, PclWrittenCloud, ::testing::Values(
    Written{"ascii", [](const std::string & p, const Cloud & c) {return pcl::io::savePCDFileASCII(p, c);},
      PointCloudLayout::Encoding::ascii},
    Written{"binary", [](const std::string & p, const Cloud & c) {return pcl::io::savePCDFileBinary(p, c);},
      PointCloudLayout::Encoding::binary},
    Written{"binary_compressed", [](const std::string & p, const Cloud & c) {
      return pcl::io::savePCDFileBinaryCompressed(p, c);}, PointCloudLayout::Encoding::binary_compressed}),
  [](const ::testing::TestParamInfo<Written> & info) { return std::string(info.param.name); });

TEST(ReadInputPointCloud, AFileOfNoPointsReadsAsAnEmptyCloud)
{
  TempDir dir;
  // Both encodings are tried because the text and the binary data are measured by different rules,
  // and each must allow zero bytes after the header.
  for (const char * encoding : {"ascii", "binary"}) {
    const std::string path = dir.file(std::string(encoding) + ".pcd");
    tarvic_test::writeTextFile(path, xyzPcdHeader(0, 1, 0, encoding));
    const Cloud read = tarvic_ns::readInputPointCloud(path);
    EXPECT_TRUE(read.empty()) << encoding;
  }
}

// Each limit is tested from the passing side and, for the short cases, one byte below it, so a
// check that is off by one in either direction fails.
TEST(JudgePointCloudHeader, DataThatJustFitsPasses)
{
  // Two text points of three one-digit values: 11 bytes when the last line has no newline.
  EXPECT_EQ(refusalOf(xyzPcdHeader(2, 1, 2, "ascii") + "1 2 3\n4 5 6"), "accepted");
  // PCL reads a point from every line that is not empty: two points take at least 3 bytes.
  EXPECT_EQ(refusalOf(xyzPcdHeader(2, 1, 2, "ascii") + "1\n4"), "accepted");
  // Two bytes without a line break form a single line, one byte short of the minimum for two
  // points.
  EXPECT_NE(refusalOf(xyzPcdHeader(2, 1, 2, "ascii") + "14"), "accepted");
  // Two points of three 4-byte floats take 2 * 12 = 24 bytes. The string is built from a count
  // because a literal of NUL bytes would end at the first one.
  EXPECT_EQ(refusalOf(xyzPcdHeader(2, 1, 2, "binary") + std::string(24, '\0')), "accepted");
  EXPECT_NE(refusalOf(xyzPcdHeader(2, 1, 2, "binary") + std::string(23, '\0')), "accepted");
  // Without WIDTH and HEIGHT a cloud is one row of POINTS points, as PCL reads it.
  EXPECT_EQ(refusalOf("FIELDS x y z\nPOINTS 1\nDATA ascii\n1 2 3\n"), "accepted");
  // Zero in all three places is consistent, 0 * 0 = 0, and needs no data at all.
  EXPECT_EQ(refusalOf(xyzPcdHeader(0, 0, 0, "ascii")), "accepted");
  // One point repeated, which PCL's writer packs to nearly LZF's bound (87.9 times).
  TempDir dir;
  const std::string constant = dir.file("constant.pcd");
  // 100000 points of 12 bytes are 1200000 bytes unpacked, and at about 87.9 to 1 they pack into
  // roughly 13650. A judge with a tighter limit on the packing ratio would refuse this genuine
  // file.
  ASSERT_EQ(pcl::io::savePCDFileBinaryCompressed(constant, Cloud(100000, 1, pcl::PointXYZ(0.5f, 0.5f, 0.5f))), 0);
  EXPECT_EQ(refusalOf(readBytes(constant)), "accepted");
}

// Takes its rows from the shared support list, where each one pairs a file's content with the text
// its refusal must contain.
class JudgeRefusesBomb : public ::testing::TestWithParam<tarvic_test::PcdBomb> {};

TEST_P(JudgeRefusesBomb, NamingTheReason)
{
  // If the content were accepted, the searched text would be "accepted", which lacks the reason,
  // so a wrong acceptance fails too. An empty reason would match anything, so each row needs a
  // real one.
  EXPECT_NE(refusalOf(GetParam().content).find(GetParam().reason), std::string::npos)
    << refusalOf(GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Bombs, JudgeRefusesBomb, ::testing::ValuesIn(tarvic_test::pcdHeaderBombs()),
  [](const ::testing::TestParamInfo<tarvic_test::PcdBomb> & info) { return info.param.name; });

/// A PCD file as someone may write it, and what PCL 1.13's own reader makes of it.
struct SpelledFile
{
  // Also serves as the test's name suffix, so it is limited to letters, digits and underscores.
  const char * name;
  // The whole file, header and data. It is a std::string because binary rows contain NUL bytes.
  std::string content;
};

// Prints the name alone, which keeps header text and NUL bytes out of the test output.
void PrintTo(const SpelledFile & row, std::ostream * out) { *out << row.name; }

// Rows carry no expected result: PCL's own answer at run time decides whether a file must be read
// or refused. The "taken" and "refused" groups in the table only guide the reader.
class PclReadsTheSame : public ::testing::TestWithParam<SpelledFile> {};

// Whatever PCL's own loader takes is read to the same points; whatever it refuses is refused.
TEST_P(PclReadsTheSame, AsItsOwnLoader)
{
  TempDir dir;
  const std::string path = dir.file("spelled.pcd");
  tarvic_test::writeTextFile(path, GetParam().content);
  // PCL's loader, without its conversion of an empty cloud, which takes the address of a first
  // point that does not exist.
  pcl::PCLPointCloud2 blob;
  const int pcl_result = pcl::io::loadPCDFile(path, blob);
  Cloud pcl_read;
  // Widened to 64 bits before multiplying. In 32 bits a cloud of 65536 x 65536 would wrap to 0 and
  // look empty.
  if (pcl_result == 0 && std::uint64_t{blob.width} * blob.height > 0) {
    pcl::fromPCLPointCloud2(blob, pcl_read);
  }
  Cloud read;
  // Stays empty when the file is read, so an empty text stands for acceptance in both checks
  // below.
  std::string refusal;
  try {
    read = tarvic_ns::readInputPointCloud(path);
  } catch (const InputRejected & e) {
    refusal = e.what();
  }
  // Only the fact of a refusal is compared here, not its wording, since the two readers word their
  // errors differently.
  if (pcl_result != 0) {
    EXPECT_NE(refusal, "") << "PCL refuses it; read " << read.size() << " points";
    return;
  }
  ASSERT_EQ(refusal, "") << "PCL reads " << pcl_read.size() << " points";
  ASSERT_EQ(read.size(), pcl_read.size());
  // For an empty cloud `pcl_read` was never filled and keeps its default width and height, so
  // comparing the shape would say nothing about PCL's result.
  if (!read.empty()) {
    EXPECT_EQ(read.width, pcl_read.width);
    EXPECT_EQ(read.height, pcl_read.height);
  }
  expectSamePoints(read, pcl_read, "");
}

// Three 4-byte floats, 12 bytes a point, with COUNT, WIDTH, HEIGHT, POINTS and DATA left out so
// that each row can add, repeat or reorder those lines itself.
const std::string kXyz = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n";

// Most rows bend one header rule and keep the rest plain. In "points_number_then_letters" the
// number ends at the letter, so "1e8" announces 1 point and the single data line is enough.
INSTANTIATE_TEST_SUITE_P(Files, PclReadsTheSame, ::testing::Values(
  // taken
  SpelledFile{"plain", xyzPcdHeader(2, 1, 2, "ascii") + "1 2 3\n4 5 6\n"},
  SpelledFile{"no_points", xyzPcdHeader(0, 1, 0, "binary")},
  SpelledFile{"no_points_without_width", kXyz + "POINTS 0\nDATA ascii\n"},
  SpelledFile{"no_points_at_the_end_without_newline", kXyz + "POINTS 0\nDATA ascii"},
  SpelledFile{"points_number_then_letters", kXyz + "POINTS 1e8\nDATA ascii\n1 2 3\n"},
  SpelledFile{"points_stated_twice", kXyz + "POINTS 5\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"points_prefix_line", kXyz + "POINTSX 1\nPOINTS 2\nDATA ascii\n1 2 3\n4 5 6\n"},
  SpelledFile{"width_stated_twice", kXyz + "WIDTH 5\nWIDTH 1\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"width_two_values", kXyz + "WIDTH 1 1\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"width_hex_reads_zero", kXyz + "WIDTH 0x1\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"count_after_points_same_size", kXyz + "POINTS 1\nCOUNT 1 1 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"size_after_points_same_size", kXyz + "POINTS 1\nSIZE 4 4 4\nDATA ascii\n1 2 3\n"},
  SpelledFile{"count_zero_drops_the_field",
    "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 0 1\nPOINTS 1\nDATA ascii\n1 3\n"},
  SpelledFile{"unknown_type", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F X\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"type_of_no_size", "FIELDS x y z\nSIZE 4 4 3\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"bool_field", "FIELDS x y z\nSIZE 4 4 1\nTYPE F F B\nPOINTS 1\nDATA ascii\n1 2 1\n"},
  SpelledFile{"double_fields", "FIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"columns_keyword", "COLUMNS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"fields_glued_to_keyword", "FIELDSx y z\nSIZE 4 4\nTYPE F F\nPOINTS 1\nDATA ascii\n1 2\n"},
  SpelledFile{"unknown_encoding_is_text", kXyz + "POINTS 1\nDATA lzma\n1 2 3\n"},
  SpelledFile{"capital_encoding_is_text", kXyz + "POINTS 1\nDATA BINARY\n1 2 3\n"},
  SpelledFile{"data_prefix_line", kXyz + "POINTS 1\nDATAX ascii\n1 2 3\n"},
  SpelledFile{"binary_prefix", kXyz + "POINTS 1\nDATA binaryfoo\n" + std::string(12, '\0')},
  SpelledFile{"viewpoint_of_eight_values", kXyz + "POINTS 1\nVIEWPOINT 0 0 0 1 0 0 0 5\nDATA ascii\n1 2 3\n"},
  SpelledFile{"vertical_tab_between_keyword_and_number", kXyz + "POINTS\v1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"vertical_tab_before_keyword", "\vFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"crlf_lines", "FIELDS x y z\r\nSIZE 4 4 4\r\nTYPE F F F\r\nPOINTS 1\r\nDATA ascii\r\n1 2 3\r\n"},
  SpelledFile{"blanks_around_words", " FIELDS x  y z \nSIZE 4 4 4\t\nTYPE F F F\nPOINTS  1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"other_line_ends_the_header", kXyz + "FOO bar\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"lower_case_keyword_ends_the_header", kXyz + "points 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"blank_line_ends_the_header", kXyz + "   \nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"no_data_line_reads_the_file_as_text", kXyz + "POINTS 1\n"},
  SpelledFile{"header_line_after_data", kXyz + "POINTS 1\nDATA ascii\nPOINTS 2\n1 2 3\n4 5 6\n"},
  SpelledFile{"version_after_data", kXyz + "POINTS 2\nDATA ascii\nVERSION .7\n1 2 3\n4 5 6\n"},
  SpelledFile{"comment_after_data", kXyz + "POINTS 1\nDATA ascii\n# c\n1 2 3\n"},
  SpelledFile{"text_with_more_values", xyzPcdHeader(1, 1, 1, "ascii") + "1 2 3 4 5\n"},
  SpelledFile{"text_with_fewer_values", xyzPcdHeader(2, 1, 2, "ascii") + "1 2 3\n4 5\n"},
  SpelledFile{"text_of_words", xyzPcdHeader(1, 1, 1, "ascii") + "a b c\n"},
  SpelledFile{"one_character_lines", kXyz + "POINTS 3\nDATA ascii\n1\n\n2\n3"},
  SpelledFile{"binary_just_held", xyzPcdHeader(2, 1, 2, "binary") + std::string(24, '\0')},
  // refused
  SpelledFile{"text_short_of_points", xyzPcdHeader(3, 1, 3, "ascii") + "1 2 3\n"},
  SpelledFile{"binary_short_of_points", xyzPcdHeader(2, 1, 2, "binary") + std::string(23, '\0')},
  SpelledFile{"data_at_the_end_without_newline", kXyz + "POINTS 1\nDATA ascii"},
  SpelledFile{"two_data_lines_keep_binary", kXyz + "POINTS 1\nDATA binary\nDATA ascii\n1 2 3\n"},
  SpelledFile{"header_lines_after_binary_data", kXyz + "POINTS 1\nDATA binary\n\n#x\nVERSION 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"count_of_two_for_three_fields", kXyz + "COUNT 1 1\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"size_of_two_for_three_fields", "FIELDS x y z\nSIZE 4 4\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"type_of_two_for_three_fields", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"type_before_size", "FIELDS x y z\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"count_before_type", "FIELDS x y z\nSIZE 4 4 4\nCOUNT 1 1 1\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"vertical_tab_inside_fields", "FIELDS x\vy z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"form_feed_inside_size", "FIELDS x y z\nSIZE 4\f4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"no_fields", "POINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"empty_fields", "FIELDS\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"points_before_fields", "POINTS 1\n" + kXyz + "DATA ascii\n1 2 3\n"},
  SpelledFile{"height_without_width", kXyz + "HEIGHT 3\nPOINTS 3\nDATA ascii\n1 2 3\n1 2 3\n1 2 3\n"},
  SpelledFile{"zero_width_and_height", kXyz + "WIDTH 0\nHEIGHT 0\nPOINTS 2\nDATA ascii\n1 2 3\n4 5 6\n"},
  SpelledFile{"width_times_height_not_points", kXyz + "WIDTH 2\nHEIGHT 2\nPOINTS 3\nDATA ascii\n1 2 3\n1 2 3\n1 2 3\n"},
  SpelledFile{"width_not_points", kXyz + "WIDTH 3\nPOINTS 2\nDATA ascii\n1 2 3\n4 5 6\n"},
  SpelledFile{"width_of_no_points", kXyz + "WIDTH 5\nPOINTS 0\nDATA ascii\n"},
  SpelledFile{"negative_width", kXyz + "WIDTH -1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"width_word", kXyz + "WIDTH one\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"width_missing", kXyz + "WIDTH\nPOINTS 1\nDATA ascii\n1 2 3\n"},
  SpelledFile{"viewpoint_of_three_values", kXyz + "POINTS 1\nVIEWPOINT 0 0 0\nDATA ascii\n1 2 3\n"}),
  [](const ::testing::TestParamInfo<SpelledFile> & info) { return std::string(info.param.name); });

/// A file PCL's own reader would misread: written outside its buffers, sized from memory never
/// set, or thrown out of as an exception. Refused, naming why; PCL is not run on it.
class RefusedWherePclWouldMisread : public ::testing::TestWithParam<tarvic_test::PcdBomb> {};

// Matching the reason matters because these headers are often wrong in more than one way; a
// refusal for another cause would leave the intended check untested.
TEST_P(RefusedWherePclWouldMisread, NamingTheReason)
{
  EXPECT_NE(refusalOf(GetParam().content).find(GetParam().reason), std::string::npos)
    << refusalOf(GetParam().content);
}

// The data often fits the misread value, so only the named check can refuse the file: 4294967297
// is 2^32 + 1, which 32 bits would cut to 1, and one data line follows. In
// "count_grows_the_point_after_points" the size goes from 3 * 4 = 12 to 27 * 4 = 108 bytes. The
// reasons spell out 5000000 and 16384, so a changed limit must be changed here as well.
INSTANTIATE_TEST_SUITE_P(Files, RefusedWherePclWouldMisread, ::testing::Values(
  tarvic_test::PcdBomb{"negative_points", kXyz + "POINTS -1\nDATA ascii\n", "announces -1 points, more than 5000000"},
  tarvic_test::PcdBomb{"points_beyond_32_bits", kXyz + "POINTS 4294967297\nDATA ascii\n1 2 3\n",
    "announces 4294967297 points, more than 5000000"},
  tarvic_test::PcdBomb{"count_grows_the_point_after_points", kXyz + "POINTS 1\nCOUNT 9 9 9\nDATA ascii\n0 0 0\n",
    "the header changes the point size from 12 to 108 bytes after POINTS"},
  tarvic_test::PcdBomb{"size_grows_the_point_after_width", "FIELDS x y z\nWIDTH 1\nSIZE 8 8 8\nTYPE F F F\n"
    "POINTS 1\nDATA ascii\n0 0 0\n", "the header changes the point size from 12 to 24 bytes after WIDTH"},
  tarvic_test::PcdBomb{"fields_twice", "FIELDS a\nPOINTS 1\n" + kXyz + "DATA ascii\n1 2 3\n",
    "the header states FIELDS twice"},
  tarvic_test::PcdBomb{"other_sizes_after_type", kXyz + "SIZE 8 8 8\nPOINTS 1\nDATA ascii\n1 2 3\n",
    "the header states other sizes after TYPE"},
  tarvic_test::PcdBomb{"size_after_count", kXyz + "COUNT 1 2 1\nSIZE 4 4 4\nPOINTS 1\nDATA ascii\n1 2 3\n",
    "the header states SIZE after a COUNT above 1"},
  tarvic_test::PcdBomb{"size_without_type", "FIELDS x y z\nSIZE 1 1 1\nPOINTS 1\nDATA ascii\n1 2 3\n",
    "field 1 has SIZE 1 but no TYPE"},
  tarvic_test::PcdBomb{"negative_count", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 -1\nPOINTS 1\n"
    "DATA ascii\n1 2 3\n", "COUNT value 3 is not a whole number from 0 to 2147483647"},
  tarvic_test::PcdBomb{"negative_size", "FIELDS x y z\nSIZE 4 4 -4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n",
    "SIZE value 3 is not a whole number"},
  tarvic_test::PcdBomb{"size_word", "FIELDS x y z\nSIZE 4 four 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3\n",
    "SIZE value 2 is not a whole number"},
  tarvic_test::PcdBomb{"count_beyond_int", "FIELDS x\nSIZE 4\nTYPE F\nCOUNT 99999999999\nPOINTS 1\nDATA ascii\n1\n",
    "COUNT value 1 is not a whole number"},
  tarvic_test::PcdBomb{"data_without_encoding", kXyz + "POINTS 1\nDATA\n1 2 3\n", "DATA names no encoding"},
  tarvic_test::PcdBomb{"data_glued_to_encoding", kXyz + "POINTS 1\nDATAascii\n1 2 3\n", "DATA names no encoding"},
  tarvic_test::PcdBomb{"header_line_beyond_the_bound", "#" + std::string(limits::kMaxPointCloudHeaderBytes, 'c') +
    "\n" + kXyz + "POINTS 1\nDATA ascii\n0 0 0\n", "has a header line beyond its first 16384 bytes: 'FIELDS x y z'"}),
  [](const ::testing::TestParamInfo<tarvic_test::PcdBomb> & info) { return info.param.name; });

TEST(ReadInputPointCloud, RefusesAnythingButARegularFileWithinTheSizeCap)
{
  TempDir dir;
  const std::string fifo = dir.file("fifo.pcd");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // reader that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large.pcd");
  { std::ofstream(large) << xyzPcdHeader(1, 1, 1, "ascii") << "0 0 0\n"; }
  // The stream above sits in its own block so that it is closed and flushed before the resize. The
  // file begins with a valid one-point cloud and is one byte over the cap, so its size is the only
  // ground for refusal.
  fs::resize_file(large, limits::kMaxPointCloudFileBytes + 1);
  // The expected text below relies on the first entry of the support list being the one that
  // announces 100000000 points; reordering that list breaks this row.
  const std::string bomb = dir.file("bomb.pcd");
  { std::ofstream(bomb, std::ios::binary) << tarvic_test::pcdHeaderBombs().front().content; }
  const struct
  {
    std::string path;
    // Only the start of the message, so the row for the absent file can stop at ": " and leave the
    // system's own error text open.
    std::string reason;
  } rows[] = {
    {fifo, "point cloud: " + fifo + " is not a regular file"},
    {dir.path().string(), "point cloud: " + dir.path().string() + " is not a regular file"},
    {dir.file("absent.pcd"), "point cloud: cannot open " + dir.file("absent.pcd") + ": "},
    {large, "point cloud: " + large + " has 134217729 bytes, more than 134217728"},
    {bomb, "point cloud " + bomb + ": announces 100000000 points, more than 5000000"},
  };
  for (const auto & row : rows) {
    try {
      tarvic_ns::readInputPointCloud(row.path);
      // Records the failure without leaving the loop, so the remaining paths are still tried.
      ADD_FAILURE() << row.path << " was read";
    } catch (const InputRejected & e) {
      // rfind with position 0 can match only at the very start, which makes this a "begins with"
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(row.reason, 0), 0U) << e.what();
    }
  }
}

}  // namespace

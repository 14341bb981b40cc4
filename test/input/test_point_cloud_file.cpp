// Point-cloud files at the input boundary: what PCL writes reads back whole, and a header that
// announces more than its file holds is refused before PCL sizes a buffer from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  Cloud cloud(width, height);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      cloud.at(col, row) = pcl::PointXYZ(0.01f * static_cast<float>(col), 0.02f * static_cast<float>(row),
        0.125f * static_cast<float>(col * row));
    }
  }
  return cloud;
}

std::string readBytes(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The refusal's text of `content` as a file, or "accepted".
std::string refusalOf(const std::string & content)
{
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
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(read[i].x, expected[i].x) << label << i;
    EXPECT_EQ(read[i].y, expected[i].y) << label << i;
    EXPECT_EQ(read[i].z, expected[i].z) << label << i;
  }
}

struct Written
{
  const char * name;
  int (*write)(const std::string &, const Cloud &);
  PointCloudLayout::Encoding encoding;
};

void PrintTo(const Written & w, std::ostream * out) { *out << w.name; }

class PclWrittenCloud : public ::testing::TestWithParam<Written> {};

TEST_P(PclWrittenCloud, PassesTheJudgeAndReadsBackEveryPoint)
{
  TempDir dir;
  const std::string path = dir.file("cloud.pcd");
  const Cloud cloud = gridCloud(30, 4);
  ASSERT_EQ(GetParam().write(path, cloud), 0);

  const PointCloudLayout layout = tarvic_ns::judgePointCloudHeader(readBytes(path));
  EXPECT_EQ(layout.encoding, GetParam().encoding);
  EXPECT_EQ(layout.points, 120U);
  const Cloud read = tarvic_ns::readInputPointCloud(path);
  ASSERT_EQ(read.size(), cloud.size());
  EXPECT_EQ(read.width, 30U);
  EXPECT_EQ(read.height, 4U);
  expectSamePoints(read, cloud, "");
}

/// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string & from, const std::string & to)
{
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_P(PclWrittenCloud, HeaderSpelledAsPclReadsItReadsTheSamePoints)
{
  // What PCL's reader takes as its own writer's header: a type by its first letter in either case,
  // a number extracted from a stream ("+" and leading zeros read).
  const struct
  {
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
  ASSERT_EQ(GetParam().write(written, cloud), 0);
  for (const auto & row : rows) {
    const std::string path = dir.file("spelled.pcd");
    tarvic_test::writeTextFile(path, replaced(readBytes(written), row.from, row.to));
    Cloud pcl_read;
    ASSERT_EQ(pcl::io::loadPCDFile(path, pcl_read), 0) << row.to;
    ASSERT_EQ(pcl_read.size(), cloud.size()) << row.to;
    Cloud read;
    try {
      read = tarvic_ns::readInputPointCloud(path);
    } catch (const InputRejected & e) {
      ADD_FAILURE() << row.to << ": " << e.what();
      continue;
    }
    ASSERT_EQ(read.size(), pcl_read.size()) << row.to;
    EXPECT_EQ(read.width, 30U) << row.to;
    EXPECT_EQ(read.height, 4U) << row.to;
    expectSamePoints(read, pcl_read, std::string(row.to) + " ");
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      EXPECT_EQ(read[i].z, cloud[i].z) << row.to << " " << i;
    }
  }
}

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
  for (const char * encoding : {"ascii", "binary"}) {
    const std::string path = dir.file(std::string(encoding) + ".pcd");
    tarvic_test::writeTextFile(path, xyzPcdHeader(0, 1, 0, encoding));
    const Cloud read = tarvic_ns::readInputPointCloud(path);
    EXPECT_TRUE(read.empty()) << encoding;
  }
}

TEST(JudgePointCloudHeader, DataThatJustFitsPasses)
{
  // Two text points of three one-digit values: 11 bytes when the last line has no newline.
  EXPECT_EQ(refusalOf(xyzPcdHeader(2, 1, 2, "ascii") + "1 2 3\n4 5 6"), "accepted");
  EXPECT_NE(refusalOf(xyzPcdHeader(2, 1, 2, "ascii") + "1 2 3\n4 5"), "accepted");
  EXPECT_EQ(refusalOf(xyzPcdHeader(2, 1, 2, "binary") + std::string(24, '\0')), "accepted");
  EXPECT_NE(refusalOf(xyzPcdHeader(2, 1, 2, "binary") + std::string(23, '\0')), "accepted");
  // Without WIDTH and HEIGHT a cloud is one row of POINTS points, as PCL reads it.
  EXPECT_EQ(refusalOf("FIELDS x y z\nPOINTS 1\nDATA ascii\n1 2 3\n"), "accepted");
  EXPECT_EQ(refusalOf(xyzPcdHeader(0, 0, 0, "ascii")), "accepted");
  // One point repeated, which PCL's writer packs to nearly LZF's bound (87.9 times).
  TempDir dir;
  const std::string constant = dir.file("constant.pcd");
  ASSERT_EQ(pcl::io::savePCDFileBinaryCompressed(constant, Cloud(100000, 1, pcl::PointXYZ(0.5f, 0.5f, 0.5f))), 0);
  EXPECT_EQ(refusalOf(readBytes(constant)), "accepted");
}

class JudgeRefusesBomb : public ::testing::TestWithParam<tarvic_test::PcdBomb> {};

TEST_P(JudgeRefusesBomb, NamingTheReason)
{
  EXPECT_NE(refusalOf(GetParam().content).find(GetParam().reason), std::string::npos)
    << refusalOf(GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Bombs, JudgeRefusesBomb, ::testing::ValuesIn(tarvic_test::pcdHeaderBombs()),
  [](const ::testing::TestParamInfo<tarvic_test::PcdBomb> & info) { return info.param.name; });

TEST(JudgePointCloudHeader, RefusesHeadersPclWouldReadOtherwise)
{
  const std::string xyz = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n";
  const struct
  {
    std::string content;
    std::string reason;
  } rows[] = {
    {xyz + "POINTS -1\nDATA ascii\n", "POINTS value '-1' is not a whole number up to 2147483647"},
    {xyz + "POINTS 1e8\nDATA ascii\n", "POINTS value '1e8' is not a whole number"},
    {xyz + "POINTS 4294967297\nDATA ascii\n", "POINTS value '4294967297' is not a whole number"},
    {xyz + "POINTS 1\nCOUNT 9 9 9\nDATA ascii\n0 0 0\n", "the header describes its fields after POINTS"},
    {"POINTS 1\n" + xyz + "DATA ascii\n0 0 0\n", "POINTS comes before FIELDS"},
    {"FIELDS x y z\nTYPE F F F\nPOINTS 1\nDATA ascii\n", "TYPE comes before SIZE"},
    {"FIELDS x y z\nSIZE 4 4\nPOINTS 1\nDATA ascii\n", "SIZE states 2 values for 3 fields"},
    {"FIELDS x y z\nSIZE 4 4 3\nTYPE F F F\nPOINTS 1\nDATA ascii\n0 0 0\n", "field 3 has no known type of SIZE 3"},
    {"FIELDS x y z\nSIZE 4 4 4\nTYPE F F X\nPOINTS 1\nDATA ascii\n0 0 0\n", "field 3 has no known type"},
    {"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 0 1\nPOINTS 1\nDATA ascii\n", "COUNT of field 2 is 0"},
    {xyz + "WIDTH 2\nHEIGHT 2\nPOINTS 3\nDATA ascii\n", "WIDTH 2 x HEIGHT 2 is not POINTS 3"},
    {xyz + "HEIGHT 3\nPOINTS 3\nDATA ascii\n", "WIDTH 0 x HEIGHT 3 is not POINTS 3"},
    {xyz + "DATA ascii\n", "the header states no POINTS"},
    {xyz + "POINTS 1\n", "has no DATA line ended by a newline within its first 16384 bytes"},
    {xyz + "POINTS 1\nDATA ascii", "has no DATA line ended by a newline"},
    {"#" + std::string(limits::kMaxPointCloudHeaderBytes, 'c') + "\n" + xyz + "POINTS 1\nDATA ascii\n0 0 0\n",
      "has no DATA line ended by a newline within its first 16384 bytes"},
    {xyz + "POINTS 1\nDATA lzma\n", "DATA 'lzma' is none of ascii, binary, binary_compressed"},
    {xyz + "POINTS 1\nDATA\n", "DATA '' is none of"},
    {xyz + "points 1\nDATA ascii\n", "header line 'points 1' comes before DATA and is no PCD header line"},
    {"FIELDS x\vy z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n", "holds a control byte"},
    {xyz + "POINTS 1\nVIEWPOINT 0 0 0\nDATA ascii\n", "VIEWPOINT states 3 values, not 7"},
    {xyz + "WIDTH 1 1\nPOINTS 1\nDATA ascii\n", "WIDTH states 2 values, not one"},
    {xyz + "POINTSX 1\nPOINTS 1\nDATA ascii\n", "the header states POINTS twice"},
    {xyz + "POINTS 1\nDATA binary\n\n#x\nVERSION 1\nDATA binary_compressed\n", "the data begins with a header line 'DATA'"},
  };
  for (const auto & row : rows) {
    EXPECT_NE(refusalOf(row.content).find(row.reason), std::string::npos) << row.content << " -> "
      << refusalOf(row.content);
  }
}

TEST(ReadInputPointCloud, RefusesAnythingButARegularFileWithinTheSizeCap)
{
  TempDir dir;
  const std::string fifo = dir.file("fifo.pcd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large.pcd");
  { std::ofstream(large) << xyzPcdHeader(1, 1, 1, "ascii") << "0 0 0\n"; }
  fs::resize_file(large, limits::kMaxPointCloudFileBytes + 1);
  const std::string bomb = dir.file("bomb.pcd");
  { std::ofstream(bomb, std::ios::binary) << tarvic_test::pcdHeaderBombs().front().content; }
  const struct
  {
    std::string path;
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
      ADD_FAILURE() << row.path << " was read";
    } catch (const InputRejected & e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.reason, 0), 0U) << e.what();
    }
  }
}

}  // namespace

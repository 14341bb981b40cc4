// Point-cloud (PCD) files at the input boundary: PCL sizes its buffers from what a PCD header
// announces, so the header is judged against the file's own length before PCL reads a byte.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "input/input_rejected.hpp"

namespace tarvic_ns
{

/// What a PCD header announces, once judged.
struct PointCloudLayout
{
  enum class Encoding { ascii, binary, binary_compressed };

  Encoding encoding = Encoding::ascii;
  std::uint64_t points = 0;
  /// Columns and rows of the points, as PCL settles them.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  /// Bytes of one point in memory: SIZE x COUNT summed over the fields.
  std::uint64_t point_bytes = 0;
  /// Where the data begins: just after the (last) "DATA" line; 0 without one, as PCL reads it.
  std::size_t data_offset = 0;
  /// The header PCL reads: up to the end of its last line other than a comment.
  std::size_t header_bytes = 0;
};

/// The layout of the PCD file whose whole content is `content`, read line by line as PCL 1.13's
/// reader reads a header (which runs past DATA to the first line that is no header line). What
/// PCL refuses is refused; so is what bounds memory and time: a header line other than a comment
/// beyond kMaxPointCloudHeaderBytes, more than kMaxPointCloudPoints points, data of more than
/// kMaxPointCloudFileBytes, data the bytes after the header cannot hold (binary: POINTS x point
/// bytes; text: one character and a line end per point; compressed: the block within the file and
/// expanding at most 88-fold); and what would make PCL's reader write or read outside its buffers
/// (FIELDS twice, SIZE after TYPE, a SIZE or COUNT that is negative or does not read, a SIZE other
/// than 4 without TYPE, a point size changed after POINTS or WIDTH, WIDTH x HEIGHT that is not
/// POINTS in 64 bits, a compressed block smaller than its points). InputRejected naming the
/// reason.
PointCloudLayout judgePointCloudHeader(const std::string & content);

/// The x, y, z points of the PCD file `path`: a regular file (never waited on) of at most
/// kMaxPointCloudFileBytes, read once, whose header judgePointCloudHeader accepts, then parsed by
/// PCL from the bytes read. InputRejected "point cloud <path>: <reason>" for a file that is
/// missing, refused or that PCL cannot read.
pcl::PointCloud<pcl::PointXYZ> readInputPointCloud(const std::string & path);

}  // namespace tarvic_ns

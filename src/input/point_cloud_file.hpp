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
  /// Bytes of one point in memory: SIZE x COUNT summed over the fields.
  std::uint64_t point_bytes = 0;
  /// Where the data begins: just after the "DATA" line.
  std::size_t data_offset = 0;
};

/// The layout of the PCD file whose whole content is `content`, read as PCL reads a header. The
/// header must end with its "DATA" line within kMaxPointCloudHeaderBytes and state every field's
/// SIZE, TYPE and COUNT before POINTS, each keyword once, in plain decimal numbers, and its points
/// must be possible: at most kMaxPointCloudPoints, WIDTH x HEIGHT equal to POINTS, their data at
/// most kMaxPointCloudFileBytes and held by the bytes after the header (binary: POINTS x point
/// bytes; text: at least two characters per value, a digit and a blank or line end; compressed:
/// the compressed block, which states POINTS x point bytes when decompressed and can expand at
/// most 88-fold). InputRejected naming the reason otherwise.
PointCloudLayout judgePointCloudHeader(const std::string & content);

/// The x, y, z points of the PCD file `path`: a regular file (never waited on) of at most
/// kMaxPointCloudFileBytes, read once, whose header judgePointCloudHeader accepts, then parsed by
/// PCL from the bytes read. InputRejected "point cloud <path>: <reason>" for a file that is
/// missing, refused or unreadable.
pcl::PointCloud<pcl::PointXYZ> readInputPointCloud(const std::string & path);

}  // namespace tarvic_ns

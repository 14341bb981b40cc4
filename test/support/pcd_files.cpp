#include "support/pcd_files.hpp"

#include <cstring>

namespace tarvic_test
{

std::string xyzPcdHeader(std::uint64_t width, std::uint64_t height, std::uint64_t points,
  const std::string & encoding)
{
  return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
         "COUNT 1 1 1\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
         "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) + "\nDATA " + encoding + "\n";
}

namespace
{

/// The two sizes that open a compressed block.
std::string compressedSizes(std::uint32_t compressed, std::uint32_t uncompressed)
{
  std::string sizes(8, '\0');
  std::memcpy(&sizes[0], &compressed, 4);
  std::memcpy(&sizes[4], &uncompressed, 4);
  return sizes;
}

}  // namespace

std::vector<PcdBomb> pcdHeaderBombs()
{
  const std::string hundred_million = "100000000";
  return {
    {"binary_100M_points", xyzPcdHeader(100000000, 1, 100000000, "binary") + std::string(12, '\0'),
      "announces " + hundred_million + " points, more than 5000000"},
    {"binary_short_data", xyzPcdHeader(1000, 1, 1000, "binary") + std::string(100, '\0'),
      "announces 1000 points of 12 bytes (12000 bytes) but holds 100 bytes of data"},
    {"ascii_more_points_than_bytes", xyzPcdHeader(1000, 1, 1000, "ascii") + "0 0 0\n",
      "announces 1000 points, at least 1999 bytes as text, but holds 6 bytes of data"},
    {"width_height_overflow", xyzPcdHeader(65536, 65537, 65536, "ascii") + "0 0 0\n",
      "WIDTH 65536 x HEIGHT 65537 is not POINTS 65536"},
    {"compressed_block_states_more", xyzPcdHeader(10, 1, 10, "binary_compressed") +
      compressedSizes(4, 0xFFFFFFFFu) + std::string(4, '\0'),
      "states a compressed block of 4294967295 bytes uncompressed, more than 134217728"},
    {"compressed_block_beyond_file", xyzPcdHeader(10, 1, 10, "binary_compressed") +
      compressedSizes(1000, 120) + std::string(4, '\0'), "states a compressed block of 1000 bytes but holds 4"},
    {"compressed_expands_too_far", xyzPcdHeader(100000, 1, 100000, "binary_compressed") +
      compressedSizes(100, 1200000) + std::string(100, '\0'),
      "states a compressed block of 1200000 bytes uncompressed, more than 100 compressed bytes can hold"},
    // PCL sizes its buffer by the block's own statement and takes every point from it.
    {"compressed_block_smaller_than_its_points", xyzPcdHeader(10, 1, 10, "binary_compressed") +
      compressedSizes(100, 100) + std::string(100, '\0'),
      "announces 10 points of 12 bytes (120 bytes) but its compressed block states 100 bytes"},
    // 12 bytes more than 88 times the block: no LZF block expands that far.
    {"compressed_just_over_lzf_bound", xyzPcdHeader(8801, 1, 8801, "binary_compressed") +
      compressedSizes(1200, 105612) + std::string(1200, '\0'),
      "states a compressed block of 105612 bytes uncompressed, more than 1200 compressed bytes can hold"},
    {"field_of_100M_values", "FIELDS x\nSIZE 4\nTYPE F\nCOUNT " + hundred_million + "\nPOINTS 1\nDATA ascii\n0\n",
      "states points of 400000000 bytes"},
    // PCL sizes its buffer at every POINTS line.
    {"points_twice", "FIELDS x\nSIZE 4\nTYPE F\nPOINTS 1\nPOINTS " + hundred_million + "\nDATA ascii\n0\n",
      "announces " + hundred_million + " points, more than 5000000"},
    // PCL reads header lines on after DATA.
    {"points_in_the_data", xyzPcdHeader(1, 1, 1, "binary") + "POINTS " + hundred_million + "\n",
      "announces " + hundred_million + " points, more than 5000000"},
  };
}

}  // namespace tarvic_test

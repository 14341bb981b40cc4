// Point-cloud (PCD) files whose header announces more than the file holds, for the tests of the
// input boundary: each small enough to write in a test, each with the text its refusal names.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarvic_test
{

/// The header PCL writes for x y z float points, up to and including its "DATA <encoding>" line.
std::string xyzPcdHeader(std::uint64_t width, std::uint64_t height, std::uint64_t points,
  const std::string & encoding);

struct PcdBomb
{
  std::string name;
  std::string content;
  /// A text the refusal holds.
  std::string reason;
};

inline void PrintTo(const PcdBomb & bomb, std::ostream * out) { *out << bomb.name; }

/// A binary file announcing 100 million points in about 200 bytes, an ASCII one announcing more
/// points than its bytes can spell, WIDTH x HEIGHT overflowing 32 bits, compressed blocks stating
/// more than they can expand to or less than their points, a field of 100 million values, and
/// header lines in the data, which PCL's reader takes for the header.
std::vector<PcdBomb> pcdHeaderBombs();

}  // namespace tarvic_test

// Point-cloud file read: the input is a PCD file's bytes. The input boundary either gives a cloud
// within its limits or refuses the file with InputRejected; PCL never sizes a buffer from a header
// the boundary has not judged, so no input costs much more memory than its own length.
#include <cstddef>
#include <cstdint>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "fuzz_support.hpp"
#include "input/input_limits.hpp"
#include "input/point_cloud_file.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const auto path = tarvic_fuzz::scratchDir() / "cloud.pcd";
  tarvic_fuzz::writeFile(path, input);
  try {
    const pcl::PointCloud<pcl::PointXYZ> cloud = tarvic_ns::readInputPointCloud(path.string());
    if (cloud.size() > tarvic_ns::input_limits::kMaxPointCloudPoints) {
      tarvic_fuzz::finding("a cloud of more points than kMaxPointCloudPoints was read", input);
    }
  } catch (const tarvic_ns::InputRejected &) {
  }
  return 0;
}

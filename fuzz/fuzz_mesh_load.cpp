// Mesh directory load: the input holds the directory's files one after another, separated by a
// line "#--" (mesh.json, face_attributes.json, traj_data.json, metadata.json; missing trailing
// sections leave their file out). A load either gives a mesh or throws a std::exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "tarvic/mesh/tarvic.hpp"

namespace
{

const char * const kFiles[] = {"mesh.json", "face_attributes.json", "traj_data.json", "metadata.json"};
const std::string kSeparator = "\n#--\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  const auto dir = tarvic_fuzz::scratchDir() / "mesh";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::size_t begin = 0;
  for (const char * name : kFiles) {
    if (begin > input.size()) {
      break;
    }
    std::size_t end = input.find(kSeparator, begin);
    if (end == std::string::npos) {
      end = input.size();
    }
    tarvic_fuzz::writeFile(dir / name, input.substr(begin, end - begin));
    begin = end + kSeparator.size();
  }
  try {
    const tarvic_ns::Tarvic mesh = tarvic_ns::Tarvic::load(dir.string(), tarvic_fuzz::logger());
    // What loads must be usable: look every face up through the grid.
    const tarvic_ns::Box3d everything{Eigen::Vector3d::Constant(-1.0), Eigen::Vector3d::Constant(1.0)};
    (void)mesh.collectCandidateFaces(everything);
  } catch (const std::exception &) {
  }
  return 0;
}

// The recommended trajectory list ("recommend_poses.yaml") of a trajectory directory that holds a
// few trajectory files. Only a root that is not a sequence and reader errors may throw; every
// entry returned names an existing file of the directory.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"

namespace
{

const std::filesystem::path & trajDir()
{
  static const std::filesystem::path dir = [] {
      const std::filesystem::path made = tarvic_fuzz::scratchDir() / "traj";
      for (const char * name : {"path-1.yaml", "path-2.yaml", "path-07.yaml", "a-b-3.yaml"}) {
        tarvic_fuzz::writeFile(made / name, "pose_info: []\n");
      }
      return made;
    }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  tarvic_fuzz::silenceLogs();
  (void)trajDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, std::size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  tarvic_fuzz::writeFile(trajDir() / "recommend_poses.yaml", input);
  for (const char * filter : {"", "2"}) {
    try {
      for (const auto & entry : tarvic_ns::collectRecommendTrajEntries(trajDir(), filter, tarvic_fuzz::logger())) {
        if (!std::filesystem::is_regular_file(entry.path)) {
          tarvic_fuzz::finding("an entry names no existing file: " + entry.path.string(), input);
        }
      }
    } catch (const std::exception &) {
    }
  }
  return 0;
}

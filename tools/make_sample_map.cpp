// Writes the synthetic sample toilet: map directory tree, spot and visualisation configuration,
// one recorded camera frame of the bowl.
//
//   tarvic_make_sample_map OUTPUT_DIR [--uuid ID] [--points N] [--trajs N] [--poses-per-ring N]
//     [--seed N] [--replay-task]
//
// With --replay-task it also writes a recorded cleaning task for the offline replay below
// OUTPUT_DIR/scan, the scan root that the sample's stain-history configuration names.
#include <cstdlib>
#include <iostream>
#include <string>

#include "sample_map.hpp"
#include "sample_replay_task.hpp"

namespace
{

// The text goes to stderr, which keeps stdout for the key=value lines that main prints.
void usage()
{
  std::cerr << "usage: tarvic_make_sample_map OUTPUT_DIR [--uuid ID] [--points N] [--trajs N] "
               "[--poses-per-ring N] [--seed N] [--replay-task]\n";
}

// Text that does not start with a number makes std::stoull throw by itself. Trailing characters
// are caught through the used length: for "12x" it is 2 while the text has 3 characters. Zero is
// refused too.
std::size_t parseCount(const std::string & flag, const std::string & text)
{
  std::size_t used = 0;
  const unsigned long long value = std::stoull(text, &used);
  if (used != text.size() || value == 0) {
    throw std::invalid_argument(flag + " needs a positive number, got '" + text + "'");
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

// Returns 0 after writing or after --help, 2 when no output directory was given, and 1 when
// parsing or writing threw.
int main(int argc, char ** argv)
{
  try {
    std::string output;
    bool replay_task = false;
    tarvic_sample::SampleMapOptions options;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Takes the following argument as the option's value and moves i past it, since i is
      // captured by reference. For "--seed 7" at positions 1 and 2, i becomes 2 here and the loop
      // goes on at 3. A value that begins with a dash is accepted as it is.
      const auto next = [&]() -> std::string {
        if (i + 1 >= argc) {
          throw std::invalid_argument(arg + " needs a value");
        }
        return argv[++i];
      };
      if (arg == "--uuid") {
        options.uuid = next();
      } else if (arg == "--points") {
        options.points_per_body_part = parseCount(arg, next());
      } else if (arg == "--trajs") {
        options.trajs_per_body_part = parseCount(arg, next());
      } else if (arg == "--poses-per-ring") {
        options.poses_per_ring = parseCount(arg, next());
      } else if (arg == "--seed") {
        // The seed goes through the same check as the counts, so 0 is not a valid seed.
        options.seed = static_cast<unsigned>(parseCount(arg, next()));
      } else if (arg == "--replay-task") {
        replay_task = true;
      } else if (arg == "-h" || arg == "--help") {
        usage();
        return 0;
      } else if (!arg.empty() && arg[0] == '-') {
        throw std::invalid_argument("unknown option " + arg);
      } else if (output.empty()) {
        // The first argument that is not an option becomes the directory, wherever it stands among
        // the options; a second one is an error.
        output = arg;
      } else {
        throw std::invalid_argument("more than one output directory given");
      }
    }
    if (output.empty()) {
      usage();
      return 2;
    }
    // Results are printed after the whole map has been written, so a failure in here leaves stdout
    // without paths.
    const tarvic_sample::SampleMap map = tarvic_sample::writeSampleMap(output, options);
    std::cout << "map_dir=" << map.map_dir.string() << "\n"
              << "uuid=" << map.uuid << "\n"
              << "spot_config=" << map.spot_config.string() << "\n"
              << "viz_config=" << map.viz_config.string() << "\n"
              << "dirt_request=" << map.dirt_request.string() << "\n"
              << "stain_history_config=" << map.stain_history_config.string() << "\n"
              << "scan_root=" << map.scan_root.string() << "\n";
    // The key body_part is repeated, once per part.
    for (const std::string & part : map.body_parts) {
      std::cout << "body_part=" << part << "\n";
    }
    if (replay_task) {
      // Needs the finished map, because the task is derived from the paths stored in it.
      const tarvic_sample::SampleReplayTask task = tarvic_sample::writeSampleReplayTask(map);
      std::cout << "replay_task_dir=" << task.task_dir.string() << "\n";
    }
    const tarvic_sample::SampleCameraFrame & frame = map.camera_frame;
    std::cout << "depth_png=" << frame.depth_png.string() << "\n"
              << "color_png=" << frame.color_png.string() << "\n"
              << "camera_info=" << frame.camera_info.string() << "\n"
              << "camera_to_base=" << frame.camera_to_base.string() << "\n"
              << "base_to_map=" << frame.base_to_map.string() << "\n"
              << "dirt_yolo_request=" << map.dirt_yolo_request.string() << "\n"
              << "dirt_yolo_request_after_cleaning=" << map.dirt_yolo_request_after_cleaning.string() << "\n";
    return 0;
  } catch (const std::exception & e) {
    std::cerr << "tarvic_make_sample_map: " << e.what() << "\n";
    return 1;
  }
}

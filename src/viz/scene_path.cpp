/*
 * Derives a .glb path from a requested path by replacing the file name's extension, or adding one.
 */
#include "tarvic/viz/scene_path.hpp"

namespace tarvic_ns
{

std::string sceneOutputPath(const std::string & requested_path)
{
  const std::size_t name_start = requested_path.find_last_of('/');
  const std::size_t first = (name_start == std::string::npos) ? 0 : name_start + 1;
  const std::size_t dot = requested_path.find_last_of('.');
  // A dot before the name belongs to a directory: a.b/c gives a.b/c.glb.
  if (dot == std::string::npos || dot < first) {
    return requested_path + ".glb";
  }
  return requested_path.substr(0, dot) + ".glb";
}

}  // namespace tarvic_ns

// The recommended trajectory list of one body part ("recommend_poses.yaml" in its trajectory
// directory): which recorded trajectories the mesh store builds meshes for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace tarvic_ns
{

/// One usable element of "recommend_poses.yaml".
struct RecommendTrajEntry
{
  /// The trajectory directory joined with `file`.
  std::filesystem::path path;
  /// The "file" value as written in the list.
  std::string file;
  /// The digits after the last '-' of the file's stem, leading zeros kept ("07" is not "7").
  std::string traj_index;
  /// "tool_type" when it is a string, else empty.
  std::string tool_type;
  /// "cost" when it is a number, else 0.
  double cost = 0.0;
};

/// The trajectory index carried by a trajectory file name: the digits after the last '-' of the
/// stem ("path-12.yaml" -> "12", "a-b-3.yaml" -> "3"); empty when there is no such digit run.
std::string extractTrajIndex(const std::filesystem::path & traj_file);

/// Reads traj_dir/"recommend_poses.yaml" and returns its usable elements in list order: each one
/// names an existing regular file whose name carries a trajectory index, and only the first
/// existing file of an index is kept. A non-empty `traj_index_filter` keeps that index only.
/// A missing directory or list gives an empty list (logged); a list whose root is not a sequence
/// throws std::runtime_error; errors of the YAML reader and of the filesystem propagate.
std::vector<RecommendTrajEntry> collectRecommendTrajEntries(const std::filesystem::path & traj_dir,
  const std::string & traj_index_filter, const rclcpp::Logger & logger);

}  // namespace tarvic_ns

// Mesh rebuild of one body part: one mesh per recommended trajectory, built from the body
// part's point clouds, marked with the trajectory's cleaning paths, saved and rendered.
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <orvane_base_utils/json_utils.hpp>
#include <orvane_base_utils/trajectory_pose.hpp>

#include "tarvic/mesh/recommend_traj_entry.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_node_helpers.hpp"

namespace tarvic_ns
{

namespace
{

using Clock = std::chrono::steady_clock;

// Casts to nanoseconds first and divides afterwards, which keeps the fraction: 1,500,000 ns gives
// 1.5, where a cast to milliseconds would give 1.
double msBetween(Clock::time_point from, Clock::time_point to)
{
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0;
}

/// One trajectory block pattern of the layout entry.
struct BlockPattern
{
  // The source text is kept beside the compiled regex because group offsets and the "inner" test
  // compare the text itself, not what it matches.
  std::string pattern;
  BuildStrategyConfig strategy;
  std::regex regex;
  double offset_dist = 0.05;
  // Records that the key was present, not what it held. A pattern that writes out the same
  // distance as the default is still shielded from group offsets.
  bool has_own_offset = false;
  orvane_base_utils::OffsetDirection offset_direction = orvane_base_utils::OffsetDirection::Flange;
};

// Returns nullptr only when the pair is absent: a null layout, a missing or null toilet state, or
// a missing body part. The result points into the layout, so it holds only while the layout is
// alive and unchanged.
const nlohmann::json * findLayoutEntry(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part)
{
  if (layout.is_null()) {
    return nullptr;
  }
  // A layout or toilet-state value that is not a mapping is a configuration error: at() throws.
  const auto state_it = layout.find(toilet_state);
  // find() on a non-object also gives end(), so the type is tested as well. Without that test a
  // malformed layout would pass for a missing entry and never reach the throwing at().
  if (layout.is_object() && state_it == layout.end()) {
    return nullptr;
  }
  const nlohmann::json & state = layout.at(toilet_state);
  if (state.is_null()) {
    return nullptr;
  }
  if (state.is_object() && !state.contains(body_part)) {
    return nullptr;
  }
  // A body part that is present but null still gives a non-null pointer, so the caller goes on to
  // read it and the JSON library throws.
  return &state.at(body_part);
}

// Keeps the order of the layout, which matters because a pose goes to the first pattern that
// matches it. A bad regex or a missing "pattern" throws, and as this runs before the trajectory
// loop it ends the whole rebuild.
std::vector<BlockPattern> readBlockPatterns(const nlohmann::json & entry, const BuildStrategyConfig & defaults,
  double default_offset)
{
  std::vector<BlockPattern> patterns;
  const auto names = entry.find("block_names");
  if (names == entry.end() || names->is_null()) {
    // An empty list is a mode of its own: the rebuild then puts all poses of a trajectory on one
    // path and marks it with the default strategy.
    return patterns;
  }
  if (!names->is_array()) {
    throw std::runtime_error("layout 'block_names' is not a sequence");
  }
  for (const nlohmann::json & raw : *names) {
    // The built-in layout writes a pattern as a plain string: that is a pattern with default
    // settings.
    const nlohmann::json element = raw.is_string() ? nlohmann::json{{"pattern", raw}} : raw;
    BlockPattern block;
    block.pattern = element.at("pattern").get<std::string>();
    block.strategy = parseBuildStrategyConfig(element, defaults, defaults.enable_swept_segments);
    block.regex = std::regex(block.pattern, std::regex::ECMAScript);
    block.has_own_offset = element.contains("offset_dist");
    block.offset_dist = element.value("offset_dist", default_offset);
    // Only the exact text "tool" selects the tool direction. A missing key or another string gives
    // Flange.
    block.offset_direction = element.value("offset_direction", std::string("force")) == "tool" ?
      orvane_base_utils::OffsetDirection::Tool : orvane_base_utils::OffsetDirection::Flange;
    patterns.push_back(std::move(block));
  }
  return patterns;
}

// Group offsets ("<group>_offset_dist") for the patterns a group lists by their exact text,
// unless a pattern has its own distance; later groups win.
std::vector<double> effectiveOffsets(const nlohmann::json & entry, const std::vector<BlockPattern> & patterns)
{
  // Runs parallel to patterns: offsets[k] belongs to patterns[k]. Take a default of 0.05, pattern
  // "a" with its own 0.02 and pattern "b" with none. A group that lists both with 0.08 gives
  // {0.02, 0.08}.
  std::vector<double> offsets;
  offsets.reserve(patterns.size());
  for (const BlockPattern & block : patterns) {
    offsets.push_back(block.offset_dist);
  }
  const auto groups = entry.find("block_groups");
  if (groups == entry.end() || !groups->is_array()) {
    return offsets;
  }
  for (const nlohmann::json & group : *groups) {
    // The distance sits in the body part's entry, not in the group: group "side" is looked up as
    // "side_offset_dist". A group without such a key changes nothing.
    const std::string key = group.value("group_name", std::string()) + "_offset_dist";
    if (!entry.contains(key)) {
      continue;
    }
    const double distance = entry.at(key).get<double>();
    const auto members = group.find("patterns");
    if (members == group.end() || !members->is_array()) {
      continue;
    }
    for (const nlohmann::json & member : *members) {
      const std::string text = member.get<std::string>();
      // There is no break on a hit, so patterns that repeat the same text all receive the group's
      // distance.
      for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (patterns[k].pattern == text && !patterns[k].has_own_offset) {
          offsets[k] = distance;
        }
      }
    }
  }
  return offsets;
}

std::string joinPaths(const std::vector<std::string> & paths)
{
  std::string text;
  for (const std::string & path : paths) {
    text += (text.empty() ? "" : ", ") + path;
  }
  return text;
}

// Works byte by byte, so "side wall/2" becomes "side_wall_2" and a three-byte UTF-8 character
// becomes three underscores. Different names can end up with the same key; their segments then
// share one set in the block map.
std::string blockMapKey(const std::string & block_name)
{
  std::string key = block_name;
  for (char & c : key) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
      (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == '-';
    if (!keep) {
      c = '_';
    }
  }
  return key;
}

}  // namespace

// Settles the layout entry, the point clouds and the trajectories first, and returns early when
// one of these is absent. Each return has the same three keys, with "trajs" empty if nothing was
// built. A malformed layout throws out of the call, while a failure inside one trajectory is
// logged and costs only that trajectory.
nlohmann::json TarvicNode::rebuildTarvic(const std::string & uuid, const std::string & toilet_state,
  const std::string & body_part, const std::string & save_dir, const std::string & traj_index_filter,
  const std::string & map_dir_override) const
{
  namespace fs = std::filesystem;
  const rclcpp::Logger logger = get_logger();
  // The override moves the input folders and the default output folder together. save_dir replaces
  // the output folder alone.
  const fs::path base = map_dir_override.empty() ? map_dir : fs::path(map_dir_override);
  const fs::path save_base = save_dir.empty() ? base / uuid / "meshes" : fs::path(save_dir);

  RCLCPP_INFO(logger, "%s\nBuilding mesh: %s/%s/%s", std::string(65, '=').c_str(), uuid.c_str(),
    toilet_state.c_str(), body_part.c_str());

  const nlohmann::json * entry_ptr = findLayoutEntry(pnt_register, toilet_state, body_part);
  if (entry_ptr == nullptr) {
    // A dirt query may name a pair that the layout does not have: nothing can be built for it.
    RCLCPP_WARN(logger, "No PnT_register layout entry for %s/%s; no mesh can be built", toilet_state.c_str(),
      body_part.c_str());
    return nlohmann::json{{"pcd", nlohmann::json::array()}, {"tool_id", 0}, {"trajs", nlohmann::json::object()}};
  }
  const nlohmann::json & entry = *entry_ptr;

  const int tool_id = entry.value("tool_id", 0);
  const double default_offset = entry.value("offset_dist", 0.05);
  const std::vector<BlockPattern> patterns = readBlockPatterns(entry, default_build_strategy, default_offset);

  const fs::path pcd_dir = base / uuid / "pcd" / toilet_state;
  const nlohmann::json & pcd_names = entry.at("pcd");
  if (!pcd_names.is_array()) {
    throw std::runtime_error("layout 'pcd' of " + toilet_state + "/" + body_part + " is not a sequence");
  }
  nlohmann::json available = nlohmann::json::array();
  std::vector<std::string> pcd_paths;
  for (const nlohmann::json & name_value : pcd_names) {
    const std::string name = name_value.get<std::string>();
    const fs::path pcd_path = pcd_dir / name;
    // A missing cloud is not an error: the mesh is built from the remaining ones, and "pcd" in the
    // result names just the files found here.
    if (fs::exists(pcd_path) && fs::is_regular_file(pcd_path)) {
      available.push_back(name);
      pcd_paths.push_back(pcd_path.string());
    } else {
      RCLCPP_INFO(logger, "Skipping missing PCD: %s", pcd_path.string().c_str());
    }
  }

  // Worked out before the returns for missing clouds and trajectories, so a malformed group
  // setting throws even when there is nothing to build.
  const std::vector<double> offsets = effectiveOffsets(entry, patterns);
  nlohmann::json result{{"pcd", available}, {"tool_id", tool_id}, {"trajs", nlohmann::json::object()}};
  if (pcd_paths.empty()) {
    RCLCPP_INFO(logger, "Skipping %s/%s: no available PCD inputs under %s", toilet_state.c_str(), body_part.c_str(),
      pcd_dir.string().c_str());
    return result;
  }

  std::vector<std::array<double, 3>> raycast_points;
  bool has_inner = false;
  for (const BlockPattern & block : patterns) {
    // Compares the pattern's text, not its matches. A pattern "in.*" can match the block "inner",
    // but on its own it loads no points here, and such poses then take the plain offset.
    has_inner = has_inner || block.pattern == "inner";
  }
  if (has_inner) {
    // Loaded once, before the loop, and shared by all trajectories. A file that fails to load is
    // left out of the raycast but stays in pcd_paths for the mesh itself.
    for (const std::string & pcd_path : pcd_paths) {
      pcl::PointCloud<pcl::PointXYZ> cloud;
      if (pcl::io::loadPCDFile<pcl::PointXYZ>(pcd_path, cloud) < 0) {
        RCLCPP_WARN(logger, "inner XY raycast: failed to load PCD %s", pcd_path.c_str());
        continue;
      }
      raycast_points.reserve(raycast_points.size() + cloud.size());
      for (const pcl::PointXYZ & p : cloud.points) {
        // Organised clouds carry NaN holes; they can never be hit.
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
          raycast_points.push_back({static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)});
        }
      }
    }
    RCLCPP_INFO(logger, "inner XY raycast: loaded %zu points from %zu PCD file(s)", raycast_points.size(),
      pcd_paths.size());
  }

  const fs::path traj_dir = base / uuid / "traj" / toilet_state / body_part;
  if (!fs::exists(traj_dir) || !fs::is_directory(traj_dir)) {
    RCLCPP_INFO(logger, "Skipping %s/%s: traj directory not found: %s", toilet_state.c_str(), body_part.c_str(),
      traj_dir.string().c_str());
    return result;
  }

  const Clock::time_point parse_start = Clock::now();
  const std::vector<RecommendTrajEntry> recommended = collectRecommendTrajEntries(traj_dir, traj_index_filter, logger);
  const double recommend_parse = msBetween(parse_start, Clock::now());
  if (recommended.empty()) {
    RCLCPP_WARN(logger, "Skipping %s/%s: no valid recommended traj files under %s", toilet_state.c_str(),
      body_part.c_str(), traj_dir.string().c_str());
    return result;
  }

  const std::string rule_minus(65, '-');
  nlohmann::json trajs = nlohmann::json::object();
  // An index enters trajs only at the end of a pass, so each continue or caught exception below
  // leaves that trajectory out of the result.
  for (const RecommendTrajEntry & rec : recommended) {
    // Checked between meshes only: a single-trajectory rebuild of a dirt query always finishes.
    if (&rec != &recommended.front() && !rclcpp::ok()) {
      RCLCPP_WARN(logger, "Shutdown requested: stopping the build of %s/%s before traj index %s (%zu mesh(es) built)",
        toilet_state.c_str(), body_part.c_str(), rec.traj_index.c_str(), trajs.size());
      // Thrown outside the try block below, whose handlers would otherwise swallow it and let the
      // loop run on. It carries the locations of the meshes already saved; trajs is moved from and
      // must not be used afterwards.
      throw BuildInterrupted(std::move(trajs));
    }
    RCLCPP_INFO(logger, "%s", rule_minus.c_str());
    RCLCPP_INFO(logger, "Processing traj file: %s (index=%s tool_type=%s cost=%.3f)", rec.path.string().c_str(),
      rec.traj_index.c_str(), rec.tool_type.c_str(), rec.cost);
    try {
      const Clock::time_point t0 = Clock::now();
      const Clock::time_point t1 = t0;
      nlohmann::json doc = orvane_base_utils::readYamlToJson(rec.path.string(), logger);

      // At least one list, so that paths[0] exists when there are no patterns. Otherwise there is
      // one list per pattern, and paths[j] and metas[j] belong to patterns[j].
      const std::size_t path_count = std::max<std::size_t>(1, patterns.size());
      std::vector<std::vector<Eigen::Vector3d>> paths(path_count);
      std::vector<std::vector<Tarvic::PoseMeta>> metas(path_count);
      if (doc.is_object() && doc.contains("pose_info")) {
        for (nlohmann::json & pose : doc.at("pose_info")) {
          const std::string block_name = pose.value("block_name", std::string());
          const int index = pose.value("index", -1);
          std::ptrdiff_t k = -1;
          // The first match wins and the whole name must match. With "side.*" before "side_2", the
          // block "side_2" gets k = 0 and the second pattern never sees it. k stays -1 when
          // nothing matches.
          for (std::size_t j = 0; j < patterns.size(); ++j) {
            if (std::regex_match(block_name, patterns[j].regex)) {
              k = static_cast<std::ptrdiff_t>(j);
              break;
            }
          }
          if (k >= 0) {
            const BlockPattern & block = patterns[static_cast<std::size_t>(k)];
            const double distance = offsets[static_cast<std::size_t>(k)];
            // The raycast needs points to hit. If no cloud was loaded or no finite point was
            // found, "inner" poses take the same plain offset as other blocks.
            if (block_name == "inner" && !raycast_points.empty()) {
              // A vertical column keeps its size in cylinder_radius, the other strategies in
              // radius. The raycast must use the one that the block's marking strategy goes by.
              const double radius = block.strategy.type == BuildStrategyType::vertical_column ?
                block.strategy.cylinder_radius : block.strategy.radius;
              orvane_base_utils::applyOrientationOffsetXYRaycast(pose, raycast_points, radius, distance,
                block.offset_direction);
            } else {
              orvane_base_utils::applyOrientationOffset(pose, distance, block.offset_direction);
            }
          } else {
            // Poses without a matching pattern come here. With no patterns at all they are all
            // kept in paths[0]; if patterns exist, an unmatched pose enters no list and marks
            // nothing.
            orvane_base_utils::applyOrientationOffset(pose, default_offset, orvane_base_utils::OffsetDirection::Flange);
          }
          // Must be read after the offset step, which works on the pose in place. Read earlier, it
          // would give the position before the shift.
          const nlohmann::json & end_pose = pose.at("end_pose");
          const Eigen::Vector3d point(end_pose.at(0).get<double>(), end_pose.at(1).get<double>(),
            end_pose.at(2).get<double>());
          if (patterns.empty()) {
            paths[0].push_back(point);
            metas[0].push_back(Tarvic::PoseMeta{index, block_name});
          } else if (k >= 0) {
            // Point and meta are pushed together, so that entry i of a path and entry i of its
            // metas describe the same pose.
            paths[static_cast<std::size_t>(k)].push_back(point);
            metas[static_cast<std::size_t>(k)].push_back(Tarvic::PoseMeta{index, block_name});
          }
        }
      }
      const Clock::time_point t2 = Clock::now();

      bool any_points = false;
      for (const auto & path : paths) {
        any_points = any_points || !path.empty();
      }
      if (!any_points) {
        RCLCPP_INFO(logger, "Skipping traj file %s: no valid trajectory points after filtering",
          rec.path.string().c_str());
        continue;
      }

      std::string mesh_body_part = body_part;
      // The alias changes only the output folder. Clouds, trajectories and the layout entry are
      // still found under the requested body part.
      if (mesh_body_part_alias.is_object() && mesh_body_part_alias.contains(body_part)) {
        mesh_body_part = mesh_body_part_alias.at(body_part).get<std::string>();
      }
      const fs::path mesh_dir = save_base / toilet_state / mesh_body_part / rec.traj_index;

      const Clock::time_point t3 = Clock::now();
      // Each trajectory gets a fresh mesh from the same clouds, because the marks and the saved
      // folder belong to one trajectory alone.
      Tarvic mesh(pcd_paths, remove_outliers, downsample, voxel_size, rclcpp::get_logger("tarvic"));
      const Clock::time_point t4 = Clock::now();
      if (mesh.faces.empty()) {
        // Saved, it would replace a good mesh with one on which no dirt can ever be found.
        RCLCPP_WARN(logger, "Skipping traj file %s: the mesh built from %s has no face; %s is left as it was",
          rec.path.string().c_str(), joinPaths(pcd_paths).c_str(), mesh_dir.string().c_str());
        continue;
      }
      // Created only after the check for faces, so a trajectory skipped until now leaves no empty
      // folder behind.
      fs::create_directories(mesh_dir);

      const Clock::time_point t5 = Clock::now();
      if (patterns.empty()) {
        mesh.markMeshWithTrajs(paths, true, metas, default_build_strategy);
      } else {
        // True for the first pattern that has points, which need not be pattern 0. If paths[0] is
        // empty and patterns 1 and 2 have points, the calls get true and then false.
        bool first = true;
        for (std::size_t j = 0; j < patterns.size(); ++j) {
          if (paths[j].empty()) {
            continue;
          }
          const BuildStrategyConfig & strategy = patterns[j].strategy;
          const std::string type_name = buildStrategyTypeName(strategy.type);
          const char * swept = strategy.enable_swept_segments ? "true" : "false";
          if (strategy.type == BuildStrategyType::vertical_column) {
            RCLCPP_INFO(logger,
              "  pattern[%zu]=\"%s\" strategy=%s cylinder_radius=%.3f axis_length=%.3f enable_swept_segments=%s pts=%zu",
              j, patterns[j].pattern.c_str(), type_name.c_str(), strategy.cylinder_radius, strategy.axis_length,
              swept, paths[j].size());
          } else {
            RCLCPP_INFO(logger, "  pattern[%zu]=\"%s\" strategy=%s radius=%.3f enable_swept_segments=%s pts=%zu", j,
              patterns[j].pattern.c_str(), type_name.c_str(), strategy.radius, swept, paths[j].size());
          }
          // The braces wrap one path and its metas as lists of one, since each pattern is marked
          // in a call of its own with its own strategy.
          mesh.markMeshWithTrajs({paths[j]}, first, {metas[j]}, strategy);
          first = false;
        }
      }
      const Clock::time_point t6 = Clock::now();

      const Clock::time_point t7 = Clock::now();
      // Saved before the scenes are rendered, so that a failure there cannot cost the mesh.
      mesh.save(mesh_dir.string());
      const Clock::time_point t8 = Clock::now();

      const Clock::time_point t9 = Clock::now();
      // Maps each cleaned block name to its segment numbers and leaves out unnamed segments. Names
      // {"inner", "", "side a", "inner"} give inner: {0, 3} and side_a: {2}.
      std::map<std::string, std::set<int>> block_map;
      for (std::size_t seg = 0; seg < mesh.block_name.size(); ++seg) {
        if (!mesh.block_name[seg].empty()) {
          block_map[blockMapKey(mesh.block_name[seg])].insert(static_cast<int>(seg));
        }
      }
      try {
        renderRegisteredVizs(mesh, "tarvic_build", mesh_dir, "viz_smesh", std::set<int>(), block_map);
      } catch (const std::exception & e) {
        // Scenes are a side product: the saved mesh is indexed all the same.
        RCLCPP_WARN(logger, "Scenes of %s not rendered: %s", mesh_dir.string().c_str(), e.what());
      }
      const Clock::time_point t10 = Clock::now();
      const Clock::time_point t11 = t10;

      // The parts need not add up to the total, which also covers the work between them.
      // parse_yaml includes offsetting and sorting the poses. recommend_parse was measured once
      // before the loop, so it repeats in each line and lies outside the total.
      RCLCPP_INFO(logger,
        "[build_timing][traj_index=%s] total=%.1fms parse_yaml=%.1fms mesh_build=%.1fms mark=%.1fms save=%.1fms "
        "viz=%.1fms recommend_parse=%.1fms default_strategy=%s",
        rec.traj_index.c_str(), msBetween(t0, t11), msBetween(t1, t2), msBetween(t3, t4), msBetween(t5, t6),
        msBetween(t7, t8), msBetween(t9, t10), recommend_parse,
        buildStrategyTypeName(default_build_strategy.type).c_str());
      RCLCPP_INFO(logger, "%s", rule_minus.c_str());

      nlohmann::json location{{"abs_path", mesh_dir.lexically_normal().string()}};
      std::error_code ec;
      // The error_code form does not throw, so a failure here drops only "rel_path" and the mesh
      // is still indexed. With save_base "/m/meshes" and mesh_dir "/m/meshes/on/left/3" the value
      // is "on/left/3".
      const fs::path relative = fs::relative(mesh_dir, save_base, ec);
      if (!ec && !relative.empty()) {
        location["rel_path"] = relative.generic_string();
      }
      // Reached only after a successful save, so the index never names a mesh that this call did
      // not write. A repeated traj_index replaces the earlier location.
      trajs[rec.traj_index] = std::move(location);
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "Skipping traj file %s: %s", rec.path.string().c_str(), e.what());
    } catch (...) {
      RCLCPP_ERROR(logger, "Skipping traj file %s: non-std exception during build pipeline",
        rec.path.string().c_str());
    }
  }

  RCLCPP_INFO(logger, "Built %zu mesh(es) for %s/%s", trajs.size(), toilet_state.c_str(), body_part.c_str());
  result["trajs"] = std::move(trajs);
  return result;
}

}  // namespace tarvic_ns

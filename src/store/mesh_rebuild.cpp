// Mesh rebuild of one body part: one mesh per recommended trajectory, built from the body
// part's point clouds, marked with the trajectory's cleaning paths, saved and rendered.
#include "tarvic/store/mesh_rebuild.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <rclcpp/rclcpp.hpp>

#include <orvane_base_utils/json_utils.hpp>
#include <orvane_base_utils/trajectory_pose.hpp>

#include "input/point_cloud_file.hpp"
#include "tarvic/mesh/recommend_traj_entry.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// One trajectory block pattern of the layout entry.
struct BlockPattern
{
  std::string pattern;
  BuildStrategyConfig strategy;
  std::regex regex;
  double offset_dist = 0.05;
  bool has_own_offset = false;
  orvane_base_utils::OffsetDirection offset_direction = orvane_base_utils::OffsetDirection::Flange;
};

const nlohmann::json * findLayoutEntry(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part)
{
  if (layout.is_null()) {
    return nullptr;
  }
  // A layout or toilet-state value that is not a mapping is a configuration error: at() throws.
  const auto state_it = layout.find(toilet_state);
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
  return &state.at(body_part);
}

std::vector<BlockPattern> readBlockPatterns(const nlohmann::json & entry, const BuildStrategyConfig & defaults,
  double default_offset)
{
  std::vector<BlockPattern> patterns;
  const auto names = entry.find("block_names");
  if (names == entry.end() || names->is_null()) {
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
      for (std::size_t k = 0; k < patterns.size(); ++k) {
        if (patterns[k].pattern == text && !patterns[k].has_own_offset) {
          offsets[k] = distance;
        }
      }
    }
  }
  return offsets;
}

std::string joinTexts(const std::vector<std::string> & texts, const char * separator)
{
  std::string joined;
  for (const std::string & text : texts) {
    joined += (joined.empty() ? "" : separator) + text;
  }
  return joined;
}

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

/// What every mesh of one body part is built from.
struct BodyPartInputs
{
  int tool_id = 0;
  double default_offset = 0.05;
  std::vector<BlockPattern> patterns;
  /// The offset of each pattern, group offsets applied.
  std::vector<double> offsets;
  /// The layout's pcd names that exist, and their paths.
  nlohmann::json available = nlohmann::json::array();
  std::vector<std::string> pcd_paths;
  fs::path pcd_dir;
  /// Finite points of every pcd file, for the "inner" block's XY raycast; empty without one.
  std::vector<std::array<double, 3>> raycast_points;
};

/// One rebuild in progress.
struct RebuildRun
{
  const MeshStoreSettings & settings;
  const MeshRebuildHooks & hooks;
  const MeshRebuildRequest & request;
  rclcpp::Logger logger;
  fs::path base;
  fs::path save_base;
  BodyPartInputs inputs;
  double recommend_parse_ms = 0.0;
  /// Why inputs or trajectories gave no mesh, one sentence each.
  std::vector<std::string> failures;
};

/// The cleaning path points of one trajectory file and their pose records, one list per block
/// pattern (one list in all when the layout has no patterns).
struct TrajectoryPaths
{
  std::vector<std::vector<Eigen::Vector3d>> points;
  std::vector<std::vector<Tarvic::PoseMeta>> metas;
};

const std::string & ruleLine()
{
  static const std::string rule(65, '-');
  return rule;
}

nlohmann::json emptyRosterEntry()
{
  return nlohmann::json{{"pcd", nlohmann::json::array()}, {"tool_id", 0}, {"trajs", nlohmann::json::object()}};
}

void collectPcdInputs(RebuildRun & run, const nlohmann::json & entry, BodyPartInputs & inputs)
{
  const MeshRebuildRequest & request = run.request;
  inputs.pcd_dir = run.base / request.uuid / "pcd" / request.toilet_state;
  const nlohmann::json & pcd_names = entry.at("pcd");
  if (!pcd_names.is_array()) {
    throw std::runtime_error("layout 'pcd' of " + request.toilet_state + "/" + request.body_part +
      " is not a sequence");
  }
  for (const nlohmann::json & name_value : pcd_names) {
    const std::string name = name_value.get<std::string>();
    const fs::path pcd_path = inputs.pcd_dir / name;
    // Whatever is there is read at the input boundary, which refuses anything but a regular
    // file of a possible cloud: that fails the body part, where a missing cloud is left out.
    std::error_code error;
    if (fs::exists(pcd_path, error)) {
      inputs.available.push_back(name);
      inputs.pcd_paths.push_back(pcd_path.string());
    } else {
      RCLCPP_WARN(run.logger, "Skipping missing PCD: %s", pcd_path.string().c_str());
      run.failures.push_back("point cloud " + pcd_path.string() + " is missing");
    }
  }
}

BodyPartInputs readBodyPartInputs(RebuildRun & run, const nlohmann::json & entry)
{
  BodyPartInputs inputs;
  // Converted as the JSON library converts it, clamped to int instead of overflowing.
  const auto tool_id = entry.find("tool_id");
  inputs.tool_id = tool_id == entry.end() ? 0 :
    clampedIntSetting(*tool_id, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()).value_or(0);
  inputs.default_offset = entry.value("offset_dist", 0.05);
  inputs.patterns = readBlockPatterns(entry, run.settings.default_build_strategy, inputs.default_offset);
  collectPcdInputs(run, entry, inputs);
  inputs.offsets = effectiveOffsets(entry, inputs.patterns);
  return inputs;
}

std::vector<std::array<double, 3>> loadRaycastPoints(const std::vector<std::string> & pcd_paths,
  const rclcpp::Logger & logger)
{
  std::vector<std::array<double, 3>> points;
  for (const std::string & pcd_path : pcd_paths) {
    pcl::PointCloud<pcl::PointXYZ> cloud;
    try {
      cloud = readInputPointCloud(pcd_path);
    } catch (const InputRejected &) {
      // The mesh build reads the same file next and fails naming why.
      RCLCPP_WARN(logger, "inner XY raycast: failed to load PCD %s", pcd_path.c_str());
      continue;
    }
    points.reserve(points.size() + cloud.size());
    for (const pcl::PointXYZ & p : cloud.points) {
      // Organised clouds carry NaN holes; they can never be hit.
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
        points.push_back({static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)});
      }
    }
  }
  RCLCPP_INFO(logger, "inner XY raycast: loaded %zu points from %zu PCD file(s)", points.size(), pcd_paths.size());
  return points;
}

bool hasInnerPattern(const std::vector<BlockPattern> & patterns)
{
  return std::any_of(patterns.begin(), patterns.end(),
    [](const BlockPattern & block) {return block.pattern == "inner";});
}

/// The first pattern the block name matches in full; -1 for none.
std::ptrdiff_t matchingPattern(const std::string & block_name, const std::vector<BlockPattern> & patterns)
{
  for (std::size_t j = 0; j < patterns.size(); ++j) {
    if (std::regex_match(block_name, patterns[j].regex)) {
      return static_cast<std::ptrdiff_t>(j);
    }
  }
  return -1;
}

/// Moves the pose's end point off the surface by its block's offset ("inner" by an XY raycast
/// against the clouds when they were loaded).
void offsetPose(nlohmann::json & pose, const std::string & block_name, std::ptrdiff_t k, const BodyPartInputs & inputs)
{
  if (k < 0) {
    orvane_base_utils::applyOrientationOffset(pose, inputs.default_offset, orvane_base_utils::OffsetDirection::Flange);
    return;
  }
  const BlockPattern & block = inputs.patterns[static_cast<std::size_t>(k)];
  const double distance = inputs.offsets[static_cast<std::size_t>(k)];
  if (block_name == "inner" && !inputs.raycast_points.empty()) {
    const double radius = block.strategy.type == BuildStrategyType::vertical_column ?
      block.strategy.cylinder_radius : block.strategy.radius;
    orvane_base_utils::applyOrientationOffsetXYRaycast(pose, inputs.raycast_points, radius, distance,
      block.offset_direction);
  } else {
    orvane_base_utils::applyOrientationOffset(pose, distance, block.offset_direction);
  }
}

/// A pose's "index" (-1 when absent) as the JSON library converts it to int (a real cut toward
/// zero); a number beyond int refuses the trajectory file, a value of another type raises the
/// library's type error.
int poseIndex(const nlohmann::json & pose, std::size_t i)
{
  const auto it = pose.find("index");
  if (it == pose.end()) {
    return -1;
  }
  if (!it->is_number() && !it->is_boolean()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(), &*it);
  }
  const auto index = storedInteger(*it, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
      StoredNumber::number_or_bool);
  if (!index) {
    throw std::out_of_range("pose_info[" + std::to_string(i) + "] \"index\" holds a number beyond int: " +
            it->dump());
  }
  return static_cast<int>(*index);
}

TrajectoryPaths readTrajectoryPaths(nlohmann::json & doc, const BodyPartInputs & inputs)
{
  const std::size_t path_count = std::max<std::size_t>(1, inputs.patterns.size());
  TrajectoryPaths paths{std::vector<std::vector<Eigen::Vector3d>>(path_count),
    std::vector<std::vector<Tarvic::PoseMeta>>(path_count)};
  if (!doc.is_object() || !doc.contains("pose_info")) {
    return paths;
  }
  std::size_t i = 0;
  for (nlohmann::json & pose : doc.at("pose_info")) {
    const std::string block_name = pose.value("block_name", std::string());
    const int index = poseIndex(pose, i++);
    const std::ptrdiff_t k = matchingPattern(block_name, inputs.patterns);
    offsetPose(pose, block_name, k, inputs);
    const nlohmann::json & end_pose = pose.at("end_pose");
    const Eigen::Vector3d point(end_pose.at(0).get<double>(), end_pose.at(1).get<double>(),
      end_pose.at(2).get<double>());
    // Without patterns every pose counts; with them, poses of no pattern are dropped.
    if (inputs.patterns.empty() || k >= 0) {
      const std::size_t slot = inputs.patterns.empty() ? 0 : static_cast<std::size_t>(k);
      paths.points[slot].push_back(point);
      paths.metas[slot].push_back(Tarvic::PoseMeta{index, block_name});
    }
  }
  return paths;
}

bool anyPoint(const TrajectoryPaths & paths)
{
  return std::any_of(paths.points.begin(), paths.points.end(),
    [](const std::vector<Eigen::Vector3d> & path) {return !path.empty();});
}

void logPatternStrategy(const rclcpp::Logger & logger, std::size_t j, const BlockPattern & block, std::size_t points)
{
  const BuildStrategyConfig & strategy = block.strategy;
  const std::string type_name = buildStrategyTypeName(strategy.type);
  const char * swept = strategy.enable_swept_segments ? "true" : "false";
  if (strategy.type == BuildStrategyType::vertical_column) {
    RCLCPP_INFO(logger,
      "  pattern[%zu]=\"%s\" strategy=%s cylinder_radius=%.3f axis_length=%.3f enable_swept_segments=%s pts=%zu",
      j, block.pattern.c_str(), type_name.c_str(), strategy.cylinder_radius, strategy.axis_length, swept, points);
  } else {
    RCLCPP_INFO(logger, "  pattern[%zu]=\"%s\" strategy=%s radius=%.3f enable_swept_segments=%s pts=%zu", j,
      block.pattern.c_str(), type_name.c_str(), strategy.radius, swept, points);
  }
}

/// Marks each pattern's path with its own strategy; without patterns, all paths with the default.
void markTrajectoryPaths(Tarvic & mesh, const TrajectoryPaths & paths, const std::vector<BlockPattern> & patterns,
  const BuildStrategyConfig & default_strategy, const rclcpp::Logger & logger)
{
  if (patterns.empty()) {
    mesh.markMeshWithTrajs(paths.points, true, paths.metas, default_strategy);
    return;
  }
  bool first = true;
  for (std::size_t j = 0; j < patterns.size(); ++j) {
    if (paths.points[j].empty()) {
      continue;
    }
    logPatternStrategy(logger, j, patterns[j], paths.points[j].size());
    mesh.markMeshWithTrajs({paths.points[j]}, first, {paths.metas[j]}, patterns[j].strategy);
    first = false;
  }
}

std::map<std::string, std::set<int>> blockMapOf(const Tarvic & mesh)
{
  std::map<std::string, std::set<int>> block_map;
  for (std::size_t seg = 0; seg < mesh.block_name.size(); ++seg) {
    if (!mesh.block_name[seg].empty()) {
      block_map[blockMapKey(mesh.block_name[seg])].insert(static_cast<int>(seg));
    }
  }
  return block_map;
}

void renderBuildScenes(const RebuildRun & run, Tarvic & mesh, const fs::path & mesh_dir)
{
  if (!run.hooks.render_scenes) {
    return;
  }
  try {
    run.hooks.render_scenes(mesh, mesh_dir, blockMapOf(mesh));
  } catch (const std::exception & e) {
    // Scenes are a side product: the saved mesh is indexed all the same.
    RCLCPP_WARN(run.logger, "Scenes of %s not rendered: %s", mesh_dir.string().c_str(), e.what());
  }
}

fs::path meshDirOf(const RebuildRun & run, const RecommendTrajEntry & rec)
{
  const std::string & body_part = run.request.body_part;
  const nlohmann::json & alias = run.settings.mesh_body_part_alias;
  std::string mesh_body_part = body_part;
  if (alias.is_object() && alias.contains(body_part)) {
    mesh_body_part = alias.at(body_part).get<std::string>();
  }
  return run.save_base / run.request.toilet_state / mesh_body_part / rec.traj_index;
}

nlohmann::json meshLocation(const fs::path & mesh_dir, const fs::path & save_base)
{
  nlohmann::json location{{"abs_path", mesh_dir.lexically_normal().string()}};
  std::error_code ec;
  const fs::path relative = fs::relative(mesh_dir, save_base, ec);
  if (!ec && !relative.empty()) {
    location["rel_path"] = relative.generic_string();
  }
  return location;
}

/// Milliseconds of each stage of one trajectory's mesh.
struct TrajectoryTimings
{
  double parse_yaml = 0.0;
  double mesh_build = 0.0;
  double mark = 0.0;
  double save = 0.0;
  double viz = 0.0;
};

void logTrajectoryTimings(const RebuildRun & run, const RecommendTrajEntry & rec, double total_ms,
  const TrajectoryTimings & timings)
{
  RCLCPP_INFO(run.logger,
    "[build_timing][traj_index=%s] total=%.1fms parse_yaml=%.1fms mesh_build=%.1fms mark=%.1fms save=%.1fms "
    "viz=%.1fms recommend_parse=%.1fms default_strategy=%s",
    rec.traj_index.c_str(), total_ms, timings.parse_yaml, timings.mesh_build, timings.mark, timings.save,
    timings.viz, run.recommend_parse_ms, buildStrategyTypeName(run.settings.default_build_strategy.type).c_str());
  RCLCPP_INFO(run.logger, "%s", ruleLine().c_str());
}

/// Builds, marks, saves and renders the mesh of one trajectory file; its roster location, or
/// nothing when the file gives no mesh (logged, and why in `skipped`).
std::optional<nlohmann::json> buildTrajectoryMesh(const RebuildRun & run, const RecommendTrajEntry & rec,
  std::string & skipped)
{
  const Clock::time_point trajectory_start = Clock::now();
  TrajectoryTimings timings;
  nlohmann::json doc = orvane_base_utils::readYamlToJson(rec.path.string(), run.logger);
  const TrajectoryPaths paths = readTrajectoryPaths(doc, run.inputs);
  timings.parse_yaml = elapsedMs(trajectory_start);
  if (!anyPoint(paths)) {
    skipped = "no valid trajectory points after filtering";
    RCLCPP_INFO(run.logger, "Skipping traj file %s: %s", rec.path.string().c_str(), skipped.c_str());
    return std::nullopt;
  }
  const fs::path mesh_dir = meshDirOf(run, rec);

  const Clock::time_point build_start = Clock::now();
  const MeshStoreSettings & settings = run.settings;
  Tarvic mesh(run.inputs.pcd_paths, settings.remove_outliers, settings.downsample, settings.voxel_size,
    rclcpp::get_logger("tarvic"));
  timings.mesh_build = elapsedMs(build_start);
  if (!mesh.hasArea()) {
    // Saved, it would replace a good mesh with one on which no dirt can ever be found.
    skipped = "the mesh built from " + joinTexts(run.inputs.pcd_paths, ", ") + (mesh.faces.empty() ? " has no face" :
      " has no area: its " + std::to_string(mesh.faces.size()) + " faces span no surface");
    RCLCPP_WARN(run.logger, "Skipping traj file %s: %s; %s is left as it was", rec.path.string().c_str(),
      skipped.c_str(), mesh_dir.string().c_str());
    return std::nullopt;
  }
  fs::create_directories(mesh_dir);

  const Clock::time_point mark_start = Clock::now();
  markTrajectoryPaths(mesh, paths, run.inputs.patterns, settings.default_build_strategy, run.logger);
  timings.mark = elapsedMs(mark_start);
  const Clock::time_point save_start = Clock::now();
  mesh.save(mesh_dir.string());
  timings.save = elapsedMs(save_start);
  const Clock::time_point viz_start = Clock::now();
  renderBuildScenes(run, mesh, mesh_dir);
  timings.viz = elapsedMs(viz_start);

  logTrajectoryTimings(run, rec, elapsedMs(trajectory_start), timings);
  return meshLocation(mesh_dir, run.save_base);
}

/// The roster "trajs" of the recommended trajectories: one location per mesh built.
nlohmann::json buildRecommendedMeshes(RebuildRun & run, const std::vector<RecommendTrajEntry> & recommended)
{
  const MeshRebuildRequest & request = run.request;
  nlohmann::json trajs = nlohmann::json::object();
  for (const RecommendTrajEntry & rec : recommended) {
    // Checked between meshes only: a single-trajectory rebuild of a dirt query always finishes.
    if (&rec != &recommended.front() && run.hooks.keep_going && !run.hooks.keep_going()) {
      RCLCPP_WARN(run.logger,
        "Shutdown requested: stopping the build of %s/%s before traj index %s (%zu mesh(es) built)",
        request.toilet_state.c_str(), request.body_part.c_str(), rec.traj_index.c_str(), trajs.size());
      throw BuildInterrupted(std::move(trajs));
    }
    RCLCPP_INFO(run.logger, "%s", ruleLine().c_str());
    RCLCPP_INFO(run.logger, "Processing traj file: %s (index=%s tool_type=%s cost=%.3f)", rec.path.string().c_str(),
      rec.traj_index.c_str(), rec.tool_type.c_str(), rec.cost);
    std::string skipped;
    try {
      std::optional<nlohmann::json> location = buildTrajectoryMesh(run, rec, skipped);
      if (location) {
        trajs[rec.traj_index] = std::move(*location);
      }
    } catch (const InputRejected &) {
      // A refused point cloud is every trajectory's: the body part fails with it.
      throw;
    } catch (const PointCloudReadFailed &) {
      throw;
    } catch (const std::exception & e) {
      skipped = e.what();
      RCLCPP_WARN(run.logger, "Skipping traj file %s: %s", rec.path.string().c_str(), e.what());
    } catch (...) {
      skipped = "non-std exception during build pipeline";
      RCLCPP_ERROR(run.logger, "Skipping traj file %s: %s", rec.path.string().c_str(), skipped.c_str());
    }
    if (!skipped.empty()) {
      run.failures.push_back("traj file " + rec.path.string() + ": " + skipped);
    }
  }
  return trajs;
}

/// The recommended trajectories of the body part (the filter's index only when one is given);
/// empty, logged, when there are none.
std::vector<RecommendTrajEntry> readRecommendedTrajectories(RebuildRun & run)
{
  const MeshRebuildRequest & request = run.request;
  const fs::path traj_dir = run.base / request.uuid / "traj" / request.toilet_state / request.body_part;
  if (!fs::exists(traj_dir) || !fs::is_directory(traj_dir)) {
    RCLCPP_INFO(run.logger, "Skipping %s/%s: traj directory not found: %s", request.toilet_state.c_str(),
      request.body_part.c_str(), traj_dir.string().c_str());
    run.failures.push_back("traj directory not found: " + traj_dir.string());
    return {};
  }
  const Clock::time_point parse_start = Clock::now();
  std::vector<RecommendTrajEntry> recommended =
    collectRecommendTrajEntries(traj_dir, request.traj_index_filter, run.logger);
  run.recommend_parse_ms = elapsedMs(parse_start);
  if (recommended.empty()) {
    RCLCPP_WARN(run.logger, "Skipping %s/%s: no valid recommended traj files under %s", request.toilet_state.c_str(),
      request.body_part.c_str(), traj_dir.string().c_str());
    run.failures.push_back("no valid recommended traj files under " + traj_dir.string());
  }
  return recommended;
}

/// The body part's roster entry, its "trajs" empty when no mesh was built (why in run.failures).
nlohmann::json rebuildWith(RebuildRun & run)
{
  const MeshRebuildRequest & request = run.request;
  static const nlohmann::json no_layout;
  const nlohmann::json * entry = findLayoutEntry(
    run.settings.pnt_register != nullptr ? *run.settings.pnt_register : no_layout, request.toilet_state,
    request.body_part);
  if (entry == nullptr) {
    // A dirt query may name a pair that the layout does not have: nothing can be built for it.
    RCLCPP_WARN(run.logger, "No PnT_register layout entry for %s/%s; no mesh can be built",
      request.toilet_state.c_str(), request.body_part.c_str());
    run.failures.push_back("no PnT_register layout entry for " + request.toilet_state + "/" + request.body_part);
    return emptyRosterEntry();
  }
  run.inputs = readBodyPartInputs(run, *entry);
  nlohmann::json result{{"pcd", run.inputs.available}, {"tool_id", run.inputs.tool_id},
    {"trajs", nlohmann::json::object()}};
  if (run.inputs.pcd_paths.empty()) {
    RCLCPP_INFO(run.logger, "Skipping %s/%s: no available PCD inputs under %s", request.toilet_state.c_str(),
      request.body_part.c_str(), run.inputs.pcd_dir.string().c_str());
    if (run.failures.empty()) {
      run.failures.push_back("the layout names no point cloud");
    }
    return result;
  }
  if (hasInnerPattern(run.inputs.patterns)) {
    run.inputs.raycast_points = loadRaycastPoints(run.inputs.pcd_paths, run.logger);
  }
  const std::vector<RecommendTrajEntry> recommended = readRecommendedTrajectories(run);
  if (recommended.empty()) {
    return result;
  }
  nlohmann::json trajs = buildRecommendedMeshes(run, recommended);
  RCLCPP_INFO(run.logger, "Built %zu mesh(es) for %s/%s", trajs.size(), request.toilet_state.c_str(),
    request.body_part.c_str());
  result["trajs"] = std::move(trajs);
  return result;
}

}  // namespace

nlohmann::json rebuildBodyPartMeshes(const MeshStoreSettings & settings, const MeshRebuildHooks & hooks,
  const MeshRebuildRequest & request, std::string * failure)
{
  const fs::path base = request.map_dir.empty() ? settings.map_dir : fs::path(request.map_dir);
  RebuildRun run{settings, hooks, request, rclcpp::get_logger(settings.logger_name), base,
    request.save_dir.empty() ? base / request.uuid / "meshes" : fs::path(request.save_dir), {}, 0.0, {}};
  RCLCPP_INFO(run.logger, "%s\nBuilding mesh: %s/%s/%s", std::string(65, '=').c_str(), request.uuid.c_str(),
    request.toilet_state.c_str(), request.body_part.c_str());
  nlohmann::json result = rebuildWith(run);
  if (failure != nullptr) {
    *failure = result.at("trajs").empty() ? joinTexts(run.failures, "; ") : std::string();
  }
  return result;
}

}  // namespace tarvic_ns

// Records of the dirt solver's answer, shared with its tests and benchmarks. Internal to the
// library.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

/// One chosen trajectory point of a cleaning plan, as the reply's "traj_coverage" describes it.
struct TrajCoverageRow
{
  /// Segment id: the point's position over all trajectories stored on the mesh.
  int32_t seg_idx = 0;
  /// Pose index of the point in its trajectory file; seg_idx when the mesh has none for it.
  int32_t pose_idx = 0;
  std::string block_name;
  /// Block group of block_name; empty for an empty block name.
  std::string block_group;
  /// Faces the point's sweep covers, dirty or not.
  int32_t n_faces = 0;
  /// Dirty faces of this plan that the point covers.
  int32_t n_dirtface = 0;
};

/// The dirt record of replies and dirt lists: "bbox_2d", "bbox_3d_max", "bbox_3d_min",
/// "center_3d", "class_id", "contour_b64", "hit_confirmed", "roi_height", "roi_mask_base64",
/// "roi_width", written whatever the record's has_* flags say.
nlohmann::json dirtCloudMetaToJson(const DirtCloudMeta & meta);

}  // namespace tarvic_ns

// The self-contained HTML page of a stain-history update: fixed markup, styles and viewer script
// around one JSON data block (`SCENE`) that the node builds per body part.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

namespace tarvic_ns
{

/// The whole page: the title "Stain History <body part> <stamp>" HTML-escaped, `scene_json` (a
/// compact JSON object) assigned to `SCENE` with every "<" written as \u003c, so no text of the
/// data can close the script.
std::string historyUpdatePageText(const std::string & body_part, const std::string & stamp,
  const std::string & scene_json);

/// Appends the page's "mesh" member value, {"faces":[[a,b,c],...],"vertices":[[x,y,z],...]},
/// each vertex coordinate rounded to float and widened to double, byte for byte as the compact
/// dump of the same JSON tree, without building that tree (a mesh has tens of thousands of faces).
void appendHistoryPageMeshJson(std::string & out, const std::vector<Eigen::Vector3d> & vertices,
  const std::vector<Eigen::Vector3i> & faces);

}  // namespace tarvic_ns

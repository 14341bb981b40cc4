// Stain-history update fixtures: request dirt in the service's protocol, a node on the sample
// toilet with chosen history settings, and a call of "/spot_stain_history_update".
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/store_fixtures.hpp"
#include "tarvic/node/tarvic_node.hpp"

namespace tarvic_test
{

/// One dirt of the update request: class, image box (10, 20, 30, 40), and a 3-D box of half size
/// `half` around `center`, with an empty contour.
nlohmann::json historyDirt(int class_id, const std::array<double, 3> & center, double half = 0.01);
/// {"uuid": uuid, "filtered_dirt_list": list}.
nlohmann::json historyRequest(const std::string & uuid, const nlohmann::json & filtered_dirt_list);

/// A contour that meets every limit on its own yet is dear to decode: Base64 (48,528 characters)
/// of a 36 KB grey progressive JPEG of 4096 x 4096 pixels and 64 scans of 557 bytes each.
/// `variant` (below 16384) sets the first two bytes of each scan, so that variants differ.
std::string scanHeavyContour(std::size_t variant);

/// The stain-history settings a test varies; the three sample body parts are always mapped to
/// their meshes in `body_part_assets`.
struct HistorySettings
{
  bool filter_enabled = true;
  /// "3d_only", "contour_only" or "3d_and_contour".
  std::string match_mode = "3d_only";
  bool save_glb = false;
  bool save_html = false;
  bool autosave_log = false;
  std::string autosave_log_dir;
  std::string viz_save_dir;
  int confirmed_match_count = 6;
  /// More lines of the "visualization" block (indent 6), e.g. further assets.
  std::string extra_visualization;
  /// More lines of the "body_part_assets" block (indent 8).
  std::string extra_assets;
};

std::string historyConfigYaml(const HistorySettings & settings);

/// A node on a fresh small sample toilet with `settings`; `build` builds its meshes first.
class HistoryNode
{
public:
  explicit HistoryNode(const HistorySettings & settings, bool build = false);

  std::filesystem::path historyFile(const std::string & uuid) const { return node->stain_history->historyPath(uuid); }
  /// One update of the sample toilet with "viz_save_dir" set; expects success, returns the reply.
  nlohmann::json update(const nlohmann::json & filtered_dirt_list, const std::filesystem::path & viz_save_dir);

  SampleToilet toilet;
  std::shared_ptr<tarvic_ns::TarvicNode> node;
};

/// Calls the handler with `text` and returns the reply text.
std::string callHistoryUpdate(tarvic_ns::TarvicNode & node, const std::string & text);
nlohmann::json callHistoryUpdate(tarvic_ns::TarvicNode & node, const nlohmann::json & body);

}  // namespace tarvic_test

// Stain review images of a "/tarvic_dirt_yolo" call: per body part, the dirt instances that the
// stain history recognised as confirmed old stains, and those with a 3-D position that matched
// none, framed on the case's colour image beside it.
// Internal to the node's units.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "dirt_yolo_case.hpp"
#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

/// Frames the records with `is_old_stain` (red boxes, "OLD <stain id>", class-mask tint) on a copy
/// of the call's colour frame and writes it to `output`; true exactly when the image was written.
bool saveOldStainImage(DirtYoloCaseImages & images, const std::filesystem::path & output,
  const std::vector<DirtCloudMeta> & metas, const rclcpp::Logger & logger);

/// The same for every given record (blue boxes, "UNMATCHED <class> [<reason>]").
bool saveUnmatchedStainImage(DirtYoloCaseImages & images, const std::filesystem::path & output,
  const std::vector<DirtCloudMeta> & metas, const rclcpp::Logger & logger);

/// The two with the colour frame read from `color_path` and the class masks `class_masks`.
bool saveOldStainImage(const std::filesystem::path & color_path, const std::filesystem::path & output,
  const std::vector<DirtCloudMeta> & metas, const std::map<std::string, std::string> & class_masks,
  const rclcpp::Logger & logger);
bool saveUnmatchedStainImage(const std::filesystem::path & color_path, const std::filesystem::path & output,
  const std::vector<DirtCloudMeta> & metas, const std::map<std::string, std::string> & class_masks,
  const rclcpp::Logger & logger);

/// colour directory / (case stamp + "_" + token(stain key) + "_" + kind + "_stain.png"); empty
/// without a colour image. `kind` is "matched" or "unmatched".
std::filesystem::path stainImagePath(const std::filesystem::path & color_path, const std::string & case_stamp,
  const std::string & stain_key, const std::string & kind);

/// Removes the case-level "<stamp>_matched_stain.png" and "<stamp>_unmatched_stain.png" left by
/// earlier runs.
void removeCaseLevelStainImages(const std::filesystem::path & color_path, const std::string & case_stamp,
  const rclcpp::Logger & logger);

/// Which records of which body part go into the two images; the first target of a stain key
/// decides its lists.
class StainImageSelection
{
public:
  /// Sorts a solved target's records: old stains, and records with a 3-D centre whose no-match
  /// reason starts with an entry of `reason_filter` (empty filter: all of them).
  void select(const std::string & stain_key, const std::vector<DirtCloudMeta> & metas,
    const std::set<std::string> & reason_filter);

  /// Per stain key in ascending order: removes the images of an earlier run and draws this run's
  /// on the call's colour frame and class masks.
  void writeImages(DirtYoloCaseImages & images, const std::string & case_stamp, const rclcpp::Logger & logger) const;

  const std::set<std::string> & keys() const { return keys_; }
  const std::map<std::string, std::vector<DirtCloudMeta>> & oldStains() const { return old_stains_; }
  const std::map<std::string, std::vector<DirtCloudMeta>> & unmatched() const { return unmatched_; }

private:
  std::set<std::string> keys_;
  std::set<std::string> filled_keys_;
  std::map<std::string, std::vector<DirtCloudMeta>> old_stains_;
  std::map<std::string, std::vector<DirtCloudMeta>> unmatched_;
};

}  // namespace tarvic_ns

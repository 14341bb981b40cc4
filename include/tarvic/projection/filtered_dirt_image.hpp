// Dirt that the stain history recognised: drawn on the colour image, and turned back into a
// YOLO-style result for a stain-history update.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include "tarvic/projection/dirt_yolo_projector.hpp"

namespace tarvic_ns
{

/// Draws every item whose record carries a stain-history result (orange mask tint, box and the
/// label "FILTERED <stain id> x<match count>") on the colour image and writes it to
/// `output_path` (its extension selects the format). `items` is a JSON array with one dirt item
/// per record of `metas`, in the same order; an item's mask comes from "roi_mask_base64" (the
/// box's mask) or "mask_base64" (a whole-image mask). Returns true exactly when the file was
/// written; problems are logged as warnings. Exceptions of the image library pass through.
bool saveFilteredDirtImage(
  const std::filesystem::path & color_path,
  const std::filesystem::path & output_path,
  const nlohmann::json & items,
  const std::vector<DirtCloudMeta> & metas,
  const rclcpp::Logger & logger);

/// Builds a YOLO-style segmentation result ("bbox_xyxy_list", "conf_list", "cls_list",
/// "area_list", "instance_masks", message "stain history update") from a flat JSON array of
/// dirt items ("class_id", "bbox_2d", "roi_mask_base64", "roi_width", "roi_height"). Every item
/// is checked strictly; the first bad one throws std::runtime_error naming its index.
nlohmann::json filteredDirtListToYolo(const nlohmann::json & items);

}  // namespace tarvic_ns

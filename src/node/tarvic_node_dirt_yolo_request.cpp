// "/tarvic_dirt_yolo": the request record and the body-part targets it names.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using json = nlohmann::json;
using BodyPartMode = TarvicNode::BodyPartMode;

/// The YOLO result's counts against their limits, before any mask is decoded or pixel projected,
/// and what decoding its masks will cost. Class masks are only drawn: those beyond
/// kMaxYoloClassMasks are left out of the pictures, not refused. A result sent as text is read once more here; one that
/// does not parse is left to the YOLO parser to report.
orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate checkYoloResult(const json & yolo_result)
{
  const json * result = &yolo_result;
  json parsed;
  if (yolo_result.is_string()) {
    try {
      parsed = orvane_base_utils::parseJsonText(yolo_result.get_ref<const std::string &>());
    } catch (const json::exception &) {
      return {};
    }
    result = &parsed;
  }
  if (!result->is_object()) {
    return {};
  }
  const auto count = [result](const char * key) {
      const auto found = result->find(key);
      return found == result->end() || !(found->is_array() || found->is_object()) ? std::size_t{0} : found->size();
    };
  checkCount("yolo_result.bbox_xyxy_list", count("bbox_xyxy_list"), "kMaxYoloDetections",
    input_limits::kMaxYoloDetections);
  checkCount("yolo_result.instance_masks", count("instance_masks"), "kMaxYoloInstanceMasks",
    input_limits::kMaxYoloInstanceMasks);
  return orvane_base_utils::yolo_mask_parser::estimateMaskDecoding(*result);
}

/// Fills the four body-part fields from the request's "body_part" (missing or null: Omitted).
void readBodyPart(const json & request, TarvicNode::DirtYoloRequestParams & params)
{
  const auto found = request.find("body_part");
  if (found == request.end() || found->is_null()) {
    return;
  }
  const json & value = *found;
  if (value.is_string()) {
    const std::string name = trimWhitespace(checkInputPath(value.get_ref<const std::string &>(), "body_part"));
    if (name.empty()) {
      return;
    }
    params.body_part_mode = BodyPartMode::Single;
    params.body_part = name;
    params.requested_body_part = name;
    params.body_parts = {name};
    params.body_part_json = name;
    return;
  }
  if (!value.is_array()) {
    throw std::runtime_error("body_part must be a string, an array of strings, empty, or omitted");
  }
  std::vector<std::string> names;
  names.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      throw std::runtime_error("body_part array item at index " + std::to_string(i) + " is not a string");
    }
    names.push_back(checkInputPath(value[i].get_ref<const std::string &>(), "body_part[" + std::to_string(i) + "]"));
  }
  params.body_part_json = value;
  params.body_parts = dedupePreservingOrder(names);
  if (!params.body_parts.empty()) {
    params.body_part_mode = BodyPartMode::List;
    params.body_part = params.body_parts.front();
  }
}

bool isObjectWith(const json & table, const std::string & key)
{
  return table.is_object() && table.contains(key);
}

/// A target of candidate `name`: from target_assets, else from the layout of `toilet_state`.
TarvicNode::ResolvedYoloTarget resolveTarget(const TarvicNode & node, const std::string & toilet_state,
  const std::string & name)
{
  TarvicNode::ResolvedYoloTarget target;
  target.requested = name;
  if (isObjectWith(node.target_assets, name) && node.target_assets.at(name).is_string()) {
    const std::string & asset = node.target_assets.at(name).get_ref<const std::string &>();
    target.asset = asset;
    const std::string text = trimWhitespace(asset);
    const std::size_t slash = text.find('/');
    const bool well_formed = slash != std::string::npos && slash > 0 && slash + 1 < text.size() &&
      text.find('/', slash + 1) == std::string::npos;
    if (!well_formed) {
      target.error = "target_assets[" + quoteInput(name) + "] must use 'toilet_state/body_part' format";
      return target;
    }
    target.toilet_state = text.substr(0, slash);
    target.body_part = text.substr(slash + 1);
  } else if (isObjectWith(node.pnt_register, toilet_state) && node.pnt_register.at(toilet_state).is_object() &&
    isObjectWith(node.pnt_register.at(toilet_state), name) &&
    node.pnt_register.at(toilet_state).at(name).is_object())
  {
    target.asset = toilet_state + "/" + name;
    target.toilet_state = toilet_state;
    target.body_part = name;
  } else {
    target.error = "target_assets[" + quoteInput(name) + "] is missing or invalid";
    return target;
  }
  // The alias is looked up by the resolved body part but replaces the candidate name: a "rim"
  // candidate resolved to cover_open/circleoutside lists and keys its history under "rim" unless
  // circleoutside itself has an alias.
  target.mesh_body_part = name;
  if (isObjectWith(node.mesh_body_part_alias, target.body_part) &&
    node.mesh_body_part_alias.at(target.body_part).is_string())
  {
    target.mesh_body_part = node.mesh_body_part_alias.at(target.body_part).get<std::string>();
  }
  target.ok = true;
  return target;
}

TarvicNode::ResolvedYoloTarget routerFailure(const std::string & error)
{
  TarvicNode::ResolvedYoloTarget target;
  target.requested = "__router__";
  target.error = error;
  return target;
}

}  // namespace

TarvicNode::DirtYoloRequestParams TarvicNode::parseDirtYoloRequest(const std::string & text) const
{
  DirtYoloRequestParams params;
  params.request_json = parseRequestText(text);
  const json & request = params.request_json;

  params.uuid = request.at("uuid").get<std::string>();
  if (!StainHistoryManager::isValidUuid(params.uuid)) {
    throw std::runtime_error("uuid must be a safe single path component");
  }
  // The layout names, the case name and the trajectory index name directories and files, so they
  // are paths too.
  params.toilet_state = checkInputPath(request.at("toilet_state").get<std::string>(), "toilet_state");
  readBodyPart(request, params);
  params.case_name = inputPathMember(request, "case_name", "spot");
  if (params.case_name.empty()) {
    params.case_name = "spot";
  }
  const json & yolo_result = request.at("yolo_result");
  params.mask_decoding = checkYoloResult(yolo_result);
  params.yolo_result = yolo_result.is_string() ? yolo_result.get<std::string>() :
    yolo_result.dump(-1, ' ', false, json::error_handler_t::replace);
  params.color_path = inputPathMember(request, "color_path");
  params.depth_path = inputPathMember(request, "depth_path");

  const auto inline_depth = request.find("depth_image_base64");
  if (inline_depth != request.end() && inline_depth->is_string()) {
    // Decoded once the case's decoding budget, which counts it, admits it.
    params.depth_image_bytes = inlineDepthImageBytes(inline_depth->get_ref<const std::string &>());
  } else if (params.depth_path.empty()) {
    throw std::runtime_error("request must contain 'depth_image_base64' or 'depth_path'");
  }

  params.trans_camera_to_base = request.at("trans_camera_to_base");
  params.trans_base_to_map = request.at("trans_base_to_map");
  params.traj_index = inputPathMember(request, "recommend_traj");
  params.map_dir = inputPathMember(request, "map_dir");
  const std::string viz_save_dir = inputPathMember(request, "viz_save_dir");
  params.viz_save_path = inputPathMember(request, "viz_save_path", viz_save_dir);
  params.prefer_continuous = request.value("prefer_continuous", true);
  // Echoed in every body part's reply: bounded like a path.
  params.solve_method = checkInputPath(request.value("solve_method", std::string("ilp")), "solve_method");

  params.cls_to_clean = classesToCleanInput(request);
  return params;
}

std::vector<TarvicNode::ResolvedYoloTarget> TarvicNode::resolveDirtYoloTargets(
  const DirtYoloRequestParams & params) const
{
  const std::string & toilet_state = params.toilet_state;
  std::vector<std::string> candidates;
  if (params.body_part_mode == BodyPartMode::List) {
    candidates = params.body_parts;
  } else if (isObjectWith(router, toilet_state) && router.at(toilet_state).is_array()) {
    for (const json & entry : router.at(toilet_state)) {
      if (!entry.is_string()) {
        RCLCPP_WARN(get_logger(), "Ignoring non-string body_part in router[%s]", toilet_state.c_str());
        continue;
      }
      candidates.push_back(entry.get<std::string>());
    }
    if (params.body_part_mode == BodyPartMode::Single &&
      std::find(candidates.begin(), candidates.end(), params.requested_body_part) == candidates.end())
    {
      candidates.push_back(params.requested_body_part);
    }
  } else if (params.body_part_mode == BodyPartMode::Single) {
    RCLCPP_WARN(get_logger(), "router[%s] is missing or invalid; falling back to single requested body_part='%s'",
      toilet_state.c_str(), params.requested_body_part.c_str());
    candidates.push_back(params.requested_body_part);
  } else {
    return {routerFailure("router[" + quoteInput(toilet_state) + "] is missing or invalid")};
  }

  const std::vector<std::string> names = dedupePreservingOrder(candidates);
  if (names.empty()) {
    return {routerFailure("no body_part targets resolved for toilet_state '" + quoteInput(toilet_state) + "'")};
  }
  std::vector<ResolvedYoloTarget> targets;
  targets.reserve(names.size());
  for (const std::string & name : names) {
    targets.push_back(resolveTarget(*this, toilet_state, name));
  }
  return targets;
}

}  // namespace tarvic_ns

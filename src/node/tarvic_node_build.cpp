// "/tarvic_build": builds every mesh of one toilet and writes its mesh index "roster.json".
#include <filesystem>
#include <functional>

#include <orvane_base_utils/json_utils.hpp>

#include "input/request_text.hpp"
#include "input/service_reply.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "store/roster_file.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

std::string prettyJson(const nlohmann::json & value)
{
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The next dirt query must load the meshes just written, not stale cached copies.
void eraseCachedMeshes(TarvicNode & node, const nlohmann::json & trajs, const std::string & save_dir)
{
  for (const auto & traj : trajs.items()) {
    const std::string path = resolveJsonPath(traj.value(), save_dir);
    if (!path.empty()) {
      node.cacheErase(path);
    }
  }
}

/// What a build request asks for: the toilet and where its meshes go.
struct BuildRequest
{
  std::string uuid;
  std::string save_dir;
};

/// Throws, naming the field, for a request that cannot be built.
BuildRequest parseBuildRequest(const std::string & text, const std::filesystem::path & map_dir)
{
  const nlohmann::json req = parseRequestText(text);
  BuildRequest parsed;
  parsed.uuid = req.at("uuid").get<std::string>();
  if (!StainHistoryManager::isValidUuid(parsed.uuid)) {
    throw std::invalid_argument("uuid must be a safe single path component");
  }
  parsed.save_dir = inputPathMember(req, "save_dir");
  if (parsed.save_dir.empty()) {
    parsed.save_dir = (map_dir / parsed.uuid / "meshes").string();
  }
  return parsed;
}

void logBuildExit(const rclcpp::Logger & logger, const std::string & exit_code)
{
  RCLCPP_INFO(logger, "Build service exit: %s", exit_code.c_str());
  RCLCPP_INFO(logger, "%s", kBannerRule);
  RCLCPP_INFO(logger, "========  Service End");
  RCLCPP_INFO(logger, "%s", kBannerRule);
}

/// The index "roster.json" replaces on disk. A roster that was not written leaves later dirt
/// queries without these meshes, so the build must not report success.
void saveBuildIndex(const nlohmann::json & index, const std::string & roster_path, const rclcpp::Logger & logger)
{
  // The build replaces the index whole; the update's lock keeps it from interleaving with a
  // lookup of another process that is merging its entry, and moves a damaged file aside.
  const auto replace_index = [&index](nlohmann::json & on_disk) {on_disk = index;};
  if (!updateRosterFile(roster_path, replace_index, logger.get_name()).saved) {
    throw std::runtime_error("could not write roster " + roster_path);
  }
}

nlohmann::json skippedBodyPart(const std::string & toilet_state, const std::string & body_part,
  const std::string & reason)
{
  return {{"toilet_state", toilet_state}, {"body_part", body_part}, {"reason", reason}};
}

/// Why a build filed no mesh at all.
std::string whyNothingWasBuilt(const nlohmann::json & skipped)
{
  if (skipped.empty()) {
    return "no body part is configured in PnT_register";
  }
  std::string text = "no mesh was built:";
  for (const nlohmann::json & part : skipped) {
    text += (&part == &skipped.front() ? " " : "; ") + part.at("toilet_state").get<std::string>();
    if (part.contains("body_part")) {
      text += "/" + part.at("body_part").get<std::string>();
    }
    text += ": " + part.at("reason").get<std::string>();
  }
  return text;
}

}  // namespace

void TarvicNode::addBodyPartToBuildIndex(const std::string & uuid, const std::string & toilet_state,
  const std::string & body_part, const std::string & save_dir, BuildOutcome & outcome)
{
  const rclcpp::Logger logger = get_logger();
  nlohmann::json & index = outcome.index;
  try {
    std::string failure;
    const nlohmann::json entry = rebuildTarvic(uuid, toilet_state, body_part, save_dir, "", "", &failure);
    if (!entry.is_object() || !entry.contains("trajs") || jsonEmpty(entry.at("trajs"))) {
      RCLCPP_WARN(logger, "Skipping roster entry for %s/%s: no successful mesh builds: %s", toilet_state.c_str(),
        body_part.c_str(), failure.c_str());
      outcome.skipped.push_back(skippedBodyPart(toilet_state, body_part, failure));
      return;
    }
    eraseCachedMeshes(*this, entry.at("trajs"), save_dir);
    if (!index.contains(toilet_state)) {
      index[toilet_state] = nlohmann::json::object();
    }
    std::string mesh_body_part = body_part;
    if (mesh_body_part_alias.is_object() && mesh_body_part_alias.contains(body_part)) {
      mesh_body_part = mesh_body_part_alias.at(body_part).get<std::string>();
    }
    index[toilet_state][mesh_body_part] = entry;
    ++outcome.built;
  } catch (const BuildInterrupted & interrupted) {
    // The meshes of this body part written so far replaced their cached copies too.
    eraseCachedMeshes(*this, interrupted.built_trajs, save_dir);
    throw;
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "Skipping %s/%s during build: %s", toilet_state.c_str(), body_part.c_str(), e.what());
    outcome.skipped.push_back(skippedBodyPart(toilet_state, body_part, e.what()));
  } catch (...) {
    RCLCPP_WARN(logger, "Skipping %s/%s during build: %s", toilet_state.c_str(), body_part.c_str(),
      "non-std exception");
    outcome.skipped.push_back(skippedBodyPart(toilet_state, body_part, "non-std exception"));
  }
}

TarvicNode::BuildOutcome TarvicNode::buildAllBodyParts(const std::string & uuid, const std::string & save_dir)
{
  const rclcpp::Logger logger = get_logger();
  BuildOutcome outcome;
  outcome.index = nlohmann::json::object();
  outcome.index["uuid"] = uuid;
  outcome.index["mesh_params"] = nlohmann::json{{"default_capsule_radius", default_build_strategy.radius},
    {"downsample", downsample}, {"remove_outliers", remove_outliers}, {"voxel_size", voxel_size}};
  if (!pnt_register.is_object()) {
    return outcome;
  }
  for (const auto & [toilet_state, parts] : pnt_register.items()) {
    if (!parts.is_object()) {
      const std::string reason = "layout value is not a mapping of body parts";
      RCLCPP_WARN(logger, "Skipping %s: %s", toilet_state.c_str(), reason.c_str());
      outcome.skipped.push_back({{"toilet_state", toilet_state}, {"reason", reason}});
      continue;
    }
    for (const auto & part_item : parts.items()) {
      const std::string & body_part = part_item.key();
      if (!rclcpp::ok()) {
        RCLCPP_WARN(logger, "Shutdown requested: stopping the build before %s/%s", toilet_state.c_str(),
          body_part.c_str());
        throw BuildInterrupted();
      }
      addBodyPartToBuildIndex(uuid, toilet_state, body_part, save_dir, outcome);
    }
  }
  return outcome;
}

void TarvicNode::handleSpotBuild(std::shared_ptr<rmw_request_id_t> /*request_header*/,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const rclcpp::Logger logger = get_logger();
  const ErrorReplier replyBuildError = makeErrorReplier(logger, response);
  // Nothing may leave a service callback: every failure ends as an error reply.
  try {
    RCLCPP_INFO(logger, "%s", kBannerRule);
    RCLCPP_INFO(logger, "========      Mesh Build");
    RCLCPP_INFO(logger, "%s", kBannerRule);
    BuildRequest build;
    try {
      build = parseBuildRequest(request->data, map_dir);
    } catch (const std::exception & e) {
      replyBuildError("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
      logBuildExit(logger, "request_parse_error");
      return;
    }
    const std::string roster_path = (std::filesystem::path(build.save_dir) / "roster.json").string();
    try {
      BuildOutcome outcome = buildAllBodyParts(build.uuid, build.save_dir);
      if (outcome.built == 0) {
        // Nothing to index: the roster of the last build that made meshes stays.
        replyBuildError("BUILD_FAILED", "spot_init failed: " + whyNothingWasBuilt(outcome.skipped));
      } else {
        nlohmann::json reply = std::move(outcome.index);
        saveBuildIndex(reply, roster_path, logger);
        if (!outcome.skipped.empty()) {
          reply["skipped_body_parts"] = std::move(outcome.skipped);
        }
        reply["success"] = true;
        response->data = prettyJson(reply);
        RCLCPP_INFO(logger, "spot_init complete, roster saved to: %s", roster_path.c_str());
      }
    } catch (const std::exception & e) {
      replyBuildError("BUILD_FAILED", std::string("spot_init failed: ") + e.what());
    } catch (...) {
      replyBuildError("BUILD_FAILED", "spot_init failed: non-std exception");
    }
    logBuildExit(logger, "completed");
  } catch (const std::exception & e) {
    replyBuildError("BUILD_FAILED", std::string("spot_init failed: ") + e.what());
  } catch (...) {
    replyBuildError("BUILD_FAILED", "spot_init failed: non-std exception");
  }
}

}  // namespace tarvic_ns

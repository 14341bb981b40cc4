// "/tarvic_dirt": plans cleaning trajectories for dirt given as 3-D point clouds, through the
// dirt query that the YOLO dirt service runs per target as well.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "input/input_limits.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"
#include "node_settings.hpp"
#include "tarvic/history/stain_history_manager.hpp"
#include "input/service_reply.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

const char * const kDirtService = "/tarvic_dirt";

// Couples the two inputs of `processDirt`: the query fields and the point clouds, kept in the
// order of the request's "dirts" array.
struct DirtServiceRequest
{
  TarvicNode::DirtRequestParams query;
  std::vector<Tarvic::DirtCloud> clouds;
};

// Turns one JSON coordinate into a float. `where` names the point, such as "dirts[0][2]", and
// prefixes each error thrown here, so the caller learns which point was rejected.
float dirtCoordinate(const nlohmann::json & value, const std::string & where)
{
  double number = 0.0;
  try {
    number = jsonNumber(value);
  } catch (const nlohmann::json::exception & e) {
    // Rethrown with the position in front, since the JSON library's own text does not know which
    // point was being read.
    throw std::invalid_argument(where + ": " + e.what());
  }
  // A point is read as 32-bit floats: a number beyond their range has no float to become. A far
  // point within it is taken and simply touches no face.
  if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    // The negated comparison also brings NaN here, because NaN compares false with everything. For
    // example 1e39 is a valid double but exceeds the float maximum of about 3.4e38, so it is
    // refused.
    throw std::invalid_argument(where + " has a coordinate beyond the float range: " + value.dump());
  }
  return static_cast<float>(number);
}

/// "dirts": an array of clouds, each an array of points whose first three elements are numbers.
std::vector<Tarvic::DirtCloud> parseDirtClouds(const nlohmann::json & dirts)
{
  if (!dirts.is_array()) {
    throw std::invalid_argument(std::string("dirts must be an array, but is ") + dirts.type_name());
  }
  checkCount("dirts", dirts.size(), "kMaxDirtClouds", input_limits::kMaxDirtClouds);
  // Points are totalled over all clouds before any are copied, so the limit applies to the whole
  // request: clouds of 2 and 3 points count as 5. This pass also proves that each element is an
  // array, which the second loop relies on.
  std::size_t total_points = 0;
  for (std::size_t i = 0; i < dirts.size(); ++i) {
    if (!dirts[i].is_array()) {
      throw std::invalid_argument("dirts[" + std::to_string(i) + "] must be an array of points");
    }
    total_points += dirts[i].size();
  }
  checkCount("dirts (points)", total_points, "kMaxDirtPoints", input_limits::kMaxDirtPoints);
  // One output cloud per input element at the same index. An empty cloud stays in place as an
  // empty vector rather than shifting the later ones.
  std::vector<Tarvic::DirtCloud> clouds(dirts.size());
  for (std::size_t i = 0; i < dirts.size(); ++i) {
    const nlohmann::json & cloud = dirts[i];
    const std::string cloud_name = "dirts[" + std::to_string(i) + "]";
    clouds[i].reserve(cloud.size());
    for (std::size_t j = 0; j < cloud.size(); ++j) {
      const nlohmann::json & point = cloud[j];
      const std::string where = cloud_name + "[" + std::to_string(j) + "]";
      // The array test comes first because `size()` of an object counts its keys. Elements after
      // the third are ignored: [1, 2, 3, 9] becomes the point (1, 2, 3).
      if (!point.is_array() || point.size() < 3) {
        throw std::invalid_argument(where + " must be an array of at least three numbers");
      }
      clouds[i].push_back({dirtCoordinate(point[0], where), dirtCoordinate(point[1], where),
        dirtCoordinate(point[2], where)});
    }
  }
  return clouds;
}

/// Reads the request; a missing required key, a present key of the wrong type (null included)
/// or a malformed cloud throws.
DirtServiceRequest parseDirtRequest(const std::string & text)
{
  // Fields are read one after another and the first bad one throws, so a request with several
  // mistakes reports only the earliest in this order.
  const nlohmann::json req = parseRequestText(text);
  if (!req.is_object()) {
    throw std::invalid_argument("request must be a JSON object");
  }
  DirtServiceRequest parsed;
  TarvicNode::DirtRequestParams & query = parsed.query;
  query.uuid = req.at("uuid").get<std::string>();
  if (!StainHistoryManager::isValidUuid(query.uuid)) {
    throw std::invalid_argument("uuid must be a safe single path component");
  }
  // The layout names and the trajectory index name directories of the map, so they are paths too.
  query.toilet_state = checkInputPath(req.at("toilet_state").get<std::string>(), "toilet_state");
  query.body_part = checkInputPath(req.at("body_part").get<std::string>(), "body_part");
  // Parsed after the short text fields, so a bad uuid or layout name is reported without walking
  // the clouds.
  parsed.clouds = parseDirtClouds(req.at("dirts"));
  query.traj_index = inputPathMember(req, "traj_index");
  query.map_dir = inputPathMember(req, "map_dir");
  // Not stored in the query; it only serves as the third argument when "viz_save_path" is read.
  const std::string viz_save_dir = inputPathMember(req, "viz_save_dir");
  query.viz_save_path = inputPathMember(req, "viz_save_path", viz_save_dir);
  // `value()` falls back to the default only for an absent key; a present null or text throws a
  // type error.
  query.prefer_continuous = req.value("prefer_continuous", true);
  // Echoed in the reply: bounded like a path.
  query.solve_method = checkInputPath(req.value("solve_method", std::string("ilp")), "solve_method");
  return parsed;
}

// Looks the key up without inserting it, giving JSON null when it is absent. The value is returned
// as a copy.
nlohmann::json keyOrNull(const nlohmann::json & object, const char * key)
{
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::json() : *it;
}

// Builds the short form of a result for the log; the reply itself is dumped from the full result.
// An empty trajectory index is shown as "<auto>".
nlohmann::json serviceSummary(const TarvicNode::DirtRequestParams & req, const nlohmann::json & result)
{
  nlohmann::json summary = {{"body_part", req.body_part}, {"message", "ok"}, {"service", kDirtService},
    {"success", true}, {"toilet_state", req.toilet_state},
    {"traj_index", req.traj_index.empty() ? std::string("<auto>") : req.traj_index}, {"uuid", req.uuid}};
  // These keys appear in each summary, as null where the solver gave no value.
  for (const char * key : {"min_traj_indexes", "n_dirty_faces", "n_traj_min", "n_traj_total"}) {
    summary[key] = keyOrNull(result, key);
  }
  return summary;
}

}  // namespace

nlohmann::json TarvicNode::processDirt(const std::string & uuid, const std::string & toilet_state,
  const std::string & body_part, const std::vector<Tarvic::DirtCloud> & clouds, const std::string & service,
  const std::string & traj_index, const std::string & map_dir, const std::string & viz_save_path,
  bool prefer_continuous, const std::string & solve_method, std::vector<DirtCloudMeta> & metas,
  const std::string & mesh_body_part, std::string * refusal)
{
  // The initialisers are positional and mostly strings, so two swapped ones would still compile.
  // Keep them in step with the order of `DirtRequestParams`.
  const DirtRequestParams query{uuid, toilet_state, body_part, traj_index, map_dir, viz_save_path,
    prefer_continuous, solve_method};
  return processDirt(query, clouds, service, metas, mesh_body_part, refusal);
}

// Finds the mesh for the query, solves on it, then attaches the lookup's notes to the result.
// Failure is a JSON null, with the reason in `refusal` when the caller passed a pointer.
nlohmann::json TarvicNode::processDirt(const DirtRequestParams & query, const std::vector<Tarvic::DirtCloud> & clouds,
  const std::string & service, std::vector<DirtCloudMeta> & metas, const std::string & mesh_body_part,
  std::string * refusal)
{
  const MeshQueryResult found = resolveMeshForDirtQuery(query);
  if (found.mesh == nullptr) {
    if (refusal != nullptr) {
      *refusal = found.failure;
    }
    return nullptr;
  }
  nlohmann::json result = dirtSolver().solve(*found.mesh, query, {service, found.roster_entry, mesh_body_part},
    clouds, metas, refusal);
  // A refused plan stays a failure: the lookup's notes must not make it look like one.
  if (result.is_null()) {
    return result;
  }
  // Added only when there is something to say, so a result without these notes lacks the keys
  // instead of carrying empty texts.
  if (!found.errmsg.empty()) {
    result["errmsg"] = found.errmsg;
  }
  if (!found.used_recommend_traj.empty()) {
    result["used_recommend_traj"] = found.used_recommend_traj;
  }
  return result;
}

// Entry for callers that already hold the mesh: it skips the lookup, so no lookup notes are added
// to the result.
nlohmann::json TarvicNode::solveDirtOnMesh(Tarvic & mesh, const std::string & uuid, const std::string & service,
  const std::string & toilet_state, const std::string & body_part, const nlohmann::json & roster_entry,
  const std::vector<Tarvic::DirtCloud> & clouds, const std::string & viz_save_path, bool prefer_continuous,
  const std::string & solve_method, std::vector<DirtCloudMeta> & metas, const std::string & mesh_body_part,
  std::string * refusal)
{
  // `traj_index` and `map_dir` keep their defaults, as this overload receives neither.
  DirtRequestParams query;
  query.uuid = uuid;
  query.toilet_state = toilet_state;
  query.body_part = body_part;
  query.viz_save_path = viz_save_path;
  query.prefer_continuous = prefer_continuous;
  query.solve_method = solve_method;
  return dirtSolver().solve(mesh, query, {service, roster_entry, mesh_body_part}, clouds, metas, refusal);
}

// Builds a fresh solver per call. It holds a raw pointer to the stain history and a callback
// capturing `this`, so it must not outlive the node; the callers here use it as a temporary.
DirtSolver TarvicNode::dirtSolver() const
{
  DirtSceneWriter write_scenes = [this](Tarvic & mesh, const std::string & service,
    const std::filesystem::path & directory, const std::string & base_name, const std::set<int> & chosen) {
      return renderRegisteredVizs(mesh, service, directory, base_name, chosen, {});
    };
  return DirtSolver(solveSettingsOf(*this), stain_history.get(), std::move(write_scenes));
}

void TarvicNode::handleSpotDirt(std::shared_ptr<rmw_request_id_t> /*request_header*/,
  std::shared_ptr<StringJson::Request> request, std::shared_ptr<StringJson::Response> response)
{
  const rclcpp::Logger logger = get_logger();
  const ErrorReplier replyDirtError = makeErrorReplier(logger, response);
  // Called on each way out, so that a log of one request closes with its exit code and the same
  // banner.
  const auto onDirtExit = [&logger](const std::string & exit_code) {
    RCLCPP_INFO(logger, "Dirt service exit: %s", exit_code.c_str());
    RCLCPP_INFO(logger, "%s", kBannerRule);
    RCLCPP_INFO(logger, "========  Service End");
    RCLCPP_INFO(logger, "%s", kBannerRule);
  };
  const auto failProcessing = [&](const std::string & reason) {
    replyDirtError("PROCESS_DIRT_FAILED", "processDirt failed: " + reason);
    onDirtExit("process_dirt_failed");
  };

  // Nothing may leave a service callback: every failure ends as an error reply.
  try {
    RCLCPP_INFO(logger, "%s", kBannerRule);
    RCLCPP_INFO(logger, "========      Mesh Dirt");
    RCLCPP_INFO(logger, "%s", kBannerRule);

    DirtServiceRequest req;
    // A separate try block gives malformed requests their own error code; exceptions from the
    // planning below reach the outer handlers and become PROCESS_DIRT_FAILED.
    try {
      req = parseDirtRequest(request->data);
    } catch (const std::exception & e) {
      replyDirtError("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
      onDirtExit("request_parse_error");
      return;
    }

    // The service has no metadata for its clouds, but the parameter is a non-const reference and
    // needs a named vector.
    std::vector<DirtCloudMeta> no_metas;
    std::string refusal;
    nlohmann::json result = processDirt(req.query, req.clouds, kDirtService, no_metas, "", &refusal);
    if (jsonEmpty(result)) {
      // The mesh was there but the layout refused the plan: say so, not that loading failed.
      replyDirtError("PROCESS_DIRT_FAILED", !refusal.empty() ? "processDirt return None: " + refusal :
        "processDirt return None: Loading mesh failed or roster[" + quoteInput(req.query.toilet_state) + "][" +
        quoteInput(req.query.body_part) + "] not exist.");
      onDirtExit("process_dirt_failed");
      return;
    }
    // Set only after the emptiness check: assigning a key to a JSON null turns it into an object,
    // which would disguise a failed plan as a result.
    result["success"] = true;
    result["message"] = "ok";
    response->data = dumpReply(result);
    // The replace handler substitutes invalid UTF-8 instead of throwing. A throw here would land
    // in the outer handler and turn a finished plan into an error reply.
    RCLCPP_INFO(logger, "服务完成摘要:\n%s",
      serviceSummary(req.query, result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    RCLCPP_DEBUG(logger, "返回结果:\n%s", response->data.c_str());
    onDirtExit("completed");
  } catch (const std::exception & e) {
    failProcessing(e.what());
  } catch (...) {
    failProcessing("non-std exception");
  }
}

}  // namespace tarvic_ns

// "/tarvic_dirt_yolo": YOLO detections and a depth image in, per body part the smallest set of
// recorded trajectories that cleans the detected dirt out, plus the case's side products.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/projection.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "dirt_yolo_case.hpp"
#include "node_settings.hpp"
#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/input_limits.hpp"
#include "input/input_rejected.hpp"
#include "input/work_budget.hpp"
#include "stain_image_selection.hpp"
#include "input/request_text.hpp"
#include "input/service_reply.hpp"
#include "tarvic/node/tarvic_node.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace
{

using json = nlohmann::json;
using BodyPartMode = TarvicNode::BodyPartMode;

// Answers one service request by running it through ordered stages held in a per-call object:
// parse, pin the frame, derive the case, resolve targets, budget the images, project detections to
// 3D clouds, solve each target, reply, then write side products. A stage that fails fills the
// error reply itself and stops the run, while an exception that escapes goes to one last handler.
// The clouds are projected once and shared by the targets. The node methods at the end supply that
// projection and the zeroed pollution blocks used when no 3D point is left.
constexpr const char * kServiceName = "/tarvic_dirt_yolo";

/// No usable camera model has arrived yet.
class CameraIntrinsicsNotReady : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// The error code of the projection failure being handled, told by its type: the texts quote the
/// caller's paths, keys and tokens, so a depth frame in a directory named "camera_intrinsics" must
/// not pass for a node without a camera. nullptr for a count of the request the boundary refuses
/// (its mask pixels), which is answered like a malformed request. Call only inside a handler.
const char * projectionErrorCode()
{
  // Rethrows the exception in flight so the handlers below can sort it by type. Handlers are tried
  // from the top, so a type must stay above any base it derives from. With no exception being
  // handled, a bare throw ends the process through std::terminate.
  try {
    throw;
  } catch (const CameraIntrinsicsNotReady &) {
    return "CAMERA_INTRINSICS_NOT_CONFIGURED";
  } catch (const orvane_base_utils::DepthImageReadError &) {
    return "DEPTH_IMAGE_READ_FAILED";
  } catch (const orvane_base_utils::DepthImageTypeError &) {
    return "DEPTH_IMAGE_TYPE_ERROR";
  } catch (const DepthImageTypeRejected &) {
    return "DEPTH_IMAGE_TYPE_ERROR";
  } catch (const orvane_base_utils::TransformError &) {
    return "TRANSFORM_PARSE_ERROR";
  } catch (const orvane_base_utils::yolo_mask_parser::YoloResultError &) {
    return "YOLO_PARSE_ERROR";
  } catch (const InputRejected &) {
    // The null code makes project() answer REQUEST_PARSE_ERROR and skip the autosave that the
    // other codes get.
    return nullptr;
  } catch (...) {
    return "DIRT_MAP_BUILD_ERROR";
  }
}

/// The key of a target's stain history, dirt lists and stain images.
std::string stainKey(const TarvicNode::ResolvedYoloTarget & target)
{
  // Two targets that resolve to the same mesh body part share one key, so their stain images and
  // dirt lists are kept together. The requested name stands in when no mesh part is known.
  return target.mesh_body_part.empty() ? target.requested : target.mesh_body_part;
}

/// Where a target's solver scenes go: the case's base itself for a single target, else one
/// sibling per target named after it.
std::string targetVizPath(const std::filesystem::path & case_viz_dir, std::size_t target_count,
  const std::string & requested)
{
  // The count passed in covers the unresolved targets too, so one solvable target out of two still
  // gets a suffixed path.
  if (target_count == 1) {
    return case_viz_dir.string();
  }
  // For example, base /out/viz with two targets and the name "lid" gives /out/viz_lid, provided
  // the token needs no sanitizing. The sanitizing keeps a caller's text from being used raw as a
  // path component.
  return (case_viz_dir.parent_path() / (case_viz_dir.filename().string() + "_" + sanitizeNameToken(requested)))
         .string();
}

json unresolvedEntry(const TarvicNode::ResolvedYoloTarget & target)
{
  // The asset is added so the caller can see which one the failed lookup concerned. Both the
  // normal path and the no-dirt path build their failed entries here.
  json entry = makeErrorReply("TARGET_RESOLVE_FAILED", target.error);
  entry["asset"] = target.asset;
  return entry;
}

json emptyDirtList(const std::string & key)
{
  // Yields an object of the form {key: {}}, so a reader finds the body part present with no
  // classes under it.
  json list = json::object();
  list[key] = json::object();
  return list;
}

/// Entries and counters of the per-target solve.
struct TargetResults
{
  // Keyed by the requested body part name, so a repeated name would overwrite the earlier entry.
  json multipart = json::object();
  json single_result = json::object();
  bool single_success = false;
  // Kept apart from single_success, because a requested target can be found and still fail; only
  // when it was not found does assembleReply make up its own error.
  bool single_found = false;
  int solved = 0;
};

/// One call of the service: the handler's stages over the state they share.
class DirtYoloCall
{
public:
  // Members are initialised in declaration order, so logger_ must stay declared ahead of
  // reply_error_, which is built from it.
  DirtYoloCall(TarvicNode & node, const std::shared_ptr<TarvicNode::StringJson::Response> & response)
  : node_(node), logger_(node.get_logger()), response_(response),
    reply_error_(makeErrorReplier(logger_, response)), start_(std::chrono::steady_clock::now())
  {
  }

  void run(const std::string & request_text);
  /// The answer to an exception that escaped every stage.
  void fail(const std::string & what);

private:
  // The four stages that return bool share a contract: on false they have already filled the error
  // reply and called finish, so run() only has to return.
  bool parse(const std::string & request_text);
  bool pinFrame();
  bool admitImages();
  /// The colour frame and the class masks the pictures may draw, within the picture budget.
  void admitPictures(DecodeLedger & ledger);
  bool project();
  void logProjectionSummary() const;
  void answerNoDirtPoints();
  void solveTargets();
  void solveTarget(const TarvicNode::ResolvedYoloTarget & target);
  json assembleReply() const;
  void logReplySummary(const json & reply) const;
  void sendReply(const json & reply);
  void autosave(const json & reply);
  void writeAnnotations(const json & reply);
  /// Logs the exit line and the closing banner, once per call.
  void finish(const std::string & code);

  TarvicNode & node_;
  const rclcpp::Logger logger_;
  std::shared_ptr<TarvicNode::StringJson::Response> response_;
  ErrorReplier reply_error_;
  std::chrono::steady_clock::time_point start_;
  // Set by the first finish(), which turns later calls into no-ops.
  bool exited_ = false;
  // Set by sendReply only, not by reply_error_. It tells fail() whether a late exception may still
  // replace the response.
  bool replied_ = false;
  // Lets fail() know that a save was already attempted, so the case is not saved a second time.
  bool autosaved_ = false;

  // Filled by parse(), then read by nearly every later stage. admitImages() also swaps its encoded
  // inline depth bytes for the decoded image.
  TarvicNode::DirtYoloRequestParams params_;
  std::string frame_stamp_;
  // Empty until the request is parsed and its frame pinned. autosave() and the picture code
  // dereference it unchecked, so they may run only after that point.
  std::optional<DirtYoloCase> case_;
  DirtYoloCaseImages images_;
  std::vector<TarvicNode::ResolvedYoloTarget> targets_;
  TarvicNode::ProjectedDirtData projection_;
  TargetResults results_;
  // Collects the choices target by target in solveTarget; run() writes the images once, after the
  // last target.
  StainImageSelection stain_images_;
};

void DirtYoloCall::run(const std::string & request_text)
{
  RCLCPP_INFO(logger_, "%s", kBannerRule);
  RCLCPP_INFO(logger_, "========  Mesh Dirt Yolo");
  RCLCPP_INFO(logger_, "%s", kBannerRule);
  // Restarts the clock set in the constructor, so the total time logged by finish() counts from
  // here.
  start_ = std::chrono::steady_clock::now();

  // The short circuit matters: pinFrame works on the parsed parameters, and the case derived next
  // needs the stamp it produces.
  if (!parse(request_text) || !pinFrame()) {
    return;
  }
  case_ = deriveDirtYoloCase(params_, frame_stamp_, makeTimestampPrefix(), node_.autosave_root_dir, logger_);
  RCLCPP_INFO(logger_, "uuid=%s  toilet_state=%s  body_part=%s", params_.uuid.c_str(), params_.toilet_state.c_str(),
    params_.body_part.c_str());
  // Must precede admitImages, which counts the stain pictures from the resolved targets.
  targets_ = node_.resolveDirtYoloTargets(params_);
  if (!admitImages()) {
    return;
  }
  if (!project()) {
    return;
  }
  // Has to follow admitImages, because that stage replaces images_ as a whole. The class masks
  // themselves come out of the projection.
  images_.useClassMasks(projection_.yolo_extra);
  if (projection_.clouds.empty()) {
    answerNoDirtPoints();
    finish("no_valid_3d_dirt_points");
    return;
  }
  logProjectionSummary();
  // Removal runs ahead of writeImages, which uses the same case stamp, so it cannot take away
  // pictures written by this call.
  if (node_.stain_history && node_.stain_history->filterEnabled() && !case_->color_path.empty()) {
    removeCaseLevelStainImages(case_->color_path, case_->case_stamp, logger_);
  }
  solveTargets();
  stain_images_.writeImages(images_, case_->case_stamp, logger_);
  const json reply = assembleReply();
  logReplySummary(reply);
  // The reply is fixed before the autosave and the annotations, so an exception from either can no
  // longer turn a finished plan into an error.
  sendReply(reply);
  autosave(reply);
  writeAnnotations(reply);
  finish("completed");
}

void DirtYoloCall::fail(const std::string & what)
{
  if (replied_) {
    // Only a side product can fail after the reply; it never changes the reply, so it is a warning.
    RCLCPP_WARN(logger_, "dirt yolo side products failed: %s", what.c_str());
    finish("completed");
    return;
  }
  reply_error_("PROCESS_DIRT_FAILED", "dirt yolo service failed: " + what);
  // The error body is read back from the response, so the saved case holds what the caller gets.
  // Parsing with exceptions off yields a discarded value instead of a second throw. Without a case
  // there is nowhere to save.
  if (case_ && !autosaved_) {
    autosave(json::parse(response_->data, nullptr, false));
  }
  finish("process_dirt_failed");
}

bool DirtYoloCall::parse(const std::string & request_text)
{
  // At this point no case exists, so a request that fails here is answered but not saved.
  try {
    params_ = node_.parseDirtYoloRequest(request_text);
    return true;
  } catch (const DepthImageTypeRejected & e) {
    // Judged from its header while the request is read, an inline depth image of another kind
    // gets the code it would get after decoding.
    reply_error_("DEPTH_IMAGE_TYPE_ERROR", e.what());
    finish("depth_image_type_error");
    return false;
  } catch (const std::exception & e) {
    reply_error_("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
    finish("request_parse_error");
    return false;
  }
}

bool DirtYoloCall::pinFrame()
{
  // Both paths are copied before the call, so the error text quotes them as they stood beforehand,
  // whatever pinning does to params_.
  const std::string depth_path = params_.depth_path;
  const std::string color_path = params_.color_path;
  if (pinDirtYoloFrame(params_, frame_stamp_)) {
    return true;
  }
  reply_error_("PROJECTION_FAILED", "无法从 depth_path/color_path 解析同一最新采集帧: depth_path='" +
    quoteInput(depth_path) + "' color_path='" + quoteInput(color_path) + "'");
  finish("frame_resolve_failed");
  return false;
}

bool DirtYoloCall::admitImages()
{
  // Every image the call will decode, judged from its header before any is. The plan's (the depth
  // frame and the instance masks with their outlines) are refused as a whole over their budget,
  // like a malformed request, with nothing written; the pictures' (the colour frame drawn on and
  // the class masks blended in) are left out over theirs, and the plan is answered all the same.
  try {
    DecodeLedger ledger;
    ledger.addInstanceMasks(params_.mask_decoding);
    // Inline bytes take precedence over the path, and the file is only estimated when the request
    // carried no image of its own.
    ledger.addDepthFrame(params_.depth_image_bytes.empty() ? depthFileEstimate(params_.depth_path) :
      depthImageEstimate(params_.depth_image_bytes));
    // Costs are counted in nanoseconds and divided by 1e6 for the log, so 2,500,000 is shown as
    // 2.5 ms.
    RCLCPP_DEBUG(logger_, "plan image decoding estimated at %.1f ms, kMaxRequestDecodeCost %.1f ms",
      static_cast<double>(ledger.planSpent()) / 1e6, static_cast<double>(ledger.planLimit()) / 1e6);
    // Must stay ahead of the decoding below, because it is what stops an over-budget request
    // before any decoding time is spent.
    ledger.checkPlan();
    admitPictures(ledger);
    // Only an inline image is decoded here; a depth file is passed on to the projection as a path.
    if (!params_.depth_image_bytes.empty()) {
      params_.depth_image = decodeInlineDepthImage(params_.depth_image_bytes);
      // Assigning a fresh vector lets the encoded buffer go, where clear() would keep its capacity
      // for the rest of the call.
      params_.depth_image_bytes = std::vector<unsigned char>();
    }
    return true;
  } catch (const InputRejected & e) {
    reply_error_("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
    finish("request_parse_error");
    return false;
  }
}

void DirtYoloCall::admitPictures(DecodeLedger & ledger)
{
  // The colour frame only feeds pictures: whatever it is (a pipe, a format or a size the decoder
  // is not let near, a frame too costly to draw on), the plan is answered without them.
  const std::filesystem::path & color_path = case_->color_path;
  LazyImage color = color_path.empty() ? LazyImage() : LazyImage::readFile(color_path.string(), cv::IMREAD_COLOR);
  // At most two stain images per stain key, and the annotations beside the depth frame.
  std::set<std::string> stain_keys;
  // A set, so targets with a common stain key are counted once. Unresolved or unnamed targets are
  // not solved and so need no stain picture.
  for (const auto & target : targets_) {
    if (target.ok && !target.requested.empty()) {
      stain_keys.insert(stainKey(target));
    }
  }
  // No depth directory means no annotations, matching the early return in writeAnnotations. Three
  // targets with two distinct stain keys and NMS enabled give 2 * 2 + 4 = 8 pictures.
  const std::size_t annotations = case_->depth_dir.empty() ? 0 : node_.bbox_nms_enabled ? 4 : 2;
  const std::size_t pictures = 2 * stain_keys.size() + annotations;
  // As many of the pictures as fit the picture budget with the frame's decoding; the rest are left
  // out one by one, with a WARN each, as they come to be drawn.
  std::size_t drawn = pictures;
  if (!color.refusal().empty()) {
    RCLCPP_WARN(logger_, "pictures left out: colour frame %s: %s", quoteInput(color_path.string()).c_str(),
      color.refusal().c_str());
  } else if (color.width() > 0) {
    // Tries the full count first and drops one picture per refusal. If 8, 7 and 6 are refused and
    // 5 is admitted, drawn ends at 5 and three pictures are left out. The test for zero comes
    // first, so the unsigned count cannot wrap.
    while (drawn > 0 && !ledger.admitPicture(DecodeLedger::framePicturesCost(color.estimate(), drawn))) {
      --drawn;
    }
    // Worked out again for the full count, so the messages show what the whole set would have cost
    // and not the admitted part.
    const uint64_t all = DecodeLedger::framePicturesCost(color.estimate(), pictures);
    RCLCPP_DEBUG(logger_, "colour frame and %zu pictures estimated at %.1f ms, kMaxPictureDecodeCost %.1f ms",
      pictures, static_cast<double>(all) / 1e6, static_cast<double>(ledger.pictureLimit()) / 1e6);
    if (drawn < pictures) {
      RCLCPP_WARN(logger_, "%zu of %zu pictures left out: colour frame %s (%llux%llu) costs %llu ns to decode and "
        "draw them all, more than kMaxPictureDecodeCost (%llu ns)", pictures - drawn, pictures,
        quoteInput(color_path.string()).c_str(), static_cast<unsigned long long>(color.width()),
        static_cast<unsigned long long>(color.height()), static_cast<unsigned long long>(all),
        static_cast<unsigned long long>(ledger.pictureLimit()));
    }
    // Not even one picture fits, so the frame is dropped too. Its width is then no longer
    // positive, which also skips the class masks below.
    if (drawn == 0) {
      color = LazyImage();
    }
  }
  // The first kMaxYoloClassMasks class masks in key order, each while it fits what is left of the
  // picture budget; without a colour frame none is decoded.
  std::set<std::string> class_masks;
  const auto & offered = params_.mask_decoding.class_masks;
  if (color.width() > 0) {
    // Part of the cost of a mask is blending it into the frame, so the frame's pixel count enters
    // each estimate along with the mask's own size.
    const uint64_t frame_pixels = color.width() * color.height();
    std::size_t considered = 0;
    // The counter advances for refused masks as well, so an unreadable one still uses up a place
    // under the cap.
    for (auto entry = offered.begin(); entry != offered.end(); ++entry, ++considered) {
      const std::string name = quoteInput(entry->first);
      const orvane_base_utils::ImageDecodeEstimate & mask = entry->second;
      const uint64_t cost = DecodeLedger::classMaskCost(mask, frame_pixels);
      // Reached at the first entry past the cap. With ten masks offered and a cap of eight, it
      // stops at the ninth and reports 10 - 8 = 2 left out.
      if (considered == input_limits::kMaxYoloClassMasks) {
        RCLCPP_WARN(logger_, "%zu class masks left out of the pictures, from \"%s\" on: more than "
          "kMaxYoloClassMasks (%zu)", offered.size() - considered, name.c_str(), input_limits::kMaxYoloClassMasks);
        break;
      }
      if (!mask.refusal.empty() || mask.width == 0) {
        RCLCPP_WARN(logger_, "class mask \"%s\" left out of the pictures: %s", name.c_str(),
          mask.refusal.empty() ? "its size cannot be read from its header" : mask.refusal.c_str());
      } else if (!ledger.admitPicture(cost)) {
        // The loop goes on after this, since a smaller mask later in key order may still fit the
        // remaining budget.
        RCLCPP_WARN(logger_, "class mask \"%s\" left out of the pictures: %llux%llu pixels cost %llu ns to decode "
          "and blend, more than kMaxPictureDecodeCost (%llu ns) has left", name.c_str(),
          static_cast<unsigned long long>(mask.width), static_cast<unsigned long long>(mask.height),
          static_cast<unsigned long long>(cost), static_cast<unsigned long long>(ledger.pictureLimit()));
      } else {
        class_masks.insert(entry->first);
      }
    }
  }
  // Replaces the default object, and the allowances must be set on the new one. From here on the
  // colour frame belongs to images_.
  images_ = DirtYoloCaseImages(color_path, std::move(color));
  images_.allowPictures(drawn);
  images_.admitClassMasks(std::move(class_masks));
}

bool DirtYoloCall::project()
{
  try {
    // Passing false leaves the outlier filter to the node's own settings.
    projection_ = node_.projectDirtsFromYolo(params_, false);
    return true;
  } catch (const std::exception & e) {
    // Must be called inside this handler, as it rethrows the current exception to learn its type.
    const char * code = projectionErrorCode();
    if (code == nullptr) {
      // Nothing is saved for a request refused as malformed.
      reply_error_("REQUEST_PARSE_ERROR", std::string("请求字段解析失败: ") + e.what());
      finish("request_parse_error");
      return false;
    }
    reply_error_(code, e.what());
    // A projection failure is saved along with its error body, unlike the malformed requests
    // answered above.
    autosave(json::parse(response_->data, nullptr, false));
    finish("projection_failed");
    return false;
  }
}

void DirtYoloCall::logProjectionSummary() const
{
  std::size_t points = 0;
  for (const auto & cloud : projection_.clouds) {
    points += cloud.size();
  }
  int applied = 0;
  int raw_points = 0;
  int removed_points = 0;
  double filter_ms = 0.0;
  for (const DirtCloudMeta & meta : projection_.metas) {
    // Clouds the filter skipped still add their input and removed counts to the sums, so applied
    // can be lower than the number of clouds.
    applied += meta.outlier_filter.applied ? 1 : 0;
    raw_points += meta.outlier_filter.input_count;
    removed_points += meta.outlier_filter.removed_count;
    filter_ms += meta.outlier_filter.elapsed_ms;
  }
  RCLCPP_INFO(logger_,
    "反投影完成: %zu 个脏污点云，共 %zu 个 3D 点；离群过滤 enabled=%s method=%s applied_clouds=%d raw_points=%d "
    "removed_points=%d filter_ms=%.3f",
    projection_.clouds.size(), points, node_.outlier_filter.enabled ? "true" : "false",
    node_.outlier_filter.method.c_str(), applied, raw_points, removed_points, filter_ms);
}

void DirtYoloCall::answerNoDirtPoints()
{
  RCLCPP_WARN(logger_, "反投影后无有效 3D 脏污点（深度图可能全为无效值或脏污区域超出有效深度范围）");
  const std::string message = "No valid 3D dirt points after filtering or projecting.";
  // The pollution blocks are left out entirely unless the feature is on and at least one level is
  // configured.
  const bool with_pollution = node_.pollution_levels_enabled && !node_.pollution_levels.empty();
  json reply = json::object();
  reply["message"] = message;
  for (const char * key : {"min_traj_indexes", "min_traj_severity_indexes", "traj_coverage", "dirt_details",
      "viz_result_paths"})
  {
    reply[key] = json::array();
  }
  for (const char * key : {"n_dirty_faces", "n_traj_total", "n_traj_min"}) {
    reply[key] = 0;
  }
  reply["filtered_dirt_list"] = json::object();
  reply["matched_dirt_list"] = json::object();
  if (with_pollution) {
    // Built before the target loop because each resolved entry copies these two blocks from the
    // reply.
    reply["pollution_area_by_level"] = node_.makeEmptyPollutionAreaByLevel();
    reply["pollution_area_summary"] = node_.makeEmptyPollutionAreaSummary();
  }
  json multipart = json::object();
  bool any_success = false;
  for (const auto & target : targets_) {
    if (target.requested.empty()) {
      continue;
    }
    json entry = target.ok ? json::object() : unresolvedEntry(target);
    // A resolved target counts as a success here: having nothing to clean is a valid result. Only
    // a failed lookup gives false.
    entry["success"] = target.ok;
    entry["asset"] = target.asset;
    if (target.ok) {
      const std::string key = stainKey(target);
      entry["resolved_toilet_state"] = target.toilet_state;
      entry["resolved_body_part"] = target.body_part;
      entry["message"] = message;
      entry["min_traj_indexes"] = json::array();
      entry["min_traj_severity_indexes"] = json::array();
      entry["filtered_dirt_list"] = emptyDirtList(key);
      entry["matched_dirt_list"] = emptyDirtList(key);
      if (with_pollution) {
        entry["pollution_area_by_level"] = reply["pollution_area_by_level"];
        entry["pollution_area_summary"] = reply["pollution_area_summary"];
      }
      entry["viz_result_paths"] = json::array();
      // The top-level lists name every resolved key too, each with an empty object, in step with
      // the per-target entries.
      reply["filtered_dirt_list"][key] = json::object();
      reply["matched_dirt_list"][key] = json::object();
    }
    any_success = any_success || target.ok;
    multipart[target.requested] = std::move(entry);
  }
  if (params_.body_part_mode == BodyPartMode::Single) {
    // Single mode reports the requested part alone, and a part with no entry gives false. The
    // lookup must come before multipart is moved into the reply, which would leave the iterator
    // unusable here.
    const auto requested = multipart.find(params_.requested_body_part);
    reply["success"] = requested != multipart.end() && requested->value("success", false);
  } else {
    // Otherwise one resolved target is enough for overall success.
    reply["success"] = any_success;
  }
  reply["multipart_result"] = std::move(multipart);
  reply["body_part"] = params_.body_part_json;
  sendReply(reply);
  autosave(reply);
  logReplySummary(reply);
}

void DirtYoloCall::solveTargets()
{
  for (const auto & target : targets_) {
    if (target.requested.empty()) {
      continue;
    }
    if (!target.ok) {
      // An unresolved target gets its own error entry and the loop carries on, so it does not cost
      // the other targets their plans.
      const json entry = unresolvedEntry(target);
      results_.multipart[target.requested] = entry;
      if (params_.body_part_mode == BodyPartMode::Single && target.requested == params_.requested_body_part) {
        // single_success keeps its default of false, so the reply ends up as this error with
        // success set to false.
        results_.single_result = entry;
        results_.single_found = true;
      }
      continue;
    }
    solveTarget(target);
  }
}

void DirtYoloCall::solveTarget(const TarvicNode::ResolvedYoloTarget & target)
{
  // Each target fills the stain-history fields of its own copy of the records.
  std::vector<DirtCloudMeta> metas = projection_.metas;
  const auto solve_start = std::chrono::steady_clock::now();
  json result;
  std::string failure;
  std::string refusal;
  // The request's dirt query, aimed at this target's mesh.
  TarvicNode::DirtRequestParams query = static_cast<const TarvicNode::DirtRequestParams &>(params_);
  query.toilet_state = target.toilet_state;
  query.body_part = target.body_part;
  query.viz_save_path = targetVizPath(case_->viz_dir, targets_.size(), target.requested);
  try {
    // An empty result also counts as failure; refusal then receives the reason, if there is one.
    result = node_.processDirt(query, projection_.clouds, kServiceName, metas, target.mesh_body_part, &refusal);
  } catch (const WorkBudgetExceeded &) {
    // The whole call fails: the other targets' plans must not pass for the answer.
    throw;
  } catch (const std::exception & e) {
    // Kept as text and turned into this target's entry below, so the remaining targets are still
    // solved.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  const double process_ms = elapsedMs(solve_start);
  // Runs for a failed solve as well, using whatever stain-history fields were filled in by then.
  stain_images_.select(stainKey(target), metas, node_.unmatched_stain_image_filter);
  // Three things must hold: nothing was thrown, the result is an object, and it is not empty.
  const bool solved = failure.empty() && result.is_object() && !jsonEmpty(result);

  std::ostringstream line;
  line << "[timing][dirt_yolo_target]";
  appendKeyValue(line, "body_part", target.requested);
  appendKeyValue(line, "asset", target.asset);
  appendKeyValue(line, "resolved", target.toilet_state + "/" + target.body_part);
  appendTimingMs(line, "process", process_ms);
  appendKeyValue(line, "success", solved ? "true" : "false");
  RCLCPP_INFO(logger_, "%s", line.str().c_str());

  json entry;
  if (solved) {
    entry = std::move(result);
    entry["success"] = true;
    entry["message"] = "ok";
    ++results_.solved;
  } else {
    // The most specific reason wins: the exception text, then the refusal, then a general hint
    // that names the resolved pair.
    entry = makeErrorReply("PROCESS_DIRT_FAILED", !failure.empty() ? "processDirt failed: " + failure :
      !refusal.empty() ? "processDirt 返回空结果: " + refusal :
      "processDirt 返回空结果，可能是 mesh 加载失败或 roster 中不存在 [" + target.toilet_state + "][" +
      target.body_part + "]");
  }
  entry["asset"] = target.asset;
  entry["resolved_toilet_state"] = target.toilet_state;
  entry["resolved_body_part"] = target.body_part;
  // The entry is copied here because the line that stores it in multipart moves it away.
  if (params_.body_part_mode == BodyPartMode::Single && target.requested == params_.requested_body_part) {
    results_.single_result = entry;
    results_.single_success = solved;
    results_.single_found = true;
  }
  results_.multipart[target.requested] = std::move(entry);
}

json DirtYoloCall::assembleReply() const
{
  const bool single = params_.body_part_mode == BodyPartMode::Single;
  json reply;
  if (single) {
    // When no target matched the requested name, an error is made up here so that the reply still
    // has a body.
    reply = results_.single_found ? results_.single_result :
      makeErrorReply("TARGET_RESOLVE_FAILED", "requested body_part '" + params_.requested_body_part +
      "' was not resolved");
    // Overwrites any flag in the copied entry, so the top level agrees with the recorded outcome.
    reply["success"] = results_.single_success;
    if (!reply.contains("message")) {
      reply["message"] = results_.single_success ? "ok" : "target failed";
    }
  } else {
    const bool any = results_.solved >= 1;
    reply = json::object();
    reply["success"] = any;
    reply["message"] = any ? "ok" : "all targets failed";
    // With several targets the top-level plan fields stay empty and the counters zero; nothing is
    // summed, and the real plans are under multipart_result.
    for (const char * key : {"min_traj_indexes", "min_traj_severity_indexes", "traj_coverage", "dirt_details"}) {
      reply[key] = json::array();
    }
    for (const char * key : {"n_dirty_faces", "n_traj_total", "n_traj_min"}) {
      reply[key] = 0;
    }
  }
  reply["toilet_state"] = params_.toilet_state;
  reply["body_part"] = params_.body_part_json;
  reply["multipart_result"] = results_.multipart;

  // Entries are visited in name order (the object's own order); lists of one body part and class
  // from several targets end up in one array.
  json filtered = json::object();
  json matched = json::object();
  json viz_paths = json::array();
  std::set<std::string> taken_paths;
  const auto merge_from = [&](const json & source) {
      if (source.contains("filtered_dirt_list")) {
        appendNestedItems(filtered, source.at("filtered_dirt_list"));
      }
      if (source.contains("matched_dirt_list")) {
        appendNestedItems(matched, source.at("matched_dirt_list"));
      }
    };
  // Single mode merges from the reply alone. The same entry also sits in multipart, so merging
  // there as well would list its items twice.
  if (single) {
    merge_from(reply);
  }
  for (const auto & [name, entry] : results_.multipart.items()) {
    if (!entry.is_object()) {
      continue;
    }
    if (!single) {
      merge_from(entry);
    }
    const auto paths = entry.find("viz_result_paths");
    if (paths != entry.end() && paths->is_array()) {
      for (const json & path : *paths) {
        // insert() reports true only for a path not seen before, which drops repeats and keeps
        // first-seen order: [a, b] followed by [b, c] gives a, b, c.
        if (path.is_string() && taken_paths.insert(path.get<std::string>()).second) {
          viz_paths.push_back(path);
        }
      }
    }
  }
  // A single target that brought its own path array keeps it; otherwise the merged list is used,
  // so the field is present either way.
  const bool own_paths = single && reply.contains("viz_result_paths") && reply.at("viz_result_paths").is_array();
  reply["filtered_dirt_list"] = std::move(filtered);
  reply["matched_dirt_list"] = std::move(matched);
  if (!own_paths) {
    reply["viz_result_paths"] = std::move(viz_paths);
  }
  return reply;
}

void DirtYoloCall::logReplySummary(const json & reply) const
{
  const std::string summary = summarizeJsonForLog(reply, 0, 0, true);
  RCLCPP_INFO(logger_, "服务完成摘要:\n%s", summary.c_str());
  RCLCPP_DEBUG(logger_, "返回结果:\n%s", summary.c_str());
}

void DirtYoloCall::sendReply(const json & reply)
{
  response_->data = dumpReply(reply);
  // Set after the dump, so if dumping throws, fail() can still put an error reply in the response.
  replied_ = true;
}

void DirtYoloCall::autosave(const json & reply)
{
  // Set before the save, so a save that throws is not tried again from fail().
  autosaved_ = true;
  autosaveDirtYoloCase(params_, *case_, reply, node_.autosave_pub, logger_);
}

void DirtYoloCall::writeAnnotations(const json & reply)
{
  if (case_->depth_dir.empty()) {
    return;
  }
  // Caught here so that a drawing failure costs only the annotations and the call still ends as
  // completed.
  try {
    writeDirtYoloAnnotations(node_, *case_, projection_, reply, images_);
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger_, "viz image annotation failed: %s", e.what());
  }
}

void DirtYoloCall::finish(const std::string & code)
{
  if (exited_) {
    return;
  }
  exited_ = true;
  RCLCPP_INFO(logger_, "Dirt Yolo service exit: %s total_call_ms=%.3f", code.c_str(), elapsedMs(start_));
  RCLCPP_INFO(logger_, "%s", kBannerRule);
  RCLCPP_INFO(logger_, "========  Service End");
  RCLCPP_INFO(logger_, "%s", kBannerRule);
}

}  // namespace

TarvicNode::ProjectedDirtData TarvicNode::projectDirtsFromYolo(const DirtYoloRequestParams & params,
  bool disable_outlier_filter) const
{
  DirtYoloProjectionRequestShared request;
  // Checked first, so a node without a camera model fails before any projection work. The
  // exception type is what projectionErrorCode turns into the camera error code.
  if (!getCameraModel(request.camera)) {
    throw CameraIntrinsicsNotReady("depth camera_intrinsics is not ready; waiting for CameraInfo on " +
      camera_info_topic);
  }
  request.depth_valid_range_mm = {valid_depth_min_mm, valid_depth_max_mm};
  request.yolo_result = params.yolo_result;
  request.depth_path = params.depth_path;
  // For an inline image this is what admitImages decoded, so that stage must have run before this
  // method is called from the service.
  request.depth_image = params.depth_image;
  request.trans_camera_to_base = params.trans_camera_to_base;
  request.trans_base_to_map = params.trans_base_to_map;
  // The list becomes a set, so repeated class ids count once.
  request.cls_to_clean = std::set<int32_t>(params.cls_to_clean.begin(), params.cls_to_clean.end());

  ProjectionSettings settings = projectionSettingsOf(*this);
  // The flag can only switch the filter off; a filter disabled in the node's settings stays
  // disabled when it is false.
  settings.enabled = settings.enabled && !disable_outlier_filter;

  DirtYoloProjectionResultShared result = projectDirtsFromYoloShared(request, settings, get_logger());
  ProjectedDirtData data;
  // result is local and not used as a whole again, so the large containers are moved, while the
  // counters and timings are plain copies.
  data.clouds = std::move(result.clouds);
  data.metas = std::move(result.metas);
  data.total_ms = result.total_ms;
  data.yolo_parse_ms = result.yolo_parse_ms;
  data.yolo_filter_ms = result.yolo_filter_ms;
  data.pixel_map_ms = result.pixel_map_ms;
  data.meta_ms = result.meta_ms;
  data.ctx_ms = result.ctx_ms;
  data.pixel_filter_ms = result.pixel_filter_ms;
  data.depth_collect_ms = result.depth_collect_ms;
  data.bfs_ms = result.bfs_ms;
  data.project_ms = result.project_ms;
  data.cloud_filter_ms = result.cloud_filter_ms;
  data.assemble_ms = result.assemble_ms;
  data.instances = result.instances;
  data.raw_px = result.raw_px;
  data.project_px = result.project_px;
  data.projected_pts = result.projected_pts;
  data.final_clouds = result.final_clouds;
  data.final_pts = result.final_pts;
  data.applied_filters = result.applied_filters;
  data.dropped_empty_projection = result.dropped_empty_projection;
  data.dropped_after_filter = result.dropped_after_filter;
  data.raw_filter_points = result.raw_filter_points;
  data.removed_filter_points = result.removed_filter_points;
  data.nms_ms = result.nms_ms;
  data.nms_suppressed = static_cast<int>(result.nms_suppressed);
  // run() hands these masks on to images_ for the pictures.
  data.yolo_extra = std::move(result.mask_b64_by_class);
  data.detections_before_nms = std::move(result.detections_before_nms);
  data.detections_after_nms = std::move(result.detections_after_nms);
  return data;
}

nlohmann::json TarvicNode::makeEmptyPollutionAreaByLevel() const
{
  json by_level = json::object();
  // Name, rank, threshold and class ids come from the configured levels and only the measured
  // values are zeroed. Levels sharing a key would collapse into the last one.
  for (const PollutionAreaLevel & level : pollution_levels) {
    json entry = json::object();
    entry["area_m2"] = 0.0;
    entry["area_threshold_m2"] = level.area_threshold_m2;
    entry["cls_ids"] = json(level.cls_ids);
    entry["exceeded"] = false;
    entry["n_faces"] = 0;
    entry["name"] = level.name;
    entry["rank"] = level.rank;
    by_level[level.key] = std::move(entry);
  }
  return by_level;
}

nlohmann::json TarvicNode::makeEmptyPollutionAreaSummary() const
{
  json ratios = json::array();
  json keys = json::array();
  // Both arrays are filled in the same pass, so index i refers to the same level in each. They
  // follow the order of pollution_levels, with no sorting here: two levels give ratios [0.0, 0.0].
  for (const PollutionAreaLevel & level : pollution_levels) {
    keys.push_back(level.key);
    ratios.push_back(0.0);
  }
  json summary = json::object();
  summary["area_ratio_by_rank"] = std::move(ratios);
  // Null names with rank 0 mean that no level was reached.
  summary["highest_level"] = nullptr;
  summary["highest_level_name"] = nullptr;
  summary["highest_rank"] = 0;
  summary["level_keys_by_rank"] = std::move(keys);
  summary["total_area_m2"] = 0.0;
  return summary;
}

void TarvicNode::handleSpotDirtYolo(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<StringJson::Request> request,
  std::shared_ptr<StringJson::Response> response)
{
  // A new object for each request, so flags, targets and results do not carry over from one call
  // to the next.
  DirtYoloCall call(*this, response);
  try {
    call.run(request->data);
  } catch (const std::exception & e) {
    // Whatever escapes the stages, including an exhausted work budget, ends here and is answered
    // or logged depending on whether the reply was already set.
    call.fail(e.what());
  } catch (...) {
    call.fail("unknown exception");
  }
}

}  // namespace tarvic_ns

// Replay of one recorded dirt-detection request into the offline stain history.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/json_utils.hpp>
#include <orvane_base_utils/yolo_mask_parser.hpp>

#include "input/decode_ledger.hpp"
#include "input/input_files.hpp"
#include "input/request_text.hpp"
#include "input/work_budget.hpp"
#include "tarvic_common.hpp"
#include "tarvic/projection/latest_image_frame.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

constexpr const char * kOfflineSummaryName = "offline_stain_history.json";

/// An autosave record carries the request under "input"; a recorded request is the request.
const json & requestObjectOf(const json & document)
{
  const auto input = document.find("input");
  return (input != document.end() && input->is_object()) ? *input : document;
}

void checkRequiredKeys(const json & request)
{
  if (stringMember(request, "toilet_state") == nullptr) {
    throw std::runtime_error("missing string field input.toilet_state");
  }
  for (const char * key : {"yolo_result", "trans_camera_to_base", "trans_base_to_map"}) {
    if (!request.contains(key)) {
      throw std::runtime_error(std::string("missing input.") + key);
    }
  }
}

/// True when something exists at `path`; a status error other than "not found" throws.
bool pathExists(const fs::path & path)
{
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("status", path, error);
  }
  return fs::exists(status);
}

/// The depth image file of a request, also for a recording that was copied elsewhere: the
/// recorded file, the newest frame of a recorded directory, or a frame beside the request file.
/// Empty when nothing usable was found (the inline image, if any, is then used).
std::string resolveDepthPath(const std::string & recorded, const fs::path & request_dir, bool has_inline_image)
{
  fs::path depth = recorded;
  std::error_code error;
  const fs::file_status status = fs::status(depth, error);
  if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
    // A copied loop directory keeps each request's own frame under its recorded name; the
    // directory's newest frame belongs to another request.
    const fs::path same_name = request_dir / depth.filename();
    depth = depth.has_filename() && isRegularFile(same_name) ? same_name : request_dir;
  }
  std::optional<LatestImageFrame> frame = resolveLatestImageFrame(depth, fs::path(), false);
  if (!frame && depth != request_dir) {
    frame = resolveLatestImageFrame(request_dir, fs::path(), false);
  }
  std::string depth_path = frame ? frame->depth_path.string() : recorded;
  if (pathExists(depth_path)) {
    return depth_path;
  }
  for (const fs::path & fallback : {request_dir / fs::path(depth_path).filename(), request_dir / "spot_depth.png"}) {
    if (pathExists(fallback)) {
      return fallback.string();
    }
  }
  if (!has_inline_image) {
    throw std::runtime_error("depth_path does not exist and no local sibling fallback was found: " + recorded);
  }
  return depth_path;
}

/// One item of a recorded "cls_to_clean" as the service reads it (classToCleanItem); nothing for
/// an item the service skips or refuses.
std::optional<int> recordedClass(const json & item)
{
  try {
    return classToCleanItem(item, "cls_to_clean");
  } catch (const InputRejected &) {
    return std::nullopt;
  }
}

/// The classes of a recorded request. The service refuses an ill-formed "cls_to_clean" item, but
/// recordings made before it did hold such items; they are skipped with a WARN, never failing
/// the file, so that every recording still replays. The list is bounded as the service bounds it.
std::set<int32_t> recordedClassesToClean(const json & request, const std::string & source,
  const rclcpp::Logger & logger)
{
  std::set<int32_t> classes;
  const json * list = classesToCleanList(request);
  for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const json & item = (*list)[i];
    if (const std::optional<int> cls = recordedClass(item)) {
      classes.insert(*cls);
    } else {
      RCLCPP_WARN(logger, "offline replay skips cls_to_clean[%zu] of %s: %s is not a class id", i, source.c_str(),
        quoteInput(item.dump(-1, ' ', false, json::error_handler_t::replace)).c_str());
    }
  }
  return classes;
}

/// The paths the recorded document names (and the layout name that keys the history), checked
/// before the file is projected or folded into the history: a refused path fails the file with
/// nothing stored.
void checkRecordedPaths(const json & document, const json & request)
{
  for (const char * key : {"depth_path", "color_path", "toilet_state"}) {
    if (const std::string * value = stringMember(request, key)) {
      checkInputPath(*value, key);
    }
  }
  if (const std::string * color = stringMember(document, "color_path")) {
    checkInputPath(*color, "color_path");
  }
}

/// The projection of a recorded request; an inline depth image (`has_inline_depth`) is decoded into
/// it by the caller, once the file's decoding budget admits it.
DirtYoloProjectionRequestShared buildProjectionRequest(const StainHistoryTaskReplay & worker,
  const StainHistoryTaskReplay::ReplayFile & file, const json & request, bool has_inline_depth)
{
  DirtYoloProjectionRequestShared projection;
  projection.camera = worker.replay_config.camera_intrinsics;
  projection.depth_valid_range_mm = {worker.valid_depth_min_mm, worker.valid_depth_max_mm};
  const json & yolo = request.at("yolo_result");
  projection.yolo_result = yolo.is_string() ? yolo.get<std::string>() :
    yolo.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string * depth_path = stringMember(request, "depth_path");
  const std::string recorded_depth = depth_path ? *depth_path : std::string();
  if (!recorded_depth.empty()) {
    projection.depth_path = resolveDepthPath(recorded_depth, file.path.parent_path(), has_inline_depth);
  } else if (!has_inline_depth) {
    throw std::runtime_error("missing input.depth_path and input.depth_image_base64");
  }
  projection.trans_camera_to_base = request.at("trans_camera_to_base");
  projection.trans_base_to_map = request.at("trans_base_to_map");
  projection.cls_to_clean = recordedClassesToClean(request, file.source, worker.logger);
  return projection;
}

/// The instance masks of a recorded YOLO result (an object or its text) as their headers describe
/// them, charged as the service charges them; a text that does not parse is left to the YOLO
/// parser to report.
orvane_base_utils::yolo_mask_parser::MaskDecodeEstimate recordedMasks(const json & yolo_result)
{
  using orvane_base_utils::yolo_mask_parser::estimateMaskDecoding;
  if (!yolo_result.is_string()) {
    return estimateMaskDecoding(yolo_result);
  }
  try {
    return estimateMaskDecoding(orvane_base_utils::parseJsonText(yolo_result.get_ref<const std::string &>()));
  } catch (const json::exception &) {
    return {};
  }
}

ProjectionSettings buildProjectionSettings(const StainHistoryTaskReplay & worker)
{
  ProjectionSettings settings;
  static_cast<DirtYoloOutlierFilterConfig &>(settings) = worker.outlier_filter;
  settings.enabled = false;
  settings.default_cls_to_clean = worker.spot_clean_categories;
  settings.stain_severity_by_class = worker.stain_severity_by_category;
  settings.history_filter_active = true;
  settings.extract_contours = worker.history_config.match_mode != 0;
  settings.nms_enabled = false;
  settings.nms_iou_threshold = 0.9F;
  return settings;
}

void countMatches(const std::vector<DirtCloudMeta> & metas, StainHistoryTaskReplay::ReplayFileResult & result)
{
  std::set<std::string> matched_ids;
  for (const DirtCloudMeta & meta : metas) {
    if (meta.history_matched) {
      ++result.history_match_count;
      matched_ids.insert(meta.stain_id);
      result.max_match_distance_m =
        std::max(result.max_match_distance_m, static_cast<double>(meta.history_match_distance_m));
    }
    if (meta.is_old_stain) {
      ++result.old_stain_count;
    }
  }
  result.repeated_count = static_cast<int32_t>(matched_ids.size());
}

/// Counts the summary's records of the result's toilet state and body part by status.
void countSummaryRecords(const json & summary, StainHistoryTaskReplay::ReplayFileResult & result)
{
  const json records = summary.value("records", json::array());
  for (const json & record : records) {
    const std::string toilet_state = record.value("toilet_state", std::string());
    const std::string body_part = record.value("body_part", std::string());
    const std::string status = record.value("status", std::string("normal"));
    if (toilet_state == result.toilet_state && body_part == result.body_part) {
      ++(status == "confirmed" ? result.confirmed_record_count : result.normal_record_count);
    }
  }
}

}  // namespace

StainHistoryTaskReplay::ReplayFileResult StainHistoryTaskReplay::processReplayFile(const ReplayFile & file)
{
  ReplayFileResult result;
  if (!StainHistoryManager::isValidUuid(file.uuid)) {
    throw std::runtime_error("unsafe uuid directory name: " + file.uuid);
  }
  const json document = readInputJsonFile(file.path.string(), "replay json file");
  if (!document.is_object()) {
    throw std::runtime_error("replay json must contain an object input");
  }
  const json & request = requestObjectOf(document);
  checkRequiredKeys(request);
  checkRecordedPaths(document, request);
  result.toilet_state = request.at("toilet_state").get<std::string>();
  result.body_part = file.body_part;

  const std::string * recorded_uuid = stringMember(request, "uuid");
  if (recorded_uuid && !recorded_uuid->empty() && *recorded_uuid != file.uuid) {
    RCLCPP_WARN(logger, "offline replay path uuid=%s differs from json uuid=%s for %s; using path uuid",
      file.uuid.c_str(), recorded_uuid->c_str(), file.source.c_str());
  }
  if (const std::string * recorded_part = stringMember(request, "body_part")) {
    const std::string trimmed = trimWhitespace(*recorded_part);
    if (!trimmed.empty() && trimmed != file.body_part) {
      result.skipped = true;
      RCLCPP_INFO(logger, "offline replay discarding other body part: path=%s json=%s file=%s",
        file.body_part.c_str(), trimmed.c_str(), file.source.c_str());
      return result;
    }
  }

  std::vector<unsigned char> inline_depth;
  if (const std::string * text = stringMember(request, "depth_image_base64")) {
    inline_depth = inlineDepthImageBytes(*text);
  }
  DirtYoloProjectionRequestShared projection = buildProjectionRequest(*this, file, request, !inline_depth.empty());
  // The file's decoding, judged from the headers before any image is decoded, as the service
  // judges a request: the depth frame and the instance masks with their outlines are refused over
  // the plan budget (the file fails); the colour frame with the old-stain picture that may be
  // drawn on it is left out over the picture budget (the replay draws no class mask).
  DecodeLedger ledger;
  ledger.addInstanceMasks(recordedMasks(request.at("yolo_result")));
  ledger.addDepthFrame(inline_depth.empty() ? depthFileEstimate(projection.depth_path) :
    depthImageEstimate(inline_depth));
  ledger.checkPlan();
  fs::path color_path;
  LazyImage color;
  if (replay_config.save_old_stain_image) {
    try {
      color_path = findColorImage(file, document);
    } catch (const std::exception & e) {
      // Only the picture needs it: the file is replayed without one.
      RCLCPP_WARN(logger, "offline old-stain image failed for %s: %s", file.source.c_str(), e.what());
    }
    color = color_path.empty() ? LazyImage() : LazyImage::readFile(color_path.string(), cv::IMREAD_COLOR);
    const uint64_t picture_cost = DecodeLedger::framePicturesCost(color.estimate(), 1);
    if (color.width() > 0 && !ledger.admitPicture(picture_cost)) {
      RCLCPP_WARN(logger, "offline old-stain image left out for %s: colour frame %s (%llux%llu) costs %llu ns to "
        "decode and draw, more than kMaxPictureDecodeCost (%llu ns)", file.source.c_str(), color_path.c_str(),
        static_cast<unsigned long long>(color.width()), static_cast<unsigned long long>(color.height()),
        static_cast<unsigned long long>(picture_cost), static_cast<unsigned long long>(ledger.pictureLimit()));
      color = LazyImage();
    }
  }
  if (!inline_depth.empty()) {
    projection.depth_image = decodeInlineDepthImage(inline_depth);
  }

  DirtYoloProjectionResultShared projected =
    projectDirtsFromYoloShared(projection, buildProjectionSettings(*this), logger);
  if (projected.clouds.empty()) {
    throw std::runtime_error("offline replay produced no valid 3D dirts: " + file.source);
  }
  result.projected_count = static_cast<int32_t>(projected.clouds.size());

  std::vector<DirtCloudMeta> metas = std::move(projected.metas);
  if (!history_manager->updateHistoryAfterCleaning(
      file.uuid, result.toilet_state, file.body_part, projected.clouds, metas))
  {
    throw std::runtime_error("failed to acquire history file lock for uuid=" + file.uuid);
  }
  countMatches(metas, result);

  for (const DirtCloudMeta & meta : metas) {
    if (!meta.stain_id.empty()) {
      ++run_stain_counts[meta.stain_id];
    }
  }
  const bool recurring = std::any_of(metas.begin(), metas.end(), [this](const DirtCloudMeta & meta) {
      return !meta.stain_id.empty() && run_stain_counts[meta.stain_id] > replay_config.old_stain_image_min_count;
    });
  if (recurring && replay_config.save_old_stain_image) {
    result.old_stain_image_path = saveOldStainImage(file, color_path, color.image(), metas).string();
  }

  // Nothing here writes the summary; a malformed one must not turn a committed file into a
  // failed one (a rerun would count its sightings twice).
  const fs::path summary_path = replay_config.scan_root / file.uuid / kOfflineSummaryName;
  try {
    if (pathExists(summary_path)) {
      countSummaryRecords(readInputJsonFile(summary_path.string(), "offline replay summary"), result);
    }
  } catch (const std::exception & e) {
    result.normal_record_count = 0;
    result.confirmed_record_count = 0;
    RCLCPP_WARN(logger, "offline replay summary unreadable: %s (%s)", summary_path.c_str(), e.what());
  }

  RCLCPP_INFO(logger,
    "offline replay result: file=%s source=%s filtered=%d projected=%d history_matches=%d unique_history_matches=%d "
    "max_match_distance_m=%.6f old_matches=%d records_after(normal=%d confirmed=%d)",
    file.source.c_str(), result.yolo_source.c_str(), result.filtered_count, result.projected_count,
    result.history_match_count, result.repeated_count, result.max_match_distance_m, result.old_stain_count,
    result.normal_record_count, result.confirmed_record_count);
  return result;
}

}  // namespace tarvic_ns

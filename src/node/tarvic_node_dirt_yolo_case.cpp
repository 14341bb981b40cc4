// The case context of a "/tarvic_dirt_yolo" call: frame pinning, case time stamp, colour image
// (and the images its pictures draw) and the directories and names of its side products.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dirt_yolo_case.hpp"
#include "input/request_text.hpp"
#include "tarvic/projection/latest_image_frame.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;

namespace
{

// A path that is empty, missing or cannot be queried counts as not a directory; the error code is
// dropped, so a caller cannot tell these cases apart.
bool isDirectoryNoThrow(const fs::path & path)
{
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool isRegularFileNoThrow(const fs::path & path)
{
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool allDigits(const std::string & text)
{
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/// The stems whose "_color.png" may lie beside a depth file of stem `stem`, in the order tried.
std::vector<std::string> colorStemCandidates(const std::string & stem, const std::string & case_stamp)
{
  std::vector<std::string> candidates;
  // Empty and repeated names are dropped here, so when the stem and the case stamp give the same
  // name it is tried once, at its earlier place.
  const auto add = [&candidates](const std::string & candidate) {
      if (!candidate.empty() && std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
        candidates.push_back(candidate);
      }
    };
  // "_depth" is 6 characters long: "1700000000000_depth" gives "1700000000000", and plain
  // "spot_depth" gives "spot".
  if (stem.size() > 6 && endsWith(stem, "_depth")) {
    add(stem.substr(0, stem.size() - 6));
  }
  if (stem.size() > 12 && endsWith(stem, "_depth_image")) {
    add(stem.substr(0, stem.size() - 12));
  }
  if (allDigits(stem)) {
    add(stem);
  }
  const std::string spot_prefix = "spot_depth_";
  // Comparing from position 0 also works for a stem shorter than the prefix, which simply does not
  // match.
  if (stem.compare(0, spot_prefix.size(), spot_prefix) == 0) {
    add(stem.substr(spot_prefix.size()));
  }
  // The case stamp goes last, so names taken from the depth file itself win over it.
  add(case_stamp);
  return candidates;
}

/// The only "<digits>_color.png" of a directory; empty when there are none or several.
fs::path onlyNumberedColorFile(const fs::path & directory)
{
  static const std::regex pattern("^[0-9]+_color\\.png$", std::regex::ECMAScript);
  fs::path found;
  std::error_code ec;
  // A bare file name has an empty parent path, which is scanned as the current directory. An
  // iteration error ends the scan without throwing.
  for (fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec), end; !ec && it != end;
    it.increment(ec))
  {
    if (!isRegularFileNoThrow(it->path()) || !std::regex_match(it->path().filename().string(), pattern)) {
      continue;
    }
    // A second match makes the choice ambiguous, so the search gives up instead of picking by
    // directory order.
    if (!found.empty()) {
      return fs::path();
    }
    // Built from the directory as it was passed in, so a "." used for scanning does not show up in
    // the result.
    found = directory / it->path().filename();
  }
  return found;
}

}  // namespace

DirtYoloCaseImages::DirtYoloCaseImages(const fs::path & color_path)
: DirtYoloCaseImages(color_path, color_path.empty() ? LazyImage() : LazyImage::readFile(color_path.string(),
    cv::IMREAD_COLOR))
{
}

DirtYoloCaseImages::DirtYoloCaseImages(fs::path color_path, LazyImage color_frame)
: color_path_(std::move(color_path)), color_(std::move(color_frame))
{
}

// An unset pictures_left_ means no limit. Otherwise each granted call uses up one: with 2 left,
// two calls return true and the third warns and returns false.
bool DirtYoloCaseImages::takePicture(const std::string & picture, const rclcpp::Logger & logger)
{
  if (!pictures_left_) {
    return true;
  }
  if (*pictures_left_ == 0) {
    RCLCPP_WARN(logger, "picture %s left out: the colour frame's pictures pass kMaxPictureDecodeCost",
      picture.c_str());
    return false;
  }
  --*pictures_left_;
  return true;
}

// Returns the mask of a class at the colour frame's size, decoding it on first use. The result is
// an empty image when there are no masks, the class is not admitted, its text is empty, or
// decoding fails.
const cv::Mat & DirtYoloCaseImages::classMask(const std::string & cls)
{
  static const cv::Mat kNone;
  if (class_masks_ == nullptr || (admitted_ && admitted_->count(cls) == 0)) {
    return kNone;
  }
  const auto entry = class_masks_->find(cls);
  if (entry == class_masks_->end() || entry->second.empty()) {
    return kNone;
  }
  const auto cached = masks_.find(cls);
  if (cached != masks_.end()) {
    return cached->second;
  }
  cv::Mat mask;
  const cv::Mat & frame = colorFrame();
  // Without a colour frame there is no size to fit the mask to, so decoding is skipped.
  if (!frame.empty()) {
    mask = decodeInputImageOrEmpty(decodeBase64Bytes(entry->second), cv::IMREAD_GRAYSCALE);
    if (!mask.empty() && mask.size() != frame.size()) {
      // Nearest-neighbour scaling keeps the mask's own values; an interpolating mode would add
      // in-between greys along its edges.
      cv::resize(mask, mask, frame.size(), 0.0, 0.0, cv::INTER_NEAREST);
    }
  }
  // An empty mask is stored too, so a failed decode or a missing frame is not tried again for this
  // class.
  return masks_.emplace(cls, mask).first->second;
}

// Replaces directory paths in `params` by the files of one resolved frame, so later steps work on
// the same frame. Returns false only when a directory was given and no frame was resolved; true
// with an empty `frame_stamp` means there was nothing to pin.
bool pinDirtYoloFrame(TarvicNode::DirtYoloRequestParams & params, std::string & frame_stamp)
{
  frame_stamp.clear();
  // An inline depth image has no frame to pin; its colour directory is handled with the case.
  if (params.depth_path.empty()) {
    return true;
  }
  const fs::path depth(params.depth_path);
  const fs::path color(params.color_path);
  if (!isDirectoryNoThrow(depth) && !isDirectoryNoThrow(color)) {
    return true;
  }
  const std::optional<LatestImageFrame> frame = resolveLatestImageFrame(depth, color, !params.color_path.empty());
  if (!frame) {
    return false;
  }
  params.depth_path = frame->depth_path.string();
  if (!frame->color_path.empty()) {
    params.color_path = frame->color_path.string();
  }
  frame_stamp = frame->stamp;
  return true;
}

// The parent directory is tried before the file name: "TC_12345678_123456" gives
// "12345678_123456", and a bare "12345678_123456" is taken whole. Next comes the stem:
// "1700000000000_depth" gives "1700000000000", "spot_depth_x" gives "x". An empty path yields the
// service stamp without a warning.
std::string caseTimestampFromDepthPath(const fs::path & depth_path, const std::string & service_stamp,
  const rclcpp::Logger & logger)
{
  if (depth_path.empty()) {
    return service_stamp;
  }
  static const std::regex tc_directory("^TC_(\\d{8}_\\d{6})$", std::regex::ECMAScript);
  static const std::regex date_directory("^\\d{8}_\\d{6}$", std::regex::ECMAScript);
  static const std::regex frame_stem("^([0-9]{13})(?:_depth(?:_image)?)?$", std::regex::ECMAScript);
  static const std::regex spot_stem("^spot_depth_(.+)$", std::regex::ECMAScript);

  const std::string parent = depth_path.parent_path().filename().string();
  std::smatch match;
  if (std::regex_match(parent, match, tc_directory)) {
    return match[1].str();
  }
  if (std::regex_match(parent, date_directory)) {
    return parent;
  }
  const std::string stem = depth_path.stem().string();
  // Both patterns hold the stamp in group 1, so one return serves either match.
  if (std::regex_match(stem, match, frame_stem) || std::regex_match(stem, match, spot_stem)) {
    return match[1].str();
  }
  RCLCPP_WARN(logger, "Cannot extract case timestamp from depth_path parent directory '%s'; using service timestamp %s",
    parent.c_str(), service_stamp.c_str());
  return service_stamp;
}

fs::path findColorBesideDepth(const fs::path & depth_path, const std::string & case_stamp)
{
  const fs::path directory = depth_path.parent_path();
  const std::string stem = depth_path.stem().string();
  for (const std::string & candidate : colorStemCandidates(stem, case_stamp)) {
    const fs::path color = directory / (candidate + "_color.png");
    if (isRegularFileNoThrow(color)) {
      return color;
    }
  }
  // The looser guesses below apply to a depth file named exactly "spot_depth", whose name carries
  // no stamp.
  if (stem != "spot_depth") {
    return fs::path();
  }
  for (const fs::path & color : {directory / "spot_color.png", directory / ("spot_color_" + case_stamp + ".png")}) {
    if (isRegularFileNoThrow(color)) {
      return color;
    }
  }
  return onlyNumberedColorFile(directory);
}

// Picks the newest frame by its file name, not by modification time; the path is empty when no
// name fits or the directory cannot be opened.
fs::path newestColorFrame(const fs::path & directory)
{
  static const std::regex pattern("^[0-9]{13}_color\\.png$", std::regex::ECMAScript);
  fs::path newest;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Equal-length stamps order like their names.
    if (std::regex_match(name, pattern) && isRegularFileNoThrow(it->path()) &&
      (newest.empty() || name > newest.filename().string()))
    {
      newest = it->path();
    }
  }
  return newest;
}

// Call once per request, after pinDirtYoloFrame, whose stamp it takes. It rewrites
// params.viz_save_path, so a second call would nest a new viz directory inside the first.
DirtYoloCase deriveDirtYoloCase(TarvicNode::DirtYoloRequestParams & params, const std::string & frame_stamp,
  const std::string & service_stamp, const fs::path & autosave_root_dir, const rclcpp::Logger & logger)
{
  DirtYoloCase dirt_case;
  dirt_case.frame_stamp = frame_stamp;
  dirt_case.service_stamp = service_stamp;
  const bool inline_image_only =
    params.depth_path.empty() && (!params.depth_image.empty() || !params.depth_image_bytes.empty());
  fs::path depth_path(params.depth_path);
  // A pinned frame's stamp wins; the path is examined only without one.
  dirt_case.case_stamp = !frame_stamp.empty() ? frame_stamp :
    caseTimestampFromDepthPath(depth_path, service_stamp, logger);
  dirt_case.depth_dir = depth_path.parent_path();
  dirt_case.autosave_dir = dirt_case.depth_dir.empty() ? autosave_root_dir : dirt_case.depth_dir;
  // An inline image gets the file path it would have on disk, so the colour search and the side
  // products below treat it like a depth file.
  if (inline_image_only) {
    depth_path = dirt_case.autosave_dir / ("spot_depth_" + dirt_case.case_stamp + ".png");
    params.depth_path = depth_path.string();
    dirt_case.depth_dir = depth_path.parent_path();
  }

  // A colour path sent with a depth path is taken as it stands. Without any depth there is nothing
  // to search beside, so an empty colour path stays empty.
  if (depth_path.empty() || (!params.color_path.empty() && !inline_image_only)) {
    dirt_case.color_path = params.color_path;
  } else if (!params.color_path.empty()) {
    // An inline depth image with colour frames: a colour directory stands for its newest frame.
    dirt_case.color_path = params.color_path;
    if (isDirectoryNoThrow(dirt_case.color_path)) {
      dirt_case.color_path = newestColorFrame(params.color_path);
      if (dirt_case.color_path.empty()) {
        RCLCPP_WARN(logger, "no <13 digits>_color.png frame in color_path directory '%s'; the case has no colour image",
          params.color_path.c_str());
      }
    }
  } else {
    dirt_case.color_path = findColorBesideDepth(depth_path, dirt_case.case_stamp);
  }

  // The sanitized name cannot add a path level: "a/b" becomes "a_b", giving
  // "autosave_a_b_<stamp>.json".
  const std::string token = sanitizeNameToken(params.case_name);
  dirt_case.autosave_file = dirt_case.autosave_dir / ("autosave_" + token + "_" + dirt_case.case_stamp + ".json");
  // The requested location comes first, then the depth file's directory, then the autosave root.
  const fs::path viz_base = !params.viz_save_path.empty() ? fs::path(params.viz_save_path) :
    (!dirt_case.depth_dir.empty() ? dirt_case.depth_dir : autosave_root_dir);
  dirt_case.viz_dir = viz_base / ("viz_" + token + "_" + dirt_case.case_stamp);
  params.viz_save_path = dirt_case.viz_dir.string();
  return dirt_case;
}

}  // namespace tarvic_ns

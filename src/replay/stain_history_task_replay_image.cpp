// The old-stain picture of a replayed request: the stains that keep coming back within the run,
// boxed in red on the request's colour image and written beside the request file.
#include "tarvic/replay/stain_history_task_replay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <orvane_base_utils/atomic_file.hpp>

#include "input/input_files.hpp"
#include "tarvic/projection/latest_image_frame.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

// OpenCV colour images are ordered blue, green, red, so 255 in the last channel is red.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kWhite(255, 255, 255);
constexpr double kLabelScale = 0.55;

// Static, so the expression is compiled once at first use instead of once per directory entry. It
// accepts a digit run of any length, "7_color.png" as well as a 13-digit stamp.
const std::regex & numberedColorFrame()
{
  static const std::regex pattern("^[0-9]+_color\\.png$");
  return pattern;
}

// Exactly 13 digits, captured without the suffix; that length fits an int64_t, so converting the
// group to a number cannot overflow.
const std::regex & stampedColorFrame()
{
  static const std::regex pattern("^(\\d{13})_color\\.png$");
  return pattern;
}

// Uses the non-throwing overload, so a path that cannot be examined counts as absent. A directory
// counts as present, unlike with isRegularFile.
bool entryExists(const fs::path & path)
{
  std::error_code error;
  return fs::exists(path, error);
}

/// What the recorded document says about the request's frames.
struct FrameHints
{
  /// The request's "depth_path", when it is a string.
  std::optional<std::string> depth;
  /// The top-level "color_path", else the request's.
  std::string color;
  /// The top-level "color_path", when it is a string.
  std::optional<std::string> recorded_color;
};

FrameHints frameHintsOf(const json & document)
{
  // A document may wrap the request in an "input" object or be the request itself; without a
  // usable wrapper the document serves as both levels.
  const json * input = document.is_object() && document.contains("input") && document.at("input").is_object() ?
    &document.at("input") : &document;
  FrameHints hints;
  if (const std::string * depth = stringMember(*input, "depth_path")) {
    hints.depth = *depth;
  }
  // The top-level value fills both colour fields. A path found only inside the request goes to
  // color alone, so findColorImage passes it along with the depth hint but does not open it as the
  // recorded file.
  if (const std::string * color = stringMember(document, "color_path")) {
    hints.recorded_color = *color;
    hints.color = *color;
  } else if (const std::string * request_color = stringMember(*input, "color_path")) {
    hints.color = *request_color;
  }
  return hints;
}

/// Names the depth stem may share with its colour frame: "123_depth", "x_depth_image", a bare
/// stamp and "spot_depth_123".
std::vector<std::string> depthStemCandidates(const std::string & stem)
{
  std::vector<std::string> candidates;
  // The size test leaves at least one character before the six of "_depth": "123_depth" gives
  // "123", while a bare "_depth" gives nothing.
  if (stem.size() > 6 && endsWith(stem, "_depth")) {
    candidates.push_back(stem.substr(0, stem.size() - 6));
  }
  if (stem.size() > 12 && endsWith(stem, "_depth_image")) {
    candidates.push_back(stem.substr(0, stem.size() - 12));
  }
  // The emptiness test matters because all_of is true for an empty range.
  if (!stem.empty() && std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    candidates.push_back(stem);
  }
  // compare limits itself to the characters present, so a stem shorter than the prefix is just
  // unequal and substr(11) is reached only when the prefix is there.
  if (stem.compare(0, 11, "spot_depth_") == 0) {
    candidates.push_back(stem.substr(11));
  }
  return candidates;
}

/// The single numbered colour frame of a directory; empty when there are none or several.
fs::path singleNumberedColorFrame(const fs::path & dir)
{
  std::error_code error;
  fs::path found;
  int count = 0;
  // Opening and advancing both report through error, so an unreadable directory ends the loop
  // instead of throwing.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (std::regex_match(it->path().filename().string(), numberedColorFrame()) && isRegularFile(it->path())) {
      found = it->path();
      ++count;
    }
  }
  // Two numbered frames give no clue to which belongs to the request, so the caller moves on to
  // matching by time.
  return count == 1 ? found : fs::path();
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. The year is counted from
// March so that a leap day falls at its end. 1970-01-01 becomes year 1969, era 4, year of era 369,
// day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
  year -= month <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so the 399 is subtracted to round negative years down:
  // year -1, from January of year 0, lands in era -1 as its year 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

/// Milliseconds since the epoch of a request id "YYYYmmdd_HHMMSS[_mmm...]" written in UTC+8.
std::optional<int64_t> requestTimeMs(const std::string & request_id)
{
  // Fifteen characters cover the date, the underscore and the time, which keeps the fixed offsets
  // read below inside the string.
  if (request_id.size() < 15 || request_id[8] != '_') {
    return std::nullopt;
  }
  const auto digits = [&request_id](std::size_t from, std::size_t count) -> std::optional<int64_t> {
      int64_t value = 0;
      for (std::size_t i = from; i < from + count; ++i) {
        if (request_id[i] < '0' || request_id[i] > '9') {
          return std::nullopt;
        }
        value = value * 10 + (request_id[i] - '0');
      }
      return value;
    };
  const auto year = digits(0, 4);
  const auto month = digits(4, 2);
  const auto day = digits(6, 2);
  const auto hour = digits(9, 2);
  const auto minute = digits(11, 2);
  const auto second = digits(13, 2);
  // The day is checked against 31 whatever the month, so "0231" passes and rolls over into March.
  // Second 60 is accepted and counts as the next minute's start.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
    *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
  {
    return std::nullopt;
  }
  const int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // The id holds local time, so eight hours come off to reach UTC: "19700101_080000_250" gives
  // 28800 - 28800 = 0 seconds, then 250 ms.
  int64_t ms = (seconds - 8 * 3600) * 1000;
  // Only the first three characters after the second underscore count, so "_500123" adds 500 ms. A
  // shorter tail is ignored and the time stays at the whole second.
  if (request_id.size() >= 19 && request_id[15] == '_') {
    ms += std::strtol(request_id.substr(16, 3).c_str(), nullptr, 10);
  }
  return ms;
}

/// The 13-digit colour frame of a directory nearest in time to the request.
fs::path nearestColorFrame(const fs::path & dir, const std::string & request_id)
{
  // Without a readable time there is nothing to measure distance from, so no frame is chosen.
  const std::optional<int64_t> request_ms = requestTimeMs(request_id);
  if (!request_ms) {
    return fs::path();
  }
  std::error_code error;
  fs::path best;
  uint64_t best_distance = std::numeric_limits<uint64_t>::max();
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::smatch match;
    const std::string name = it->path().filename().string();
    if (!std::regex_match(name, match, stampedColorFrame()) || !isRegularFile(it->path())) {
      continue;
    }
    const int64_t stamp = std::stoll(match[1].str());
    // The smaller value is subtracted from the larger before the cast, so the unsigned distance
    // cannot wrap for a frame older than the request.
    const uint64_t distance = stamp >= *request_ms ? static_cast<uint64_t>(stamp - *request_ms) :
      static_cast<uint64_t>(*request_ms - stamp);
    // For a request at 1700000000300, stamp 1700000000400 (100 ms) replaces 1700000000100 (200
    // ms). On a tie the first one listed stays, and directory order is unspecified. There is no
    // limit on the distance.
    if (best.empty() || distance < best_distance) {
      best = it->path();
      best_distance = distance;
    }
  }
  return best;
}

// Draws into the given image. The order matters: the filled strip covers part of the outline, and
// the text must come last to show on the strip.
void drawStain(cv::Mat & image, const std::array<int, 4> & box, const std::string & label)
{
  const int left = box[0];
  const int top = box[1];
  int baseline = 0;
  const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, kLabelScale, 1, &baseline);
  cv::rectangle(image, cv::Point(left, top), cv::Point(box[2], box[3]), kRed, 3, cv::LINE_8);
  // The strip sits on the box's top edge and is cut at the image border. With top 30, text height
  // 12 and baseline 5 it starts at row 9.
  cv::rectangle(image, cv::Point(left, std::max(0, top - text.height - baseline - 4)),
    cv::Point(std::min(image.cols - 1, left + text.width + 6), top), kRed, cv::FILLED, cv::LINE_8);
  // putText takes the left end of the text's baseline; the lower bound of text.height keeps the
  // letters inside the image when the box touches the top.
  cv::putText(image, label, cv::Point(left + 3, std::max(text.height, top - baseline - 2)),
    cv::FONT_HERSHEY_SIMPLEX, kLabelScale, kWhite, 1, cv::LINE_AA);
}

}  // namespace

// Tries the sources from the most specific to the least and returns the first hit. An empty result
// means that none matched; saveOldStainImage then logs a skip.
fs::path StainHistoryTaskReplay::findColorImage(const ReplayFile & file, const json & document) const
{
  const fs::path request_dir = file.path.parent_path();
  const FrameHints hints = frameHintsOf(document);
  const bool has_depth_hint = hints.depth && !hints.depth->empty();
  if (has_depth_hint) {
    const auto recorded = resolveLatestImageFrame(*hints.depth, hints.color, true);
    if (recorded && !recorded->color_path.empty()) {
      return recorded->color_path;
    }
  }
  // The recorded colour file, also when its loop directory was copied elsewhere, comes before
  // the directory's newest pair, which usually belongs to another request.
  if (hints.recorded_color && !hints.recorded_color->empty()) {
    const fs::path recorded = *hints.recorded_color;
    if (entryExists(recorded)) {
      return recorded;
    }
    if (entryExists(request_dir / recorded.filename())) {
      return request_dir / recorded.filename();
    }
  }
  // For "/a/123_depth.png" the stem is "123_depth", so "123_color.png" is looked for beside the
  // request file.
  const std::string stem = hints.depth ? fs::path(*hints.depth).stem().string() : std::string();
  if (hints.depth) {
    for (const std::string & candidate : depthStemCandidates(stem)) {
      const fs::path color = request_dir / (candidate + "_color.png");
      if (isRegularFile(color)) {
        return color;
      }
    }
  }
  if (has_depth_hint) {
    const auto newest_pair = resolveLatestImageFrame(request_dir, request_dir, true);
    if (newest_pair && !newest_pair->color_path.empty()) {
      return newest_pair->color_path;
    }
  }
  // This stem carries no number to match a colour frame with, so a frame is accepted only when the
  // directory holds exactly one candidate.
  if (stem == "spot_depth") {
    const fs::path single = singleNumberedColorFrame(request_dir);
    if (!single.empty()) {
      return single;
    }
  }
  return nearestColorFrame(request_dir, file.request_id);
}

// Finds and reads the frame, then hands over to the overload below. Lookup and read errors are
// caught here, so a failed picture yields an empty path and does not fail the file's replay.
fs::path StainHistoryTaskReplay::saveOldStainImage(const ReplayFile & file, const json & document,
  const std::vector<DirtCloudMeta> & metas) const
{
  try {
    const fs::path color_path = findColorImage(file, document);
    const cv::Mat image = color_path.empty() ? cv::Mat() : readInputImageOrEmpty(color_path.string(), cv::IMREAD_COLOR);
    return saveOldStainImage(file, color_path, image, metas);
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "offline old-stain image failed for %s: %s", file.source.c_str(), e.what());
    return fs::path();
  }
}

// Counts come from run_stain_counts, which replayTask clears at the start of a run, so the result
// depends on when in the run this is called.
fs::path StainHistoryTaskReplay::saveOldStainImage(const ReplayFile & file, const fs::path & color_path,
  const cv::Mat & color, const std::vector<DirtCloudMeta> & metas) const
{
  try {
    const fs::path request_dir = file.path.parent_path();
    if (color_path.empty()) {
      RCLCPP_WARN(logger, "offline old-stain image skipped: no original *_color.png in %s", request_dir.c_str());
      return fs::path();
    }
    if (color.empty()) {
      RCLCPP_WARN(logger, "offline old-stain image skipped: failed to read %s", color_path.c_str());
      return fs::path();
    }
    // A cv::Mat copy shares its pixels, so only a clone keeps the boxes off the caller's image.
    cv::Mat image = color.clone();

    // The key is stain and box together: a repeated record is drawn once, while one stain with two
    // different boxes gets both.
    std::set<std::tuple<std::string, std::array<int, 4>>> drawn;
    for (const DirtCloudMeta & meta : metas) {
      if (meta.stain_id.empty()) {
        continue;
      }
      const auto count = run_stain_counts.find(meta.stain_id);
      const int occurrences = count == run_stain_counts.end() ? 0 : count->second;
      // The comparison is strict: with a minimum of 2, a stain is drawn from its third occurrence.
      // An id without a count is treated as 0.
      if (occurrences <= replay_config.old_stain_image_min_count) {
        continue;
      }
      const std::array<int, 4> box{clampCoordinate(meta.bbox_2d[0], image.cols - 1),
        clampCoordinate(meta.bbox_2d[1], image.rows - 1), clampCoordinate(meta.bbox_2d[2], image.cols - 1),
        clampCoordinate(meta.bbox_2d[3], image.rows - 1)};
      // The box is tested after clamping, and before emplace, so drawn holds only boxes that are
      // really painted; the check and the log below rely on that.
      if (!(box[0] < box[2] && box[1] < box[3]) || !drawn.emplace(meta.stain_id, box).second) {
        continue;
      }
      drawStain(image, box, "OLD " + meta.stain_id + " x" + std::to_string(occurrences));
    }
    if (drawn.empty()) {
      RCLCPP_WARN(logger, "offline old-stain image skipped: old stains had no valid bbox for %s", file.source.c_str());
      return fs::path();
    }

    std::string stem = color_path.stem().string();
    // "123_color" becomes "123" and the output "123_matched_stain.png", a name that neither colour
    // frame pattern accepts as an input later.
    if (stem.size() > 6 && endsWith(stem, "_color")) {
      stem.resize(stem.size() - 6);
    }
    // The picture goes beside the request file even if the frame came from elsewhere. The name
    // depends on the frame alone, so requests in one directory that share a frame share this path.
    const fs::path output = request_dir / (stem + "_matched_stain.png");
    const orvane_base_utils::FileWriteResult written =
      orvane_base_utils::writeImageAtomically(output.string(), image, orvane_base_utils::FileSync::kCached);
    if (!written) {
      RCLCPP_WARN(logger, "offline old-stain image write failed: %s (%s)", output.c_str(), written.error.c_str());
      return fs::path();
    }
    RCLCPP_INFO(logger, "offline old-stain image saved: source=%s output=%s boxes=%d", color_path.c_str(),
      output.c_str(), static_cast<int>(drawn.size()));
    return output;
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "offline old-stain image failed for %s: %s", file.source.c_str(), e.what());
    return fs::path();
  }
}

}  // namespace tarvic_ns

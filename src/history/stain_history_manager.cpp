// Stain history store: history files (load, validate, back up, save), time stamps, and the
// three operations on a uuid's history (old-stain lookup, update after cleaning, drawing records).
#include "tarvic/history/stain_history_manager.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <orvane_base_utils/atomic_file.hpp>
#include <orvane_base_utils/json_utils.hpp>

#include "history_stage_hook.hpp"
#include "input/input_limits.hpp"
#include "stain_history_matching.hpp"
#include "tarvic_common.hpp"
#include "tarvic/history/file_lock_utils.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tarvic_ns::stain_matching::allFinite;
using tarvic_ns::stain_matching::isCloudUsable;
using tarvic_ns::stain_matching::resetHistoryResult;
using tarvic_ns::stain_matching::setCentreAndBox;

namespace tarvic_ns
{

namespace history_stage_hook
{

namespace
{
// Atomic, so that one thread can install or remove a hook while another passes through at(). A
// null value means that no hook is set.
std::atomic<Hook> installed_hook{nullptr};
}  // namespace

Hook install(Hook hook)
{
  // The exchange is one step, so the caller gets exactly the hook it displaced and can put it back
  // later.
  return installed_hook.exchange(hook);
}

void at(const char * stage)
{
  // The pointer is loaded once into a local. Testing and calling the shared variable separately
  // would let a concurrent install(nullptr) come in between and make this call a null pointer.
  if (const Hook hook = installed_hook.load()) {
    hook(stage);
  }
}

}  // namespace history_stage_hook

namespace
{

// 8 hours times 3600 seconds, matching the "+08:00" written into the stamps.
constexpr int64_t kBeijingOffsetSeconds = 28800;
constexpr int32_t kWrittenSchemaVersion = 6;
// The bound for numbers that are narrowed from double to float after validation. A double such as
// 1e39 is finite but does not fit a float, so a finiteness test alone would not be enough.
constexpr double kLargestFloat = 3.4028234663852886e38;
using stain_matching::kStatusConfirmed;

// ---------------------------------------------------------------------------------------------
// Time stamps: "%Y-%m-%dT%H:%M:%S+08:00" (history form) and "%Y-%m-%dT%H:%M:%SZ" (old files).
// Always through timegm/gmtime_r with the fixed offset: the robot's time zone setting must not
// change what a stored stamp means.
// ---------------------------------------------------------------------------------------------

int64_t currentEpochSeconds()
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>(ns / 1000000000LL);
}

// Formats a second count as UTC fields. The result is empty when gmtime_r cannot represent the
// time or when the text does not fit the buffer; callers treat an empty string as failure. The
// longest form used here has 25 characters, well inside the 64 bytes.
std::string formatUtc(int64_t seconds, const char * format)
{
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    return std::string();
  }
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, n);
}

// Shifts the clock by the fixed offset and prints the shifted value as if it were UTC, with
// "+08:00" as literal text. Second 0 thus becomes 28800 and prints as 1970-01-01T08:00:00+08:00.
// The test in front keeps the addition from overflowing.
std::string formatBeijingTime(int64_t seconds)
{
  if (seconds > std::numeric_limits<int64_t>::max() - kBeijingOffsetSeconds) {
    return std::string();
  }
  return formatUtc(seconds + kBeijingOffsetSeconds, "%Y-%m-%dT%H:%M:%S+08:00");
}

// 9999-12-31T23:59:59+08:00: the latest stamp of the 25-character form. Computed stamps stop
// there, so a setting meaning "never" still writes a file the loader reads back.
constexpr int64_t kLatestStampSeconds = 253402300799LL - kBeijingOffsetSeconds;

std::string laterBeijingTime(int64_t seconds, int64_t offset)
{
  // The offset is compared with the room left instead of being added first, so a huge offset
  // cannot push the sum past the limit. With 100 seconds of room, an offset of 60 is added as it
  // is, while 100 or more gives the latest stamp.
  const int64_t room = kLatestStampSeconds - seconds;
  return formatBeijingTime(offset >= room ? kLatestStampSeconds : seconds + offset);
}

// Accepts exactly the two stamp forms and gives the UTC second count. The text passes three
// stages: length and suffix, the character class at each position, and a round trip through the
// formatter. On failure *out is untouched; a null out turns the call into a pure format check.
bool parseHistoryTimestamp(const std::string & text, time_t * out)
{
  bool utc = false;
  // The length is tested before the suffix, so text[19] and the compare at position 19 stay inside
  // the string.
  if (text.size() == 20 && text[19] == 'Z') {
    utc = true;
  } else if (text.size() == 25 && text.compare(19, 6, "+08:00") == 0) {
    utc = false;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < 19; ++i) {
    const char ch = text[i];
    if (i == 4 || i == 7) {
      if (ch != '-') {
        return false;
      }
    } else if (i == 10) {
      if (ch != 'T') {
        return false;
      }
    } else if (i == 13 || i == 16) {
      if (ch != ':') {
        return false;
      }
    } else if (ch < '0' || ch > '9') {
      return false;
    }
  }
  // Every field is a fixed run of digits here, so reading them directly gives what a stream
  // time reader would; the reformatting check below rejects what it would reject (month 13,
  // hour 24) and what it would let through (30 February).
  const auto number = [&text](std::size_t pos, std::size_t len) {
      int value = 0;
      for (std::size_t i = pos; i < pos + len; ++i) {
        value = value * 10 + (text[i] - '0');
      }
      return value;
    };
  // struct tm counts years from 1900 and months from 0, hence the two subtractions. The fields are
  // read as UTC whatever the suffix says; the offset is taken off afterwards.
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  int64_t t = static_cast<int64_t>(timegm(&tm));
  if (!utc) {
    // The digits show the local clock, which is 8 hours ahead of UTC. For
    // 1970-01-01T08:00:00+08:00 timegm gives 28800, and the subtraction brings it to 0.
    t -= kBeijingOffsetSeconds;
  }
  // timegm quietly carries fields that are out of range into the next larger one: 23:59:60 turns
  // into 00:00:00 of the following day. Formatting the result in the form it came in and comparing
  // the texts exposes such a carry.
  const std::string again = utc ? formatUtc(t, "%Y-%m-%dT%H:%M:%SZ") : formatBeijingTime(t);
  if (again.empty() || again != text) {
    return false;
  }
  if (out != nullptr) {
    *out = static_cast<time_t>(t);
  }
  return true;
}

// Turns a stamp from a file into the history form. An empty stamp is valid and stays empty,
// meaning that no time is set. A schema 5 file must use the 20-character form ending in Z and any
// other version the 25-character form, so a stamp in the other form is refused. For example
// T00:00:00Z in a version 5 file becomes T08:00:00+08:00 of the same day.
bool normalizeHistoryTimestamp(int schema_version, const std::string & input, std::string & output)
{
  if (input.empty()) {
    output.clear();
    return true;
  }
  const bool want_utc = schema_version == 5;
  if (want_utc ? !(input.size() == 20 && input[19] == 'Z') : !(input.size() == 25)) {
    return false;
  }
  time_t t = 0;
  if (!parseHistoryTimestamp(input, &t)) {
    return false;
  }
  output = formatBeijingTime(static_cast<int64_t>(t));
  return !output.empty();
}

// ---------------------------------------------------------------------------------------------
// Validation helpers
// ---------------------------------------------------------------------------------------------

bool isFiniteFloatNumber(const json & value)
{
  // The type is tested first because get<double> throws on a string or null. Integers pass as
  // well, since JSON may write 1.0 as 1.
  if (!value.is_number()) {
    return false;
  }
  const double d = value.get<double>();
  return std::isfinite(d) && std::fabs(d) <= kLargestFloat;
}

bool isFiniteFloatArray(const json & value, std::size_t length)
{
  if (!value.is_array() || value.size() != length) {
    return false;
  }
  for (const auto & element : value) {
    if (!isFiniteFloatNumber(element)) {
      return false;
    }
  }
  return true;
}

// Needs a value that isFiniteFloatArray has accepted with the same length. The elements are
// indexed without a size check, and the narrowing to float counts on the range check made there.
template<std::size_t N>
std::array<float, N> readFloatArray(const json & value)
{
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<float>(value[i].get<double>());
  }
  return out;
}

/// Class keys are decimal digits only and fit a 32-bit signed integer ("007" is class 7).
bool parseClassKey(const std::string & key, int32_t & out)
{
  if (key.empty()) {
    return false;
  }
  // The limit is tested after each digit, so the running value never exceeds about 21.5 billion
  // and a key of any length cannot overflow the 64-bit sum. "2147483647" passes and "2147483648"
  // does not. A minus sign is not a digit, so negative classes are refused.
  int64_t value = 0;
  for (const char ch : key) {
    if (ch < '0' || ch > '9') {
      return false;
    }
    value = value * 10 + (ch - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      return false;
    }
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool isValidStatus(const std::string & status)
{
  return status == "normal" || status == "candidate" || status == kStatusConfirmed;
}

/// Body-part names that a history file cannot hold: the root object shares its keys with the
/// two file fields, and an empty key does not load.
bool isUnstorableBodyPartName(const std::string & name)
{
  return name.empty() || name == "schema_version" || name == "updated_at";
}

// An id must be a string of 1 to 256 bytes that can serve as a single path component: no slash or
// backslash, and neither "." nor "..".
bool isStainIdAcceptable(const json & value)
{
  if (!value.is_string()) {
    return false;
  }
  const std::string & id = value.get_ref<const std::string &>();
  if (id.empty() || id.size() > 256 || id == "." || id == "..") {
    return false;
  }
  return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

bool isLifetimeCountAcceptable(const json & value)
{
  if (!value.is_number_integer()) {
    return false;
  }
  // A negative count wraps to a huge unsigned value, for instance -1 to 18446744073709551615, so
  // the one range test below refuses it together with counts too large for int32_t. Zero is
  // refused too, because a record starts with one sighting.
  const uint64_t count = value.is_number_unsigned() ? value.get<uint64_t>() :
    static_cast<uint64_t>(value.get<int64_t>());
  return count >= 1 && count < 2147483648ULL;
}

json floatsToJson(const float * values, std::size_t n)
{
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // Widening a float to double is exact, so the stored number narrows back to the same float on
    // loading and repeated saves do not make coordinates drift.
    out.push_back(static_cast<double>(values[i]));
  }
  return out;
}

// The inverse of readHistoryRecord. Time fields and the contour are written even when empty, which
// the loader accepts as not set for the times. The 3D box is written with both corners or not at
// all, because the loader refuses a record that has just one of them.
json recordToJson(const StainHistoryManager::StainRecord & r)
{
  json out = json::object();
  out["stain_id"] = r.stain_id;
  out["center_3d"] = floatsToJson(r.center_3d.data(), 3);
  out["bbox_2d"] = floatsToJson(r.bbox_2d.data(), 4);
  if (r.has_bbox_3d) {
    out["bbox_3d_min"] = floatsToJson(r.bbox_3d_min.data(), 3);
    out["bbox_3d_max"] = floatsToJson(r.bbox_3d_max.data(), 3);
  }
  out["contour_b64"] = r.contour_b64;
  out["status"] = r.status;
  out["lifetime_match_count"] = r.lifetime_match_count;
  out["first_seen_at"] = r.first_seen_at;
  out["last_seen_at"] = r.last_seen_at;
  out["confirmed_at"] = r.confirmed_at;
  out["expires_at"] = r.expires_at;
  return out;
}

// The parent of a bare file name is an empty path, which cannot be opened for a flush; "." stands
// for the same directory.
fs::path directoryOf(const fs::path & path)
{
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// =============================================================================================
// Construction, uuid rule, paths
// =============================================================================================

StainHistoryManager::StainHistoryManager(
  const fs::path & base_dir_in, Config config_in, const rclcpp::Logger & logger_in)
: base_dir(base_dir_in), config(std::move(config_in)), logger(logger_in),
  contour_cache(config.contour_cache_bytes > 0 ?
    std::make_unique<stain_matching::ContourMeasuresCache>(config.contour_cache_bytes) : nullptr)
{
  // An empty setting selects the default folder under the base directory, a rooted path is used as
  // it stands, and a relative one is placed under the base directory rather than under the working
  // directory of the process.
  if (config.history_dir.empty()) {
    history_dir = base_dir / "stain_history";
  } else if (config.history_dir.has_root_directory()) {
    history_dir = config.history_dir;
  } else {
    history_dir = base_dir / config.history_dir;
  }
  // A directory that cannot be created switches the history off for the life of this object
  // instead of failing construction. updateHistoryAfterCleaning then returns true without touching
  // files or instances.
  if (config.filter_enabled && !fs::exists(history_dir)) {
    std::error_code ec;
    fs::create_directories(history_dir, ec);
    if (ec) {
      RCLCPP_WARN(logger, "StainHistoryManager: 无法创建目录 %s (%s)，功能禁用",
        history_dir.string().c_str(), ec.message().c_str());
      config.filter_enabled = false;
    }
  }
}

StainHistoryManager::~StainHistoryManager() = default;

// Makes the measuring session for one operation. Sessions share the long-lived cache, which is
// null when its configured size is 0. A limit of 0 or less in the configuration selects the
// built-in one.
stain_matching::ContourSession StainHistoryManager::contourSession() const
{
  return stain_matching::ContourSession(contour_cache.get(),
    config.max_contour_decode_cost > 0 ? config.max_contour_decode_cost : input_limits::kMaxRequestDecodeCost,
    config.max_contour_feature_pixels > 0 ? config.max_contour_feature_pixels :
    input_limits::kMaxContourFeaturePixels);
}

// To be called after the matching, since the session fills its counters while contours are
// prepared. Two limits are reported apart: contours left without any measurement, and contours
// that were measured but got no shape features.
void StainHistoryManager::warnUnmeasuredContours(
  const stain_matching::ContourSession & contours, const char * call, const std::string & uuid) const
{
  const std::size_t unmeasured = contours.unmeasuredNew() + contours.unmeasuredStored();
  if (unmeasured > 0) {
    RCLCPP_WARN(logger, "StainHistoryManager: %s uuid=%s left %zu contours unmeasured (%zu new, %zu stored): "
      "decoding and outlining them would pass kMaxRequestDecodeCost (%" PRIu64 " ns); they cannot match by "
      "outline this time, and a later call measures them", call, uuid.c_str(), unmeasured,
      contours.unmeasuredNew(), contours.unmeasuredStored(), contours.ledger().planLimit());
  }
  if (contours.withoutFeatures() > 0) {
    RCLCPP_WARN(logger, "StainHistoryManager: %s uuid=%s left the shape features of %zu contours "
      "unmade: their images would pass kMaxContourFeaturePixels (%zu pixels); they cannot match by "
      "elongated overlap this time, and a later call makes them", call, uuid.c_str(),
      contours.withoutFeatures(), contours.featurePixels());
  }
}

// The uuid becomes part of file names, so only letters, digits, '-', '.' and '_' are let through,
// and the two names that mean directories are excluded. The limit of 128 leaves room for suffixes
// such as "_backup.json.1". The character ranges are spelled out so that the locale has no say.
bool StainHistoryManager::isValidUuid(const std::string & uuid)
{
  if (uuid.empty() || uuid == "." || uuid == ".." || uuid.size() > 128) {
    return false;
  }
  for (const char ch : uuid) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Gives each uuid its own mutex, created on first use, so work on different histories does not
// wait on each other. The map's own mutex covers just the lookup. The reference outlives that
// guard, so an entry must not be erased while a thread may hold or await its mutex.
std::mutex & StainHistoryManager::getFileMutex(const std::string & uuid) const
{
  std::lock_guard<std::mutex> guard(file_mutexes_mutex);
  return file_mutexes.try_emplace(uuid).first->second;
}

fs::path StainHistoryManager::historyPath(const std::string & uuid) const
{
  return history_dir / (uuid + ".json");
}

fs::path StainHistoryManager::historyBackupPath(const std::string & uuid) const
{
  return history_dir / (uuid + "_backup.json");
}

fs::path StainHistoryManager::earlierBackupPath(const std::string & uuid, int n) const
{
  return history_dir / (uuid + "_backup.json." + std::to_string(n));
}

// The lock sits on a file of its own beside the history, such as "a1.json.lock" for "a1.json". A
// save replaces the history by a rename; a lock taken on the history itself would stay with the
// replaced file, and another process could lock the new one at the same time.
fs::path StainHistoryManager::historyLockPath(const std::string & uuid) const
{
  return fs::path(historyPath(uuid).string() + ".lock");
}

// =============================================================================================
// Time stamps
// =============================================================================================

std::string StainHistoryManager::nowBeijingString()
{
  return formatBeijingTime(currentEpochSeconds());
}

// A stamp that does not parse comes back unchanged. Otherwise the shift is days times 86400
// seconds, multiplied in 64 bits so that a large setting does not overflow an int, and the result
// is capped at the latest stamp.
std::string StainHistoryManager::addDays(const std::string & stamp, int days)
{
  time_t t = 0;
  if (!parseHistoryTimestamp(stamp, &t)) {
    return stamp;
  }
  return laterBeijingTime(static_cast<int64_t>(t), static_cast<int64_t>(days) * 86400);
}

std::string StainHistoryManager::addHours(const std::string & stamp, int hours)
{
  time_t t = 0;
  if (!parseHistoryTimestamp(stamp, &t)) {
    return stamp;
  }
  return laterBeijingTime(static_cast<int64_t>(t), static_cast<int64_t>(hours) * 3600);
}

// A stamp that does not parse counts as not expired, so a doubtful record is kept rather than
// deleted. The comparison is strict: a stamp equal to the current second is still valid.
bool StainHistoryManager::isExpired(const std::string & stamp)
{
  time_t t = 0;
  if (!parseHistoryTimestamp(stamp, &t)) {
    return false;
  }
  return static_cast<int64_t>(t) < currentEpochSeconds();
}

// =============================================================================================
// File format
// =============================================================================================

json StainHistoryManager::historyToJson(const HistoryFile & history) const
{
  // Builds the root object: the version, the time of change, then one key per body part holding
  // arrays keyed by class. Classes without records and parts without classes are left out. Class
  // keys come from the number, so records loaded under "007" are written back under "7".
  json root = json::object();
  root["schema_version"] = kWrittenSchemaVersion;
  // An empty time of change is replaced by the current time here, without changing the history
  // passed in.
  root["updated_at"] = history.updated_at.empty() ? nowBeijingString() : history.updated_at;
  for (const auto & part : history.body_parts) {
    if (isUnstorableBodyPartName(part.first)) {
      // Writing it would replace a root field (or give a key the loader refuses), and the whole
      // file would stop loading; such a name can only come from a misconfigured alias.
      RCLCPP_WARN(logger, "StainHistoryManager: body part name '%s' cannot be stored; its records "
        "are not written", part.first.c_str());
      continue;
    }
    json part_json = json::object();
    for (const auto & bucket : part.second) {
      if (bucket.second.empty()) {
        continue;
      }
      json records = json::array();
      for (const auto & record : bucket.second) {
        records.push_back(recordToJson(record));
      }
      part_json[std::to_string(bucket.first)] = std::move(records);
    }
    if (!part_json.empty()) {
      root[part.first] = std::move(part_json);
    }
  }
  return root;
}

namespace
{

/// Reads the whole history file (at most `max_bytes`) into `text`: a regular file only, so that a
/// directory, FIFO or device in the file's place is refused without being waited on. False, with
/// the reason (naming the file) in `reason`, when it cannot be opened or read or is too long;
/// exhausted memory leaves as an exception.
bool readHistoryFileText(
  const fs::path & path, std::size_t max_bytes, std::string & text, std::string & reason)
{
  history_stage_hook::at("read");
  // Only runtime errors are turned into a reason. An exception of another kind, such as bad_alloc
  // or one thrown by the test hook, goes on to loadHistoryFile, whose last handler reports it as a
  // read error.
  try {
    text = orvane_base_utils::readRegularFile(path.string(), max_bytes);
  } catch (const std::runtime_error & e) {
    reason = e.what();
    return false;
  }
  return true;
}

/// What the validation of one history file needs to know and to report.
struct HistoryLoadContext
{
  // The context borrows the logger, the configuration and the path text, so it must not outlive
  // the load call that owns them. One context serves a whole file, which lets seen_ids find an id
  // repeated across classes and body parts.
  const rclcpp::Logger & logger;
  const StainHistoryManager::Config & config;
  const char * path;
  int version = 0;
  std::set<std::string> seen_ids;
};

/// The file's schema version (5 or 6) from the root, or 0 after the root or schema warning.
int readHistorySchema(const json & root, const HistoryLoadContext & ctx)
{
  if (!root.is_object()) {
    RCLCPP_WARN(ctx.logger, "StainHistoryManager: 历史文件根节点无效 %s", ctx.path);
    return 0;
  }
  const auto version_it = root.find("schema_version");
  int version = 0;
  if (version_it != root.end() && version_it->is_number_integer()) {
    if (version_it->is_number_unsigned()) {
      const uint64_t v = version_it->get<uint64_t>();
      // Compared in 64 bits before the cast. Casting first would cut 4294967301, which is 2^32 +
      // 5, down to 5 and accept it as a known version.
      version = (v == 5 || v == 6) ? static_cast<int>(v) : 0;
    } else {
      const int64_t v = version_it->get<int64_t>();
      version = (v == 5 || v == 6) ? static_cast<int>(v) : 0;
    }
  }
  if (version == 0) {
    RCLCPP_WARN(ctx.logger, "StainHistoryManager: history schema/content mismatch, expected "
      "schema_version=5 or 6; path=%s", ctx.path);
  }
  return version;
}

/// The field check of one stored record; its id joins the ids seen in the file.
bool historyRecordFieldsAcceptable(const json & element, HistoryLoadContext & ctx)
{
  if (!element.is_object()) {
    return false;
  }
  // The id, the centre and the match count are required; the boxes and the status may be missing
  // but must be well formed when present. Everything is looked up once, and each iterator is
  // compared with end before it is used.
  const auto id_it = element.find("stain_id");
  const auto center_it = element.find("center_3d");
  const auto bbox_it = element.find("bbox_2d");
  const auto min_it = element.find("bbox_3d_min");
  const auto max_it = element.find("bbox_3d_max");
  const auto count_it = element.find("lifetime_match_count");
  const auto status_it = element.find("status");
  const auto end = element.end();
  const bool ok = id_it != end && isStainIdAcceptable(*id_it) &&
    center_it != end && isFiniteFloatArray(*center_it, 3) &&
    (bbox_it == end || isFiniteFloatArray(*bbox_it, 4)) &&
    (min_it == end || isFiniteFloatArray(*min_it, 3)) &&
    (max_it == end || isFiniteFloatArray(*max_it, 3)) &&
    ((min_it == end) == (max_it == end)) &&
    count_it != end && isLifetimeCountAcceptable(*count_it) &&
    (status_it == end ||
    (status_it->is_string() && isValidStatus(status_it->get_ref<const std::string &>())));
  // The id is inserted only after all fields have passed, when it is known to be a string. insert
  // reports false for an id already seen, which makes a duplicate fail like a bad field.
  return ok && ctx.seen_ids.insert(id_it->get<std::string>()).second;
}

/// Validates one stored record and converts it; false after the record's own warning.
bool readHistoryRecord(
  const json & element, HistoryLoadContext & ctx, StainHistoryManager::StainRecord & record)
{
  static const char * const kTimeKeys[4] = {
    "first_seen_at", "last_seen_at", "confirmed_at", "expires_at"};
  // Must run first: the conversions below rely on the types, lengths and ranges it has checked.
  // Fields it does not cover, the contour and the times, throw a JSON type error when they are not
  // strings, and loadHistoryFile counts that as bad content.
  if (!historyRecordFieldsAcceptable(element, ctx)) {
    RCLCPP_WARN(ctx.logger, "StainHistoryManager: 历史记录字段无效或 ID 重复 %s", ctx.path);
    return false;
  }
  const auto status_it = element.find("status");
  const std::string status =
    status_it != element.end() ? status_it->get<std::string>() : std::string("normal");
  // An empty expiry means that a record does not expire. For a confirmed record that would be
  // permanent, so its expiry has to be there and non-empty; whether it parses is decided in the
  // loop below.
  if (status == kStatusConfirmed) {
    const auto expires_it = element.find("expires_at");
    if (expires_it == element.end() || !expires_it->is_string() ||
      expires_it->get_ref<const std::string &>().empty())
    {
      RCLCPP_WARN(ctx.logger, "StainHistoryManager: confirmed 记录 expires_at 缺失或格式无效 %s",
        ctx.path);
      return false;
    }
  }

  record.stain_id = element.at("stain_id").get<std::string>();
  const auto contour_it = element.find("contour_b64");
  if (contour_it != element.end()) {
    record.contour_b64 = contour_it->get<std::string>();
  }
  record.status = status;
  const json & count = element.at("lifetime_match_count");
  record.lifetime_match_count = static_cast<int32_t>(
    count.is_number_unsigned() ? count.get<uint64_t>() :
    static_cast<uint64_t>(count.get<int64_t>()));
  std::string * const time_fields[4] = {
    &record.first_seen_at, &record.last_seen_at, &record.confirmed_at, &record.expires_at};
  // A missing time is read as empty and stays empty. The stored form must match the version of the
  // file, and the record ends up with the +08:00 form in either case.
  for (std::size_t k = 0; k < 4; ++k) {
    const auto it = element.find(kTimeKeys[k]);
    const std::string raw = it != element.end() ? it->get<std::string>() : std::string();
    if (!normalizeHistoryTimestamp(ctx.version, raw, *time_fields[k])) {
      RCLCPP_WARN(ctx.logger, "StainHistoryManager: history timestamp format invalid %s", ctx.path);
      return false;
    }
  }

  record.center_3d = readFloatArray<3>(element.at("center_3d"));
  const auto bbox_it = element.find("bbox_2d");
  if (bbox_it != element.end()) {
    record.bbox_2d = readFloatArray<4>(*bbox_it);
  }
  const auto min_it = element.find("bbox_3d_min");
  if (min_it != element.end()) {
    // The field check has made sure that both corners are present or both absent, so at() finds
    // the maximum. Equal bounds are accepted: a flat stain may have no extent along an axis.
    // has_bbox_3d is set only after all three axes have passed.
    record.bbox_3d_min = readFloatArray<3>(*min_it);
    record.bbox_3d_max = readFloatArray<3>(element.at("bbox_3d_max"));
    for (std::size_t a = 0; a < 3; ++a) {
      if (!(record.bbox_3d_min[a] <= record.bbox_3d_max[a])) {
        RCLCPP_WARN(ctx.logger, "StainHistoryManager: invalid 3D bbox range in %s", ctx.path);
        return false;
      }
    }
    record.has_bbox_3d = true;
  }
  return true;
}

/// The name a body part of the file is stored under: its configured alias, unless the alias
/// could not be stored.
std::string historyBodyPartName(const std::string & part_key, const HistoryLoadContext & ctx)
{
  const auto alias = ctx.config.mesh_body_part_alias.find(part_key);
  if (alias == ctx.config.mesh_body_part_alias.end()) {
    return part_key;
  }
  if (isUnstorableBodyPartName(alias->second)) {
    // Renaming onto a root field would drop these records at the next save.
    RCLCPP_WARN(ctx.logger, "StainHistoryManager: body part alias '%s' -> '%s' ignored: the name "
      "cannot be stored", part_key.c_str(), alias->second.c_str());
    return part_key;
  }
  return alias->second;
}

/// Walks the body-part and class buckets of the root into `out`; false after the bucket warning.
bool readHistoryBuckets(
  const json & root, HistoryLoadContext & ctx, StainHistoryManager::HistoryFile & out)
{
  // Reports the bucket problem with version and path. It follows the more exact warning of a
  // record that failed, so one bad record leaves two lines in the log.
  const auto bucket_failure = [&ctx]() {
      RCLCPP_WARN(ctx.logger, "StainHistoryManager: schema v%d body_part/class_id buckets "
        "invalid; path=%s", ctx.version, ctx.path);
      return false;
    };
  for (auto part_it = root.begin(); part_it != root.end(); ++part_it) {
    const std::string & part_key = part_it.key();
    // The two file fields share the root object with the body parts and have been read by the
    // caller.
    if (part_key == "schema_version" || part_key == "updated_at") {
      continue;
    }
    if (part_key.empty() || !part_it->is_object()) {
      return bucket_failure();
    }
    // Two keys of the file can lead to the same name, for instance when "seat_old" is aliased to
    // "seat" and both are present. Their records are then appended to the same class buckets, not
    // overwritten. The same holds for class keys "7" and "007".
    const std::string part_name = historyBodyPartName(part_key, ctx);
    for (auto class_it = part_it->begin(); class_it != part_it->end(); ++class_it) {
      int32_t class_id = 0;
      if (!parseClassKey(class_it.key(), class_id) || !class_it->is_array()) {
        return bucket_failure();
      }
      for (const json & element : *class_it) {
        StainHistoryManager::StainRecord record;
        if (!readHistoryRecord(element, ctx, record)) {
          // One bad record rejects the whole file. Records read before it are already in out, so a
          // caller must not use out after a false result.
          return bucket_failure();
        }
        out.body_parts[part_name][class_id].push_back(std::move(record));
      }
    }
  }
  return true;
}

}  // namespace

// Separates three outcomes. Loaded covers a valid file and also a missing one, which gives an
// empty history. ContentError means the text was read and is wrong, so an update may back it up
// and reset it. ReadError means nothing is known about the content and the file has to be left
// alone; only then is read_error filled.
StainHistoryManager::LoadOutcome StainHistoryManager::loadHistoryFile(
  const std::string & uuid, HistoryFile & out, std::string * read_error) const
{
  out = HistoryFile();
  const fs::path path = historyPath(uuid);
  const std::string path_text = path.string();
  const char * p = path_text.c_str();
  // Ties the reason to the ReadError outcome, so no path can return one without offering the
  // other. A null read_error discards the reason.
  const auto readFailure = [read_error](std::string why) {
      if (read_error != nullptr) {
        *read_error = std::move(why);
      }
      return LoadOutcome::ReadError;
    };

  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    RCLCPP_WARN(logger, "StainHistoryManager: 检查历史文件失败 %s: %s", p, ec.message().c_str());
    return readFailure("cannot check " + path_text + ": " + ec.message());
  }
  if (!exists) {
    RCLCPP_DEBUG(logger, "StainHistoryManager: 历史文件不存在，将从空历史开始: %s", p);
    return LoadOutcome::Loaded;
  }

  // Only text that was read whole and then proved wrong makes the file invalid. A read that
  // failed (I/O error, exhausted memory) says nothing about the file: treating it as invalid
  // would let the next update replace a good history with an empty one.
  try {
    std::string text;
    std::string reason;
    if (!readHistoryFileText(path, config.max_file_bytes, text, reason)) {
      RCLCPP_WARN(logger, "StainHistoryManager: 打开历史文件失败 %s", p);
      RCLCPP_DEBUG(logger, "StainHistoryManager: %s", reason.c_str());
      return readFailure(reason);
    }
    // No key twice in one object: the parser would keep the last value, so the next save would
    // silently drop what the others held.
    const json root = orvane_base_utils::parseJsonTextUniqueKeys(text);
    HistoryLoadContext ctx{logger, config, p, 0, {}};
    // The version decides which stamp form is expected, so it is read before the update time and
    // the records.
    ctx.version = readHistorySchema(root, ctx);
    if (ctx.version == 0) {
      return LoadOutcome::ContentError;
    }
    std::string updated_at;
    const auto updated_it = root.find("updated_at");
    if (updated_it != root.end()) {
      updated_at = updated_it->get<std::string>();
    }
    if (!normalizeHistoryTimestamp(ctx.version, updated_at, out.updated_at)) {
      RCLCPP_WARN(logger, "StainHistoryManager: updated_at format invalid %s", p);
      return LoadOutcome::ContentError;
    }
    out.schema_version = ctx.version;
    return readHistoryBuckets(root, ctx, out) ? LoadOutcome::Loaded : LoadOutcome::ContentError;
  } catch (const json::exception & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: 读取历史文件失败 %s: %s", p, e.what());
    return LoadOutcome::ContentError;
  } catch (const orvane_base_utils::JsonDuplicateKey & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: 读取历史文件失败 %s: %s", p, e.what());
    return LoadOutcome::ContentError;
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: 读取历史文件失败 %s: %s", p, e.what());
    return readFailure(path_text + ": " + e.what());
  }
}

// Reduces the outcome to usable or not. Good enough for readers, which change nothing; an update
// needs the distinction and calls loadHistoryFile through prepareHistoryForUpdate.
bool StainHistoryManager::loadHistory(const std::string & uuid, HistoryFile & out) const
{
  return loadHistoryFile(uuid, out) == LoadOutcome::Loaded;
}

// Takes the file lock and loads the history under it. The lock travels in the returned object, so
// the caller keeps it until that object is destroyed, and an update has to keep it until its save
// is done. The file is usable only when opened is true.
StainHistoryManager::LockedHistory StainHistoryManager::openLockedHistory(
  const std::string & uuid, HistoryAccess access, bool wait, const char * lock_failure) const
{
  const bool update = access == HistoryAccess::Update;
  const ScopedFileLock::Mode mode =
    update ? ScopedFileLock::Mode::Exclusive : ScopedFileLock::Mode::Shared;
  LockedHistory out{
    ScopedFileLock(historyLockPath(uuid), mode, wait, logger), HistoryFile(), false, false, {}};
  if (!out.lock.held()) {
    RCLCPP_WARN(logger, "StainHistoryManager: %s %s: %s", lock_failure,
      historyPath(uuid).string().c_str(), out.lock.error.c_str());
    out.failure = "cannot lock the history file: " + out.lock.error;
    return out;
  }
  if (!update) {
    // A reader holds just the shared lock, so it must not back up or reset a bad file. It gets a
    // failed open instead and the file stays as it is.
    out.opened = loadHistory(uuid, out.file);
    return out;
  }
  std::error_code ec;
  // Noted before the preparation, which may hand back an empty history for a file that is missing
  // as well as for one that was reset. recordHistoryBefore uses it to tell the two apart.
  out.existed = fs::exists(historyPath(uuid), ec);
  if (ec) {
    out.failure = "cannot check " + historyPath(uuid).string() + ": " + ec.message();
    return out;
  }
  out.opened = prepareHistoryForUpdate(uuid, out.file, &out.failure);
  return out;
}

std::string StainHistoryManager::backUpInvalidHistory(const std::string & uuid) const
{
  // The newest backup is always "<uuid>_backup.json"; each new one first moves the earlier ones
  // one place down ("<uuid>_backup.json.1" .. ".<kEarlierBackupsKept>"), so that no backup ever
  // replaces another and the oldest is the one that goes. The copy is made and flushed under a
  // side name first: a failed copy moves nothing, so retries cannot push backups out.
  const fs::path path = historyPath(uuid);
  const fs::path backup = historyBackupPath(uuid);
  const fs::path fresh(backup.string() + ".new");
  std::string failure;
  try {
    // Both ways to fail end up in the same string: writeFileAtomically returns its error, which is
    // empty on success, and readRegularFile throws. While failure is set, none of the renames
    // below runs.
    failure = orvane_base_utils::writeFileAtomically(fresh.string(),
      orvane_base_utils::readRegularFile(path.string(), orvane_base_utils::kMaxDataFileBytes),
      orvane_base_utils::FileSync::kDurable).error;
  } catch (const std::runtime_error & e) {
    failure = e.what();
  }
  std::error_code ec;
  // Goes from the oldest slot to the newest so that each target has been moved away before it is
  // needed. With three earlier backups kept: .2 goes to .3, .1 to .2, and the plain backup to .1.
  // Going upwards would overwrite .2 with .1 before .2 had been moved. A failed rename ends the
  // loop.
  for (int n = kEarlierBackupsKept; n >= 1 && failure.empty() && !ec; --n) {
    const fs::path from = n == 1 ? backup : earlierBackupPath(uuid, n - 1);
    std::error_code type_ec;
    // The type is taken without following symbolic links, so a link or directory under a backup
    // name is not moved. A slot that is still empty is skipped; its status goes to type_ec,
    // because an error in ec would stop the rotation.
    if (fs::is_regular_file(fs::symlink_status(from, type_ec))) {
      fs::rename(from, earlierBackupPath(uuid, n), ec);
    }
  }
  if (failure.empty() && !ec) {
    // The new copy takes the plain name only after the rotation has freed it. Because it lies in
    // the same directory, the rename moves no data.
    fs::rename(fresh, backup, ec);
  }
  if (ec) {
    failure = ec.message();
  }
  if (!failure.empty()) {
    std::error_code ignored;
    // Removes the side copy on a best-effort basis. Its own error is ignored so that the first
    // failure is the one reported.
    fs::remove(fresh, ignored);
    RCLCPP_WARN(logger, "StainHistoryManager: schema/content mismatch; backup failed path=%s "
      "backup=%s error=%s", path.string().c_str(), backup.string().c_str(), failure.c_str());
    return "cannot back up the invalid history file " + path.string() + " to " + backup.string() +
           ": " + failure;
  }
  // The backup is the only copy of the bad file once the reset history is saved over it. A
  // directory that cannot be flushed is treated as in the save itself (a warning): refusing
  // would keep a bad history from ever being reset on such a filesystem.
  if (!syncPath(directoryOf(backup), true)) {
    RCLCPP_WARN(logger, "StainHistoryManager: fsync history directory failed %s: %s",
      directoryOf(backup).string().c_str(), std::strerror(errno));
  }
  return std::string();
}

// Gives an update a history it may change and save over the file. There are four results: a
// missing file starts empty, a valid one is loaded, an unreadable one refuses the update, and an
// invalid one is backed up and replaced by an empty history. The caller must hold the exclusive
// lock, since the backup renames files.
bool StainHistoryManager::prepareHistoryForUpdate(
  const std::string & uuid, HistoryFile & out, std::string * failure) const
{
  const fs::path path = historyPath(uuid);
  RCLCPP_INFO(logger, "Stain history directory: %s", history_dir.string().c_str());
  RCLCPP_INFO(logger, "Stain history file: %s", path.string().c_str());
  const auto fail = [failure](std::string why) {
      if (failure != nullptr) {
        *failure = std::move(why);
      }
      return false;
    };

  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    RCLCPP_WARN(logger, "StainHistoryManager: check history file failed %s: %s",
      path.string().c_str(), ec.message().c_str());
    return fail("cannot check " + path.string() + ": " + ec.message());
  }
  if (!exists) {
    out = HistoryFile();
    RCLCPP_INFO(logger, "StainHistoryManager: history file missing; action=create_latest_default "
      "path=%s", path.string().c_str());
    return true;
  }
  std::string read_error;
  const LoadOutcome loaded = loadHistoryFile(uuid, out, &read_error);
  if (loaded == LoadOutcome::Loaded) {
    return true;
  }
  if (loaded == LoadOutcome::ReadError) {
    RCLCPP_WARN(logger, "StainHistoryManager: history file could not be read; left untouched, "
      "update refused path=%s", path.string().c_str());
    return fail("the history file cannot be read, so it is left as it is: " + read_error);
  }
  // The reset depends on this copy. If it fails the update is refused, because the coming save
  // would otherwise destroy the only version of the file.
  std::string backup_error = backUpInvalidHistory(uuid);
  if (!backup_error.empty()) {
    return fail(std::move(backup_error));
  }
  RCLCPP_WARN(logger, "StainHistoryManager: history schema/content mismatch; backup=%s "
    "action=reset_to_latest_schema", historyBackupPath(uuid).string().c_str());
  // The failed load may have left some records in out; they are dropped so that the history starts
  // empty and not half filled.
  out = HistoryFile();
  return true;
}

namespace
{

/// Writes the JSON text of a history through a temporary file beside it: write, fsync, rename,
/// fsync of the directory (orvane_base_utils::writeFileAtomically), so that neither a crash nor a
/// power loss can leave a partial or empty history, and nothing at the name is written through. A
/// text longer than `max_bytes`, the most the reader reads, is not written at all: the history
/// could never be read again. Empty when written, else why not.
std::string writeHistoryText(
  const rclcpp::Logger & logger, const fs::path & path, const std::string & text,
  std::size_t max_bytes)
{
  // A text of exactly max_bytes is accepted, as it is by the reader. The test comes before the
  // directory is created, so an oversized history leaves nothing behind.
  if (text.size() > max_bytes) {
    const std::string why = "the history would be " + std::to_string(text.size()) +
      " bytes, more than the " + std::to_string(max_bytes) +
      " bytes the history reader accepts (kMaxDataFileBytes); nothing was changed";
    RCLCPP_WARN(logger, "StainHistoryManager: history not saved %s: %s", path.string().c_str(),
      why.c_str());
    return why;
  }
  try {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        RCLCPP_WARN(logger, "StainHistoryManager: 无法创建历史目录 %s: %s",
          parent.string().c_str(), ec.message().c_str());
        return "cannot create the history directory " + parent.string() + ": " + ec.message();
      }
    }
    const orvane_base_utils::FileWriteResult written =
      orvane_base_utils::writeFileAtomically(path.string(), text, orvane_base_utils::FileSync::kDurable);
    if (!written) {
      RCLCPP_WARN(logger, "StainHistoryManager: 写入历史文件失败 %s: %s", path.string().c_str(),
        written.error.c_str());
      return "cannot write the history file " + path.string() + ": " + written.error;
    }
    return std::string();
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: 写入历史文件失败 %s: %s", path.string().c_str(),
      e.what());
    return std::string("cannot write the history file: ") + e.what();
  }
}

}  // namespace

// Serialises the history, writes it and returns an empty string on success. When result is given,
// it receives the document that was to be written even if the write failed, so the returned text
// is what tells whether the file holds it.
std::string StainHistoryManager::saveHistoryFile(
  const std::string & uuid, const HistoryFile & history, UpdateResult * result) const
{
  const fs::path path = historyPath(uuid);
  json document;
  std::string text;
  try {
    document = historyToJson(history);
    // With the replace handler, bytes that are not valid UTF-8 are written as replacement
    // characters. The default handler would throw, and one odd contour or name would then block
    // the save of the whole history.
    text = document.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: 写入历史文件失败 %s: %s", path.string().c_str(),
      e.what());
    return std::string("cannot serialise the history: ") + e.what();
  }
  std::string failure = writeHistoryText(logger, path, text, config.max_file_bytes);
  if (result != nullptr) {
    // The document is moved only here, after dump has made the text from it.
    result->history_after = std::move(document);
  }
  return failure;
}

bool StainHistoryManager::saveHistory(const std::string & uuid, const HistoryFile & history) const
{
  return saveHistoryFile(uuid, history, nullptr).empty();
}

// =============================================================================================
// History update after cleaning
// =============================================================================================

void StainHistoryManager::updateStateMachine(StainRecord & record) const
{
  if (record.status != kStatusConfirmed &&
    record.lifetime_match_count >= config.confirmed_match_count)
  {
    record.status = kStatusConfirmed;
    record.confirmed_at = nowBeijingString();
    record.expires_at = addDays(record.confirmed_at, config.expire_days);
  }
}

// Ids are the low 32 bits of a counter, printed as eight hex digits: 0x10000002A gives "0000002a".
// The counter starts from the clock and is increased atomically, so concurrent calls get
// successive values. The low bits can repeat, so callers must check an id against those in use.
std::string StainHistoryManager::generateStainId()
{
  static std::atomic<uint64_t> counter{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count())};
  const uint64_t value = counter.fetch_add(1);
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%08" PRIx32, static_cast<uint32_t>(value & 0xFFFFFFFFULL));
  return buffer;
}

namespace
{

/// The contour text a record may keep: any text the projection could write (the worst case of its
/// largest outline), whether or not it decodes. One over that limit is no outline at all; it would
/// never be matched and only bloat the file, so the record is kept without it.
std::string storableContour(const DirtCloudMeta & meta, const rclcpp::Logger & logger)
{
  if (meta.contour_b64.size() <= input_limits::kMaxContourBase64Chars) {
    return meta.contour_b64;
  }
  RCLCPP_WARN(logger, "StainHistoryManager: contour of %zu characters exceeds %zu; stain record "
    "class_id=%d kept without contour", meta.contour_b64.size(),
    input_limits::kMaxContourBase64Chars, meta.class_id);
  return std::string();
}

}  // namespace

namespace
{

// Marks that no record has been chosen. The largest size_t can never be a valid index into a
// vector.
constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();

/// Nearer wins; at equal distance the smaller stain id, so the choice never depends on the
/// order the records were stored in.
bool nearerRecord(
  const std::vector<StainHistoryManager::StainRecord> & bucket, std::size_t current,
  float current_d, std::size_t r, float d)
{
  // Example of a tie: when "0000000a" and "0000000b" are both 0.02 away, "0000000a" wins whichever
  // comes first in the bucket. The first test also keeps bucket[current] from being read while
  // current is still kNoRecord.
  return current == kNoRecord || d < current_d ||
         (d == current_d && bucket[r].stain_id < bucket[current].stain_id);
}

}  // namespace

/// What one instance of an update matched among the stored records of its class.
struct StainHistoryManager::InstanceHits
{
  /// Every unconfirmed record it matched.
  std::vector<std::size_t> normal;
  std::size_t best_normal = kNoRecord;
  float best_normal_distance = std::numeric_limits<float>::infinity();
  std::size_t confirmed_count = 0;
  std::size_t best_confirmed = kNoRecord;
  float best_confirmed_distance = std::numeric_limits<float>::infinity();
};

// Compares every instance of a class with every stored record and changes neither. All matches are
// made against the stored state, so moving a record or adding one later cannot influence what
// another instance matches. Result j belongs to indices[j], and the record positions in it are
// valid as long as nothing is removed from the bucket.
std::vector<StainHistoryManager::InstanceHits> StainHistoryManager::collectInstanceHits(
  const std::vector<StainRecord> & bucket, const std::vector<DirtCloudMeta> & metas,
  const std::vector<std::size_t> & indices, stain_matching::ContourSession & contours) const
{
  std::vector<InstanceHits> hits(indices.size());
  std::vector<stain_matching::ContourShape> record_shapes;
  record_shapes.reserve(bucket.size());
  // Shapes of the stored contours are prepared once per record, outside the instance loop, instead
  // of once per pair.
  for (const auto & record : bucket) {
    record_shapes.push_back(contours.storedContour(record.contour_b64));
  }
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const DirtCloudMeta & meta = metas[indices[j]];
    stain_matching::ContourShape instance_shape = contours.newContour(meta.contour_b64);
    InstanceHits & h = hits[j];
    for (std::size_t r = 0; r < bucket.size(); ++r) {
      if (!stain_matching::matchPrepared(
          config, bucket[r], record_shapes[r], meta.center_3d, instance_shape))
      {
        continue;
      }
      const float d = stain_matching::centerDistance(meta.center_3d, bucket[r].center_3d);
      // Confirmed records are counted and the nearest is kept. For the others the full list is
      // needed, because each of them is later credited with the sighting.
      if (bucket[r].status == kStatusConfirmed) {
        ++h.confirmed_count;
        if (nearerRecord(bucket, h.best_confirmed, h.best_confirmed_distance, r, d)) {
          h.best_confirmed = r;
          h.best_confirmed_distance = d;
        }
      } else {
        h.normal.push_back(r);
        if (nearerRecord(bucket, h.best_normal, h.best_normal_distance, r, d)) {
          h.best_normal = r;
          h.best_normal_distance = d;
        }
      }
    }
  }
  return hits;
}

// Marks the instances that match a confirmed record and turns the remaining hits around, from
// records per instance to instances per record. If instance 0 matched records 0 and 1, and
// instance 1 matched record 1, the result is {0} for record 0 and {0, 1} for record 1.
std::vector<std::vector<std::size_t>> StainHistoryManager::takeConfirmedHits(
  const ClassBucketScope & scope, const std::vector<StainRecord> & bucket,
  std::vector<DirtCloudMeta> & metas, const std::vector<std::size_t> & indices,
  const std::vector<InstanceHits> & hits) const
{
  std::vector<std::vector<std::size_t>> hitters(bucket.size());
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const InstanceHits & h = hits[j];
    if (h.confirmed_count > 0) {
      DirtCloudMeta & meta = metas[indices[j]];
      const StainRecord & record = bucket[h.best_confirmed];
      meta.hit_confirmed = true;
      meta.is_old_stain = true;
      meta.stain_id = record.stain_id;
      meta.lifetime_match_count = record.lifetime_match_count;
      meta.history_status = record.status;
      meta.history_matched = true;
      meta.history_match_distance_m = h.best_confirmed_distance;
      RCLCPP_WARN(logger, "StainHistoryManager: filtered dirt unexpectedly matches confirmed "
        "history uuid=%s body_part=%s class_id=%d input_index=%zu confirmed_hits=%zu",
        scope.uuid.c_str(), scope.body_part.c_str(), scope.class_id, indices[j],
        h.confirmed_count);
      // A confirmed match takes precedence: the instance is not credited to unconfirmed records it
      // also matched. The confirmed record itself appears in no list, so its count, position and
      // expiry stay as they are.
      continue;
    }
    for (const std::size_t r : h.normal) {
      hitters[r].push_back(j);
    }
  }
  return hitters;
}

// Updates the records that were seen. A record hit by several instances in one cleaning gains one
// count, not one per instance, so the count stands for cleanings in which the stain was found.
void StainHistoryManager::refreshHitRecords(
  std::vector<StainRecord> & bucket, const std::vector<DirtCloudMeta> & metas,
  const std::vector<std::size_t> & indices, const std::vector<InstanceHits> & hits,
  const std::vector<std::vector<std::size_t>> & hitters, const std::string & now,
  std::set<std::string> & hit_ids) const
{
  for (std::size_t r = 0; r < bucket.size(); ++r) {
    if (hitters[r].empty()) {
      continue;
    }
    StainRecord & record = bucket[r];
    hit_ids.insert(record.stain_id);
    record.last_seen_at = now;
    // The count stops at 2147483647. One more would overflow the int32_t, and the loader refuses
    // larger values.
    if (record.lifetime_match_count < std::numeric_limits<int32_t>::max()) {
      record.lifetime_match_count += 1;
    }
    updateStateMachine(record);
    // Only an unambiguous sighting may move a stain: one instance, and that instance saw no
    // other stored stain.
    if (hitters[r].size() == 1 && hits[hitters[r].front()].normal.size() == 1) {
      const DirtCloudMeta & meta = metas[indices[hitters[r].front()]];
      record.center_3d = meta.center_3d;
      record.bbox_2d = meta.bbox_2d;
      record.contour_b64 = storableContour(meta, logger);
      record.has_bbox_3d = true;
      record.bbox_3d_min = meta.bbox_3d_min;
      record.bbox_3d_max = meta.bbox_3d_max;
    }
  }
}

StainHistoryManager::StainRecord StainHistoryManager::newStainRecord(
  const DirtCloudMeta & meta, const std::string & now, std::set<std::string> & used_ids) const
{
  StainRecord record;
  // A restarted process counts from a new clock value and may meet an id that is stored
  // already; a duplicate would make the whole file unloadable, so draw until it is unused.
  do {
    // used_ids covers the whole file, not just this class, because the loader checks ids across
    // the file. The insert both tests and reserves the id, so a later record of the same update
    // cannot draw it again.
    record.stain_id = generateStainId();
  } while (!used_ids.insert(record.stain_id).second);
  record.center_3d = meta.center_3d;
  record.bbox_2d = meta.bbox_2d;
  record.contour_b64 = storableContour(meta, logger);
  record.has_bbox_3d = true;
  record.bbox_3d_min = meta.bbox_3d_min;
  record.bbox_3d_max = meta.bbox_3d_max;
  record.status = "normal";
  record.lifetime_match_count = 1;
  record.first_seen_at = now;
  record.last_seen_at = now;
  // A setting of 0 or less leaves the expiry empty, which means none. The period runs from the
  // first sighting: refreshHitRecords does not extend it, and only a confirmation replaces it.
  record.expires_at = config.normal_expire_hours > 0 ?
    addHours(now, config.normal_expire_hours) : std::string();
  // With a threshold of 1 the first sighting already confirms the record, and the expiry set just
  // above gives way to the one for confirmed records.
  updateStateMachine(record);
  return record;
}

// Completes the instances without a confirmed match: each is linked to its nearest unconfirmed
// record or becomes a new one. It has to run after refreshHitRecords so that the instance receives
// the increased count and a status that may just have changed. New records are appended, which
// keeps the positions in hits valid.
void StainHistoryManager::linkOrAddRecords(
  std::vector<StainRecord> & bucket, std::vector<DirtCloudMeta> & metas,
  const std::vector<std::size_t> & indices, const std::vector<InstanceHits> & hits,
  const std::string & now, std::set<std::string> & hit_ids, std::set<std::string> & used_ids,
  UpdateCounts * part_counts, UpdateResult * result) const
{
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const InstanceHits & h = hits[j];
    if (h.confirmed_count > 0) {
      continue;
    }
    DirtCloudMeta & meta = metas[indices[j]];
    if (h.best_normal != kNoRecord) {
      const StainRecord & record = bucket[h.best_normal];
      meta.stain_id = record.stain_id;
      meta.history_matched = true;
      meta.history_match_distance_m = h.best_normal_distance;
      meta.history_status = record.status;
      meta.lifetime_match_count = record.lifetime_match_count;
      if (result != nullptr) {
        ++part_counts->matched_existing;
        ++result->matched_existing;
      }
      continue;
    }
    // New records are not compared with later instances of the same update. Two fresh stains lying
    // close together therefore give two records, and both can match on the next cleaning.
    StainRecord record = newStainRecord(meta, now, used_ids);
    // Counts the new record as hit, or delete_non_hit would remove it again at the end of this
    // update.
    hit_ids.insert(record.stain_id);
    meta.stain_id = record.stain_id;
    meta.lifetime_match_count = record.lifetime_match_count;
    meta.history_status = record.status;
    // The instance has copied its id, count and status by now; the move leaves the local record
    // without usable text.
    bucket.push_back(std::move(record));
    if (result != nullptr) {
      ++part_counts->new_records;
      ++result->new_records;
    }
  }
}

void StainHistoryManager::updateClassBucket(
  const ClassBucketScope & scope, std::vector<StainRecord> & bucket,
  std::vector<DirtCloudMeta> & metas, const std::vector<std::size_t> & indices,
  const std::string & now, std::set<std::string> & hit_ids, std::set<std::string> & used_ids,
  stain_matching::ContourSession & contours, UpdateCounts * part_counts, UpdateResult * result)
{
  // The order of the steps matters. Matching sees the stored state, confirmed matches are taken
  // out before anything is counted, existing records are refreshed next, and new ones are appended
  // last so that hitters still has one entry for each record while it is read.
  const std::vector<InstanceHits> hits = collectInstanceHits(bucket, metas, indices, contours);
  const std::vector<std::vector<std::size_t>> hitters =
    takeConfirmedHits(scope, bucket, metas, indices, hits);
  refreshHitRecords(bucket, metas, indices, hits, hitters, now, hit_ids);
  linkOrAddRecords(bucket, metas, indices, hits, now, hit_ids, used_ids, part_counts, result);
}

namespace
{

// Asks for a non-negative class and for finite centre and boxes. The loader knows neither negative
// class keys nor non-finite numbers, which JSON cannot express, so one such record would make the
// saved file unreadable.
bool isUsableUpdateInstance(const DirtCloudMeta & meta)
{
  return meta.class_id >= 0 && meta.has_center_3d && allFinite(meta.center_3d) &&
         allFinite(meta.bbox_2d) && meta.has_bbox_3d && allFinite(meta.bbox_3d_min) &&
         allFinite(meta.bbox_3d_max) &&
         // A stored box whose minimum exceeds its maximum makes the file unloadable.
         meta.bbox_3d_min[0] <= meta.bbox_3d_max[0] &&
         meta.bbox_3d_min[1] <= meta.bbox_3d_max[1] &&
         meta.bbox_3d_min[2] <= meta.bbox_3d_max[2];
}

/// Checked before the file is even locked: an update that cannot be stored changes nothing.
bool isStorableUpdate(
  const std::string & uuid, const std::map<std::string, std::vector<DirtCloudMeta>> & instances)
{
  if (!StainHistoryManager::isValidUuid(uuid)) {
    return false;
  }
  for (const auto & part : instances) {
    // "schema_version" and "updated_at" would collide with the file's own root fields.
    if (isUnstorableBodyPartName(part.first)) {
      return false;
    }
    for (const auto & meta : part.second) {
      if (!isUsableUpdateInstance(meta)) {
        return false;
      }
    }
  }
  return true;
}

// Collected from all body parts and classes, since an id must be unique in the file as a whole.
std::set<std::string> storedStainIds(const StainHistoryManager::HistoryFile & history)
{
  std::set<std::string> used_ids;
  for (const auto & part : history.body_parts) {
    for (const auto & bucket : part.second) {
      for (const auto & record : bucket.second) {
        used_ids.insert(record.stain_id);
      }
    }
  }
  return used_ids;
}

/// Index of each instance by class, leaving out the classes the history ignores.
std::map<int32_t, std::vector<std::size_t>> instancesByClass(
  const std::vector<DirtCloudMeta> & metas, const std::set<int32_t> & ignore_class_ids)
{
  std::map<int32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    if (ignore_class_ids.count(metas[i].class_id) == 0) {
      // Positions are stored instead of copies, so the results can be written into the caller's
      // own instances later on. Within a class they keep the order of the input.
      groups[metas[i].class_id].push_back(i);
    }
  }
  return groups;
}

void dropNonHitRecords(
  StainHistoryManager::BodyPartBuckets & buckets,
  std::map<int32_t, std::set<std::string>> & hit_ids)
{
  for (auto & bucket : buckets) {
    // A class without instances in this update gets an empty set here and so loses all its
    // unconfirmed records. Confirmed ones stay whether or not they were seen, since a filtered
    // stain is not expected to show up.
    const std::set<std::string> & hit = hit_ids[bucket.first];
    auto & records = bucket.second;
    records.erase(std::remove_if(records.begin(), records.end(),
      [&hit](const StainHistoryManager::StainRecord & r) {
        return hit.count(r.stain_id) == 0 && r.status != kStatusConfirmed;
      }), records.end());
  }
}

}  // namespace

bool StainHistoryManager::recordHistoryBefore(
  const std::string & uuid, const LockedHistory & opened, UpdateResult * result) const
{
  // Without a file there is nothing to record, and without a result there is nowhere to put it.
  // Both count as success.
  if (result == nullptr || !opened.existed) {
    return true;
  }
  // The record is built before anything changes: running out of memory here ends the update
  // as a failure with the file as it was.
  try {
    history_stage_hook::at("history_before");
    result->history_before = historyToJson(opened.file);
  } catch (const std::exception & e) {
    RCLCPP_WARN(logger, "StainHistoryManager: history before the update could not be recorded "
      "%s: %s", historyPath(uuid).string().c_str(), e.what());
    // Sets the failure text itself, so the caller can return false directly.
    result->failure = std::string("cannot record the history before the update: ") + e.what();
    return false;
  }
  return true;
}

// Removes ignored classes and expired records across all body parts, also those the update does
// not mention. It has to run before the matching, or a stain seen today could be credited to a
// record that is past its time.
void StainHistoryManager::dropExpiredAndIgnored(HistoryFile & history) const
{
  for (auto part_it = history.body_parts.begin(); part_it != history.body_parts.end(); ) {
    BodyPartBuckets & buckets = part_it->second;
    for (auto bucket_it = buckets.begin(); bucket_it != buckets.end(); ) {
      if (config.ignore_class_ids.count(bucket_it->first) != 0) {
        bucket_it = buckets.erase(bucket_it);
        continue;
      }
      auto & records = bucket_it->second;
      records.erase(std::remove_if(records.begin(), records.end(), [](const StainRecord & r) {
          return !r.expires_at.empty() && isExpired(r.expires_at);
        }), records.end());
      // erase returns the next element and std::next steps over a kept one, so the iterator stays
      // valid either way. Buckets and parts that end up empty go too.
      bucket_it = records.empty() ? buckets.erase(bucket_it) : std::next(bucket_it);
    }
    part_it = buckets.empty() ? history.body_parts.erase(part_it) : std::next(part_it);
  }
}

void StainHistoryManager::updateBodyPart(
  const std::string & uuid, const std::string & body_part, std::vector<DirtCloudMeta> & metas,
  HistoryFile & history, const std::string & now, std::set<std::string> & used_ids,
  stain_matching::ContourSession & contours, UpdateResult * result)
{
  UpdateCounts * part_counts = nullptr;
  if (result != nullptr) {
    // The entry is made even for a body part without instances, so the result lists each part that
    // was passed in. part_counts stays null exactly when result is null, which the deeper calls
    // rely on.
    part_counts = &result->by_body_part[body_part];
    part_counts->input_instances = metas.size();
    result->input_instances += metas.size();
  }
  // Done for all instances, also those of ignored classes, which take no further part and so carry
  // no result from an earlier call.
  for (auto & meta : metas) {
    resetHistoryResult(meta);
  }
  const auto groups = instancesByClass(metas, config.ignore_class_ids);
  // Creates the body part when the history does not have it yet. Whatever is still empty after the
  // classes have been handled is taken out again below.
  BodyPartBuckets & buckets = history.body_parts[body_part];
  std::map<int32_t, std::set<std::string>> hit_ids;
  for (const auto & group : groups) {
    const ClassBucketScope scope{uuid, body_part, group.first};
    updateClassBucket(scope, buckets[group.first], metas, group.second, now,
      hit_ids[group.first], used_ids, contours, part_counts, result);
  }
  // Limited to the body parts passed in. A part that was not cleaned says nothing about its
  // stains, so its records stay.
  if (config.delete_non_hit) {
    dropNonHitRecords(buckets, hit_ids);
  }
  for (auto bucket_it = buckets.begin(); bucket_it != buckets.end(); ) {
    bucket_it = bucket_it->second.empty() ? buckets.erase(bucket_it) : std::next(bucket_it);
  }
  if (buckets.empty()) {
    // The reference buckets is dead after this line, so the erase has to be the last step.
    history.body_parts.erase(body_part);
  }
}

// Runs the whole read-change-save cycle for one uuid. Everything is changed in memory and written
// once at the end, so a failure before or during the save does not leave half of the body parts
// updated. With the history switched off it returns true and leaves the instances untouched.
bool StainHistoryManager::updateHistoryAfterCleaning(
  const std::string & uuid, std::map<std::string, std::vector<DirtCloudMeta>> & instances,
  UpdateResult * result)
{
  if (result != nullptr) {
    *result = UpdateResult();
  }
  if (!config.filter_enabled) {
    return true;
  }
  const auto refuse = [result](std::string why) {
      if (result != nullptr) {
        result->failure = std::move(why);
      }
      return false;
    };
  if (!isStorableUpdate(uuid, instances)) {
    return refuse("the update names an unsafe uuid or body part, or holds a dirt without a usable "
      "class, centre or box");
  }
  // The mutex keeps threads of this object apart and the file lock other processes. Both last
  // until the function returns, so no other update can come between the load and the save. The
  // file lock is declared later and is therefore released first.
  std::lock_guard<std::mutex> guard(getFileMutex(uuid));
  LockedHistory opened = openLockedHistory(uuid, HistoryAccess::Update, true, "获取历史文件锁失败");
  if (!opened.opened) {
    return refuse(std::move(opened.failure));
  }
  if (!recordHistoryBefore(uuid, opened, result)) {
    return false;
  }
  HistoryFile & history = opened.file;
  // A version 5 file has had its stamps converted while loading and is written back as the current
  // version.
  history.schema_version = kWrittenSchemaVersion;
  // Taken once, so that all sightings of this update and the file's time of change carry the same
  // stamp even when the matching takes a while.
  const std::string now = nowBeijingString();
  // Collected before the expired records go, so a new stain cannot receive the id of one that is
  // dropped in this very update.
  std::set<std::string> used_ids = storedStainIds(history);
  dropExpiredAndIgnored(history);
  // One session for the whole update: a contour met in several body parts or classes, or both
  // as a new dirt's and a stored record's, is decoded once.
  stain_matching::ContourSession contours = contourSession();
  for (auto & part : instances) {
    updateBodyPart(uuid, part.first, part.second, history, now, used_ids, contours, result);
  }
  warnUnmeasuredContours(contours, "update", uuid);
  history.updated_at = now;
  // The instances already carry their ids and counts at this point. If the save fails, these
  // describe a history that is not on disk, so they count only when the call returns true.
  std::string failure = saveHistoryFile(uuid, history, result);
  return failure.empty() || refuse(std::move(failure));
}

bool StainHistoryManager::updateHistoryAfterCleaning(
  const std::string & uuid, const std::string & body_part, std::vector<DirtCloudMeta> & metas)
{
  std::map<std::string, std::vector<DirtCloudMeta>> instances;
  // The instances are moved into the map and back instead of being copied. The shared update edits
  // the vectors in place and does not remove map entries, so begin() is valid afterwards, also
  // when the update has failed.
  instances.emplace(body_part, std::move(metas));
  const bool ok = updateHistoryAfterCleaning(uuid, instances, nullptr);
  metas = std::move(instances.begin()->second);
  return ok;
}

bool StainHistoryManager::updateHistoryAfterCleaning(
  const std::string & uuid, const std::string & /*toilet_state*/, const std::string & body_part,
  const std::vector<PointCloud> & clouds, std::vector<DirtCloudMeta> & metas)
{
  // clouds[i] and metas[i] describe the same stain, so the two lists must have the same length.
  if (clouds.size() != metas.size()) {
    return false;
  }
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    if (!isCloudUsable(clouds[i])) {
      return false;
    }
    // The centre and box are taken from the points before the update checks that they are usable.
    // If a later cloud is refused, the instances before it already hold their new values, but the
    // history has not been touched.
    setCentreAndBox(clouds[i], metas[i]);
  }
  return updateHistoryAfterCleaning(uuid, body_part, metas);
}

// =============================================================================================
// Drawing records
// =============================================================================================

bool StainHistoryManager::getVisualizationRecords(
  const std::string & uuid, const std::string & body_part, const std::set<std::string> & statuses,
  std::vector<VisualizationRecord> & out) const
{
  // Cleared first, so that a failed query does not leave the records of an earlier one in out.
  out.clear();
  if (!isValidUuid(uuid) || body_part.empty()) {
    RCLCPP_WARN(logger, "StainHistoryManager: visualization query has invalid scope uuid='%s' "
      "part='%s'", uuid.c_str(), body_part.c_str());
    return false;
  }
  std::lock_guard<std::mutex> guard(getFileMutex(uuid));
  // Shared access lets several processes read at once and still keeps a save out. The lock is held
  // while the records are copied, although they come from memory by then.
  const LockedHistory opened =
    openLockedHistory(uuid, HistoryAccess::Read, true, "获取 history visualization 共享锁失败");
  if (!opened.opened) {
    return false;
  }
  const auto part_it = opened.file.body_parts.find(body_part);
  if (part_it == opened.file.body_parts.end()) {
    // A body part without records is a valid, empty answer, and so is a uuid without a file. False
    // is left for a bad scope or a history that could not be locked or loaded. Names are compared
    // as they stand after the aliases were applied on loading.
    return true;
  }
  for (const auto & bucket : part_it->second) {
    for (const auto & record : bucket.second) {
      // An empty set of statuses means no filter. Expiry is not looked at here, so a record past
      // its time is still returned until an update removes it.
      if (!statuses.empty() && statuses.count(record.status) == 0) {
        continue;
      }
      VisualizationRecord v;
      v.stain_id = record.stain_id;
      v.status = record.status;
      v.lifetime_match_count = record.lifetime_match_count;
      v.center_3d = record.center_3d;
      v.has_bbox_3d = record.has_bbox_3d;
      v.bbox_3d_min = record.bbox_3d_min;
      v.bbox_3d_max = record.bbox_3d_max;
      out.push_back(std::move(v));
    }
  }
  return true;
}

}  // namespace tarvic_ns

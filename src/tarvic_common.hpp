// Small helpers that several units of the library share: timing lines, the voxel cell key,
// strict JSON numbers, image box and header checks, flushing files to the disk, stored mesh paths,
// and the names, stamps and values the services write into their files and replies.
// Internal to the library; not installed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv
{
class Mat;
}  // namespace cv

namespace tarvic_ns
{

/// The rule line framing a service's banner in the log.
inline constexpr const char * kBannerRule = "========================================";

inline const char * boolText(bool value)
{
  return value ? "true" : "false";
}

inline bool endsWith(const std::string & text, const std::string & suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// The string member `key` of `value`, or nullptr when `value` is no object or the member is
/// missing or no string.
inline const std::string * stringMember(const nlohmann::json & value, const char * key)
{
  if (!value.is_object()) {
    return nullptr;
  }
  const auto found = value.find(key);
  return (found != value.end() && found->is_string()) ? &found->get_ref<const std::string &>() : nullptr;
}

/// True when `path` names a regular file; false too when its status cannot be read.
inline bool isRegularFile(const std::filesystem::path & path)
{
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

/// Flushes an existing file (or directory) to the disk; false with errno set on failure.
inline bool syncPath(const std::filesystem::path & path, bool directory)
{
  const int fd = ::open(path.c_str(), (directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Timing lines: "[timing][tag] key=1.234ms key=42 ..."
// ---------------------------------------------------------------------------------------------

/// Milliseconds of steady-clock time since `start`.
inline double elapsedMs(const std::chrono::steady_clock::time_point & start)
{
  const auto ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ns.count()) / 1000000.0;
}

/// Writes " key=1.234ms"; leaves the stream in fixed notation with precision 3.
inline void appendTimingMs(std::ostream & out, const std::string & key, double value)
{
  out << ' ' << key << '=';
  out << std::fixed;
  out.precision(3);
  out << value << "ms";
}

/// Writes " key=42".
inline void appendTimingCount(std::ostream & out, const std::string & key, uint64_t value)
{
  out << ' ' << key << '=' << value;
}

/// Writes " key=value".
inline void appendKeyValue(std::ostream & out, const std::string & key, const std::string & value)
{
  out << ' ' << key << '=' << value;
}

inline std::string joinStrings(const std::vector<std::string> & items, const std::string & separator)
{
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += items[i];
  }
  return joined;
}

// ---------------------------------------------------------------------------------------------
// Voxel cells
// ---------------------------------------------------------------------------------------------

/// Integer cell indices of a cubic voxel grid. Held in 64 bits so that far-off coordinates (the
/// transforms come from requests) never overflow; cells in the 32-bit range hash exactly as
/// 32-bit indices would.
struct VoxelKey
{
  int64_t x = 0;
  int64_t y = 0;
  int64_t z = 0;

  bool operator==(const VoxelKey & other) const
  {
    return x == other.x && y == other.y && z == other.z;
  }
  bool operator!=(const VoxelKey & other) const { return !(*this == other); }
};

/// Cell indices beyond this magnitude cannot be held without overflow (neighbour offsets
/// included); such points are so far off that they never belong to a dirt cluster.
constexpr double kMaxVoxelIndex = 4.0e18;

/// The cell of a point on cubes of edge 1 / `inverse_edge`: floor(c * inverse_edge) of each
/// coordinate widened to double (a floor, not a truncation: -0.001 lies in cell -1 of 0.015).
/// False, and `key` untouched, for a non-finite coordinate or an index beyond kMaxVoxelIndex.
inline bool voxelKeyOf(float x, float y, float z, double inverse_edge, VoxelKey & key)
{
  const double fx = std::floor(static_cast<double>(x) * inverse_edge);
  const double fy = std::floor(static_cast<double>(y) * inverse_edge);
  const double fz = std::floor(static_cast<double>(z) * inverse_edge);
  if (!(std::abs(fx) <= kMaxVoxelIndex && std::abs(fy) <= kMaxVoxelIndex && std::abs(fz) <= kMaxVoxelIndex)) {
    return false;
  }
  key = VoxelKey{static_cast<int64_t>(fx), static_cast<int64_t>(fy), static_cast<int64_t>(fz)};
  return true;
}

/// hash_combine with seed 0 and a golden-ratio constant, in unsigned 64-bit arithmetic over the
/// sign-extended indices. The values are part of the cluster order of the voxel filters (ties go
/// to the cluster met first), so do not change the scheme.
template<uint64_t kGolden>
struct VoxelKeyGoldenHash
{
  std::size_t operator()(const VoxelKey & key) const noexcept
  {
    uint64_t h = static_cast<uint64_t>(key.x) + kGolden;
    h ^= static_cast<uint64_t>(key.y) + kGolden + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.z) + kGolden + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

/// The dirt projection's voxel filter: the 32-bit constant.
using VoxelKeyHash32 = VoxelKeyGoldenHash<0x9e3779b9ULL>;
/// The node's own voxel filter: the 64-bit constant.
using VoxelKeyHash = VoxelKeyGoldenHash<0x9e3779b97f4a7c15ULL>;

// ---------------------------------------------------------------------------------------------
// Dirt area cells
// ---------------------------------------------------------------------------------------------

/// The 1 mm xy cell (floor(x / 0.001), floor(y / 0.001), in single precision) of a dirt point;
/// nothing for a point with a non-finite coordinate or a cell beyond the 32-bit range, whose
/// conversion would be undefined. Dirt areas are counts of these cells.
inline std::optional<std::pair<int32_t, int32_t>> dirtAreaCell(const std::array<float, 3> & p)
{
  constexpr float kCell = 0.001F;
  constexpr float kIntLimit = 2147483648.0F;  // 2^31, exact in float
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
    return std::nullopt;
  }
  const float fx = std::floor(p[0] / kCell);
  const float fy = std::floor(p[1] / kCell);
  if (!(fx >= -kIntLimit && fx < kIntLimit && fy >= -kIntLimit && fy < kIntLimit)) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<int32_t>(fx), static_cast<int32_t>(fy));
}

// ---------------------------------------------------------------------------------------------
// Strict JSON numbers
// ---------------------------------------------------------------------------------------------

/// The value as a double. nlohmann's get<double>() quietly reads a boolean as 0/1; a `true` where
/// geometry or a setting belongs is a mistake in the file, so anything but a number raises the
/// JSON library's own type error 302.
inline double jsonNumber(const nlohmann::json & value)
{
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(
      302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  return value.get<double>();
}

/// Which JSON values a stored integer may be written as.
enum class StoredNumber
{
  integer,         ///< a JSON integer (signed or unsigned) only
  number,          ///< any JSON number; a floating-point one is cut toward zero (16.0 is 16)
  number_or_bool,  ///< any JSON number, or a boolean as 0 or 1: the JSON library's get<int>()
};

/// The one checked reader of the integers that files hold (mesh records, history records,
/// configuration): `value` converted as the JSON library's get<int64_t>() converts it, restricted
/// to the kinds `accepted` names, or nothing when it is another kind of value or lies outside
/// [lowest, highest] (NaN and infinities included). The library's own conversion of such a value
/// wraps (an integer beyond the target) or is undefined (a floating-point number beyond it).
/// `lowest` and `highest` must be exact doubles (any 32-bit bound is).
inline std::optional<int64_t> storedInteger(const nlohmann::json & value, int64_t lowest, int64_t highest,
  StoredNumber accepted)
{
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (highest < 0 || u > static_cast<uint64_t>(highest) || static_cast<int64_t>(u) < lowest) {
      return std::nullopt;
    }
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < lowest || i > highest) {
      return std::nullopt;
    }
    return i;
  }
  if (value.is_number_float() && accepted != StoredNumber::integer) {
    const double whole = std::trunc(value.get<double>());  // NaN fails both comparisons
    if (!(whole >= static_cast<double>(lowest) && whole <= static_cast<double>(highest))) {
      return std::nullopt;
    }
    return static_cast<int64_t>(whole);
  }
  if (value.is_boolean() && accepted == StoredNumber::number_or_bool) {
    const int64_t b = value.get<bool>() ? 1 : 0;
    if (b < lowest || b > highest) {
      return std::nullopt;
    }
    return b;
  }
  return std::nullopt;
}

/// A number that must fit an int32 (an index or id read from a file), read by storedInteger; a
/// value that is no number raises the JSON library's type error 302, one beyond int32 a
/// std::out_of_range whose text names `what`.
inline int32_t jsonInt32(const nlohmann::json & value, const char * what)
{
  jsonNumber(value);
  const std::optional<int64_t> id = storedInteger(value, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max(), StoredNumber::number);
  if (!id) {
    throw std::out_of_range(std::string(what) + " out of range: " + value.dump());
  }
  return static_cast<int32_t>(*id);
}

/// An integer setting of a configuration file, converted as the JSON library converts it to int
/// (a floating-point number cut toward zero, a boolean 0 or 1) but clamped to [lowest, highest]
/// instead of wrapping or overflowing; a value of another type raises the library's type error
/// 302. Nothing for NaN, which names no integer: the caller keeps its default.
inline std::optional<int32_t> clampedIntSetting(const nlohmann::json & value, int32_t lowest, int32_t highest)
{
  if (!value.is_number() && !value.is_boolean()) {
    throw nlohmann::json::type_error::create(
      302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  if (value.is_number_float() && std::isnan(value.get<double>())) {
    return std::nullopt;
  }
  if (const auto within = storedInteger(value, lowest, highest, StoredNumber::number_or_bool)) {
    return static_cast<int32_t>(*within);
  }
  const double number = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
  return number < static_cast<double>(lowest) ? lowest : highest;
}

// ---------------------------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------------------------

/// A pixel coordinate of a box corner, clamped to 0 .. `last` in double before it is truncated,
/// so that huge, infinite or NaN values never reach the integer conversion.
inline int clampCoordinate(double value, int last)
{
  if (!(value > 0.0)) {
    return 0;
  }
  return static_cast<int>(std::min(value, static_cast<double>(last)));
}

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

/// Replaces every occurrence of `pattern`; replaced text is never searched again.
inline std::string replaceAll(
  std::string text, const std::string & pattern, const std::string & replacement)
{
  if (pattern.empty()) {
    return text;
  }
  std::size_t position = 0;
  while ((position = text.find(pattern, position)) != std::string::npos) {
    text.replace(position, pattern.size(), replacement);
    position += replacement.size();
  }
  return text;
}

inline std::string stripLeadingSlashes(std::string text)
{
  const std::size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first);
}

/// `text` without C-locale white space at both ends.
inline std::string trimWhitespace(std::string_view text)
{
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) {
    ++begin;
  }
  while (end > begin && is_space(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

/// params[key]["default_value"] as a double when params[key] is an object, else `fallback`.
/// A non-numeric "default_value" throws the JSON library's type error.
inline double defaultValueAsDouble(
  const nlohmann::json & params, const std::string & key, double fallback)
{
  if (!params.is_object()) {
    return fallback;
  }
  const auto entry = params.find(key);
  if (entry == params.end() || !entry->is_object()) {
    return fallback;
  }
  return entry->value("default_value", fallback);
}

/// Bytes of a Base64 text (standard alphabet). Foreign characters (white space, line breaks,
/// the URL-safe "-" and "_") are skipped, the first "=" ends the text, incomplete trailing bits
/// are dropped.
std::vector<unsigned char> decodeBase64Bytes(const std::string & text);

/// The bytes of the inline depth image of a dirt request (live or recorded), judged from its header
/// by the input boundary and not yet decoded: the request's decoding budget counts them first. No
/// bytes throw "depth_image_base64 decode returned empty bytes"; an image of another kind than a
/// 16-bit single-channel PNG DepthImageTypeRejected "深度图类型错误: inline depth image is ...";
/// a header the boundary refuses InputRejected "depth_image_base64 imdecode failed: " and the
/// reason (the limit it breaks).
std::vector<unsigned char> inlineDepthImageBytes(const std::string & base64);

/// Those bytes decoded unchanged (decodeInputDepthImage); bytes that do not decode throw
/// InputRejected "depth_image_base64 imdecode failed: inline depth image cannot be decoded".
cv::Mat decodeInlineDepthImage(const std::vector<unsigned char> & bytes);

// ---------------------------------------------------------------------------------------------
// Mesh store
// ---------------------------------------------------------------------------------------------

/// Thrown between the trajectories and body parts of a mesh build once ROS is shutting down, so
/// that Ctrl-C ends a build of many seconds at the next mesh instead of after the last one.
/// `built_trajs` holds the "trajs" entries of the body part written before the interruption.
class BuildInterrupted : public std::runtime_error
{
public:
  explicit BuildInterrupted(nlohmann::json built = nlohmann::json::object())
  : std::runtime_error("build interrupted by shutdown"), built_trajs(std::move(built)) {}

  nlohmann::json built_trajs;
};

/// A path stored in JSON: {"rel_path": ...} is taken relative to `base_dir`, {"abs_path": ...}
/// verbatim, a string relative to `base_dir` unless it is rooted. Empty when nothing usable.
inline std::string resolveJsonPath(const nlohmann::json & value, const std::filesystem::path & base_dir)
{
  if (value.is_object()) {
    const auto rel = value.find("rel_path");
    if (rel != value.end() && rel->is_string() && !rel->get_ref<const std::string &>().empty()) {
      return (base_dir / rel->get<std::string>()).lexically_normal().string();
    }
    const auto abs = value.find("abs_path");
    if (abs != value.end() && abs->is_string()) {
      return abs->get<std::string>();
    }
    return std::string();
  }
  if (value.is_string()) {
    const std::filesystem::path path(value.get<std::string>());
    if (path.has_root_directory()) {
      return path.string();
    }
    return (base_dir / path).lexically_normal().string();
  }
  return std::string();
}

/// Null, an empty object and an empty array all mean "nothing there" (a failed lookup or query).
inline bool jsonEmpty(const nlohmann::json & value)
{
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// ---------------------------------------------------------------------------------------------
// Names, stamps and values of the services' files and replies
// ---------------------------------------------------------------------------------------------

/// `text` with every byte outside [A-Za-z0-9_-] replaced by "_" (same length); "spot" when empty.
std::string sanitizeNameToken(std::string text);

/// "YYYYmmdd_HHMMSS_mmm" of the current time in a fixed UTC+8 offset.
std::string makeTimestampPrefix();
/// The same for a given system-clock time in nanoseconds since the epoch.
std::string makeTimestampPrefix(int64_t epoch_ns);

/// Trimmed, non-empty items in the order of their first occurrence.
std::vector<std::string> dedupePreservingOrder(const std::vector<std::string> & items);

/// A multi-line summary of a JSON value that keeps large nested requests out of the log:
/// the top level is always expanded, nested objects only when shallow and small, arrays only
/// when flat; everything else collapses to "<n> items". Start with (value, 0, 0, true).
std::string summarizeJsonForLog(const nlohmann::json & value, int indent, int depth, bool expand);

/// The `count` numbers of a JSON array as floats. Throws std::runtime_error
/// "<name> must contain <count> numbers" for anything but an array of that length, and
/// "<name> must contain finite numbers" for an element that is not a number or does not fit a
/// float (NaN, infinite, or beyond +-FLT_MAX, which would narrow to infinity).
std::vector<float> readFixedNumberArray(const nlohmann::json & value, std::size_t count, const std::string & name);

/// "rgba(r,g,b,A)" with A = a / 255 in single precision, three decimals (128 gives 0.502).
std::string rgbaToCss(const std::array<int, 4> & rgba);

/// [x, y, z], each float widened to double.
nlohmann::json vec3ToJson(const std::array<float, 3> & point);

/// Merges a two-level dirt list (body part -> class id -> items) into `target`: every item of
/// every array is appended, in order, to target[body part][class id], members being created as
/// needed. Non-object sources, non-object body-part members and non-array class members are
/// skipped; nothing is de-duplicated.
void appendNestedItems(nlohmann::json & target, const nlohmann::json & source);

/// The camera frame the node projects in, whatever frame the camera driver stamps.
constexpr const char * kProjectionFrame = "arm_camera_tool_link";

}  // namespace tarvic_ns

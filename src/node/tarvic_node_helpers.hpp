// Small free functions shared by the node's configuration reading and its service handlers.
// Internal to the library: none of them keeps state or reports errors of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace tarvic_ns
{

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

/// The rule line framing a service's banner in the log.
inline constexpr const char * kBannerRule = "========================================";

inline const char * boolText(bool value)
{
  return value ? "true" : "false";
}

/// Bytes of a Base64 text (standard alphabet). Foreign characters (white space, line breaks,
/// the URL-safe "-" and "_") are skipped, the first "=" ends the text, incomplete trailing bits
/// are dropped.
std::vector<unsigned char> decodeBase64Bytes(const std::string & text);

/// A path stored in JSON: {"rel_path": ...} is taken relative to `base_dir`, {"abs_path": ...}
/// verbatim, a string relative to `base_dir` unless it is rooted. Empty when nothing usable.
std::string resolveJsonPath(const nlohmann::json & value, const std::filesystem::path & base_dir);

/// `text` with every byte outside [A-Za-z0-9_-] replaced by "_" (same length); "spot" when empty.
std::string sanitizeNameToken(std::string text);

/// "YYYYmmdd_HHMMSS_mmm" of the current time in a fixed UTC+8 offset.
std::string makeTimestampPrefix();
/// The same for a given system-clock time in nanoseconds since the epoch.
std::string makeTimestampPrefix(int64_t epoch_ns);

/// Replaces every occurrence of `pattern`; replaced text is never searched again.
std::string replaceAll(std::string text, const std::string & pattern, const std::string & replacement);

std::string stripLeadingSlashes(std::string text);

/// params[key]["default_value"] as a double when params[key] is an object, else `fallback`.
/// A non-numeric "default_value" throws the JSON library's type error.
double defaultValueAsDouble(const nlohmann::json & params, const std::string & key, double fallback);

/// Trimmed, non-empty items in the order of their first occurrence.
std::vector<std::string> dedupePreservingOrder(const std::vector<std::string> & items);

/// A multi-line summary of a JSON value that keeps large nested requests out of the log:
/// the top level is always expanded, nested objects only when shallow and small, arrays only
/// when flat; everything else collapses to "<n> items". Start with (value, 0, 0, true).
std::string summarizeJsonForLog(const nlohmann::json & value, int indent, int depth, bool expand);

/// Null, an empty object and an empty array all mean "nothing there" (a failed lookup or query).
bool jsonEmpty(const nlohmann::json & value);

/// `text` without C-locale white space at both ends.
std::string trimWhitespace(std::string_view text);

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

/// The inline depth image of a dirt request (live or recorded), decoded unchanged after the input
/// boundary has read its size from the header. No bytes throw "depth_image_base64 decode returned
/// empty bytes"; anything refused or undecodable throws "depth_image_base64 imdecode failed: " and
/// the reason (the limit it breaks).
cv::Mat decodeInlineDepthImage(const std::string & base64);

/// The camera frame the node projects in, whatever frame the camera driver stamps.
constexpr const char * kProjectionFrame = "arm_camera_tool_link";

}  // namespace tarvic_ns

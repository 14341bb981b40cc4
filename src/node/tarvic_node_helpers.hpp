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

#include "tarvic_common.hpp"

namespace tarvic_ns
{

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

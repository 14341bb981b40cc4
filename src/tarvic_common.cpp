// The bodies of the shared helpers that are not inline.
#include "tarvic_common.hpp"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <opencv2/imgcodecs.hpp>
#include <orvane_base_utils/base64.hpp>
#include <orvane_base_utils/image_header.hpp>

#include "input/input_files.hpp"

namespace tarvic_ns
{

// Turns request and result data into checked or printable forms for the rest of the node: inline
// depth images, name tokens, timestamps, log summaries, number arrays, colours and merged JSON
// trees. An inline depth image passes through two steps, first base64 text to checked bytes, then
// those bytes to a matrix, with failures reported as exceptions at either step. The log summary
// recurses through nested JSON and shares one serialiser with its item counts. The functions keep
// no state between calls, so beyond the depth image steps no call order is needed.
std::vector<unsigned char> decodeBase64Bytes(const std::string & text)
{
  return orvane_base_utils::decodeBase64(text);
}

std::vector<unsigned char> inlineDepthImageBytes(const std::string & base64)
{
  std::vector<unsigned char> bytes = decodeBase64Bytes(base64);
  if (bytes.empty()) {
    throw std::runtime_error("depth_image_base64 decode returned empty bytes");
  }
  const orvane_base_utils::DepthImageRefusal refusal = orvane_base_utils::depthImageRefusal(bytes);
  // The type verdict is tested before the general reason, so a wrong type surfaces as
  // DepthImageTypeRejected and not as the plain InputRejected thrown below.
  if (refusal.wrong_type) {
    throw DepthImageTypeRejected("深度图类型错误: inline depth image " + refusal.reason);
  }
  if (!refusal.reason.empty()) {
    throw InputRejected("depth_image_base64 imdecode failed: inline depth image " + refusal.reason);
  }
  return bytes;
}

cv::Mat decodeInlineDepthImage(const std::vector<unsigned char> & bytes)
{
  try {
    return decodeInputDepthImage(bytes, "inline depth image");
  } catch (const DepthImageTypeRejected &) {
    // Passed on untouched so that callers can still tell a type error apart; the handler below
    // would add a prefix and throw a plain InputRejected.
    throw;
  } catch (const InputRejected & e) {
    throw InputRejected(std::string("depth_image_base64 imdecode failed: ") + e.what());
  }
}

namespace
{

// The node's file names and history times use a fixed UTC+8 clock, independent of the host's
// time zone settings.
constexpr int64_t kUtcOffsetSeconds = 8 * 3600;

std::string compactJsonText(const nlohmann::json & value)
{
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default strict handler would throw,
  // and a log line could then abort its caller.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string countText(std::size_t count)
{
  return compactJsonText(nlohmann::json(std::to_string(count) + " items"));
}

}  // namespace

// Works byte by byte, so a three-byte UTF-8 character becomes three underscores and "a b.c"
// becomes "a_b_c". Different inputs can therefore give the same token.
std::string sanitizeNameToken(std::string text)
{
  if (text.empty()) {
    return "spot";
  }
  for (char & c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
      (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == '-';
    if (!keep) {
      c = '_';
    }
  }
  return text;
}

std::string makeTimestampPrefix()
{
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return makeTimestampPrefix(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// For example, 1234000000 ns gives 234 ms and second 1, shifted to 28801, hence
// "19700101_080001_234".
std::string makeTimestampPrefix(int64_t epoch_ns)
{
  const int64_t millis = (epoch_ns / 1000000) % 1000;
  const std::time_t shifted = static_cast<std::time_t>(epoch_ns / 1000000000 + kUtcOffsetSeconds);
  std::tm parts{};
  // The offset is already added, so the UTC conversion is used; localtime_r would add the host's
  // zone on top.
  gmtime_r(&shifted, &parts);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S_", &parts);
  char millis_text[8];
  std::snprintf(millis_text, sizeof(millis_text), "%03d", static_cast<int>(millis));
  return std::string(stamp, length) + millis_text;
}

std::vector<std::string> dedupePreservingOrder(const std::vector<std::string> & items)
{
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const auto & item : items) {
    std::string trimmed = trimWhitespace(item);
    // The set takes its own copy, which leaves the trimmed text free to be moved into the result.
    // {" a", "b", "a "} yields {"a", "b"}.
    if (trimmed.empty() || !seen.insert(trimmed).second) {
      continue;
    }
    result.push_back(std::move(trimmed));
  }
  return result;
}

// `expand` lifts the size and depth limits for this object only, as the recursion passes false.
// Starting at depth 0, children with up to five keys are written out and objects below them shrink
// to a count.
std::string summarizeJsonForLog(const nlohmann::json & value, int indent, int depth, bool expand)
{
  if (value.is_array()) {
    const bool flat = std::none_of(value.begin(), value.end(), [](const nlohmann::json & element) {
        return element.is_object() || element.is_array();
      });
    return flat ? compactJsonText(value) : countText(value.size());
  }
  if (value.is_object()) {
    if (!expand && (depth > 1 || value.size() > 5)) {
      return countText(value.size());
    }
    if (value.empty()) {
      return "{}";
    }
    std::ostringstream out;
    out << "{\n";
    std::size_t index = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++index) {
      out << std::string(static_cast<std::size_t>(indent + 2), ' ') << compactJsonText(nlohmann::json(it.key()))
          << ": " << summarizeJsonForLog(it.value(), indent + 2, depth + 1, false);
      if (index + 1 < value.size()) {
        out << ',';
      }
      out << '\n';
    }
    out << std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') << '}';
    return out.str();
  }
  return compactJsonText(value);
}

std::vector<float> readFixedNumberArray(const nlohmann::json & value, std::size_t count, const std::string & name)
{
  if (!value.is_array() || value.size() != count) {
    throw std::runtime_error(name + " must contain " + std::to_string(count) + " numbers");
  }
  std::vector<float> numbers;
  numbers.reserve(count);
  for (const nlohmann::json & element : value) {
    // A non-number becomes NaN and so fails the same finite test. The range is checked as double
    // because narrowing a value such as 1e39 to float would be undefined.
    const double number = element.is_number() ? element.get<double>() : std::nan("");
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) {
      throw std::runtime_error(name + " must contain finite numbers");
    }
    numbers.push_back(static_cast<float>(number));
  }
  return numbers;
}

std::string rgbaToCss(const std::array<int, 4> & rgba)
{
  // Only alpha is scaled to 0..1: 128 prints as 0.502, while the colour channels are printed as
  // given.
  const float alpha = static_cast<float>(rgba[3]) / 255.0F;
  char text[96];
  std::snprintf(text, sizeof(text), "rgba(%d,%d,%d,%.3f)", rgba[0], rgba[1], rgba[2], static_cast<double>(alpha));
  return text;
}

nlohmann::json vec3ToJson(const std::array<float, 3> & point)
{
  return nlohmann::json::array({static_cast<double>(point[0]), static_cast<double>(point[1]),
      static_cast<double>(point[2])});
}

void appendNestedItems(nlohmann::json & target, const nlohmann::json & source)
{
  if (!source.is_object()) {
    return;
  }
  for (auto part = source.begin(); part != source.end(); ++part) {
    if (!part.value().is_object()) {
      continue;
    }
    if (!target.is_object() || !target.contains(part.key())) {
      target[part.key()] = nlohmann::json::object();
    }
    for (auto cls = part.value().begin(); cls != part.value().end(); ++cls) {
      if (!cls.value().is_array()) {
        continue;
      }
      // A class not yet in the target starts as null, which push_back turns into an array. Items
      // are appended without a duplicate check: [1] joined by [1,2] gives [1,1,2].
      nlohmann::json & items = target[part.key()][cls.key()];
      for (const auto & item : cls.value()) {
        items.push_back(item);
      }
    }
  }
}

}  // namespace tarvic_ns

// JSON and YAML texts and files, and the quoting of input text in error messages.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

namespace orvane_base_utils
{

/// Arrays and objects nested deeper than this are refused as soon as the parse reaches the level
/// beyond it: serialising or summarising such a value recurses once per level and would overflow
/// the stack.
constexpr std::size_t kMaxJsonNestingDepth = 128;

/// Largest file readJson and readYamlToJson read.
constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;

/// Most bytes of an input text (a request field, a token of a file) quoted in an error message
/// or a log line; the rest is cut and its full length stated.
constexpr std::size_t kMaxQuotedBytes = 256;

/// `text` for an error message or a log line: whole when it has at most kMaxQuotedBytes bytes,
/// otherwise its first bytes (never a split UTF-8 character) followed by "...(<n> bytes)".
std::string quoteText(std::string_view text);

/// All of `text` as JSON. Throws nlohmann::json::parse_error for a syntax error, for an
/// embedded NUL byte (which the parser alone would take for the end of the text) and for
/// nesting deeper than kMaxJsonNestingDepth, nlohmann::json::out_of_range for a number beyond
/// any double. The parser quotes the token it stopped at, which may be a whole unterminated
/// string or a number of megabytes: that quote is cut as quoteText cuts it.
nlohmann::json parseJsonText(const std::string & text);

/// Thrown by parseJsonTextUniqueKeys for an object that names one key twice; what() names the key.
class JsonDuplicateKey : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// parseJsonText for a document that is read, changed and saved again: an object that names one
/// key twice throws JsonDuplicateKey, since the parser would keep only the last value and the
/// next save would silently drop the others. One pass over the text, like parseJsonText.
nlohmann::json parseJsonTextUniqueKeys(const std::string & text);

/// The first JSON value of `text`; whatever follows it is ignored. The whole text is refused as
/// parseJsonText refuses it (NUL byte, nesting deeper than kMaxJsonNestingDepth), its parse error
/// cut alike.
nlohmann::json parseLeadingJsonValue(const std::string & text);

/// The whole content of the regular file `path`, at most `max_bytes` long. Anything else (a
/// FIFO, a device, a directory) is refused without waiting on it, so a path can never block the
/// caller. Throws std::runtime_error naming the path when the file is missing, not a regular
/// file, longer than `max_bytes` or unreadable.
std::string readRegularFile(const std::string & path, std::size_t max_bytes);

/// Parsed JSON file. Null for a missing file, and (with an ERROR log) for one that is not a
/// regular file, is longer than `max_bytes`, or cannot be read or parsed.
nlohmann::json readJson(const std::string & path, const rclcpp::Logger & logger,
  std::size_t max_bytes = kMaxDataFileBytes);

/// Writes `value` with `indent` (and a final newline) as writeFileAtomically writes a durable file
/// (atomic_file.hpp): a temporary file beside the target, fsynced and renamed over it. Invalid UTF-8
/// is replaced, never fatal. Returns false with an ERROR log on failure (the old file, if any, is
/// left intact, the temporary removed); never throws for an I/O error. The target's directory is
/// not created.
bool saveJson(const nlohmann::json & value, const std::string & path, int indent,
  const rclcpp::Logger & logger);

/// The YAML file as one JSON value, plain scalars typed by YAML 1.2's core schema
/// (true/false, decimal integers, floats incl. .inf/.nan, null/~/empty); quoted scalars stay
/// strings. Throws std::runtime_error naming the path when the file is not a regular file of at
/// most kMaxDataFileBytes, cannot be read or parsed, or when its aliases expand to more than
/// max(1,000,000, 64 x its size in bytes) nodes.
nlohmann::json readYamlToJson(const std::string & path, const rclcpp::Logger & logger);

}  // namespace orvane_base_utils

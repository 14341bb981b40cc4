// JSON and YAML files.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

namespace orvane_base_utils
{

/// Arrays and objects nested deeper than this are refused before parsing: serialising or
/// summarising such a value recurses once per level and would overflow the stack.
constexpr std::size_t kMaxJsonNestingDepth = 128;

/// Largest file readJson and readYamlToJson read.
constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;

/// All of `text` as JSON. Throws nlohmann::json::parse_error for a syntax error, for an
/// embedded NUL byte (which the parser alone would take for the end of the text) and for
/// nesting deeper than kMaxJsonNestingDepth.
nlohmann::json parseJsonText(const std::string & text);

/// The first JSON value of `text`; whatever follows it is ignored. The whole text is refused as
/// parseJsonText refuses it (NUL byte, nesting deeper than kMaxJsonNestingDepth).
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

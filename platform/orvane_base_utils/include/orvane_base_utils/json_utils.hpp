// JSON and YAML files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

namespace orvane_base_utils
{

/// All of `text` as JSON. Throws nlohmann::json::parse_error for a syntax error, and for an
/// embedded NUL byte (which the parser alone would take for the end of the text).
nlohmann::json parseJsonText(const std::string & text);

/// Parsed JSON file. Null for a missing file, and (with an ERROR log) for an unreadable or
/// unparsable one.
nlohmann::json readJson(const std::string & path, const rclcpp::Logger & logger);

/// Writes `value` with `indent` (and a final newline) through a temporary file in the target's
/// directory ("<path>.<pid>.<n>.tmp", unique to the save), fsynced and renamed over the target; an existing target keeps
/// its permission bits. Invalid UTF-8 is replaced, never fatal. Returns false with an ERROR log on
/// failure (the old file, if any, is left intact, the temporary removed); never throws for an
/// I/O error. The target's directory is not created.
bool saveJson(const nlohmann::json & value, const std::string & path, int indent,
  const rclcpp::Logger & logger);

/// The YAML file as one JSON value, plain scalars typed by YAML 1.2's core schema
/// (true/false, decimal integers, floats incl. .inf/.nan, null/~/empty); quoted scalars stay
/// strings. Throws std::runtime_error naming the path when the file cannot be read or parsed, or
/// when its aliases expand to more than max(1,000,000, 64 x its size in bytes) nodes.
nlohmann::json readYamlToJson(const std::string & path, const rclcpp::Logger & logger);

}  // namespace orvane_base_utils

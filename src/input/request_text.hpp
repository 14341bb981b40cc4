// Request texts, and the paths and quotes taken from them, at the input boundary.
// Internal to the library; not installed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input/input_rejected.hpp"

namespace tarvic_ns
{

/// A service's request text as JSON. A text longer than kMaxRequestTextBytes is refused with
/// InputRejected before it is parsed; a syntax error, a NUL byte anywhere in the text or nesting
/// beyond the guarded parser's depth throws nlohmann::json::parse_error, whose quote of the text
/// is cut as quoteInput cuts it.
nlohmann::json parseRequestText(const std::string & text);

/// `value` unchanged when it can serve as a path: InputRejected naming `field` when it holds a
/// NUL byte (the operating system would cut the path there and open another file) or is longer
/// than kMaxPathBytes.
const std::string & checkInputPath(const std::string & value, const std::string & field);

/// The string member `key` of `object` as a checked path, `fallback` when the member is absent.
/// A member that is not a string throws the JSON library's type error, as get<std::string>() does.
std::string inputPathMember(const nlohmann::json & object, const std::string & key,
  const std::string & fallback = std::string());

/// One "cls_to_clean" item as the service reads it: a JSON integer (signed or unsigned) within
/// int as that class; a text as std::stoi reads it (base 10, leading white space and a sign, digits
/// up to the first other character: " 3" is 3, "7abc" is 7); nothing for a floating-point number
/// (2.0 and 2.5 alike), a boolean, null, an object or an array, which the list skips. An integer
/// beyond int (it would wrap into another class) and a text std::stoi refuses ("x", "", a number
/// beyond int) throw InputRejected naming `field` and quoting the item; for a text its message
/// holds std::stoi's own "stoi".
std::optional<int> classToCleanItem(const nlohmann::json & item, const std::string & field);

/// A request's "cls_to_clean" when it is an array, with at most kMaxClassesToClean items
/// (InputRejected beyond); null for any other value, which names no class.
const nlohmann::json * classesToCleanList(const nlohmann::json & request);

/// The classes a "/tarvic_dirt_yolo" request names in "cls_to_clean" (classesToCleanList), each
/// item taken by classToCleanItem as "cls_to_clean[<i>]".
std::set<int> classesToCleanInput(const nlohmann::json & request);

/// `text` for a reply or a log line: whole when it has at most kMaxQuotedBytes bytes, otherwise
/// its first bytes (never a split UTF-8 character) followed by "...(<n> bytes)". The utility
/// library's quoteText, which its own errors use.
std::string quoteInput(std::string_view text);

}  // namespace tarvic_ns

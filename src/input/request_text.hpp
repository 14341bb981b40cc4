// Request texts, and the paths and quotes taken from them, at the input boundary.
// Internal to the library; not installed.
#pragma once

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

/// `value` as an int: a JSON number whose value is a whole number (3, 3.0), or a text that is
/// wholly one in decimal notation (an optional sign and digits, at most a decimal point followed
/// by zeros, blanks around them allowed), within int's range.
/// Anything else, such as "12abc", "1e3", "", 1.5, "2.5", true, null, an array or a number beyond
/// int (2147483648, 2147483648.0), throws InputRejected naming `field` and quoting the value.
int integerInput(const nlohmann::json & value, const std::string & field);

/// Whether the JSON number `value` is a whole number within int's range (3, 3.0; not 3.5, not
/// 2147483648), and that int in `out`. Texts and other values are no number.
bool wholeIntegerNumber(const nlohmann::json & value, int & out);

/// A request's "cls_to_clean" when it is an array, with at most kMaxClassesToClean items
/// (InputRejected beyond); null for any other value, which names no class.
const nlohmann::json * classesToCleanList(const nlohmann::json & request);

/// The classes a "/tarvic_dirt_yolo" request names in "cls_to_clean" (classesToCleanList), each
/// item taken by integerInput as "cls_to_clean[<i>]".
std::set<int> classesToCleanInput(const nlohmann::json & request);

/// `text` for a reply or a log line: whole when it has at most kMaxQuotedBytes bytes, otherwise
/// its first bytes (never a split UTF-8 character) followed by "...(<n> bytes)". The utility
/// library's quoteText, which its own errors use.
std::string quoteInput(std::string_view text);

}  // namespace tarvic_ns

/*
 * Guards the step from a request's raw text to typed values: length is checked before parsing, a
 * path before it is handed on, and the size of a class list before its items are converted.
 * Refusals made here are InputRejected, while syntax and type errors come through as the JSON
 * library's own exceptions. The functions share no state; classesToCleanInput takes the checked
 * list first and then converts it item by item.
 */
#include "input/request_text.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"
#include "input/work_budget.hpp"
#include "tarvic_common.hpp"

namespace tarvic_ns
{

nlohmann::json parseRequestText(const std::string & text)
{
  if (text.size() > input_limits::kMaxRequestTextBytes) {
    throw InputRejected("request text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
      std::to_string(input_limits::kMaxRequestTextBytes) + " bytes");
  }
  return orvane_base_utils::parseJsonText(text);
}

const std::string & checkInputPath(const std::string & value, const std::string & field)
{
  // The search covers the string's stored length, so a NUL in the middle is found; for
  // "map\0.yaml" only "map" is echoed.
  const std::size_t nul = value.find('\0');
  if (nul != std::string::npos) {
    throw InputRejected(field + " contains a NUL byte after " + quoteInput(std::string_view(value).substr(0, nul)));
  }
  if (value.size() > input_limits::kMaxPathBytes) {
    throw InputRejected(field + " is longer than " + std::to_string(input_limits::kMaxPathBytes) + " bytes: " +
      quoteInput(value));
  }
  return value;
}

std::string inputPathMember(const nlohmann::json & object, const std::string & key, const std::string & fallback)
{
  const auto it = object.find(key);
  if (it == object.end()) {
    // Only an absent key gets here, and the fallback is returned unchecked; a key present as null
    // goes on to get and throws.
    return fallback;
  }
  // The temporary string lives until the return value has been copied from the reference, so
  // nothing dangles.
  return checkInputPath(it->get<std::string>(), key);
}

std::optional<int> classToCleanItem(const nlohmann::json & item, const std::string & field)
{
  // Runs only when an item is refused; the replace handler keeps invalid UTF-8 in the item from
  // throwing here and hiding the real reason.
  const auto quoted = [&item]() {
      return quoteInput(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
  if (item.is_number_integer()) {  // signed or unsigned, never a float
    const std::optional<int64_t> value = storedInteger(item, std::numeric_limits<int>::min(),
        std::numeric_limits<int>::max(), StoredNumber::integer);
    if (!value) {
      throw InputRejected(field + " must be an integer within the int range, not " + quoted());
    }
    return static_cast<int>(*value);
  }
  if (item.is_string()) {
    try {
      return std::stoi(item.get_ref<const std::string &>());
    } catch (const std::logic_error & e) {  // std::invalid_argument or std::out_of_range
      throw InputRejected(field + " must begin with an integer within the int range (" + e.what() + "), not " +
        quoted());
    }
  }
  return std::nullopt;
}

const nlohmann::json * classesToCleanList(const nlohmann::json & request)
{
  const auto list = request.find("cls_to_clean");
  if (list == request.end() || !list->is_array()) {
    return nullptr;
  }
  checkCount("cls_to_clean", list->size(), "kMaxClassesToClean", input_limits::kMaxClassesToClean);
  // Points into `request`, which must outlive the result and stay unmodified while it is used.
  return &*list;
}

std::set<int> classesToCleanInput(const nlohmann::json & request)
{
  std::set<int> classes;
  if (const nlohmann::json * list = classesToCleanList(request)) {
    // The index counts skipped items too, so errors name the position in the request: in [1, 2.5,
    // "x"] the refused item is cls_to_clean[2].
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (const std::optional<int> cls = classToCleanItem((*list)[i], "cls_to_clean[" + std::to_string(i) + "]")) {
        // Duplicates merge here: [3, "3", " 3"] yields {3}, though it counts as three items
        // against the limit.
        classes.insert(*cls);
      }
    }
  }
  return classes;
}

std::string quoteInput(std::string_view text)
{
  return orvane_base_utils::quoteText(text);
}

}  // namespace tarvic_ns

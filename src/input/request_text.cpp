#include "input/request_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"
#include "input/work_budget.hpp"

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
    return fallback;
  }
  return checkInputPath(it->get<std::string>(), key);
}

namespace
{

constexpr int64_t kIntMin = std::numeric_limits<int>::min();
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

/// The int that `text` wholly is: blanks around it, an optional sign, digits, then at most a
/// decimal point followed by zeros ("3", " -3 ", "3.0"; YOLO tools write class ids as floats).
/// The fraction is read as text, so "2.0000000000000001" is not 2 though a double would say so.
bool wholeIntegerText(std::string_view text, int & out)
{
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return false;
  }
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  const std::size_t point = text.find('.');
  if (point != std::string_view::npos) {
    if (text.find_first_not_of('0', point + 1) != std::string_view::npos) {
      return false;
    }
    text = text.substr(0, point);
  }
  if (text.empty()) {
    return false;
  }
  const std::string_view digits = text.substr(text.front() == '+' || text.front() == '-' ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes a minus sign only
  }
  const char * end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end;
}

}  // namespace

bool wholeIntegerNumber(const nlohmann::json & value, int & out)
{
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(kIntMax)) {
      return false;
    }
    out = static_cast<int>(value.get<uint64_t>());
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t whole = value.get<int64_t>();
    if (whole < kIntMin || whole > kIntMax) {
      return false;
    }
    out = static_cast<int>(whole);
    return true;
  }
  if (value.is_number_float()) {
    // Both bounds are exact doubles; NaN fails every comparison.
    const double number = value.get<double>();
    if (!(number >= static_cast<double>(kIntMin) && number <= static_cast<double>(kIntMax)) ||
      number != std::trunc(number))
    {
      return false;
    }
    out = static_cast<int>(number);
    return true;
  }
  return false;
}

int integerInput(const nlohmann::json & value, const std::string & field)
{
  int out = 0;
  if (wholeIntegerNumber(value, out) ||
    (value.is_string() && wholeIntegerText(value.get_ref<const std::string &>(), out)))
  {
    return out;
  }
  throw InputRejected(field + " must be an integer within the int range, not " +
    quoteInput(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

const nlohmann::json * classesToCleanList(const nlohmann::json & request)
{
  const auto list = request.find("cls_to_clean");
  if (list == request.end() || !list->is_array()) {
    return nullptr;
  }
  checkCount("cls_to_clean", list->size(), "kMaxClassesToClean", input_limits::kMaxClassesToClean);
  return &*list;
}

std::set<int> classesToCleanInput(const nlohmann::json & request)
{
  std::set<int> classes;
  if (const nlohmann::json * list = classesToCleanList(request)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      classes.insert(integerInput((*list)[i], "cls_to_clean[" + std::to_string(i) + "]"));
    }
  }
  return classes;
}

std::string quoteInput(std::string_view text)
{
  return orvane_base_utils::quoteText(text);
}

}  // namespace tarvic_ns

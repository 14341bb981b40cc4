#include "input/request_text.hpp"

#include <orvane_base_utils/json_utils.hpp>

#include "input/input_limits.hpp"

namespace tarvic_ns
{

namespace
{

/// The parser quotes the token it stopped at, which may be a whole 50 MB string: the same error
/// with that quote cut, so that the reply and its log line stay small.
nlohmann::json::parse_error boundedParseError(const nlohmann::json::parse_error & error)
{
  const std::string message = error.what();
  const std::size_t colon = message.find(": ");
  if (message.size() <= input_limits::kMaxQuotedBytes || colon == std::string::npos) {
    return error;
  }
  return nlohmann::json::parse_error::create(error.id, error.byte, quoteInput(message.substr(colon + 2)), nullptr);
}

}  // namespace

nlohmann::json parseRequestText(const std::string & text)
{
  if (text.size() > input_limits::kMaxRequestTextBytes) {
    throw InputRejected("request text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
      std::to_string(input_limits::kMaxRequestTextBytes) + " bytes");
  }
  try {
    return orvane_base_utils::parseJsonText(text);
  } catch (const nlohmann::json::parse_error & e) {
    throw boundedParseError(e);
  }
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

std::string quoteInput(std::string_view text)
{
  if (text.size() <= input_limits::kMaxQuotedBytes) {
    return std::string(text);
  }
  std::size_t cut = input_limits::kMaxQuotedBytes;
  // Back up over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tarvic_ns

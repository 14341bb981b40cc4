#include "orvane_base_utils/json_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "orvane_base_utils/atomic_file.hpp"

namespace orvane_base_utils
{
namespace
{

namespace fs = std::filesystem;

std::string errnoText(int err)
{
  return std::string(std::strerror(err));
}

bool equalsIgnoreCase(const std::string & a, const char * b)
{
  const std::size_t n = std::strlen(b);
  if (a.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool allOf(const std::string & s, std::size_t from, std::size_t to, int (*pred)(int))
{
  if (from >= to) {
    return false;
  }
  for (std::size_t i = from; i < to; ++i) {
    if (!pred(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

int isOctalDigit(int c)
{
  return c >= '0' && c <= '7';
}

// Integer of the core schema: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
bool parseCoreInt(const std::string & s, nlohmann::json & out)
{
  std::size_t pos = 0;
  bool negative = false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    pos = 2;
    if (!allOf(s, pos, s.size(), base == 8 ? isOctalDigit : ::isxdigit)) {
      return false;
    }
  } else {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      pos = 1;
    }
    if (!allOf(s, pos, s.size(), ::isdigit)) {
      return false;
    }
  }
  // Magnitude in 64 bits; what does not fit becomes the nearest double rather than a string.
  uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = pos; i < s.size(); ++i) {
    const int c = static_cast<unsigned char>(s[i]);
    const uint64_t digit = std::isdigit(c) ? static_cast<uint64_t>(c - '0') :
      static_cast<uint64_t>(std::tolower(c) - 'a' + 10);
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / static_cast<uint64_t>(base)) {
      overflow = true;
      break;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  if (overflow) {
    if (base != 10) {
      return false;
    }
    out = std::strtod(s.c_str(), nullptr);
    return true;
  }
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(magnitude);
    } else {
      out = magnitude;
    }
    return true;
  }
  const uint64_t min_magnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1U;
  if (magnitude < min_magnitude) {
    out = -static_cast<int64_t>(magnitude);
  } else if (magnitude == min_magnitude) {
    out = std::numeric_limits<int64_t>::min();
  } else {
    out = -static_cast<double>(magnitude);
  }
  return true;
}

// Float of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf, .nan.
bool parseCoreFloat(const std::string & s, nlohmann::json & out)
{
  std::size_t pos = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    pos = 1;
  }
  const std::string rest = s.substr(pos);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (pos == 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = pos;
  std::size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    ++i;
    ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
      ++i;
    }
    if (!allOf(s, i, s.size(), ::isdigit)) {
      return false;
    }
    i = s.size();
  }
  if (i != s.size()) {
    return false;
  }
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  if (in.fail()) {
    // Out of double range: strtod gives the saturated value (inf or 0) the text stands for.
    value = std::strtod(s.c_str(), nullptr);
  }
  out = value;
  return true;
}

nlohmann::json resolvePlainScalar(const std::string & s)
{
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return nullptr;
  }
  if (equalsIgnoreCase(s, "true")) {
    return true;
  }
  if (equalsIgnoreCase(s, "false")) {
    return false;
  }
  nlohmann::json number;
  if (parseCoreInt(s, number) || parseCoreFloat(s, number)) {
    return number;
  }
  return s;
}

nlohmann::json scalarToJson(const YAML::Node & node)
{
  const std::string & tag = node.Tag();
  const std::string & text = node.Scalar();
  // "!" marks a quoted (non-plain) scalar: always text.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return text;
  }
  if (tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
    tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "?" || tag.empty())
  {
    return resolvePlainScalar(text);
  }
  // Other explicit tags carry no meaning here: resolve the text as if it were plain.
  return resolvePlainScalar(text);
}

/// Deepest nesting of sequences and mappings that is converted.
constexpr std::size_t kMaxYamlDepth = 256;

/// Refuses to go into `node` when it is one of its own ancestors (an alias inside its anchor's
/// node makes the document a cycle) or lies too deep; otherwise records it as an ancestor.
void enterCollection(const YAML::Node & node, std::vector<YAML::Node> & ancestors)
{
  for (const YAML::Node & ancestor : ancestors) {
    if (ancestor.is(node)) {
      throw YAML::Exception(node.Mark(), "an alias refers to a node that contains it");
    }
  }
  if (ancestors.size() >= kMaxYamlDepth) {
    throw YAML::Exception(node.Mark(), "nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
  }
  ancestors.push_back(node);
}

/// Takes one node from what the conversion may still visit.
void spendNode(std::size_t & budget)
{
  if (budget == 0) {
    throw std::length_error("too many nodes once aliases are expanded");
  }
  --budget;
}

/// The same checks for a whole subtree that is not converted here (a complex mapping key).
void checkSubtree(const YAML::Node & node, std::vector<YAML::Node> & ancestors, std::size_t & budget)
{
  spendNode(budget);
  if (!node.IsSequence() && !node.IsMap()) {
    return;
  }
  enterCollection(node, ancestors);
  for (const auto & item : node) {
    if (node.IsMap()) {
      checkSubtree(item.first, ancestors, budget);
      checkSubtree(item.second, ancestors, budget);
    } else {
      checkSubtree(item, ancestors, budget);
    }
  }
  ancestors.pop_back();
}

// Aliases share one node in the parsed document but are copied out in full here: a few bytes of
// nested aliases can stand for billions of nodes. `budget` counts the nodes still allowed.
nlohmann::json yamlToJson(const YAML::Node & node, std::vector<YAML::Node> & ancestors,
  std::size_t & budget)
{
  spendNode(budget);
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      // A quoted empty string or quoted "~" still arrives here as a scalar, not as Null.
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalarToJson(node);
    case YAML::NodeType::Sequence: {
        enterCollection(node, ancestors);
        nlohmann::json array = nlohmann::json::array();
        for (const auto & item : node) {
          array.push_back(yamlToJson(item, ancestors, budget));
        }
        ancestors.pop_back();
        return array;
      }
    case YAML::NodeType::Map: {
        enterCollection(node, ancestors);
        nlohmann::json object = nlohmann::json::object();
        for (const auto & item : node) {
          const YAML::Node & key = item.first;
          std::string key_text;
          if (key.IsScalar()) {
            key_text = key.Scalar();
          } else if (key.IsNull()) {
            key_text = "null";
          } else {
            checkSubtree(key, ancestors, budget);
            YAML::Emitter emitter;
            emitter << YAML::Flow << key;
            key_text = emitter.c_str();
          }
          object[key_text] = yamlToJson(item.second, ancestors, budget);
        }
        ancestors.pop_back();
        return object;
      }
  }
  return nullptr;
}

struct FileCloser
{
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Offset of the first bracket that opens a level beyond `max_depth`, npos when there is none.
// Brackets inside strings do not count.
std::size_t offsetBeyondNestingDepth(const std::string & text, std::size_t max_depth)
{
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return i;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string::npos;
}

// The most nodes a YAML file of `text_size` bytes may expand to.
std::size_t yamlNodeBudget(std::size_t text_size)
{
  constexpr std::size_t kMinNodes = 1000000;
  constexpr std::size_t kNodesPerByte = 64;
  return std::max(kMinNodes, text_size * kNodesPerByte);
}

// The parser takes a NUL byte for the end of its input and would quietly ignore the rest.
void throwAtNulByte(const std::string & text)
{
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    throw nlohmann::json::parse_error::create(101, nul + 1,
      "syntax error while parsing value - invalid literal; last read: NUL byte at offset " +
      std::to_string(nul), nullptr);
  }
}

[[noreturn]] void throwNestingTooDeep(std::size_t offset)
{
  throw nlohmann::json::parse_error::create(101, offset + 1,
    "syntax error while parsing value - nesting deeper than " + std::to_string(kMaxJsonNestingDepth) +
    " levels at offset " + std::to_string(offset), nullptr);
}

// Throws the parse error that parseJsonText documents for a NUL byte or too deep nesting.
void guardJsonText(const std::string & text)
{
  throwAtNulByte(text);
  const std::size_t too_deep = offsetBeyondNestingDepth(text, kMaxJsonNestingDepth);
  if (too_deep != std::string::npos) {
    throwNestingTooDeep(too_deep);
  }
}

/// Builds the value of `text` as the library's own parser does, in the same single pass, and
/// refuses nesting deeper than kMaxJsonNestingDepth when it opens the level beyond it, so that
/// nothing recursive ever sees a deeper value. With `unique_keys` an object that names one key
/// twice is refused too; otherwise the last value of the key is kept, as the library does.
class JsonBuilder final : public nlohmann::json_sax<nlohmann::json>
{
public:
  JsonBuilder(const std::string & text, nlohmann::json & root, bool unique_keys)
  : text_(text), root_(root), unique_keys_(unique_keys) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t &) override { return add(value); }
  bool string(string_t & value) override { return add(value); }
  bool binary(binary_t & value) override { return add(nlohmann::json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) override { return open(nlohmann::json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t & name) override
  {
    auto & object = open_.back()->get_ref<nlohmann::json::object_t &>();
    if (!unique_keys_) {
      member_ = &object[name];
      return true;
    }
    const auto [slot, added] = object.emplace(name, nullptr);
    if (!added) {
      throw JsonDuplicateKey("duplicate key \"" + quoteText(name) + "\" in one object");
    }
    member_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception & error) override
  {
    // Rethrown as the type the library's own parser throws.
    if (const auto * parse = dynamic_cast<const nlohmann::json::parse_error *>(&error)) {
      throw *parse;
    }
    if (const auto * range = dynamic_cast<const nlohmann::json::out_of_range *>(&error)) {
      throw *range;
    }
    throw error;
  }

private:
  template<typename Value>
  bool add(Value && value)
  {
    place(std::forward<Value>(value));
    return true;
  }

  /// Puts `value` where the text has it: the root, the next array element or the member whose
  /// key came last. Returns where it was put.
  template<typename Value>
  nlohmann::json * place(Value && value)
  {
    if (open_.empty()) {
      root_ = nlohmann::json(std::forward<Value>(value));
      return &root_;
    }
    nlohmann::json & parent = *open_.back();
    if (parent.is_array()) {
      auto & elements = parent.get_ref<nlohmann::json::array_t &>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = nlohmann::json(std::forward<Value>(value));
    return member_;
  }

  bool open(nlohmann::json::value_t type)
  {
    if (open_.size() == kMaxJsonNestingDepth) {
      // The text up to here is valid, so its brackets outside strings give the offset.
      throwNestingTooDeep(offsetBeyondNestingDepth(text_, kMaxJsonNestingDepth));
    }
    open_.push_back(place(type));
    return true;
  }

  bool close()
  {
    open_.pop_back();
    return true;
  }

  const std::string & text_;
  nlohmann::json & root_;
  const bool unique_keys_;
  std::vector<nlohmann::json *> open_;
  nlohmann::json * member_ = nullptr;
};

nlohmann::json buildJson(const std::string & text, bool unique_keys)
{
  throwAtNulByte(text);
  nlohmann::json root;
  JsonBuilder builder(text, root, unique_keys);
  nlohmann::json::sax_parse(text, &builder);
  return root;
}

/// `parse()`, whose parse error or number overflow quotes the token the parser stopped at (a
/// whole unterminated string, a number of megabytes of digits): rethrown with that quote cut by
/// quoteText, so that the message stays small whatever the token's length.
template<typename Parse>
nlohmann::json parseWithBoundedErrors(const Parse & parse)
{
  try {
    return parse();
  } catch (const nlohmann::json::parse_error & e) {
    const std::string message = e.what();
    const std::size_t colon = message.find(": ");
    if (message.size() <= kMaxQuotedBytes || colon == std::string::npos) {
      throw;
    }
    throw nlohmann::json::parse_error::create(e.id, e.byte, quoteText(message.substr(colon + 2)), nullptr);
  } catch (const nlohmann::json::out_of_range & e) {
    const std::string message = e.what();
    const std::size_t name_end = message.find("] ");
    if (message.size() <= kMaxQuotedBytes || name_end == std::string::npos) {
      throw;
    }
    throw nlohmann::json::out_of_range::create(e.id, quoteText(message.substr(name_end + 2)), nullptr);
  }
}

}  // namespace

std::string quoteText(std::string_view text)
{
  if (text.size() <= kMaxQuotedBytes) {
    return std::string(text);
  }
  std::size_t cut = kMaxQuotedBytes;
  // Back up over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}

nlohmann::json parseJsonText(const std::string & text)
{
  return parseWithBoundedErrors([&text] { return buildJson(text, false); });
}

nlohmann::json parseJsonTextUniqueKeys(const std::string & text)
{
  return parseWithBoundedErrors([&text] { return buildJson(text, true); });
}

nlohmann::json parseLeadingJsonValue(const std::string & text)
{
  guardJsonText(text);
  return parseWithBoundedErrors([&text] {
      std::istringstream stream(text);
      nlohmann::json value;
      stream >> value;
      return value;
    });
}

std::string readRegularFile(const std::string & path, std::size_t max_bytes)
{
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " + errnoText(errno));
  }
  FileCloser closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + errnoText(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::runtime_error(path + " is not a regular file");
  }
  const auto announced = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
  if (announced > max_bytes) {
    throw std::runtime_error(path + " has " + std::to_string(announced) + " bytes, more than " +
      std::to_string(max_bytes));
  }
  std::string content(static_cast<std::size_t>(announced), '\0');
  std::size_t filled = 0;
  const auto readInto = [&](char * buffer, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(fd, buffer, size);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        throw std::runtime_error("cannot read " + path + ": " + errnoText(errno));
      }
    }
  };
  while (filled < content.size()) {
    const std::size_t got = readInto(&content[filled], content.size() - filled);
    if (got == 0) {
      content.resize(filled);
      return content;
    }
    filled += got;
  }
  // All that fstat announced is read. A file that has grown since is read on, in small pieces,
  // one piece beyond the limit at the most.
  char more[4096];
  while (const std::size_t got = readInto(more, sizeof more)) {
    content.append(more, got);
    if (content.size() > max_bytes) {
      throw std::runtime_error(path + " has more than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return content;
}

nlohmann::json readJson(const std::string & path, const rclcpp::Logger & logger, std::size_t max_bytes)
{
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    RCLCPP_DEBUG(logger, "readJson: %s does not exist", path.c_str());
    return nullptr;
  }
  std::string content;
  try {
    content = readRegularFile(path, max_bytes);
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "readJson: %s", e.what());
    return nullptr;
  }
  try {
    return parseJsonText(content);
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "readJson: cannot parse %s: %s", path.c_str(), e.what());
    return nullptr;
  }
}

bool saveJson(const nlohmann::json & value, const std::string & path, int indent,
  const rclcpp::Logger & logger)
{
  std::string text;
  try {
    text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception & e) {
    RCLCPP_ERROR(logger, "saveJson: cannot serialise %s: %s", path.c_str(), e.what());
    return false;
  }
  text.push_back('\n');

  const FileWriteResult written = writeFileAtomically(path, text, FileSync::kDurable);
  if (!written) {
    RCLCPP_ERROR(logger, "saveJson: %s", written.error.c_str());
    return false;
  }
  return true;
}

nlohmann::json readYamlToJson(const std::string & path, const rclcpp::Logger & logger)
{
  std::string text;
  try {
    text = readRegularFile(path, kMaxDataFileBytes);
  } catch (const std::exception & e) {
    throw std::runtime_error(std::string("readYamlToJson: ") + e.what());
  }
  const std::size_t node_budget = yamlNodeBudget(text.size());
  try {
    std::vector<YAML::Node> ancestors;
    std::size_t budget = node_budget;
    return yamlToJson(YAML::Load(text), ancestors, budget);
  } catch (const YAML::Exception & e) {
    RCLCPP_DEBUG(logger, "readYamlToJson: %s: %s", path.c_str(), e.what());
    throw std::runtime_error("readYamlToJson: cannot parse " + path + ": " + e.what());
  } catch (const std::length_error &) {
    throw std::runtime_error("readYamlToJson: " + path + " expands to more than " +
            std::to_string(node_budget) + " nodes (nested aliases)");
  }
}

}  // namespace orvane_base_utils

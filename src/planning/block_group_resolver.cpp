/*
 * Turns the layout's nested JSON into compiled regular expressions and uses them to map a block
 * name to a group name. The constructor walks the layout once and keeps the usable groups in array
 * order, which decides which group wins when several match. resolve() answers from its cache and
 * asks match() only for a name it has not seen. Layout parts of the wrong shape are skipped, so a
 * layout without usable groups maps each name to itself.
 */
#include "block_group_resolver.hpp"

namespace tarvic_ns
{

namespace
{

/// layout[toilet_state][body_part]["block_groups"] when every level is an object and the groups
/// are an array; null otherwise.
const nlohmann::json * findBlockGroups(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part)
{
  if (!layout.is_object()) {
    return nullptr;
  }
  const auto state = layout.find(toilet_state);
  if (state == layout.end() || !state->is_object()) {
    return nullptr;
  }
  const auto part = state->find(body_part);
  if (part == state->end() || !part->is_object()) {
    return nullptr;
  }
  const auto groups = part->find("block_groups");
  if (groups == part->end() || !groups->is_array()) {
    return nullptr;
  }
  return &*groups;
}

}  // namespace

BlockGroupResolver::BlockGroupResolver(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part)
{
  const nlohmann::json * groups = findBlockGroups(layout, toilet_state, body_part);
  if (groups == nullptr) {
    return;
  }
  for (const nlohmann::json & element : *groups) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("group_name");
    const auto patterns = element.find("patterns");
    if (name == element.end() || !name->is_string() || patterns == element.end() || !patterns->is_array()) {
      continue;
    }
    Group group;
    group.name = name->get<std::string>();
    for (const nlohmann::json & pattern : *patterns) {
      if (!pattern.is_string()) {
        continue;
      }
      try {
        group.patterns.emplace_back(pattern.get<std::string>());
      } catch (const std::regex_error &) {
        // An invalid pattern matches nothing.
      }
    }
    // A group left without a usable pattern is stored all the same; match() finds nothing to try
    // in it and moves on.
    groups_.push_back(std::move(group));
  }
}

const std::string & BlockGroupResolver::resolve(const std::string & block_name)
{
  const auto known = resolved_.find(block_name);
  if (known != resolved_.end()) {
    return known->second;
  }
  // Elements of an unordered_map keep their address when it rehashes, so the returned reference
  // stays valid as long as the resolver lives.
  return resolved_.emplace(block_name, match(block_name)).first->second;
}

std::string BlockGroupResolver::match(const std::string & block_name) const
{
  if (block_name.empty()) {
    return std::string();
  }
  for (const Group & group : groups_) {
    for (const std::regex & pattern : group.patterns) {
      try {
        if (std::regex_match(block_name, pattern)) {
          return group.name;
        }
      } catch (const std::regex_error &) {
        // Matching ran out of its complexity budget: skip the pattern.
      }
    }
  }
  return block_name;
}

std::string resolveBlockGroup(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part, const std::string & block_name)
{
  // The resolver is a temporary, so the name is copied into the return value before the cache
  // behind the reference is destroyed.
  return BlockGroupResolver(layout, toilet_state, body_part).resolve(block_name);
}

}  // namespace tarvic_ns

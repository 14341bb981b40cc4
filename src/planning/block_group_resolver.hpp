// Block groups of one body part: which group a trajectory point's block name belongs to,
// from the layout's "block_groups" patterns. Internal to the library.
#pragma once

#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvic_ns
{

/// Compiles the patterns of layout[toilet_state][body_part]["block_groups"] once and answers
/// each block name once: a solve resolves hundreds of segments over a handful of names.
class BlockGroupResolver
{
public:
  BlockGroupResolver(const nlohmann::json & layout, const std::string & toilet_state, const std::string & body_part);

  /// The "group_name" of the first group with a pattern matching the whole name; the name itself
  /// when nothing matches or the body part has no groups; empty for an empty name. A pattern
  /// that does not compile, or whose matching fails, is skipped.
  const std::string & resolve(const std::string & block_name);

private:
  struct Group
  {
    std::string name;
    std::vector<std::regex> patterns;
  };

  std::string match(const std::string & block_name) const;

  std::vector<Group> groups_;
  std::unordered_map<std::string, std::string> resolved_;
};

/// The block group that layout[toilet_state][body_part]["block_groups"] gives `block_name`: the
/// "group_name" of the first element with a pattern matching the whole name; the name itself
/// when nothing matches or the layout has no groups there; empty for an empty name. Invalid
/// patterns are skipped.
std::string resolveBlockGroup(const nlohmann::json & layout, const std::string & toilet_state,
  const std::string & body_part, const std::string & block_name);

}  // namespace tarvic_ns

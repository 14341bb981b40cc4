// Block groups of one body part from the layout's "block_groups" patterns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "planning/block_group_resolver.hpp"

namespace
{

using nlohmann::json;

// A name takes the group whose pattern matches it whole, and otherwise stays as it is. Unusable
// entries are passed over one by one: in the first group "(", 5 and "layer_[" drop out, yet "x"
// still works.
TEST(BlockGroupResolver, ResolvesNamesByWholeMatchSkippingInvalidPatterns)
{
  const json layout = {{"open", {{"bodyupper", {{"block_groups", json::array({
    {{"group_name", "broken"}, {"patterns", {"(", 5, "layer_[", "x"}}},
    {{"group_name", "layer"}, {"patterns", {"layer_\\d+"}}},
    {{"group_name", 7}, {"patterns", {".*"}}},
    "not an object"})}}}}}};
  tarvic_ns::BlockGroupResolver resolver(layout, "open", "bodyupper");
  EXPECT_EQ(resolver.resolve("layer_12"), "layer");
  EXPECT_EQ(resolver.resolve("layer_1x"), "layer_1x") << "the whole name must match";
  EXPECT_EQ(resolver.resolve("x"), "broken");
  EXPECT_EQ(resolver.resolve(""), "");
  EXPECT_EQ(tarvic_ns::resolveBlockGroup(layout, "open", "bodyupper", "layer_3"), "layer");
  EXPECT_EQ(tarvic_ns::resolveBlockGroup(layout, "open", "other", "layer_3"), "layer_3");
  // A null layout has no groups to search, so the name comes back unchanged instead of raising an
  // error.
  EXPECT_EQ(tarvic_ns::resolveBlockGroup(json(), "open", "bodyupper", "rim"), "rim");
}

}  // namespace

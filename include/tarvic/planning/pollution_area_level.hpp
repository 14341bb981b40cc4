// One polluted-area level of the dirt categories file: which classes count towards it and from
// which total area it is reached.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tarvic_ns
{

struct PollutionAreaLevel
{
  /// Trimmed, non-empty, unique among the levels.
  std::string key;
  std::string name;
  /// At least 1; a higher rank is a worse level.
  int32_t rank = 1;
  /// Never empty, no negative ids.
  std::set<int32_t> cls_ids;
  /// Square metres, at least 0.
  double area_threshold_m2 = 0.0;
};

/// Orders levels by rank, then by key (byte-wise).
bool pollutionLevelLess(const PollutionAreaLevel & a, const PollutionAreaLevel & b);

}  // namespace tarvic_ns

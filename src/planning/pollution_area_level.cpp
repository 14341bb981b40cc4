/*
 * Orders levels by ascending rank, then key; levels equal in both compare false either way.
 */
#include "tarvic/planning/pollution_area_level.hpp"

namespace tarvic_ns
{

bool pollutionLevelLess(const PollutionAreaLevel & a, const PollutionAreaLevel & b)
{
  if (a.rank != b.rank) {
    return a.rank < b.rank;
  }
  return a.key < b.key;
}

}  // namespace tarvic_ns

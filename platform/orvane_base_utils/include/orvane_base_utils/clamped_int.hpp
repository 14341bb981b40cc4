// Floating-point values as ints without undefined behaviour for values beyond the int range.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane_base_utils
{

/// `value` truncated toward zero, clamped in floating point to the int range first (NaN: 0).
inline int clampedInt(double value)
{
  constexpr double kLowest = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double kHighest = static_cast<double>(std::numeric_limits<int>::max());
  if (std::isnan(value)) {
    return 0;
  }
  return static_cast<int>(std::min(std::max(value, kLowest), kHighest));
}

}  // namespace orvane_base_utils

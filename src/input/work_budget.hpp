// Work budgets: the counts of one request checked against their named limits before the work
// starts, and a counter for the work whose size only shows while it runs.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <orvane_base_utils/image_header.hpp>

namespace tarvic_ns
{

/// Throws InputRejected naming `field`, its count and `limit_name` when `count` exceeds `limit`.
void checkCount(const std::string & field, std::size_t count, const char * limit_name, std::size_t limit);

/// `total` + `cost`, at most UINT64_MAX: the decoding costs of a request's images add up without
/// wrapping.
using orvane_base_utils::addDecodeCost;

/// InputRejected naming kMaxRequestDecodeCost and `cost` when the decoding of a request's images,
/// estimated from their headers before any is decoded (nanoseconds), passes it: "image decoding
/// (estimated ns) holds N, more than kMaxRequestDecodeCost (L)".
void checkRequestDecodeCost(uint64_t cost);

/// Thrown by WorkBudget::charge once the work counted while a request runs passes its limit.
/// what() names the limit; the service answers it with its failure reply, never with part of a
/// result.
class WorkBudgetExceeded : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

/// Counts one kind of work across the stages of one request.
class WorkBudget
{
public:
  WorkBudget(const char * limit_name, std::size_t limit, std::string what);

  /// Adds `amount`; throws WorkBudgetExceeded when the total passes the limit.
  void charge(std::size_t amount);

  std::size_t spent() const { return spent_; }

private:
  const char * limit_name_;
  std::size_t limit_;
  std::string what_;
  std::size_t spent_ = 0;
};

}  // namespace tarvic_ns

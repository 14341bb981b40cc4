/*
 * Enforces limits in two ways: checkCount compares a figure known beforehand and keeps nothing,
 * while WorkBudget accumulates amounts as the work proceeds.
 */
#include "work_budget.hpp"

#include "input_limits.hpp"
#include "input_rejected.hpp"

namespace tarvic_ns
{

void checkCount(const std::string & field, std::size_t count, const char * limit_name, std::size_t limit)
{
  if (count > limit) {
    throw InputRejected(field + " holds " + std::to_string(count) + ", more than " + limit_name + " (" +
      std::to_string(limit) + ")");
  }
}

void checkRequestDecodeCost(uint64_t cost)
{
  static_assert(sizeof(std::size_t) >= sizeof(uint64_t), "decoding costs are counted in 64 bits");
  checkCount("image decoding (estimated ns)", static_cast<std::size_t>(cost), "kMaxRequestDecodeCost",
    static_cast<std::size_t>(input_limits::kMaxRequestDecodeCost));
}

// The limit's name is kept as a pointer, so its text must outlive the budget, as a string literal
// does.
WorkBudget::WorkBudget(const char * limit_name, std::size_t limit, std::string what)
: limit_name_(limit_name), limit_(limit), what_(std::move(what))
{
}

void WorkBudget::charge(std::size_t amount)
{
  // Compared before adding, so that a huge amount cannot wrap the total.
  if (amount > limit_ - spent_) {
    throw WorkBudgetExceeded(what_ + " pass " + limit_name_ + " (" + std::to_string(limit_) + ")");
  }
  // Reached only when the amount fits, so spent_ never passes limit_ and the subtraction above
  // cannot underflow. With limit 10 and 7 spent, 3 is accepted; 4 throws and leaves 7.
  spent_ += amount;
}

}  // namespace tarvic_ns

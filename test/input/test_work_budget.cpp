// Work budgets: counts checked against their named limits, and the counter of running work.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

#include "input/input_rejected.hpp"
#include "input/work_budget.hpp"

namespace
{

using tarvic_ns::InputRejected;
using tarvic_ns::WorkBudget;
using tarvic_ns::WorkBudgetExceeded;

// One row of the table. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique.
struct CountCase
{
  const char * name;
  std::size_t count;
  std::size_t limit;
  bool refused;
};

class CheckCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(CheckCount, RefusesOnlyPastTheLimitNamingFieldAndLimit)
{
  const CountCase & c = GetParam();
  if (!c.refused) {
    EXPECT_NO_THROW(tarvic_ns::checkCount("dirts", c.count, "kMaxDirtClouds", c.limit));
    return;
  }
  try {
    tarvic_ns::checkCount("dirts", c.count, "kMaxDirtClouds", c.limit);
    // Reached only when nothing was thrown. FAIL records the failure and returns.
    FAIL() << "no exception";
  } catch (const InputRejected & e) {
    EXPECT_EQ(std::string(e.what()), "dirts holds " + std::to_string(c.count) + ", more than kMaxDirtClouds (" +
      std::to_string(c.limit) + ")");
  }
}

// The limit is inclusive: 1000 of 1000 passes and 1001 is refused. A limit of 0 still allows a
// count of 0, and the largest size_t must be refused like any other count past the limit.
INSTANTIATE_TEST_SUITE_P(Table, CheckCount, ::testing::Values(
  CountCase{"Zero", 0, 0, false},
  CountCase{"AtTheLimit", 1000, 1000, false},
  CountCase{"OnePast", 1001, 1000, true},
  CountCase{"ZeroLimit", 1, 0, true},
  CountCase{"Largest", std::numeric_limits<std::size_t>::max(), 1000, true}),
  [](const ::testing::TestParamInfo<CountCase> & info) { return info.param.name; });

TEST(WorkBudget, ChargesAddUpToTheLimitAndTheNextOneThrowsNamingIt)
{
  WorkBudget budget("kMaxDirtHitFacesPerSolve", 10, "faces hit");
  budget.charge(4);
  budget.charge(6);
  EXPECT_EQ(budget.spent(), 10U);
  // The budget is full at 4 + 6 = 10, yet a charge of zero leaves the total at the limit and must
  // pass.
  budget.charge(0);
  try {
    budget.charge(1);
    FAIL() << "no exception";
  } catch (const WorkBudgetExceeded & e) {
    EXPECT_STREQ(e.what(), "faces hit pass kMaxDirtHitFacesPerSolve (10)");
  }
  EXPECT_EQ(budget.spent(), 10U) << "a refused charge is not counted";
}

TEST(WorkBudget, AHugeChargeDoesNotWrapTheTotal)
{
  WorkBudget budget("kLimit", 100, "work");
  budget.charge(50);
  // Added naively, 50 + (max - 10) wraps round to 39, which is below the limit of 100 and would be
  // accepted.
  EXPECT_THROW(budget.charge(std::numeric_limits<std::size_t>::max() - 10), WorkBudgetExceeded);
  EXPECT_EQ(budget.spent(), 50U);
}

}  // namespace

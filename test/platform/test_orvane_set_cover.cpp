/*
 * Runs SetCoverSolver<int> on maps from candidate id to element set and checks the ids it returns.
 * Seeded random instances go through a shared cover check, and small ones are also measured
 * against an exhaustive subset search. Hand-built instances pin exact id lists where the answer is
 * forced or a tie rule decides it, always in ascending id order. The remaining tests cover a
 * search that runs out of budget, empty input, extreme ids and an unlisted method value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <orvane_base_utils/set_cover.hpp>
#include <rcutils/logging.h>

#include "support/log_capture.hpp"

namespace
{

using orvane_base_utils::SetCoverSolver;
using orvane_base_utils::SolveMethod;
using Candidates = std::map<int, std::set<int>>;

const SolveMethod kMethods[] = {SolveMethod::Greedy, SolveMethod::Ilp, SolveMethod::Propagate};

const char * methodName(SolveMethod m)
{
  switch (m) {
    case SolveMethod::Greedy: return "greedy";
    case SolveMethod::Ilp: return "ilp";
    case SolveMethod::Propagate: return "propagate";
  }
  // Reached only for a value outside the three enumerators, since the switch has no default.
  return "?";
}

// Builds ids that start at first_id and strictly increase, so no candidate overwrites another.
// Needs elements >= 1, or the element range would be inverted.
Candidates randomInstance(std::mt19937 & rng, int candidates, int elements, int max_set_size,
  int first_id = 0)
{
  std::uniform_int_distribution<int> size_dist(0, max_set_size);
  std::uniform_int_distribution<int> element_dist(0, elements - 1);
  // Steps of 1 to 3 mix adjacent ids with gaps, which gives the continuity preference something to
  // act on.
  std::uniform_int_distribution<int> gap_dist(1, 3);
  Candidates out;
  int id = first_id;
  for (int c = 0; c < candidates; ++c) {
    // Indexing creates the entry even when the drawn size is 0, so empty candidates occur.
    // Repeated draws collapse in the set, so size is an upper bound.
    std::set<int> & set = out[id];
    const int size = size_dist(rng);
    for (int k = 0; k < size; ++k) {
      set.insert(element_dist(rng));
    }
    id += gap_dist(rng);
  }
  return out;
}

// Checks the result is made of distinct keys whose sets cover every coverable element.
void expectValidCover(const Candidates & candidates, const std::vector<int> & result)
{
  // The target is the union of the candidate sets, not the full element range, because a random
  // instance may leave some elements in no set.
  std::set<int> all;
  for (const auto & entry : candidates) {
    all.insert(entry.second.begin(), entry.second.end());
  }
  std::set<int> covered;
  std::set<int> seen;
  for (const int id : result) {
    // Stops this helper before at() could throw on an unknown id. The calling test carries on, as
    // ASSERT only returns from the current function.
    ASSERT_EQ(candidates.count(id), 1U) << "id " << id << " is not a candidate";
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " repeated";
    const auto & set = candidates.at(id);
    covered.insert(set.begin(), set.end());
  }
  EXPECT_EQ(covered, all);
}

// Finds the size of a smallest cover by trying every subset as a bit mask. The work doubles per
// candidate (14 give 16,384 masks), and the 32-bit shift needs fewer than 32 sets.
std::size_t bruteForceMinimum(const Candidates & candidates)
{
  std::vector<const std::set<int> *> sets;
  std::set<int> all;
  for (const auto & entry : candidates) {
    sets.push_back(&entry.second);
    all.insert(entry.second.begin(), entry.second.end());
  }
  // Taking every set is always a cover, so this is a valid starting bound. If all sets are empty,
  // mask 0 lowers it to 0.
  std::size_t best = sets.size();
  for (uint32_t mask = 0; mask < (1U << sets.size()); ++mask) {
    const std::size_t count = static_cast<std::size_t>(__builtin_popcount(mask));
    if (count >= best) {
      continue;
    }
    std::set<int> covered;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (mask & (1U << i)) {
        covered.insert(sets[i]->begin(), sets[i]->end());
      }
    }
    // Comparing sizes is enough, because covered can only hold elements of all.
    if (covered.size() == all.size()) {
      best = count;
    }
  }
  return best;
}

TEST(SetCover, RandomInstancesGiveValidDeterministicCovers)
{
  std::mt19937 rng(20241217);
  struct Shape
  {
    int candidates;
    int elements;
    int max_set_size;
  };
  const Shape shapes[] = {{1, 5, 5}, {5, 10, 4}, {20, 60, 12}, {60, 400, 40}, {150, 1000, 60}};
  for (const auto & shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      const Candidates candidates = randomInstance(rng, shape.candidates, shape.elements,
        shape.max_set_size, -7);
      for (const SolveMethod method : kMethods) {
        for (const bool prefer_continuous : {false, true}) {
          SCOPED_TRACE(std::string(methodName(method)) + (prefer_continuous ? " continuous" : "") +
            " candidates=" + std::to_string(shape.candidates));
          const auto result = SetCoverSolver<int>::solve(candidates, method, prefer_continuous);
          expectValidCover(candidates, result);
          // Solving the same input again must give the same ids in the same order, not merely
          // another valid cover.
          EXPECT_EQ(SetCoverSolver<int>::solve(candidates, method, prefer_continuous), result);
        }
      }
    }
  }
}

TEST(SetCover, ExactMethodMatchesBruteForceUpToFourteenCandidates)
{
  std::mt19937 rng(7);
  for (int candidates = 1; candidates <= 14; ++candidates) {
    for (int round = 0; round < 6; ++round) {
      const int elements = 6 + static_cast<int>(rng() % 30);
      // Elements range from 6 to 35, so the largest set size runs from 3 to 12 and one candidate
      // rarely covers everything.
      const Candidates instance = randomInstance(rng, candidates, elements, 1 + elements / 3);
      const std::size_t optimum = bruteForceMinimum(instance);
      for (const bool prefer_continuous : {false, true}) {
        const auto exact = SetCoverSolver<int>::solve(instance, SolveMethod::Ilp, prefer_continuous);
        expectValidCover(instance, exact);
        EXPECT_EQ(exact.size(), optimum) << "candidates=" << candidates << " round=" << round;
        for (const SolveMethod heuristic : {SolveMethod::Greedy, SolveMethod::Propagate}) {
          const auto result = SetCoverSolver<int>::solve(instance, heuristic, prefer_continuous);
          expectValidCover(instance, result);
          EXPECT_GE(result.size(), optimum);
        }
      }
    }
  }
}

TEST(SetCover, ExactBeatsGreedyOnTheClassicTrap)
{
  // Two rows of seven; greedy is drawn to the wide columns first and needs three.
  const Candidates candidates = {
    {1, {1, 2, 3, 4, 5, 6, 7}},
    {2, {8, 9, 10, 11, 12, 13, 14}},
    {3, {1, 2, 3, 4, 8, 9, 10, 11}},
    {4, {5, 6, 12, 13}},
    {5, {7, 14}},
  };
  // Greedy takes 3 for 8 elements, then 4 for 4 new ones (1 and 2 would add 3 each), then 5 for 7
  // and 14. Candidates 1 and 2 are the only pair covering all 14, so the continuity flag cannot
  // change the exact answer.
  EXPECT_EQ(SetCoverSolver<int>::solve(candidates, SolveMethod::Greedy, false), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(SetCoverSolver<int>::solve(candidates, SolveMethod::Ilp, false), (std::vector<int>{1, 2}));
  EXPECT_EQ(SetCoverSolver<int>::solve(candidates, SolveMethod::Ilp, true), (std::vector<int>{1, 2}));
}

TEST(SetCover, IndependentPatchesAreSolvedExactlyEach)
{
  // Six separate copies of the trap above (separate dirt patches on one mesh), plus a bridge
  // candidate linking two copies that no minimum cover needs.
  Candidates candidates;
  for (int copy = 0; copy < 6; ++copy) {
    const int e = copy * 100;
    const int id = copy * 10;
    candidates[id + 1] = {e + 1, e + 2, e + 3, e + 4, e + 5, e + 6, e + 7};
    candidates[id + 2] = {e + 8, e + 9, e + 10, e + 11, e + 12, e + 13, e + 14};
    candidates[id + 3] = {e + 1, e + 2, e + 3, e + 4, e + 8, e + 9, e + 10, e + 11};
    candidates[id + 4] = {e + 5, e + 6, e + 12, e + 13};
    candidates[id + 5] = {e + 7, e + 14};
  }
  // Joins copies 0 and 1 through elements 7 and 107. Even with 7 covered, no single set of copy 0
  // holds the other 13 elements, so each copy still needs two of its own and the minimum stays at
  // 12.
  candidates[1000] = {7, 107};
  for (const bool prefer_continuous : {false, true}) {
    const auto greedy = SetCoverSolver<int>::solve(candidates, SolveMethod::Greedy, prefer_continuous);
    const auto exact = SetCoverSolver<int>::solve(candidates, SolveMethod::Ilp, prefer_continuous);
    expectValidCover(candidates, greedy);
    expectValidCover(candidates, exact);
    // Three picks in each of six copies. Once the wider sets are taken, the bridge adds 2
    // elements, the same as candidates 5 and 15, so this count also depends on how that tie is
    // settled.
    EXPECT_EQ(greedy.size(), 18U);
    EXPECT_EQ(exact, (std::vector<int>{1, 2, 11, 12, 21, 22, 31, 32, 41, 42, 51, 52}));
  }
}

TEST(SetCover, PropagateTakesCandidatesThatAloneCoverAnElement)
{
  // 7 alone covers element 9; greedy's first choice (3) then becomes unnecessary.
  const Candidates candidates = {
    {3, {1, 2, 3, 4}},
    {7, {1, 2, 9}},
    {8, {3, 4, 5}},
    {9, {5}},
  };
  const auto greedy = SetCoverSolver<int>::solve(candidates, SolveMethod::Greedy, false);
  const auto propagated = SetCoverSolver<int>::solve(candidates, SolveMethod::Propagate, false);
  expectValidCover(candidates, greedy);
  // Taking 7 leaves 3, 4 and 5, which 8 covers alone. For greedy only validity is checked, so its
  // exact choice is left open.
  EXPECT_EQ(propagated, (std::vector<int>{7, 8}));
}

TEST(SetCover, PreferContinuousBreaksTiesTowardNeighbours)
{
  const Candidates candidates = {
    {4, {3}},
    {10, {1, 2}},
    {11, {3}},
  };
  for (const SolveMethod method : kMethods) {
    SCOPED_TRACE(methodName(method));
    // Candidate 10 is the only source of 1 and 2, while 4 and 11 both offer just 3. Without the
    // preference the smaller id wins; with it, 11 wins for being next to 10.
    EXPECT_EQ(SetCoverSolver<int>::solve(candidates, method, false), (std::vector<int>{4, 10}));
    EXPECT_EQ(SetCoverSolver<int>::solve(candidates, method, true), (std::vector<int>{10, 11}));
  }
}

TEST(SetCover, ExactSearchOutOfBudgetWarnsAndKeepsBestCover)
{
  // Sixty uniform random sets over 5,000 elements, each element in about ten of them: far too
  // many equally plausible covers to prove optimal within the search budget.
  std::mt19937 rng(99);
  Candidates candidates;
  std::uniform_int_distribution<int> element(0, 4999);
  for (int c = 0; c < 60; ++c) {
    // Loops on the set's size rather than a draw count, because repeated elements are dropped and
    // each set must reach exactly 833.
    while (candidates[c].size() < 833) {
      candidates[c].insert(element(rng));
    }
  }
  tarvic_test::LogCapture logs;
  const auto exact = SetCoverSolver<int>::solve(candidates, SolveMethod::Ilp, true);
  // Read before the greedy and propagate runs below, so their output cannot affect the count.
  EXPECT_EQ(logs.count("set cover", RCUTILS_LOG_SEVERITY_WARN), 1);
  expectValidCover(candidates, exact);
  // Optimality is unproven here, so the result is only required to be no larger than either
  // heuristic's.
  EXPECT_LE(exact.size(), SetCoverSolver<int>::solve(candidates, SolveMethod::Greedy, true).size());
  EXPECT_LE(exact.size(), SetCoverSolver<int>::solve(candidates, SolveMethod::Propagate, true).size());
}

TEST(SetCover, EdgeCases)
{
  for (const SolveMethod method : kMethods) {
    SCOPED_TRACE(methodName(method));
    EXPECT_TRUE(SetCoverSolver<int>::solve({}, method, true).empty());
    // Candidates exist but there is nothing to cover, so none may be returned.
    EXPECT_TRUE(SetCoverSolver<int>::solve({{1, {}}, {2, {}}}, method, true).empty());
    // Identical sets: one is enough, the smaller id without a continuity preference.
    EXPECT_EQ(SetCoverSolver<int>::solve({{5, {1, 2}}, {2, {1, 2}}}, method, false), std::vector<int>{2});
    // Ids at the ends of the int range do not overflow the neighbour test.
    const Candidates extremes = {{INT32_MIN, {1}}, {INT32_MAX, {2}}, {0, {3}}};
    // The three sets are disjoint, so every id must come back. The preference is on so that
    // neighbours of the extreme ids are considered.
    EXPECT_EQ(SetCoverSolver<int>::solve(extremes, method, true),
      (std::vector<int>{INT32_MIN, 0, INT32_MAX}));
  }
  // An unknown method value behaves as greedy.
  const Candidates candidates = {{1, {1, 2}}, {2, {2, 3}}, {3, {3}}};
  EXPECT_EQ(SetCoverSolver<int>::solve(candidates, static_cast<SolveMethod>(7), false),
    SetCoverSolver<int>::solve(candidates, SolveMethod::Greedy, false));
}

}  // namespace

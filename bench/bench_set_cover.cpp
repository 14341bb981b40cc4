// Set cover on random instances over 5,000 elements: time and cover size per method.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <set>

#include <orvane_base_utils/set_cover.hpp>

namespace
{

using orvane_base_utils::SetCoverSolver;
using orvane_base_utils::SolveMethod;
using Candidates = std::map<int, std::set<int>>;

constexpr int kElements = 5000;

// Each candidate covers a random run of faces (a trajectory segment sweeps neighbouring faces),
// thinned to about 80 %. Runs are four times the faces per candidate long, so every face is
// covered about three times over and few candidates are the only cover of a face.
Candidates makeInstance(int candidates, unsigned seed)
{
  std::mt19937 rng(seed);
  const int run = 4 * kElements / candidates;
  std::uniform_int_distribution<int> start_dist(0, kElements - 1);
  std::uniform_int_distribution<int> length_dist(run / 2, run + run / 2);
  std::bernoulli_distribution keep(0.8);
  Candidates out;
  for (int c = 0; c < candidates; ++c) {
    std::set<int> & set = out[c];
    const int start = start_dist(rng);
    const int length = length_dist(rng);
    for (int k = 0; k < length; ++k) {
      if (keep(rng)) {
        set.insert((start + k) % kElements);
      }
    }
  }
  return out;
}

// Uniform random sets, each element covered about `coverage` times: hard for the exact method.
Candidates makeUniformInstance(int candidates, int coverage, unsigned seed)
{
  std::mt19937 rng(seed);
  const int size = coverage * kElements / candidates;
  std::uniform_int_distribution<int> element_dist(0, kElements - 1);
  Candidates out;
  for (int c = 0; c < candidates; ++c) {
    std::set<int> & set = out[c];
    while (static_cast<int>(set.size()) < size) {
      set.insert(element_dist(rng));
    }
  }
  return out;
}

void BM_SetCover(benchmark::State & state)
{
  const int candidates = static_cast<int>(state.range(0));
  const auto method = static_cast<SolveMethod>(state.range(1));
  const Candidates instance = makeInstance(candidates, 1234U + static_cast<unsigned>(candidates));
  std::size_t cover = 0;
  for (auto _ : state) {
    const auto result = SetCoverSolver<int>::solve(instance, method, true);
    cover = result.size();
    benchmark::DoNotOptimize(cover);
  }
  state.counters["cover"] = static_cast<double>(cover);
}

}  // namespace

void BM_SetCoverUniform(benchmark::State & state)
{
  const int candidates = static_cast<int>(state.range(0));
  const auto method = static_cast<SolveMethod>(state.range(1));
  const int coverage = static_cast<int>(state.range(2));
  const Candidates instance = makeUniformInstance(candidates, coverage,
    99U + static_cast<unsigned>(candidates));
  std::size_t cover = 0;
  for (auto _ : state) {
    cover = SetCoverSolver<int>::solve(instance, method, true).size();
    benchmark::DoNotOptimize(cover);
  }
  state.counters["cover"] = static_cast<double>(cover);
}

BENCHMARK(BM_SetCoverUniform)
->ArgNames({"candidates", "method", "coverage"})
->ArgsProduct({{50, 60, 200, 1000}, {0, 1, 2}, {4, 10}})
->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SetCover)
->ArgNames({"candidates", "method"})
->ArgsProduct({{50, 60, 200, 1000}, {0, 1, 2}})
->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

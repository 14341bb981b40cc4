#include "orvane_base_utils/set_cover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>

#include <rclcpp/rclcpp.hpp>

namespace orvane_base_utils
{
namespace
{

// Search nodes of the exact method before it settles for the best cover found so far.
constexpr std::size_t kNodeBudget = 200000;

using Word = uint64_t;

int popcount(Word w)
{
  return __builtin_popcountll(w);
}

// Candidates as bit sets over the dense numbering of the elements they cover.
struct Instance
{
  std::size_t words = 0;
  std::size_t elements = 0;
  std::vector<int64_t> ids;             // candidate id, ascending
  std::vector<std::vector<Word>> bits;  // per candidate
  std::vector<std::vector<std::size_t>> element_candidates;  // per element
  std::vector<std::size_t> sizes;
};

template<typename T>
Instance buildInstance(const std::map<T, std::set<T>> & candidates)
{
  std::vector<T> universe;
  for (const auto & entry : candidates) {
    universe.insert(universe.end(), entry.second.begin(), entry.second.end());
  }
  std::sort(universe.begin(), universe.end());
  universe.erase(std::unique(universe.begin(), universe.end()), universe.end());

  Instance inst;
  inst.elements = universe.size();
  inst.words = (universe.size() + 63) / 64;
  inst.element_candidates.resize(universe.size());
  for (const auto & entry : candidates) {
    std::vector<Word> bits(inst.words, 0);
    const std::size_t c = inst.ids.size();
    for (const T & element : entry.second) {
      const std::size_t e = static_cast<std::size_t>(
        std::lower_bound(universe.begin(), universe.end(), element) - universe.begin());
      bits[e / 64] |= Word{1} << (e % 64);
      inst.element_candidates[e].push_back(c);
    }
    inst.ids.push_back(static_cast<int64_t>(entry.first));
    inst.sizes.push_back(entry.second.size());
    inst.bits.push_back(std::move(bits));
  }
  return inst;
}

int gainOf(const std::vector<Word> & cand, const std::vector<Word> & covered)
{
  int gain = 0;
  for (std::size_t w = 0; w < cand.size(); ++w) {
    gain += popcount(cand[w] & ~covered[w]);
  }
  return gain;
}

void cover(const std::vector<Word> & cand, std::vector<Word> & covered)
{
  for (std::size_t w = 0; w < cand.size(); ++w) {
    covered[w] |= cand[w];
  }
}

bool isAdjacent(const std::set<int64_t> & chosen_ids, int64_t id)
{
  return (id > std::numeric_limits<int64_t>::min() && chosen_ids.count(id - 1) > 0) ||
         (id < std::numeric_limits<int64_t>::max() && chosen_ids.count(id + 1) > 0);
}

// Greedy completion of `chosen` (candidate positions): the most uncovered elements first; ties
// go to a neighbour of a chosen id when continuity is preferred, then to the smaller id.
void greedyComplete(const Instance & inst, std::vector<std::size_t> & chosen, bool prefer_continuous)
{
  std::vector<Word> covered(inst.words, 0);
  std::set<int64_t> chosen_ids;
  for (const std::size_t c : chosen) {
    cover(inst.bits[c], covered);
    chosen_ids.insert(inst.ids[c]);
  }
  std::vector<int> gains(inst.ids.size());
  for (std::size_t c = 0; c < inst.ids.size(); ++c) {
    gains[c] = gainOf(inst.bits[c], covered);
  }
  while (true) {
    std::size_t best = inst.ids.size();
    bool best_adjacent = false;
    for (std::size_t c = 0; c < inst.ids.size(); ++c) {
      if (gains[c] == 0) {
        continue;
      }
      // Gains only shrink, so a stale gain no larger than the best needs no refresh.
      if (best < inst.ids.size() && gains[c] < gains[best]) {
        continue;
      }
      gains[c] = gainOf(inst.bits[c], covered);
      if (gains[c] == 0) {
        continue;
      }
      const bool adjacent = prefer_continuous && isAdjacent(chosen_ids, inst.ids[c]);
      if (best == inst.ids.size() || gains[c] > gains[best] ||
        (gains[c] == gains[best] && adjacent && !best_adjacent))
      {
        best = c;
        best_adjacent = adjacent;
      }
    }
    if (best == inst.ids.size()) {
      break;
    }
    chosen.push_back(best);
    chosen_ids.insert(inst.ids[best]);
    cover(inst.bits[best], covered);
    gains[best] = 0;
  }
}

// Drops chosen candidates whose every element another chosen candidate also covers, latest
// choice first (greedy picks late the candidates that add least).
void removeRedundant(const Instance & inst, std::vector<std::size_t> & chosen)
{
  std::vector<int> multiplicity(inst.elements, 0);
  auto forEachElement = [&](std::size_t c, auto && fn) {
      for (std::size_t w = 0; w < inst.words; ++w) {
        Word bits = inst.bits[c][w];
        while (bits) {
          const int b = __builtin_ctzll(bits);
          fn(w * 64 + static_cast<std::size_t>(b));
          bits &= bits - 1;
        }
      }
    };
  for (const std::size_t c : chosen) {
    forEachElement(c, [&](std::size_t e) {++multiplicity[e];});
  }
  std::vector<bool> drop(chosen.size(), false);
  for (std::size_t i = chosen.size(); i-- > 0; ) {
    bool redundant = true;
    forEachElement(chosen[i], [&](std::size_t e) {
        if (multiplicity[e] < 2) {
          redundant = false;
        }
      });
    if (redundant) {
      drop[i] = true;
      forEachElement(chosen[i], [&](std::size_t e) {--multiplicity[e];});
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!drop[i]) {
      kept.push_back(chosen[i]);
    }
  }
  chosen.swap(kept);
}

std::vector<std::size_t> essentialCandidates(const Instance & inst)
{
  std::set<std::size_t> essential;
  for (const auto & cands : inst.element_candidates) {
    if (cands.size() == 1) {
      essential.insert(cands.front());
    }
  }
  return std::vector<std::size_t>(essential.begin(), essential.end());
}

std::vector<std::size_t> solveGreedy(const Instance & inst, bool propagate, bool prefer_continuous)
{
  std::vector<std::size_t> chosen;
  if (propagate) {
    chosen = essentialCandidates(inst);
  }
  greedyComplete(inst, chosen, prefer_continuous);
  removeRedundant(inst, chosen);
  return chosen;
}

// Exact minimum cover by depth-first branch and bound. Each node picks the uncovered element
// with the fewest usable candidates and branches over them; a candidate tried in one branch is
// excluded from its later siblings. Bound: every uncovered element e weighs 1 / (largest gain of
// a usable candidate holding e); a candidate covers weight at most 1, so the weights' sum rounded
// up is a lower bound on the candidates still needed.
class BranchAndBound
{
public:
  BranchAndBound(const Instance & inst, bool prefer_continuous)
  : inst_(inst), prefer_continuous_(prefer_continuous), excluded_(inst.ids.size(), false)
  {
  }

  // Returns true when optimality was proven within the node budget.
  bool run(std::vector<std::size_t> & best)
  {
    best_ = best;
    std::vector<Word> covered(inst_.words, 0);
    std::vector<std::size_t> chosen;
    search(covered, chosen);
    best = best_;
    return !budget_exhausted_;
  }

  std::size_t nodes() const {return nodes_;}

private:
  void search(std::vector<Word> & covered, std::vector<std::size_t> & chosen)
  {
    if (budget_exhausted_) {
      return;
    }
    if (++nodes_ > kNodeBudget) {
      budget_exhausted_ = true;
      return;
    }
    const std::size_t n = inst_.ids.size();
    std::vector<int> gains(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
      if (!excluded_[c]) {
        gains[c] = gainOf(inst_.bits[c], covered);
      }
    }
    // Bound and branching element in one sweep over the uncovered elements.
    double weight = 0.0;
    std::size_t branch_element = inst_.elements;
    std::size_t branch_degree = std::numeric_limits<std::size_t>::max();
    bool any_uncovered = false;
    for (std::size_t w = 0; w < inst_.words; ++w) {
      Word open = ~covered[w];
      if (w + 1 == inst_.words && inst_.elements % 64 != 0) {
        open &= (Word{1} << (inst_.elements % 64)) - 1;
      }
      while (open) {
        const std::size_t e = w * 64 + static_cast<std::size_t>(__builtin_ctzll(open));
        open &= open - 1;
        any_uncovered = true;
        int max_gain = 0;
        std::size_t degree = 0;
        for (const std::size_t c : inst_.element_candidates[e]) {
          if (gains[c] > 0) {
            ++degree;
            max_gain = std::max(max_gain, gains[c]);
          }
        }
        if (degree == 0) {
          return;  // every candidate of e was excluded: no cover below this node
        }
        weight += 1.0 / max_gain;
        if (degree < branch_degree) {
          branch_degree = degree;
          branch_element = e;
        }
      }
    }
    if (!any_uncovered) {
      if (chosen.size() < best_.size()) {
        best_ = chosen;
      }
      return;
    }
    // Subtracting a small slack keeps rounding noise from overstating the bound.
    const std::size_t bound = static_cast<std::size_t>(std::ceil(weight - 1e-9));
    if (chosen.size() + std::max<std::size_t>(bound, 1) >= best_.size()) {
      return;
    }

    std::vector<std::size_t> branches;
    for (const std::size_t c : inst_.element_candidates[branch_element]) {
      if (gains[c] > 0) {
        branches.push_back(c);
      }
    }
    std::set<int64_t> chosen_ids;
    if (prefer_continuous_) {
      for (const std::size_t c : chosen) {
        chosen_ids.insert(inst_.ids[c]);
      }
    }
    std::stable_sort(branches.begin(), branches.end(), [&](std::size_t a, std::size_t b) {
        if (gains[a] != gains[b]) {
          return gains[a] > gains[b];
        }
        if (prefer_continuous_) {
          const bool adj_a = isAdjacent(chosen_ids, inst_.ids[a]);
          const bool adj_b = isAdjacent(chosen_ids, inst_.ids[b]);
          if (adj_a != adj_b) {
            return adj_a;
          }
        }
        return a < b;
      });

    std::vector<std::size_t> tried;
    for (const std::size_t c : branches) {
      std::vector<Word> next = covered;
      cover(inst_.bits[c], next);
      chosen.push_back(c);
      search(next, chosen);
      chosen.pop_back();
      if (budget_exhausted_) {
        break;
      }
      excluded_[c] = true;
      tried.push_back(c);
    }
    for (const std::size_t c : tried) {
      excluded_[c] = false;
    }
  }

  const Instance & inst_;
  bool prefer_continuous_;
  std::vector<bool> excluded_;
  std::vector<std::size_t> best_;
  std::size_t nodes_ = 0;
  bool budget_exhausted_ = false;
};

// Drops candidates that can never be needed in a minimum cover: empty ones, exact duplicates
// (the smaller id stays) and strict subsets of another candidate.
std::vector<std::size_t> usefulCandidates(const Instance & inst)
{
  const std::size_t n = inst.ids.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Larger sets first, so a candidate can only be dominated by one already kept.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return inst.sizes[a] > inst.sizes[b];
    });
  std::vector<std::size_t> kept;
  for (const std::size_t c : order) {
    if (inst.sizes[c] == 0) {
      continue;
    }
    bool dominated = false;
    for (const std::size_t k : kept) {
      bool subset = true;
      for (std::size_t w = 0; w < inst.words && subset; ++w) {
        subset = (inst.bits[c][w] & ~inst.bits[k][w]) == 0;
      }
      if (subset) {
        dominated = true;
        break;
      }
    }
    if (!dominated) {
      kept.push_back(c);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Instance subInstance(const Instance & inst, const std::vector<std::size_t> & keep)
{
  Instance sub;
  sub.words = inst.words;
  sub.elements = inst.elements;
  sub.element_candidates.resize(inst.elements);
  for (const std::size_t c : keep) {
    const std::size_t pos = sub.ids.size();
    sub.ids.push_back(inst.ids[c]);
    sub.bits.push_back(inst.bits[c]);
    sub.sizes.push_back(inst.sizes[c]);
    for (std::size_t w = 0; w < inst.words; ++w) {
      Word bits = inst.bits[c][w];
      while (bits) {
        sub.element_candidates[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))].push_back(pos);
        bits &= bits - 1;
      }
    }
  }
  return sub;
}

std::vector<int64_t> solveExact(const Instance & inst, bool prefer_continuous)
{
  std::vector<std::size_t> greedy = solveGreedy(inst, false, prefer_continuous);
  const std::vector<std::size_t> propagated = solveGreedy(inst, true, prefer_continuous);
  if (propagated.size() < greedy.size()) {
    greedy = propagated;
  }
  std::vector<int64_t> best_ids;
  for (const std::size_t c : greedy) {
    best_ids.push_back(inst.ids[c]);
  }

  const std::vector<std::size_t> useful = usefulCandidates(inst);
  const Instance reduced = subInstance(inst, useful);
  // The incumbent is re-expressed in the reduced instance only by its size: any strictly
  // smaller cover found there replaces it.
  std::vector<std::size_t> incumbent(greedy.size(), std::numeric_limits<std::size_t>::max());
  BranchAndBound search(reduced, prefer_continuous);
  const bool proven = search.run(incumbent);
  if (!proven) {
    RCLCPP_WARN(rclcpp::get_logger("orvane_base_utils"),
      "set cover: exact search stopped after %zu nodes (%zu candidates, %zu elements); "
      "using the best cover found (%zu candidates)", search.nodes(), inst.ids.size(),
      inst.elements, std::min(incumbent.size(), best_ids.size()));
  }
  if (incumbent.size() < best_ids.size()) {
    best_ids.clear();
    for (const std::size_t c : incumbent) {
      best_ids.push_back(reduced.ids[c]);
    }
  }
  return best_ids;
}

}  // namespace

template<typename T>
std::vector<T> SetCoverSolver<T>::solve(const std::map<T, std::set<T>> & candidates,
  SolveMethod method, bool prefer_continuous)
{
  static_assert(std::is_integral<T>::value, "candidate ids must be integers");
  const Instance inst = buildInstance(candidates);
  std::vector<int64_t> ids;
  if (inst.elements > 0) {
    if (method == SolveMethod::Ilp) {
      ids = solveExact(inst, prefer_continuous);
    } else {
      for (const std::size_t c : solveGreedy(inst, method == SolveMethod::Propagate, prefer_continuous)) {
        ids.push_back(inst.ids[c]);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  std::vector<T> result;
  result.reserve(ids.size());
  for (const int64_t id : ids) {
    result.push_back(static_cast<T>(id));
  }
  return result;
}

template class SetCoverSolver<int>;

}  // namespace orvane_base_utils

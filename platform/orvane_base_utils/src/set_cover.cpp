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

// Budget of the exact method before it settles for the best cover found so far: search nodes,
// and word/incidence operations (a node of a large instance costs far more than one of a small
// one). The operation budget keeps a hopeless search to roughly a tenth of a second.
constexpr std::size_t kNodeBudget = 200000;
constexpr std::size_t kWorkBudget = 10000000;

using Word = uint64_t;

// Portable bit count: without a CPU-specific build flag the builtin becomes a library call,
// which is slower than this inline form.
inline int popcount(Word w)
{
  w = w - ((w >> 1) & 0x5555555555555555ULL);
  w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((w * 0x0101010101010101ULL) >> 56);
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
  // Element ids are usually face ids, dense enough for a direct lookup table.
  std::vector<uint32_t> dense;
  int64_t lowest = 0;
  if (!universe.empty()) {
    lowest = static_cast<int64_t>(universe.front());
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(universe.back()) - lowest) + 1U;
    if (span <= 8U * universe.size() + 4096U) {
      dense.assign(static_cast<std::size_t>(span), 0);
      for (std::size_t e = 0; e < universe.size(); ++e) {
        dense[static_cast<std::size_t>(static_cast<int64_t>(universe[e]) - lowest)] = static_cast<uint32_t>(e);
      }
    }
  }
  for (const auto & entry : candidates) {
    std::vector<Word> bits(inst.words, 0);
    const std::size_t c = inst.ids.size();
    for (const T & element : entry.second) {
      const std::size_t e = !dense.empty() ?
        dense[static_cast<std::size_t>(static_cast<int64_t>(element) - lowest)] :
        static_cast<std::size_t>(std::lower_bound(universe.begin(), universe.end(), element) -
        universe.begin());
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
struct SearchBudget
{
  std::size_t nodes = 0;
  std::size_t work = 0;
  bool exhausted = false;
};

class BranchAndBound
{
public:
  BranchAndBound(const Instance & inst, bool prefer_continuous, SearchBudget & budget)
  : inst_(inst), prefer_continuous_(prefer_continuous), excluded_(inst.ids.size(), false),
    budget_(budget)
  {
  }

  // `best` is a cover (or a placeholder of the size to beat); it is replaced by any strictly
  // smaller cover found. Returns true when optimality was proven within the budget.
  bool run(std::vector<std::size_t> & best)
  {
    best_ = best;
    std::vector<Word> covered(inst_.words, 0);
    std::vector<std::size_t> chosen;
    search(covered, chosen);
    best = best_;
    return !budget_.exhausted;
  }

private:
  void search(std::vector<Word> & covered, std::vector<std::size_t> & chosen)
  {
    if (budget_.exhausted) {
      return;
    }
    if (++budget_.nodes > kNodeBudget) {
      budget_.exhausted = true;
      return;
    }
    const std::size_t n = inst_.ids.size();
    budget_.work += n * inst_.words;
    if (budget_.work > kWorkBudget) {
      budget_.exhausted = true;
      return;
    }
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
        budget_.work += inst_.element_candidates[e].size();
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
      if (budget_.exhausted) {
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
  SearchBudget & budget_;
};

// An element f whose live candidates include all live candidates of another element e needs no
// attention of its own: whatever covers e covers f. Such elements are marked settled in
// `covered`. Returns whether any was. Gives up (keeping the rest) beyond an operation budget.
bool settleDominatedElements(const Instance & inst, const std::vector<bool> & alive,
  std::vector<Word> & covered)
{
  const std::size_t n = inst.ids.size();
  const std::size_t sig_words = (n + 63) / 64;
  std::vector<std::size_t> open;
  std::vector<std::vector<Word>> sigs(inst.elements);
  std::vector<int> degree(inst.elements, 0);
  for (std::size_t e = 0; e < inst.elements; ++e) {
    if (covered[e / 64] & (Word{1} << (e % 64))) {
      continue;
    }
    sigs[e].assign(sig_words, 0);
    for (const std::size_t c : inst.element_candidates[e]) {
      if (alive[c]) {
        sigs[e][c / 64] |= Word{1} << (c % 64);
        ++degree[e];
      }
    }
    open.push_back(e);
  }
  std::stable_sort(open.begin(), open.end(), [&](std::size_t a, std::size_t b) {
      return degree[a] < degree[b];
    });
  constexpr std::size_t kBudget = 8000000;
  std::size_t work = 0;
  std::vector<std::size_t> kept;
  bool settled_any = false;
  for (const std::size_t f : open) {
    if (work > kBudget) {
      break;
    }
    bool dominated = false;
    for (const std::size_t e : kept) {
      bool subset = true;
      for (std::size_t w = 0; w < sig_words && subset; ++w) {
        subset = (sigs[e][w] & ~sigs[f][w]) == 0;
      }
      if (subset) {
        dominated = true;
        break;
      }
    }
    work += kept.size() * sig_words + 1;
    if (dominated) {
      covered[f / 64] |= Word{1} << (f % 64);
      settled_any = true;
    } else {
      kept.push_back(f);
    }
  }
  return settled_any;
}

// Exact reductions for a minimum cover, repeated until nothing changes: a candidate that is the
// only one left covering some element is taken; a candidate that adds nothing, or whose
// remaining elements another candidate also holds (duplicates keep the smaller id), is dropped.
// Returns the residual instance (the remaining candidates over the still uncovered elements)
// and the taken candidates' positions in `forced`.
Instance reduceInstance(const Instance & inst, std::vector<std::size_t> & forced)
{
  const std::size_t n = inst.ids.size();
  std::vector<Word> covered(inst.words, 0);
  std::vector<bool> alive(n, true);
  std::vector<std::vector<Word>> residual(inst.bits);
  bool changed = true;
  while (changed) {
    changed = false;
    std::vector<std::size_t> sizes(n, 0);
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < n; ++c) {
      if (!alive[c]) {
        continue;
      }
      for (std::size_t w = 0; w < inst.words; ++w) {
        residual[c][w] = inst.bits[c][w] & ~covered[w];
      }
      sizes[c] = static_cast<std::size_t>(gainOf(inst.bits[c], covered));
      if (sizes[c] == 0) {
        alive[c] = false;
      } else {
        order.push_back(c);
      }
    }
    // Larger sets first, so a candidate can only be dominated by one already kept.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return sizes[a] > sizes[b];
      });
    std::vector<std::size_t> kept;
    for (const std::size_t c : order) {
      bool dominated = false;
      for (const std::size_t k : kept) {
        bool subset = true;
        for (std::size_t w = 0; w < inst.words && subset; ++w) {
          subset = (residual[c][w] & ~residual[k][w]) == 0;
        }
        if (subset) {
          dominated = true;
          break;
        }
      }
      if (dominated) {
        alive[c] = false;
        changed = true;
      } else {
        kept.push_back(c);
      }
    }
    std::set<std::size_t> essential;
    for (std::size_t e = 0; e < inst.elements; ++e) {
      if (covered[e / 64] & (Word{1} << (e % 64))) {
        continue;
      }
      std::size_t only = n;
      std::size_t count = 0;
      for (const std::size_t c : inst.element_candidates[e]) {
        if (alive[c]) {
          only = c;
          ++count;
        }
      }
      if (count == 1) {
        essential.insert(only);
      }
    }
    for (const std::size_t c : essential) {
      forced.push_back(c);
      alive[c] = false;
      cover(inst.bits[c], covered);
      changed = true;
    }
    if (!changed && settleDominatedElements(inst, alive, covered)) {
      changed = true;
    }
  }

  std::vector<std::size_t> element_map(inst.elements, inst.elements);
  Instance sub;
  for (std::size_t e = 0; e < inst.elements; ++e) {
    if (!(covered[e / 64] & (Word{1} << (e % 64)))) {
      element_map[e] = sub.elements++;
    }
  }
  sub.words = (sub.elements + 63) / 64;
  sub.element_candidates.resize(sub.elements);
  for (std::size_t c = 0; c < n; ++c) {
    if (!alive[c]) {
      continue;
    }
    const std::size_t pos = sub.ids.size();
    std::vector<Word> bits(sub.words, 0);
    std::size_t size = 0;
    for (std::size_t w = 0; w < inst.words; ++w) {
      Word word = residual[c][w];
      while (word) {
        const std::size_t e = element_map[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))];
        word &= word - 1;
        bits[e / 64] |= Word{1} << (e % 64);
        sub.element_candidates[e].push_back(pos);
        ++size;
      }
    }
    sub.ids.push_back(inst.ids[c]);
    sub.bits.push_back(std::move(bits));
    sub.sizes.push_back(size);
  }
  return sub;
}

// Groups the candidates of `inst` that are linked through shared elements; one instance per
// group (elements renumbered), ordered by the group's first candidate.
std::vector<Instance> splitComponents(const Instance & inst)
{
  const std::size_t n = inst.ids.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t x) {
      while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
      }
      return x;
    };
  for (const auto & cands : inst.element_candidates) {
    for (std::size_t i = 1; i < cands.size(); ++i) {
      const std::size_t a = find(cands[0]);
      const std::size_t b = find(cands[i]);
      if (a != b) {
        parent[std::max(a, b)] = std::min(a, b);
      }
    }
  }
  std::vector<std::size_t> part_of(n);
  std::vector<std::size_t> root_part(n, n);
  std::vector<Instance> parts;
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t root = find(c);
    if (root_part[root] == n) {
      root_part[root] = parts.size();
      parts.emplace_back();
    }
    part_of[c] = root_part[root];
  }
  if (parts.size() <= 1) {
    if (parts.size() == 1) {
      parts[0] = inst;
    }
    return parts;
  }
  // Renumber the elements of each part.
  std::vector<std::size_t> element_index(inst.elements, 0);
  for (std::size_t e = 0; e < inst.elements; ++e) {
    if (inst.element_candidates[e].empty()) {
      continue;
    }
    Instance & part = parts[part_of[inst.element_candidates[e].front()]];
    element_index[e] = part.elements++;
  }
  for (auto & part : parts) {
    part.words = (part.elements + 63) / 64;
    part.element_candidates.resize(part.elements);
  }
  for (std::size_t c = 0; c < n; ++c) {
    Instance & part = parts[part_of[c]];
    const std::size_t pos = part.ids.size();
    std::vector<Word> bits(part.words, 0);
    for (std::size_t w = 0; w < inst.words; ++w) {
      Word word = inst.bits[c][w];
      while (word) {
        const std::size_t e = element_index[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))];
        word &= word - 1;
        bits[e / 64] |= Word{1} << (e % 64);
        part.element_candidates[e].push_back(pos);
      }
    }
    part.ids.push_back(inst.ids[c]);
    part.sizes.push_back(inst.sizes[c]);
    part.bits.push_back(std::move(bits));
  }
  return parts;
}

bool coversEverything(const Instance & inst, const std::vector<int64_t> & ids)
{
  std::vector<Word> covered(inst.words, 0);
  for (const int64_t id : ids) {
    const auto it = std::lower_bound(inst.ids.begin(), inst.ids.end(), id);
    if (it == inst.ids.end() || *it != id) {
      return false;
    }
    cover(inst.bits[static_cast<std::size_t>(it - inst.ids.begin())], covered);
  }
  for (std::size_t e = 0; e < inst.elements; ++e) {
    if (!(covered[e / 64] & (Word{1} << (e % 64)))) {
      return false;
    }
  }
  return true;
}

std::vector<int64_t> solveExact(const Instance & inst, bool prefer_continuous)
{
  std::vector<std::size_t> best = solveGreedy(inst, false, prefer_continuous);
  const std::vector<std::size_t> propagated = solveGreedy(inst, true, prefer_continuous);
  if (propagated.size() < best.size()) {
    best = propagated;
  }

  std::vector<std::size_t> forced;
  const Instance reduced = reduceInstance(inst, forced);
  std::vector<std::size_t> seeded = forced;
  greedyComplete(inst, seeded, prefer_continuous);
  removeRedundant(inst, seeded);
  if (seeded.size() < best.size()) {
    best = seeded;
  }
  std::vector<int64_t> best_ids;
  for (const std::size_t c : best) {
    best_ids.push_back(inst.ids[c]);
  }
  if (reduced.elements == 0 || forced.size() >= best.size()) {
    if (reduced.elements == 0 && forced.size() < best_ids.size()) {
      std::vector<int64_t> found;
      for (const std::size_t c : forced) {
        found.push_back(inst.ids[c]);
      }
      if (coversEverything(inst, found)) {
        best_ids.swap(found);
      }
    }
    return best_ids;
  }

  // Parts of the residual that share no candidate are independent: each is solved on its own,
  // which keeps separate dirt patches from multiplying each other's search.
  SearchBudget budget;
  const std::vector<Instance> parts = splitComponents(reduced);
  std::vector<int64_t> found;
  for (const std::size_t c : forced) {
    found.push_back(inst.ids[c]);
  }
  for (const Instance & part : parts) {
    std::vector<std::size_t> part_best = solveGreedy(part, false, prefer_continuous);
    if (!budget.exhausted && part_best.size() > 1) {
      BranchAndBound search(part, prefer_continuous, budget);
      search.run(part_best);
    }
    for (const std::size_t c : part_best) {
      found.push_back(part.ids[c]);
    }
  }
  if (budget.exhausted) {
    RCLCPP_WARN(rclcpp::get_logger("orvane_base_utils"),
      "set cover: exact search stopped after %zu nodes (%zu candidates, %zu elements, %zu in %zu "
      "independent part(s) after reduction); using the best cover found (%zu candidates)",
      budget.nodes, inst.ids.size(), inst.elements, reduced.elements, parts.size(),
      std::min(best_ids.size(), found.size()));
  }
  if (found.size() < best_ids.size() && coversEverything(inst, found)) {
    best_ids.swap(found);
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
